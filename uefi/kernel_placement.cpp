// Kernel placement: take 34 MiB at the lowest free address, put kernel_base on a 2 MiB
// boundary inside it and keep exactly the 32 MiB reserve from kernel_base + 0x3000.

#include "kernel_placement.h"

#include <stdint.h>
#include <string.h>

#include "console.h"
#include "firmware.h"
#include "memory.h"

EFI_STATUS place_kernel_image(uint32_t* image_address, uint32_t* image_size,
                              uint32_t* reserve_address, uint32_t* reserve_size)
{
    uint32_t block;
    EFI_STATUS status = allocate_lowest_fit(kernel_block_size, EFI_PAGE_SIZE, &block, 0);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // Up to 12 KiB past a 2 MiB boundary the base may lie below the block, since the
    // reserve starts 12 KiB above it; further on, the base moves to the next boundary.
    uint32_t kernel_base;
    if ((block & (kernel_base_alignment - 1)) <= kernel_reserve_offset) {
        kernel_base = block & ~(kernel_base_alignment - 1);
    } else {
        kernel_base = (block + kernel_base_alignment - 1) & ~(kernel_base_alignment - 1);
        stub_print("\x01" "6Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                   static_cast<unsigned long>(block), static_cast<unsigned long>(kernel_base));
    }
    uint32_t reserve = kernel_base + kernel_reserve_offset;

    // Give back what lies outside the reserve. Failures would only leave pages allocated.
    EFI_BOOT_SERVICES* bs = boot_services();
    if (reserve > block)
        bs->FreePages(block, (reserve - block) >> EFI_PAGE_SHIFT);
    uint32_t reserve_end = reserve + kernel_reserve_size;
    bs->FreePages(reserve_end, (block + kernel_block_size - reserve_end) >> EFI_PAGE_SHIFT);

    *image_address = kernel_base + kernel_image_offset;
    *image_size = 0;
    *reserve_address = reserve;
    *reserve_size = kernel_reserve_size;
    stub_print("\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
               static_cast<unsigned long>(*image_address), static_cast<unsigned long>(reserve));
    return EFI_SUCCESS;
}

EFI_STATUS relocate_image_copy(uint32_t* image_address, uint32_t image_size,
                               uint32_t allocation_size, uint32_t preferred_address,
                               uint32_t alignment, uint32_t minimum)
{
    if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
        image_size > allocation_size)
        return EFI_INVALID_PARAMETER;

    uint32_t destination = preferred_address;
    EFI_PHYSICAL_ADDRESS block = preferred_address;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                       pages_for_bytes(allocation_size), &block);
    if (status != EFI_SUCCESS) {
        status = allocate_lowest_fit(allocation_size, alignment, &destination, minimum);
        if (status != EFI_SUCCESS) {
            stub_print("\x01" "3ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(destination)),
            reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_address)), image_size);
    *image_address = destination;
    return EFI_SUCCESS;
}
