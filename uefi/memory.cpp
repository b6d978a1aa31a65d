// Memory map, page allocation and release through the boot services.

#include "memory.h"

#include <stddef.h>
#include <stdint.h>

#include "decompress.h"
#include "firmware.h"

namespace {

constexpr uint32_t initial_descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr uint32_t initial_descriptor_count = 32;
constexpr uint64_t four_gib = 0x100000000ull;

// Type, PhysicalStart and NumberOfPages: the part of a descriptor that is read here.
constexpr uint32_t descriptor_fields_read =
    offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) + sizeof(UINT64);

} // namespace

EFI_STATUS read_memory_map(const memory_map_request* request)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    UINTN descriptor_size = initial_descriptor_size;
    UINTN map_size = initial_descriptor_count * initial_descriptor_size;
    UINTN buffer_size = map_size;
    for (;;) {
        EFI_MEMORY_DESCRIPTOR* map;
        EFI_STATUS status =
            bs->AllocatePool(EfiLoaderData, map_size, reinterpret_cast<void**>(&map));
        if (status != EFI_SUCCESS)
            return status;

        descriptor_size = 0;
        UINTN map_key = 0;
        UINT32 version = 0;
        status = bs->GetMemoryMap(&map_size, map, &map_key, &descriptor_size, &version);
        // A map said to be larger than the buffer cannot have been written into it: treat
        // it as the firmware asking for a larger buffer.
        if (status == EFI_SUCCESS && map_size > buffer_size)
            status = EFI_BUFFER_TOO_SMALL;
        if (status == EFI_SUCCESS) {
            if (descriptor_size == 0)
                report_division_by_zero();
            if ((buffer_size - map_size) / descriptor_size >= memory_map_spare_descriptors) {
                if (request->descriptor_version_slot)
                    *request->descriptor_version_slot = version;
                if (request->map_key_slot)
                    *request->map_key_slot = map_key;
                *request->memory_map_slot = map;
                *request->memory_map_size_slot = map_size;
                *request->descriptor_size_slot = descriptor_size;
                *request->buffer_size_slot = buffer_size;
                return EFI_SUCCESS;
            }
        } else if (status != EFI_BUFFER_TOO_SMALL) {
            bs->FreePool(map);
            return status;
        }

        // Grow: the size the firmware reported plus the spare room, and try again.
        bs->FreePool(map);
        map_size += memory_map_spare_descriptors * descriptor_size;
        buffer_size = map_size;
    }
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t limit)
{
    // The last byte of the last whole page at or below the limit. A limit inside the first
    // page would wrap to the top of the address space: no page lies below it.
    uint32_t effective_limit = ((limit + 1) & ~EFI_PAGE_MASK) - 1;
    if (limit != UINT32_MAX && effective_limit > limit)
        return EFI_OUT_OF_RESOURCES;

    EFI_PHYSICAL_ADDRESS block = effective_limit;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                       pages_for_bytes(size), &block);
    if (status == EFI_SUCCESS)
        *address = static_cast<uint32_t>(block);
    return status;
}

EFI_STATUS return_firmware_pages(uint32_t size, uint32_t address)
{
    if (size == 0)
        return EFI_SUCCESS;
    return boot_services()->FreePages(address, pages_for_bytes(size));
}

EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t* address,
                               uint32_t minimum)
{
    EFI_MEMORY_DESCRIPTOR* map;
    UINTN map_size;
    UINTN descriptor_size;
    UINTN buffer_size;
    memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr,
                                  &buffer_size};
    EFI_STATUS status = read_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t pages = pages_for_bytes(size);
    uint64_t rounded_size = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    uint64_t align_mask = alignment - 1;

    bool allocated = false;
    UINTN count = map_size / descriptor_size;
    const uint8_t* descriptors = reinterpret_cast<const uint8_t*>(map);
    for (UINTN i = 0; i < count && !allocated; i++) {
        uint64_t offset = static_cast<uint64_t>(i) * descriptor_size;
        // A descriptor size too small for the fields read would walk past the map's end.
        if (offset + descriptor_fields_read > map_size)
            break;
        // Copied out: an odd stride leaves the 64-bit fields unaligned.
        EFI_MEMORY_DESCRIPTOR descriptor;
        __builtin_memcpy(&descriptor, descriptors + offset, descriptor_fields_read);
        const EFI_MEMORY_DESCRIPTOR* d = &descriptor;
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
            continue;

        // Every user of the block addresses it with 32 bits: only the part of the
        // descriptor below 4 GiB is a candidate.
        uint64_t region_start = d->PhysicalStart;
        if (region_start >= four_gib)
            continue;
        // Only more pages than fit below 4 GiB reach it: from a start off a page boundary,
        // exactly as many end short of it.
        uint64_t pages_below_4gib = (four_gib - region_start) >> EFI_PAGE_SHIFT;
        uint64_t region_end = d->NumberOfPages > pages_below_4gib
                                  ? four_gib
                                  : region_start + (d->NumberOfPages << EFI_PAGE_SHIFT);

        uint64_t start = region_start > minimum ? region_start : minimum;
        start = (start + align_mask) & ~align_mask;
        if (start + rounded_size > region_end)
            continue;

        EFI_PHYSICAL_ADDRESS block = start;
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &block) ==
            EFI_SUCCESS) {
            *address = static_cast<uint32_t>(block);
            allocated = true;
        }
    }

    boot_services()->FreePool(map);
    return allocated ? EFI_SUCCESS : EFI_NOT_FOUND;
}
