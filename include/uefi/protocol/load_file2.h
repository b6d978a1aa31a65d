// EFI_LOAD_FILE2_PROTOCOL: a file (here the initial RAM disk) that the firmware produces
// on request, found by its device path.
#pragma once

#include "uefi/protocol/device_path.h"
#include "uefi/types.h"

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE2)(IN EFI_LOAD_FILE2_PROTOCOL* This,
                                           IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                           IN BOOLEAN BootPolicy, IN OUT UINTN* BufferSize,
                                           IN VOID* Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "load file 2 protocol layout");
