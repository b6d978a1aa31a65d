// The fake firmware's PCI functions: location and configuration space per handle.

#include <string.h>

#include "fake_devices.h"

namespace fake_uefi {

namespace {

// Layout repeats the beginning of the object's own instance structure: the protocol first, the
// back pointer right after it. The two must stay in step, or self is read from the wrong place.
FakePciFunction* owner(EFI_PCI_IO_PROTOCOL* self)
{
    struct Layout {
        EFI_PCI_IO_PROTOCOL protocol;
        FakePciFunction* self;
    };
    return reinterpret_cast<Layout*>(self)->self;
}

} // namespace

// Fills in the command register at 0x04 and the two class bytes at 0x0a of configuration space,
// then wires the services. On a little-endian host a class_pair of 0x0300 puts 0x00 at 0x0a and
// 0x03 at 0x0b. The back pointer ties the protocol to this address, so the object must not move
// while installed.
FakePciFunction::FakePciFunction(uint32_t bus, uint32_t device, uint32_t function,
                                 uint16_t class_pair, uint16_t command)
    : bus_(bus), device_(device), function_(function)
{
    instance_.self = this;
    memcpy(config_ + 0x04, &command, 2);
    memcpy(config_ + 0x0a, &class_pair, 2);
    auto& pci = instance_.protocol;
    pci.GetLocation = [](EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                         UINTN* function) -> EFI_STATUS {
        // As in the two services below, a status from enter is returned before the device sees the
        // call, so a write stopped here is not in writes_.
        if (auto s = FakeFirmware::current().enter(Service::PciIoGetLocation))
            return *s;
        return owner(self)->get_location(segment, bus, device, function);
    };
    pci.Pci.Read = [](EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                      UINTN count, VOID* buffer) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::PciIoConfigRead))
            return *s;
        return owner(self)->config_read(width, offset, count, buffer);
    };
    pci.Pci.Write = [](EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                       UINTN count, VOID* buffer) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::PciIoConfigWrite))
            return *s;
        return owner(self)->config_write(width, offset, count, buffer);
    };
    // The other services are not used by the stub: left NULL, a call crashes the test.
}

EFI_HANDLE FakePciFunction::install()
{
    auto& fw = FakeFirmware::current();
    handle_ = fw.create_handle();
    fw.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, protocol());
    return handle_;
}

void FakePciFunction::uninstall()
{
    // The handle disappears if this was its last protocol. A later install creates a new handle
    // rather than reviving the old one.
    FakeFirmware::current().uninstall_protocol_interface(handle_, &EFI_PCI_IO_PROTOCOL_GUID,
                                                         protocol());
}

// The copy allows odd offsets. The caller must keep both bytes inside config_, as there is no
// range check.
uint16_t FakePciFunction::config_word(uint32_t offset) const
{
    uint16_t value;
    memcpy(&value, config_ + offset, 2);
    return value;
}

EFI_STATUS FakePciFunction::get_location(UINTN* segment, UINTN* bus, UINTN* device,
                                         UINTN* function)
{
    if (!segment || !bus || !device || !function)
        return EFI_INVALID_PARAMETER;
    // Tested after the pointers, so bad arguments win over the configured status. The outputs are
    // untouched in both cases.
    if (location_status != EFI_SUCCESS)
        return location_status;
    *segment = 0;
    *bus = bus_;
    *device = device_;
    *function = function_;
    return EFI_SUCCESS;
}

namespace {

// Bytes of one element of a plain (not FIFO or fill) access.
uint32_t element_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width)
{
    // The plain widths are numbered from 0, so the shift gives 1, 2, 4 and 8 bytes. Other widths
    // give 0, which config_read and config_write then refuse as an empty access.
    return width <= EfiPciIoWidthUint64 ? 1u << width : 0;
}

} // namespace

EFI_STATUS FakePciFunction::config_read(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                        UINTN count, void* buffer)
{
    uint32_t bytes = element_bytes(width) * count;
    if (buffer == nullptr || bytes == 0 || offset + bytes > sizeof config_)
        return EFI_INVALID_PARAMETER;
    // Looked up by the offset at which the access starts: a status set for 0x06 does not affect a
    // four-byte read at 0x04.
    auto it = read_status.find(offset);
    if (it != read_status.end() && it->second != EFI_SUCCESS)
        return it->second;
    memcpy(buffer, config_ + offset, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS FakePciFunction::config_write(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                         UINTN count, void* buffer)
{
    uint32_t bytes = element_bytes(width) * count;
    if (buffer == nullptr || bytes == 0 || offset + bytes > sizeof config_)
        return EFI_INVALID_PARAMETER;
    // The log keeps at most the first two bytes. A one-byte write of 0x07 is logged as 0x0007 on a
    // little-endian host, and a four-byte write shows only its first half.
    uint16_t value = 0;
    memcpy(&value, buffer, bytes < 2 ? bytes : 2);
    // Logged before write_status is applied, so a failed write is visible in the log although
    // config_ keeps its old bytes.
    writes_.push_back({offset, value});
    if (write_status != EFI_SUCCESS)
        return write_status;
    memcpy(config_ + offset, buffer, bytes);
    return EFI_SUCCESS;
}

} // namespace fake_uefi
