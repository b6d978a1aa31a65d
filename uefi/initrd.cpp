// The initial RAM disk: the firmware (or a loader before us) offers it through
// EFI_LOAD_FILE2_PROTOCOL on a vendor media device path of our own GUID.

#include <stdint.h>

#include "boot_files.h"
#include "console.h"
#include "firmware.h"
#include "memory.h"
#include "uefi/boot_services.h"
#include "uefi/dorva_guids.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/load_file2.h"

namespace {

// The vendor media node of the initrd and the end of the path.
struct initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24, "initrd media device path");

// A GUID in UEFI byte order (the first three fields little-endian), as it lies inside a
// device-path node.
struct guid_bytes {
    UINT8 bytes[16];
};

constexpr guid_bytes bytes_of(const EFI_GUID& guid)
{
    guid_bytes out = {};
    for (int i = 0; i < 4; i++)
        out.bytes[i] = static_cast<UINT8>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; i++) {
        out.bytes[4 + i] = static_cast<UINT8>(guid.Data2 >> (8 * i));
        out.bytes[6 + i] = static_cast<UINT8>(guid.Data3 >> (8 * i));
    }
    for (int i = 0; i < 8; i++)
        out.bytes[8 + i] = guid.Data4[i];
    return out;
}

constexpr guid_bytes initrd_guid = bytes_of(DORVA_EFI_INITRD_MEDIA_GUID);

constexpr initrd_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     {initrd_guid.bytes[0], initrd_guid.bytes[1], initrd_guid.bytes[2], initrd_guid.bytes[3],
      initrd_guid.bytes[4], initrd_guid.bytes[5], initrd_guid.bytes[6], initrd_guid.bytes[7],
      initrd_guid.bytes[8], initrd_guid.bytes[9], initrd_guid.bytes[10], initrd_guid.bytes[11],
      initrd_guid.bytes[12], initrd_guid.bytes[13], initrd_guid.bytes[14],
      initrd_guid.bytes[15]}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

constexpr bool guid_bytes_are(const UINT8* bytes, const UINT8 (&expected)[16])
{
    for (int i = 0; i < 16; i++)
        if (bytes[i] != expected[i])
            return false;
    return true;
}
// The bytes of 5568e427-68fc-4f3d-ac74-ca555231cc68 as they lie in the node.
static_assert(guid_bytes_are(initrd_media_path.vendor.Guid,
                             {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca,
                              0x55, 0x52, 0x31, 0xcc, 0x68}),
              "initrd vendor GUID byte order");
static_assert(initrd_media_path.vendor.Header.Length[0] == 20 &&
                  initrd_media_path.end.Type == 0x7f && initrd_media_path.end.SubType == 0xff &&
                  initrd_media_path.end.Length[0] == 4,
              "initrd media device path nodes");

// No initrd at all is not an error.
EFI_STATUS absent_or(EFI_STATUS status, uint32_t* address, uint32_t* size)
{
    if (status != EFI_NOT_FOUND)
        return status;
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initrd_via_load_file2(uint32_t* address, uint32_t* size, uint32_t limit)
{
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    EFI_BOOT_SERVICES* bs = boot_services();
    // The firmware only reads the path; its pointer moves past the part that matched.
    auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_path.vendor.Header);
    EFI_HANDLE handle;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return absent_or(status, address, size);

    EFI_LOAD_FILE2_PROTOCOL* load_file;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                reinterpret_cast<void**>(&load_file));
    if (status != EFI_SUCCESS)
        return absent_or(status, address, size);

    UINTN announced = 0;
    status = load_file->LoadFile(load_file, path, FALSE, &announced, nullptr);
    // An empty buffer cannot be too small for nothing: a size of 0 is no usable answer.
    if (status != EFI_BUFFER_TOO_SMALL || announced == 0)
        return EFI_LOAD_ERROR;

    uint32_t block;
    status = alloc_pages_below(announced, &block, limit);
    if (status != EFI_SUCCESS)
        return absent_or(status, address, size);

    UINTN loaded = announced;
    status = load_file->LoadFile(load_file, path, FALSE, &loaded,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(block)));
    // The disk must lie inside the block and hold something: a size beyond what was
    // announced would reach past the block, and none at all leaves nothing to boot with.
    if (status != EFI_SUCCESS || loaded == 0 || loaded > announced) {
        return_firmware_pages(announced, block);
        return EFI_LOAD_ERROR;
    }
    // A smaller disk than announced keeps only the pages it needs, so that whoever
    // releases it by its size releases the whole block.
    uint32_t held = pages_for_bytes(announced);
    uint32_t needed = pages_for_bytes(loaded);
    if (needed < held)
        bs->FreePages(block + (needed << EFI_PAGE_SHIFT), held - needed);

    *address = block;
    *size = loaded;
    stub_print("\x01" "6Loaded initrd from DORVA_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
