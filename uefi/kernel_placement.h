// Where the decompressed kernel goes: a 32 MiB region reserved from the firmware at a
// 2 MiB-aligned kernel_base.
#pragma once

#include <stdint.h>

#include "uefi/types.h"

constexpr uint32_t kernel_block_size = 0x2200000;   // 34 MiB: room for the 2 MiB alignment
constexpr uint32_t kernel_base_alignment = 0x200000; // 2 MiB
constexpr uint32_t kernel_reserve_offset = 0x3000;   // reserve_addr - kernel_base
constexpr uint32_t kernel_reserve_size = 0x2000000;  // 32 MiB
constexpr uint32_t kernel_image_offset = 0x8000;     // kernel_entry_offset

// Reserves the kernel's region. On success: *image_address = kernel_base + 0x8000 (the
// kernel's destination), *image_size = 0, *reserve_address = kernel_base + 0x3000 and
// *reserve_size = 32 MiB, which stays allocated; the rest of the block is given back.
EFI_STATUS place_kernel_image(uint32_t* image_address, uint32_t* image_size,
                              uint32_t* reserve_address, uint32_t* reserve_size);

// Copies an image of image_size bytes into a new allocation of allocation_size bytes, at
// the preferred address when the firmware grants it, else at the lowest fitting address
// (alignment, minimum). *image_address is updated on success only; the old copy stays.
EFI_STATUS relocate_image_copy(uint32_t* image_address, uint32_t image_size,
                               uint32_t allocation_size, uint32_t preferred_address,
                               uint32_t alignment, uint32_t minimum);
