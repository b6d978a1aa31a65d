// The double's graphics device, when the host asks for one: one handle with the graphics
// output protocol, marked as the console's device, two modes over a linear framebuffer:
//   0: 800 x 600, blue-green-red 8 bits each, 832 pixels a line (the mode in force);
//   1: 1024 x 768, a 16-bit bit mask (red 5 at 11, green 6 at 5, blue 5 at 0).
#include "double.h"

namespace fwd {
namespace {

constexpr uint32_t mode_count = 2;
constexpr uint32_t frame_buffer = 0x0D000000;

// Only the addresses of these two matter here: one serves as the device handle, the other as the
// interface returned for the console-out marker.
uint32_t device_object, console_marker;
EFI_HANDLE const device = &device_object;

const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION modes[mode_count] = {
    {0, 800, 600, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, 832},
    {0, 1024, 768, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 1024},
};
// Computed from pixels per scan line, not from the visible width: mode 0 takes 832 * 600 * 4 =
// 1,996,800 bytes, although just 800 pixels of each line are shown.
const uint32_t mode_bytes[mode_count] = {832 * 600 * 4, 1024 * 768 * 2};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
EFI_GRAPHICS_OUTPUT_PROTOCOL gop;

// Does no range check, so callers must pass n below mode_count. The current mode's information is
// overwritten in place, which keeps a mode.Info pointer held by the image valid across a switch.
void enter_mode(uint32_t n)
{
    current_info = modes[n];
    mode.Mode = n;
    mode.FrameBufferSize = mode_bytes[n];
}

// The information block comes from pool memory: the caller releases it.
EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 n, UINTN* size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
{
    if (!boot_service("Gop.QueryMode"))
        return EFI_UNSUPPORTED;
    void* block = nullptr;
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (self == &gop && size && info && n < mode_count) {
        // Allocates before begin_call, so anything the pool service logs comes ahead of this
        // call's record instead of landing inside it.
        status = system_boot_services()->AllocatePool(EfiBootServicesData, sizeof *modes, &block);
        if (status == EFI_SUCCESS) {
            copy(block, &modes[n], sizeof *modes);
            *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
            *size = sizeof *modes;
        }
    }
    begin_call("Gop.QueryMode");
    field("mode", n);
    field("info", uintptr_t(block));
    return end_call(status);
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 n)
{
    if (!boot_service("Gop.SetMode"))
        return EFI_UNSUPPORTED;
    begin_call("Gop.SetMode");
    field("mode", n);
    // Stays the answer for a foreign self or a mode number of 2 and above; the mode in force is
    // then left as it was.
    EFI_STATUS status = EFI_UNSUPPORTED;
    if (self == &gop && n < mode_count) {
        enter_mode(n);
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

EFI_STATUS EFIAPI blt()
{
    return unsupported("Gop", "Blt", true);
}

} // namespace

void graphics_init()
{
    gop.QueryMode = query_mode;
    gop.SetMode = set_mode;
    // The stub reads none of its arguments, so it is declared without parameters and cast to the
    // member's type.
    gop.Blt = reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT>(reinterpret_cast<void*>(&blt));
    gop.Mode = &mode;
    mode.MaxMode = mode_count;
    mode.Info = &current_info;
    mode.SizeOfInfo = sizeof current_info;
    mode.FrameBufferBase = frame_buffer;
    // Fills in the fields that depend on the mode; the ones set above stay the same for the whole
    // run.
    enter_mode(0);
}

bool graphics_present() { return (double_params.flags & flag_graphics) != 0; }

// Writes *interface only on a match, so after false the caller's pointer still holds its earlier
// value.
bool graphics_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface)
{
    if (!graphics_present() || handle != device)
        return false;
    if (efi_guid_equal(*protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
        *interface = &gop;
    else if (efi_guid_equal(*protocol, EFI_CONSOLE_OUT_DEVICE_GUID))
        *interface = &console_marker;
    else
        return false;
    return true;
}

EFI_STATUS graphics_locate_handle(const EFI_GUID* protocol, UINTN* size, EFI_HANDLE* buffer)
{
    if (!graphics_present() || !efi_guid_equal(*protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
        return EFI_NOT_FOUND;
    // Tested before the buffer, so a size query with *size 0 and a null buffer gets the needed
    // size and EFI_BUFFER_TOO_SMALL rather than a parameter error.
    if (*size < sizeof device) {
        *size = sizeof device;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    buffer[0] = device;
    *size = sizeof device;
    return EFI_SUCCESS;
}

} // namespace fwd
