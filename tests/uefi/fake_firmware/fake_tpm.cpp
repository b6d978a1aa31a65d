// The fake firmware's TCG2 protocol: GetEventLog with an answer per log format.

#include <string.h>

#include "fake_devices.h"

namespace fake_uefi {

// Answers GetEventLog from the answers table, keyed by log format, and records the formats asked
// for. The lambda set up here consults FakeFirmware::enter first, then reaches its FakeTpm through
// the back pointer in Instance; install() publishes the protocol on a new handle. A separate
// helper places data at the very end of a memory region.
FakeTpm::FakeTpm()
{
    instance_.self = this;
    instance_.protocol.GetEventLog = [](EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                        EFI_PHYSICAL_ADDRESS* location,
                                        EFI_PHYSICAL_ADDRESS* last_entry,
                                        BOOLEAN* truncated) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::Tcg2GetEventLog))
            return *s;
        return reinterpret_cast<Instance*>(self)->self->get_event_log(format, location,
                                                                      last_entry, truncated);
    };
    // The other services are not used by the stub: left NULL, a call crashes the test.
}

EFI_HANDLE FakeTpm::install()
{
    auto& fw = FakeFirmware::current();
    EFI_HANDLE handle = fw.create_handle();
    fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, protocol());
    return handle;
}

EFI_STATUS FakeTpm::get_event_log(uint32_t format, EFI_PHYSICAL_ADDRESS* location,
                                  EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated)
{
    // Recorded before any check, so the list shows the order of attempts, refused ones included.
    formats_asked_.push_back(format);
    if (location == nullptr || last_entry == nullptr || truncated == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = answers.find(format);
    if (it == answers.end())
        return EFI_INVALID_PARAMETER;
    const EventLogAnswer& a = it->second;
    // A failing answer leaves all three outputs as the caller had them.
    if (a.status != EFI_SUCCESS)
        return a.status;
    *location = a.location;
    *last_entry = a.last_entry;
    *truncated = a.truncated;
    return EFI_SUCCESS;
}

// Lets the data end exactly where its last page ends, so reading past it leaves the region. With
// 100 bytes at 0x10000, one page is mapped and the data starts at 0x11000 - 0x64 = 0x10f9c. The
// address is written to directly, so it must be backed by host memory.
uint32_t place_at_region_end(FakeFirmware& fw, uint32_t region_start,
                             const std::vector<uint8_t>& data, uint32_t type)
{
    uint32_t pages = static_cast<uint32_t>((data.size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
    // Empty data still maps a page; the returned address is then the region's end.
    if (pages == 0)
        pages = 1;
    fw.set_memory(type, region_start, pages);
    uint32_t address = region_start + pages * EFI_PAGE_SIZE - static_cast<uint32_t>(data.size());
    if (!data.empty())
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), data.data(), data.size());
    return address;
}

} // namespace fake_uefi
