// The fake firmware's handle and protocol database and its configuration tables.

#include <string.h>

#include <algorithm>

#include "fake_firmware.h"

namespace fake_uefi {

// Compares addresses without dereferencing the argument, so a stale or invented handle simply
// yields null. The services below depend on this check before they cast a handle.
FakeFirmware::Handle* FakeFirmware::find_handle(EFI_HANDLE handle) const
{
    for (const auto& h : handles_)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

EFI_HANDLE FakeFirmware::create_handle()
{
    // Each Handle is allocated separately, so its address, which is the EFI_HANDLE itself,
    // survives growth of the vector.
    handles_.push_back(std::make_unique<Handle>());
    return handles_.back().get();
}

// Unlike install_protocol_interface, this accepts a GUID the handle already has. protocol_on then
// returns the entry installed first.
void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface)
{
    Handle* h = find_handle(handle);
    if (h == nullptr) {
        record_violation("install_protocol on an unknown handle");
        return;
    }
    h->protocols.emplace_back(protocol, interface);
}

// Null means an unknown handle, a missing protocol or one installed with a null interface; the
// caller cannot tell them apart.
void* FakeFirmware::protocol_on(EFI_HANDLE handle, const EFI_GUID& protocol) const
{
    Handle* h = find_handle(handle);
    if (h == nullptr)
        return nullptr;
    for (const auto& [guid, interface] : h->protocols)
        if (efi_guid_equal(guid, protocol))
            return interface;
    return nullptr;
}

std::vector<EFI_HANDLE> FakeFirmware::handles_with(const EFI_GUID& protocol) const
{
    std::vector<EFI_HANDLE> found;
    for (const auto& h : handles_)
        for (const auto& entry : h->protocols)
            if (efi_guid_equal(entry.first, protocol)) {
                found.push_back(h.get());
                // A handle is listed once, even if it carries the GUID twice. The result follows
                // the order in which handles were created.
                break;
            }
    return found;
}

// A null *handle asks for a new handle, which is written back at the end. An existing handle must
// be known and must not have the protocol yet. The arguments are checked before a handle is
// created, so a refused call leaves no empty one behind.
EFI_STATUS FakeFirmware::install_protocol_interface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                    EFI_INTERFACE_TYPE type, VOID* interface)
{
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE)
        return EFI_INVALID_PARAMETER;
    Handle* h;
    if (*handle == nullptr) {
        h = static_cast<Handle*>(create_handle());
    } else {
        h = find_handle(*handle);
        if (h == nullptr)
            return EFI_INVALID_PARAMETER;
        for (const auto& entry : h->protocols)
            if (efi_guid_equal(entry.first, *protocol))
                return EFI_INVALID_PARAMETER;
    }
    h->protocols.emplace_back(*protocol, interface);
    *handle = h;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      VOID* old_interface, VOID* new_interface)
{
    Handle* h = find_handle(handle);
    if (h == nullptr || protocol == nullptr)
        return EFI_INVALID_PARAMETER;
    // GUID and old interface must both match. The entry is replaced where it stands, so the order
    // of protocols on the handle does not change.
    for (auto& entry : h->protocols)
        if (efi_guid_equal(entry.first, *protocol) && entry.second == old_interface) {
            entry.second = new_interface;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      VOID* interface)
{
    Handle* h = find_handle(handle);
    if (h == nullptr || protocol == nullptr)
        return EFI_INVALID_PARAMETER;
    auto& list = h->protocols;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (efi_guid_equal(it->first, *protocol) && it->second == interface) {
            // The erase invalidates the iterator, and removing the handle destroys the list as
            // well, so the function returns without touching either again.
            list.erase(it);
            // A handle without protocols ceases to exist.
            if (list.empty())
                handles_.erase(std::find_if(handles_.begin(), handles_.end(),
                                            [h](const auto& p) { return p.get() == h; }));
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol,
                                         VOID** interface)
{
    // find_handle has to succeed before the cast below may be dereferenced. These refusals leave
    // *interface alone, whereas a missing protocol sets it to null.
    if (protocol == nullptr || interface == nullptr || find_handle(handle) == nullptr)
        return EFI_INVALID_PARAMETER;
    for (const auto& entry : static_cast<Handle*>(handle)->protocols)
        if (efi_guid_equal(entry.first, *protocol)) {
            *interface = entry.second;
            return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_UNSUPPORTED;
}

// Works in two steps: a call with too small a size learns the size needed, and a second one
// fetches the handles. The search key is ignored, and search types other than all handles and by
// protocol are refused.
EFI_STATUS FakeFirmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                       VOID*, UINTN* size, EFI_HANDLE* buffer)
{
    if (size == nullptr)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    if (type == AllHandles) {
        for (const auto& h : handles_)
            found.push_back(h.get());
    } else if (type == ByProtocol) {
        if (protocol == nullptr)
            return EFI_INVALID_PARAMETER;
        found = handles_with(*protocol);
    } else {
        return EFI_INVALID_PARAMETER;
    }
    // An empty result is reported before the size is considered, so *size keeps the caller's
    // value.
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // The size is in bytes, not handles: three handles on a 64-bit host need 24.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type,
                                              const EFI_GUID* protocol, VOID* key, UINTN* count,
                                              EFI_HANDLE** buffer)
{
    if (count == nullptr || buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    UINTN size = 0;
    // With size 0, a search that finds something must answer EFI_BUFFER_TOO_SMALL. Another status
    // is a real failure, such as no match, and is passed on.
    EFI_STATUS status = locate_handle(type, protocol, key, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return status;
    void* block;
    // The caller owns this array and frees it with FreePool. The allocation changes the memory map
    // but not the handles, so the size just learned still fits.
    status = allocate_pool(EfiBootServicesData, size, &block);
    if (status != EFI_SUCCESS)
        return status;
    locate_handle(type, protocol, key, &size, static_cast<EFI_HANDLE*>(block));
    *buffer = static_cast<EFI_HANDLE*>(block);
    *count = size / sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::locate_protocol(const EFI_GUID* protocol, VOID*, VOID** interface)
{
    if (protocol == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    auto found = handles_with(*protocol);
    if (found.empty()) {
        *interface = nullptr;
        return EFI_NOT_FOUND;
    }
    *interface = protocol_on(found.front(), *protocol);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::open_protocol(EFI_HANDLE handle, const EFI_GUID* protocol,
                                       VOID** interface, EFI_HANDLE, EFI_HANDLE,
                                       UINT32 attributes)
{
    if (protocol == nullptr || find_handle(handle) == nullptr)
        return EFI_INVALID_PARAMETER;
    // A test for presence needs no place for the result; the other attribute values do. In test
    // mode *interface is never written, whether the protocol is found or not.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && interface == nullptr)
        return EFI_INVALID_PARAMETER;
    // Agent and controller are ignored and no open is recorded, so the same protocol can be opened
    // repeatedly without a conflict.
    for (const auto& entry : static_cast<Handle*>(handle)->protocols)
        if (efi_guid_equal(entry.first, *protocol)) {
            if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
                *interface = entry.second;
            return EFI_SUCCESS;
        }
    if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        *interface = nullptr;
    return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::close_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE,
                                        EFI_HANDLE)
{
    if (protocol == nullptr || find_handle(handle) == nullptr)
        return EFI_INVALID_PARAMETER;
    // As opens are not tracked, this looks only at what the handle carries now, not at whether it
    // was opened before.
    return protocol_on(handle, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::protocols_per_handle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count)
{
    Handle* h = find_handle(handle);
    if (h == nullptr || buffer == nullptr || count == nullptr)
        return EFI_INVALID_PARAMETER;
    void* block;
    EFI_STATUS status =
        allocate_pool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID*), &block);
    if (status != EFI_SUCCESS)
        return status;
    auto** guids = static_cast<EFI_GUID**>(block);
    // The array is pool memory for the caller to free, but its entries point at the GUIDs inside
    // the handle's own list. They are valid only while that list stays unchanged.
    for (size_t i = 0; i < h->protocols.size(); i++)
        guids[i] = &h->protocols[i].first;
    *buffer = guids;
    *count = h->protocols.size();
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::connect_controller(EFI_HANDLE controller, EFI_HANDLE* driver,
                                            EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN)
{
    if (find_handle(controller) == nullptr)
        return EFI_INVALID_PARAMETER;
    // Nothing is connected; the call is only logged. Of the driver list just the first entry is
    // kept, or null when no list was passed.
    connect_log_.push_back({controller, driver ? *driver : nullptr, nullptr});
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                               EFI_HANDLE child)
{
    if (find_handle(controller) == nullptr)
        return EFI_INVALID_PARAMETER;
    // Logged only, so the protocols on the handle stay as they are.
    disconnect_log_.push_back({controller, driver, child});
    return EFI_SUCCESS;
}

// --- Configuration tables -------------------------------------------------------------------

// The system table points at an array of exactly the current entries, reallocated on every
// change, so that a stub holding on to a stale array is caught by AddressSanitizer.
void FakeFirmware::publish_config_tables()
{
    delete[] published_config_;
    published_config_ = new EFI_CONFIGURATION_TABLE[config_tables_.size()];
    std::copy(config_tables_.begin(), config_tables_.end(), published_config_);
    system_table_.NumberOfTableEntries = static_cast<UINTN>(config_tables_.size());
    system_table_.ConfigurationTable = published_config_;
    // Must come last: the checksum covers the table count and pointer set just above, and a stub
    // that verifies the header would otherwise reject the table.
    update_crc(&system_table_.Hdr, sizeof system_table_);
}

// One call adds, replaces or removes, depending on whether the GUID is known and the table is
// null. Replacing keeps the entry's position. Removing an unknown GUID returns before publishing,
// so the array the stub sees stays valid.
EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID* guid, VOID* table)
{
    if (guid == nullptr)
        return EFI_INVALID_PARAMETER;
    auto it = std::find_if(config_tables_.begin(), config_tables_.end(),
                           [&](const auto& e) { return efi_guid_equal(e.VendorGuid, *guid); });
    if (it != config_tables_.end()) {
        if (table == nullptr)
            config_tables_.erase(it);
        else
            it->VendorTable = table;
    } else {
        if (table == nullptr)
            return EFI_NOT_FOUND;
        config_tables_.push_back({*guid, table});
        // A new entry makes the firmware grow its table array out of pool memory: the
        // memory map changes, and a MapKey read before is stale.
        change_map();
    }
    publish_config_tables();
    return EFI_SUCCESS;
}

// Skips the search for an existing entry and leaves the map key alone, so it can put the same GUID
// in the list twice.
void FakeFirmware::append_config_table(const EFI_GUID& guid, void* table)
{
    config_tables_.push_back({guid, table});
    publish_config_tables();
}

void* FakeFirmware::config_table(const EFI_GUID& guid) const
{
    // The first match wins, so of two entries with one GUID the earlier is returned.
    for (const auto& entry : config_tables_)
        if (efi_guid_equal(entry.VendorGuid, guid))
            return entry.VendorTable;
    return nullptr;
}

} // namespace fake_uefi
