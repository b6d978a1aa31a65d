// The UEFI entry point on the host: firmware_handover_entry never returns on the target, so
// the host stand-in records its three values and jumps back to run_uefi_image_entry.
#pragma once

#include <stdint.h>

#include "uefi/system_table.h"

struct entry_outcome {
    bool handed_over;            // firmware_handover_entry was called
    EFI_STATUS status;           // what uefi_image_entry returned (when it returned)
    uint32_t kernel_destination; // r0
    uint32_t tree;               // r1
    uint32_t tree_size;          // r2
};

// Calls uefi_image_entry and reports how the call ended.
entry_outcome run_uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);
