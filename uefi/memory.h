// The stub's layer over the firmware's memory services: the memory map, pages below a
// limit or at the lowest fitting address, and their release. Addresses and sizes are
// 32-bit; 64-bit firmware addresses are passed with a zero high word.
#pragma once

#include <stdint.h>

#include "uefi/memory_map.h"
#include "uefi/types.h"

// Where read_memory_map leaves its results: six variables of the caller. The version and
// key slots may be NULL.
struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR** memory_map_slot; // the pool buffer holding the map
    UINTN* memory_map_size_slot;             // bytes of the map (MemoryMapSize)
    UINTN* descriptor_size_slot;             // DescriptorSize: the stride of the map
    UINT32* descriptor_version_slot;
    UINTN* map_key_slot;
    UINTN* buffer_size_slot;                 // bytes of the pool buffer, >= the map size
};

// The number of descriptors of spare room a map buffer keeps, so that the map can be
// fetched again into it after it has grown.
constexpr uint32_t memory_map_spare_descriptors = 8;

// Fetches the memory map into a new EfiLoaderData pool buffer with room for at least 8
// more descriptors. On success the caller owns the buffer (FreePool); on failure no buffer
// is held and the slots are not written. A firmware that reports a descriptor size of 0
// ends in the image's division-by-zero stop.
EFI_STATUS read_memory_map(const memory_map_request* request);

// Allocates whole EfiLoaderData pages for size bytes whose last byte lies at or below
// limit; *address is written only on success.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t limit);

// Frees the pages of an allocation of size bytes at address; size 0 frees nothing.
EFI_STATUS return_firmware_pages(uint32_t size, uint32_t address);

// Allocates size bytes (whole pages) of EfiLoaderData at the first fitting address of
// conventional memory at or above minimum, aligned to alignment (a power of two, at least
// 4 KiB). The block always lies wholly below 4 GiB. *address is written only on success;
// EFI_NOT_FOUND when nothing fits or the firmware refuses every candidate.
EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t* address,
                               uint32_t minimum);

// Page count of a byte size, rounded up.
constexpr uint32_t pages_for_bytes(uint32_t size)
{
    return (size >> EFI_PAGE_SHIFT) + ((size & EFI_PAGE_MASK) != 0);
}
