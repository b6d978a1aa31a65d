// The system table handed to the image's entry point.
#pragma once

#include "uefi/boot_services.h"
#include "uefi/config_table.h"
#include "uefi/protocol/simple_text_input.h"
#include "uefi/protocol/simple_text_output.h"
#include "uefi/runtime_services.h"
#include "uefi/types.h"

// Gives an image its way into the firmware: from this one table it reaches the consoles, both
// service tables and the configuration tables. Ending the boot services invalidates the console
// pointers and BootServices, while RuntimeServices and ConfigurationTable remain usable.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    // NUL-terminated UTF-16, not a char string.
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    // Length of the ConfigurationTable array, which has no end marker; search it by GUID.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "system table layout");
// The header and twelve 4-byte members: 24 + 12 * 4 = 72.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "system table layout");
