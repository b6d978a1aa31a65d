// EFI_LOADED_IMAGE_PROTOCOL: what the firmware knows about a loaded image, among it the
// load options (the kernel command line, in UTF-16).
#pragma once

#include "uefi/memory_map.h"
#include "uefi/protocol/device_path.h"
#include "uefi/types.h"

// Lets an image look up facts about itself: a caller asks for this protocol on its own image
// handle and gets a record filled in by the firmware. From there SystemTable leads to the
// services, DeviceHandle to the device the image came from, and LoadOptions to its arguments. This
// forward declaration is enough because the record holds just a pointer to the system table.
struct EFI_SYSTEM_TABLE;

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD_FUNCTION)(IN EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;

    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;

    // Halve it to count UTF-16 units: 20 bytes are 10 units.
    UINT32 LoadOptionsSize; // in bytes
    VOID* LoadOptions;

    VOID* ImageBase;
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD_FUNCTION Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "loaded image layout");
// ImageBase ends at 36, so 4 bytes of padding precede the 8-byte aligned ImageSize.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "loaded image layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image layout");
