// The fake firmware's graphics output device.

#include <string.h>

#include <algorithm>
#include <string>

#include "fake_devices.h"
#include "uefi/protocol/console_out_device.h"

namespace fake_uefi {

// The constructor builds a protocol table whose captureless lambdas find their way back to this
// object through instance_.self. The table and mode_ hold pointers into the object, so it must
// stay at one address while the protocol is in use. Each service passes through enter first; a
// status returned there ends the call before the device method runs or logs anything.
FakeGraphics::FakeGraphics(std::vector<GraphicsMode> modes, uint32_t current_mode,
                           uint64_t frame_buffer_base)
    : modes_(std::move(modes))
{
    instance_.self = this;
    auto& gop = instance_.protocol;
    gop.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::GopQueryMode))
            return *s;
        // The cast relies on protocol being placed at the start of Instance, so that both share
        // one address.
        return reinterpret_cast<Instance*>(self)->self->query_mode(number, size, info);
    };
    gop.SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::GopSetMode))
            return *s;
        return reinterpret_cast<Instance*>(self)->self->set_mode(number);
    };
    gop.Blt = [](EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                 UINTN) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::GopBlt))
            return *s;
        return EFI_UNSUPPORTED;
    };
    gop.Mode = &mode_;
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    mode_.Mode = current_mode;
    // An out-of-range current_mode gives an all-zero info_, and with it a frame buffer size of 0.
    info_ = info_of(current_mode);
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof info_;
    mode_.FrameBufferBase = frame_buffer_base;
    // Four bytes per pixel, counted over the whole scan line: 1024 by 768 without padding gives
    // 3145728.
    mode_.FrameBufferSize = info_.PixelsPerScanLine * info_.VerticalResolution * 4;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeGraphics::info_of(uint32_t number) const
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    if (number >= modes_.size())
        return info;
    const GraphicsMode& m = modes_[number];
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
    info.PixelInformation = m.masks;
    // Zero pixels_per_line means lines without padding: width 800 gives 800, while an explicit 832
    // is kept.
    info.PixelsPerScanLine = m.pixels_per_line ? m.pixels_per_line : m.width;
    return info;
}

EFI_HANDLE FakeGraphics::install(bool console_device)
{
    auto& fw = FakeFirmware::current();
    handle_ = fw.create_handle();
    fw.install_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol());
    // The marker has no interface. handles_with compares GUIDs only, so the handle is still found
    // by it.
    if (console_device)
        fw.install_protocol(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return handle_;
}

EFI_STATUS FakeGraphics::query_mode(uint32_t number, UINTN* size,
                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
{
    // Logged before the checks, so refused numbers appear in the record too.
    query_mode_calls_.push_back(number);
    // A firmware need not refuse a number at or above MaxMode, so a caller that leans on the
    // refusal is caught here.
    if (number >= mode_.MaxMode) {
        FakeFirmware::current().record_violation("QueryMode of mode " + std::to_string(number) +
                                                 " with MaxMode " +
                                                 std::to_string(mode_.MaxMode));
        return EFI_INVALID_PARAMETER;
    }
    if (size == nullptr || info == nullptr)
        return EFI_INVALID_PARAMETER;
    // Below MaxMode but beyond the modes given (a test raised MaxMode): the device cannot
    // describe it.
    if (number >= modes_.size() || failing_queries.count(number))
        return EFI_DEVICE_ERROR;
    // Success with a null info pointer: a caller that tests the status alone would dereference
    // null.
    if (blockless_queries.count(number)) {
        *size = query_info_size;
        *info = nullptr;
        return EFI_SUCCESS;
    }
    auto& fw = FakeFirmware::current();
    void* block;
    // The block is pool memory that the caller releases with FreePool. Allocating it also changes
    // the memory map key, so a key read before this query is stale.
    EFI_STATUS status = fw.allocate_pool(EfiBootServicesData, query_info_size, &block);
    if (status != EFI_SUCCESS)
        return status;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION full = info_of(number);
    // query_info_size may differ from the structure's size. A smaller block gets a truncated copy;
    // in a larger one the tail keeps the pool's fill bytes.
    memcpy(block, &full, std::min<size_t>(query_info_size, sizeof full));
    *size = query_info_size;
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
    return EFI_SUCCESS;
}

// The limit here is the number of modes given, not MaxMode. Both refusals come before the first
// change to mode_, so a failed call leaves the old mode fully described.
EFI_STATUS FakeGraphics::set_mode(uint32_t number)
{
    set_mode_calls_.push_back(number);
    if (number >= modes_.size())
        return EFI_UNSUPPORTED;
    if (failing_sets.count(number))
        return EFI_DEVICE_ERROR;
    mode_.Mode = number;
    // Overwritten in place, so mode_.Info keeps pointing at the current description.
    info_ = info_of(number);
    mode_.FrameBufferSize = info_.PixelsPerScanLine * info_.VerticalResolution * 4;
    return EFI_SUCCESS;
}

} // namespace fake_uefi
