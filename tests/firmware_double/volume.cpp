// The boot volume and the initial RAM disk of the double: the device the image was loaded
// from carries a read-only simple file system over the files the host placed in RAM, and,
// when the host gives one, an initrd is offered through the load-file protocol on the
// vendor media device path the image looks for. Every call is logged like the services.
#include "double.h"

namespace fwd {
namespace {

// The volume's root takes one of these slots as well while it is open.
constexpr uint32_t max_open_files = 4;

uint32_t device_object, initrd_object;
EFI_HANDLE const device_handle = &device_object;
EFI_HANDLE const initrd_handle = &initrd_object;

struct open_file {
    EFI_FILE_PROTOCOL protocol;      // first: the image's handle is its address
    const board_file* file;          // null: the volume's root
    uint32_t position;
    bool in_use;
};

open_file files[max_open_files];
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system;
EFI_LOAD_FILE2_PROTOCOL load_file;

// Compares addresses without reading through p, so a pointer that is none of the slots, or one
// already closed, simply gives null.
open_file* as_open(EFI_FILE_PROTOCOL* p)
{
    for (auto& f : files)
        if (&f.protocol == p && f.in_use)
            return &f;
    return nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// FAT names: case does not matter, and a name may start at the root with '\'.
bool same_name(const CHAR16* wanted, const char* name)
{
    // Drops at most one leading backslash on either side; those further in have to match. "\EFI\a"
    // therefore equals "efi\A".
    if (*wanted == '\\')
        ++wanted;
    if (*name == '\\')
        ++name;
    // The range test comes before the narrowing to char, which could otherwise turn a wide
    // character into a matching ASCII one.
    for (; *wanted && *name; ++wanted, ++name)
        if (*wanted > 0x7F || lower(char(*wanted)) != lower(*name))
            return false;
    // Both names must end together, so a mere prefix is no match.
    return *wanted == 0 && *name == 0;
}

void name_field(const CHAR16* name)
{
    put(" name=");
    put_utf16(name, 256);
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL*);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL*, UINTN*, VOID*);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*);

// The other members of a file answer EFI_UNSUPPORTED through the same recorder.
EFI_STATUS EFIAPI file_unsupported()
{
    if (!boot_service("File"))
        return EFI_UNSUPPORTED;
    ++double_results.unsupported_calls;
    put("double.unsupported File");
    end_line();
    return EFI_UNSUPPORTED;
}

// Takes the first free slot and sets it up from scratch, whatever its last use left behind.
// Returns null when all are open, which callers report as EFI_OUT_OF_RESOURCES.
open_file* new_file(const board_file* file)
{
    for (auto& f : files) {
        if (f.in_use)
            continue;
        // Treats everything after the 8-byte revision as an array of 4-byte function pointers,
        // which holds on this 32-bit target. Every member first gets the stub; the four supported
        // ones are set afterwards, so this order matters.
        auto** slots = reinterpret_cast<void**>(&f.protocol.Open);
        for (uint32_t i = 0; i < (sizeof f.protocol - 8) / 4; ++i)
            slots[i] = reinterpret_cast<void*>(&file_unsupported);
        f.protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
        f.protocol.Open = file_open;
        f.protocol.Close = file_close;
        f.protocol.Read = file_read;
        f.protocol.GetInfo = file_get_info;
        f.file = file;
        f.position = 0;
        f.in_use = true;
        return &f;
    }
    return nullptr;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
{
    if (!boot_service("OpenVolume"))
        return EFI_UNSUPPORTED;
    begin_call("OpenVolume");
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (self == &file_system && root) {
        // A null file marks the handle as the root: file_open accepts only such a handle, while
        // read and get-info turn it down.
        open_file* f = new_file(nullptr);
        status = f ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
        if (f) {
            *root = &f->protocol;
            field("file", uintptr_t(*root));
        }
    }
    return end_call(status);
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle,
                            const CHAR16* name, UINT64 mode, UINT64 attributes)
{
    if (!boot_service("File.Open"))
        return EFI_UNSUPPORTED;
    begin_call("File.Open");
    field("file", uintptr_t(self));
    if (name)
        name_field(name);
    field("mode", mode);
    field("attributes", attributes);
    open_file* dir = as_open(self);
    EFI_STATUS status;
    if (!dir || dir->file || !handle || !name) {
        // Also the answer when self is an open file rather than the root, as there are no
        // directories below it.
        status = EFI_INVALID_PARAMETER;
    } else if (mode != EFI_FILE_MODE_READ) {
        // Decided before the name is looked up, so asking to write to a file that doesn't exist
        // gives this status too.
        status = EFI_WRITE_PROTECTED;
    } else {
        status = EFI_NOT_FOUND;
        for (const auto& file : double_params.files) {
            // Entries of size 0 count as empty places in the host's table and are never found.
            if (file.size == 0 || !same_name(name, file.name))
                continue;
            open_file* f = new_file(&file);
            status = f ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
            if (f) {
                *handle = &f->protocol;
                field("opened", uintptr_t(*handle));
            }
            // The first matching name settles the result, even when no slot was free for it.
            break;
        }
    }
    return end_call(status);
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self)
{
    if (!boot_service("File.Close"))
        return EFI_UNSUPPORTED;
    begin_call("File.Close");
    field("file", uintptr_t(self));
    open_file* f = as_open(self);
    // Only the flag is cleared. as_open then rejects the old handle until new_file gives the same
    // slot, and so the same address, to another file.
    if (f)
        f->in_use = false;
    return end_call(f ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer)
{
    if (!boot_service("File.Read"))
        return EFI_UNSUPPORTED;
    begin_call("File.Read");
    field("file", uintptr_t(self));
    // Logged before the call overwrites *size with the count actually read.
    field("size", size ? *size : 0);
    field("buffer", uintptr_t(buffer));
    open_file* f = as_open(self);
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    // A null buffer is accepted only for a request of zero bytes, where nothing is copied.
    if (f && f->file && size && (buffer || *size == 0)) {
        // Can't wrap below zero, since the position only advances by n, which is at most what is
        // left. Reading a 1000-byte file in pieces of 600 gives 600, then 400, then 0 with
        // EFI_SUCCESS, which is how the end of the file shows.
        uint32_t left = f->file->size - f->position;
        uint32_t n = *size < left ? *size : left;
        copy(buffer, reinterpret_cast<const uint8_t*>(uintptr_t(f->file->address)) + f->position,
             n);
        f->position += n;
        *size = n;
        field("read", n);
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                                VOID* buffer)
{
    if (!boot_service("File.GetInfo"))
        return EFI_UNSUPPORTED;
    begin_call("File.GetInfo");
    field("file", uintptr_t(self));
    guid_field("type", type);
    field("size", size ? *size : 0);
    open_file* f = as_open(self);
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (f && f->file && size && type) {
        uint32_t units = 0;
        while (f->file->name[units])
            ++units;
        // The fixed part plus two bytes per character and a terminator: a name of 6 characters
        // adds 14 bytes.
        uint32_t needed = offsetof(EFI_FILE_INFO, FileName) + 2 * (units + 1);
        if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) {
            status = EFI_UNSUPPORTED;
        } else if (*size < needed) {
            *size = needed;
            // The caller can start with *size 0, learn the needed size and call again. If the size
            // is large enough but the buffer is null, the status stays EFI_INVALID_PARAMETER.
            status = EFI_BUFFER_TOO_SMALL;
        } else if (buffer) {
            auto* info = static_cast<uint8_t*>(buffer);
            // The zeros also provide the name's terminator and the high byte of each character,
            // because the loop below writes only the low bytes.
            fill(info, 0, needed);
            EFI_FILE_INFO head{};
            head.Size = needed;
            head.FileSize = f->file->size;
            // Rounded up to whole 512-byte blocks: 1000 becomes 1024, and 1024 stays as it is.
            head.PhysicalSize = (f->file->size + 511) & ~511u;
            head.Attribute = EFI_FILE_READ_ONLY;
            copy(info, &head, offsetof(EFI_FILE_INFO, FileName));
            for (uint32_t i = 0; i < units; ++i)
                info[offsetof(EFI_FILE_INFO, FileName) + 2 * i] = uint8_t(f->file->name[i]);
            *size = needed;
            status = EFI_SUCCESS;
        }
    }
    return end_call(status);
}

EFI_STATUS EFIAPI load_initrd(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                              BOOLEAN boot_policy, UINTN* size, VOID* buffer)
{
    if (!boot_service("LoadFile2.LoadFile"))
        return EFI_UNSUPPORTED;
    begin_call("LoadFile2.LoadFile");
    // Read as bytes because a device path node begins with its one-byte type.
    const auto* node = reinterpret_cast<const uint8_t*>(path);
    field("path_type", node ? node[0] : 0);
    field("boot_policy", boot_policy);
    field("size", size ? *size : 0);
    field("buffer", uintptr_t(buffer));
    EFI_STATUS status;
    // What is left of the path after LocateDevicePath is its end node: the initrd itself.
    if (self != &load_file || !size || !node || node[0] != END_DEVICE_PATH_TYPE) {
        status = EFI_INVALID_PARAMETER;
    } else if (boot_policy) {
        // The protocol serves files other than boot options, so a request made as a boot selection
        // is refused before sizes are considered.
        status = EFI_UNSUPPORTED;
    } else if (!buffer || *size < double_params.initrd_size) {
        *size = double_params.initrd_size;
        // A null buffer ends here whatever *size says, so the image can ask for the size first,
        // allocate, and call again.
        status = EFI_BUFFER_TOO_SMALL;
    } else {
        copy(buffer, reinterpret_cast<const void*>(uintptr_t(double_params.initrd)),
             double_params.initrd_size);
        *size = double_params.initrd_size;
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

} // namespace

// Besides returning the handle, this fills in the two protocol tables, so it has to run before the
// image uses either of them. Running it again stores the same values.
EFI_HANDLE volume_device_handle()
{
    file_system.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    file_system.OpenVolume = open_volume;
    load_file.LoadFile = load_initrd;
    return device_handle;
}

bool volume_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface)
{
    if (handle == device_handle && efi_guid_equal(*protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
        *interface = &file_system;
        return true;
    }
    // Without an initrd the handle offers nothing, in step with volume_locate_device_path, which
    // then doesn't hand it out.
    if (handle == initrd_handle && double_params.initrd_size &&
        efi_guid_equal(*protocol, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
        *interface = &load_file;
        return true;
    }
    return false;
}

// Only the initrd's path is known: its vendor media node, then the end.
EFI_STATUS volume_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device)
{
    // Bytes 2 and 3 hold the node's length, low byte first: 20 is the 4-byte header plus the
    // 16-byte vendor GUID.
    auto* node = reinterpret_cast<uint8_t*>(*path);
    if (!double_params.initrd_size || !efi_guid_equal(*protocol, EFI_LOAD_FILE2_PROTOCOL_GUID) ||
        node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_VENDOR_DP || node[2] != 20 ||
        node[3] != 0)
        return EFI_NOT_FOUND;
    EFI_GUID vendor;
    // Copied out because a device path node may sit at an address not aligned for an EFI_GUID.
    copy(&vendor, node + 4, sizeof vendor);
    if (!efi_guid_equal(vendor, DORVA_EFI_INITRD_MEDIA_GUID))
        return EFI_NOT_FOUND;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node + 20);
    *device = initrd_handle;
    // The path now points just past the vendor node, at the end node load_initrd insists on. On
    // EFI_NOT_FOUND neither *path nor *device has been changed.
    return EFI_SUCCESS;
}

} // namespace fwd
