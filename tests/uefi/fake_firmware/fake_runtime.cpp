// The fake firmware's runtime services: variables, the virtual address map and time.

#include <string.h>

#include <algorithm>

#include "fake_firmware.h"

namespace fake_uefi {

namespace {

// Keeps the variables in one flat vector, keyed by name and vendor GUID together, and serves them
// to tests directly and to callers through the runtime services. The exited_ flag changes the
// answers: once it is set, reads and enumeration show only runtime-access variables, and the
// virtual address map can be set, one time. The views made here borrow a NUL-terminated string and
// must not outlive it.
std::u16string_view name_view(const CHAR16* name)
{
    return std::u16string_view(name);
}

} // namespace

void FakeFirmware::set_variable(std::u16string_view name, const EFI_GUID& vendor,
                                uint32_t attributes, std::vector<uint8_t> data)
{
    // Replacing in place keeps the variable's position, which is the order get_next_variable_name
    // walks.
    for (Variable& v : variables_)
        if (v.name == name && efi_guid_equal(v.vendor, vendor)) {
            v.attributes = attributes;
            v.data = std::move(data);
            return;
        }
    variables_.push_back({std::u16string(name), vendor, attributes, std::move(data)});
}

// The result points into variables_, so adding or erasing a variable can leave it dangling.
const Variable* FakeFirmware::variable(std::u16string_view name, const EFI_GUID& vendor) const
{
    for (const Variable& v : variables_)
        if (v.name == name && efi_guid_equal(v.vendor, vendor))
            return &v;
    return nullptr;
}

EFI_STATUS FakeFirmware::get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                      UINT32* attributes, UINTN* size, VOID* data)
{
    if (name == nullptr || vendor == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    const Variable* v = variable(name_view(name), *vendor);
    // After ExitBootServices only runtime variables remain visible.
    if (v == nullptr || (exited_ && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)))
        return EFI_NOT_FOUND;
    if (attributes)
        *attributes = v->attributes;
    // Checked before data, so a null buffer with a size of 0 works as a size query. A 2-byte
    // variable asked for with size 1 sets size to 2; attributes are already stored by then.
    if (*size < v->data.size()) {
        *size = static_cast<UINTN>(v->data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && !v->data.empty())
        return EFI_INVALID_PARAMETER;
    // An empty variable may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!v->data.empty())
        memcpy(data, v->data.data(), v->data.size());
    *size = static_cast<UINTN>(v->data.size());
    return EFI_SUCCESS;
}

// No cursor is kept: the caller's previous name and vendor are looked up again and the entry after
// them is returned. An empty name starts at the front. If the previous variable has been erased
// since, the lookup fails with EFI_INVALID_PARAMETER.
EFI_STATUS FakeFirmware::get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* vendor)
{
    if (size == nullptr || name == nullptr || vendor == nullptr)
        return EFI_INVALID_PARAMETER;
    std::vector<const Variable*> visible;
    for (const Variable& v : variables_)
        if (!exited_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS))
            visible.push_back(&v);
    size_t next = 0;
    if (name[0] != 0) {
        auto it = std::find_if(visible.begin(), visible.end(), [&](const Variable* v) {
            return v->name == name_view(name) && efi_guid_equal(v->vendor, *vendor);
        });
        if (it == visible.end())
            return EFI_INVALID_PARAMETER;
        next = static_cast<size_t>(it - visible.begin()) + 1;
    }
    if (next >= visible.size())
        return EFI_NOT_FOUND;
    const Variable* v = visible[next];
    // Bytes, not characters, terminator included: a four-letter name needs (4 + 1) * 2 = 10. When
    // that does not fit, name and vendor stay untouched, so the caller can repeat the call with a
    // larger buffer.
    UINTN needed = static_cast<UINTN>((v->name.size() + 1) * sizeof(CHAR16));
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, v->name.c_str(), needed);
    *vendor = v->vendor;
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_variable_service(const CHAR16* name, const EFI_GUID* vendor,
                                              UINT32 attributes, UINTN size, const VOID* data)
{
    if (name == nullptr || vendor == nullptr || name[0] == 0)
        return EFI_INVALID_PARAMETER;
    if (size != 0 && data == nullptr)
        return EFI_INVALID_PARAMETER;
    bool runtime = attributes & EFI_VARIABLE_RUNTIME_ACCESS;
    bool boot = attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (runtime && !boot)
        return EFI_INVALID_PARAMETER;
    // Attributes of 0 pass even now, because they ask for a deletion below.
    if (exited_ && attributes != 0 && !runtime)
        return EFI_INVALID_PARAMETER;

    auto it = std::find_if(variables_.begin(), variables_.end(), [&](const Variable& v) {
        return v.name == name_view(name) && efi_guid_equal(v.vendor, *vendor);
    });
    bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
    // Two ways to delete: no data without the append bit, or attributes that lack boot access.
    if ((size == 0 && !append) || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS))) {
        if (it == variables_.end())
            return EFI_NOT_FOUND;
        variables_.erase(it);
        return EFI_SUCCESS;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Appending keeps the attributes already stored. For a variable that does not exist yet, the
    // append falls through and creates it, with the append bit masked off because it describes the
    // write and not the variable.
    if (append && it != variables_.end()) {
        it->data.insert(it->data.end(), bytes, bytes + size);
        return EFI_SUCCESS;
    }
    set_variable(name_view(name), *vendor, attributes & ~EFI_VARIABLE_APPEND_WRITE,
                 std::vector<uint8_t>(bytes, bytes + size));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_virtual_address_map(UINTN size, UINTN descriptor_size,
                                                 UINT32 version, EFI_MEMORY_DESCRIPTOR* map)
{
    // A call rejected by the next check leaves virtual_map_set_ false, so it can be tried again; a
    // successful one cannot be repeated.
    if (!exited_ || virtual_map_set_)
        return EFI_UNSUPPORTED;
    if (map == nullptr || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        version != config_.descriptor_version)
        return EFI_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const uint8_t*>(map);
    virtual_map_.clear();
    // Steps by the caller's stride, which may be larger than the structure: 112 bytes at a stride
    // of 56 give descriptors at offsets 0 and 56. A partial descriptor at the end is ignored.
    for (UINTN offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, bytes + offset, sizeof d);
        virtual_map_.push_back(d);
    }
    virtual_map_set_ = true;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities)
{
    if (time == nullptr)
        return EFI_INVALID_PARAMETER;
    // Clears the time of day and the remaining fields, so each call reports the same midnight and
    // results stay repeatable.
    memset(time, 0, sizeof *time);
    time->Year = 2024;
    time->Month = 1;
    time->Day = 1;
    if (capabilities) {
        capabilities->Resolution = 1;
        capabilities->Accuracy = 50000000;
        capabilities->SetsToZero = 0;
    }
    return EFI_SUCCESS;
}

} // namespace fake_uefi
