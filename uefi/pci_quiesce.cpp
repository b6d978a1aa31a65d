// Stops PCI bus-master DMA before the kernel runs: drivers are disconnected from every
// function off bus 0 (display controllers excepted, so the console stays), and PCI-to-PCI
// bridges stop forwarding the memory requests of the devices behind them.

#include "console.h"
#include "firmware.h"
#include "periphery.h"
#include "uefi/protocol/pci_io.h"

namespace {

constexpr uint32_t pci_command_offset = 0x04;
constexpr uint16_t pci_command_bus_master = 0x0004;
constexpr uint32_t pci_class_offset = 0x0a;       // sub-class, then base class
constexpr uint16_t pci_class_vga = 0x0300;        // VGA-compatible display controller
constexpr uint16_t pci_class_pci_bridge = 0x0604; // PCI-to-PCI bridge

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    void* interface = nullptr;
    if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) !=
        EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config_word(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

void disconnect_off_bus_zero(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    uint16_t class_pair;
    if (!read_config_word(pci, pci_class_offset, &class_pair) || class_pair == pci_class_vga)
        return;
    boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_mastering(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    uint16_t class_pair, command;
    if (!read_config_word(pci, pci_class_offset, &class_pair) ||
        class_pair != pci_class_pci_bridge)
        return;
    if (!read_config_word(pci, pci_command_offset, &command) ||
        (command & pci_command_bus_master) == 0)
        return;
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
        stub_print("\x01" "3ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void quiesce_pci_dma()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    UINTN size = 0;
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                                         nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_print("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE* handles;
    UINTN buffer_size = size;
    if (bs->AllocatePool(EfiLoaderData, buffer_size, reinterpret_cast<void**>(&handles)) !=
        EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) !=
        EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(handles);
        return;
    }
    // Only what the buffer holds can have been written into it; a partial handle at the
    // end is no handle.
    if (size > buffer_size)
        size = buffer_size;
    UINTN count = size / sizeof(EFI_HANDLE);

    for (UINTN i = 0; i < count; i++)
        disconnect_off_bus_zero(handles[i]);
    // Handles whose protocol went away with their drivers are passed over here.
    for (UINTN i = 0; i < count; i++)
        stop_bridge_bus_mastering(handles[i]);
    bs->FreePool(handles);
}
