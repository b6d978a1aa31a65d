// The UEFI road's entry point, the runtime-map settings it owns, and the one call into the
// decompressor.
#pragma once

#include <stdint.h>

#include "uefi/system_table.h"
#include "uefi/types.h"

// First virtual address given to runtime regions (0x20000000 at load).
extern uint64_t runtime_va_base;
// 1 when runtime regions keep virtual address = physical address.
extern uint8_t flat_runtime_mapping;

// Configuration-table record under DORVA_EFI_RESERVATION_LIST_GUID: created empty for the
// kernel, which alone gives the fields their meaning.
struct reservation_list_head {
    uint32_t word0;
    uint32_t word1;
    uint64_t word2;
};
static_assert(sizeof(reservation_list_head) == 16, "reservation_list_head layout");

// The PE entry point: returns a status when the boot cannot go on, else never returns.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// The decompressor's way in (image/launch.S): never returns.
extern "C" [[noreturn]] void firmware_handover_entry(uint32_t kernel_destination,
                                                     uint32_t tree, uint32_t tree_size);

// The initrd's highest address: the 4 MiB boundary at or below kernel_destination plus
// 512 MiB, at most the top of the 32-bit address space.
uint32_t initrd_hard_limit(uint32_t kernel_destination);
