// Leaving boot services: the final memory map, recorded in the hand-over tree by a callback
// that allocates nothing (so the MapKey stays valid), the runtime regions' virtual
// addresses, and ExitBootServices with one retry when the firmware finds the key stale.

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libfdt.h>
}

#include "entry.h"
#include "firmware.h"
#include "handover_tree.h"
#include "options.h"
#include "periphery.h"

namespace {

constexpr uint64_t frame_mask = 0xffff;          // 64 KiB
constexpr uint64_t large_frame = 0x200000;       // 2 MiB
constexpr uint64_t small_frame = 0x10000;        // 64 KiB

template <typename T> T* pointer_from(uint32_t address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

void store_be32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Descriptors are copied in and out: a stride that is not a multiple of 8 leaves the
// 64-bit fields unaligned.
EFI_MEMORY_DESCRIPTOR load_descriptor(const uint8_t* at)
{
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, at, sizeof d);
    return d;
}

// How many descriptors place_runtime_regions will copy out of this map.
uint32_t runtime_copies_needed(const uint8_t* map, uint32_t map_size, uint32_t descriptor_size)
{
    if (novamap_flag)
        return 0;
    uint32_t count = 0;
    for (uint32_t offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size)
        if (load_descriptor(map + offset).Attribute & EFI_MEMORY_RUNTIME)
            count++;
    return count;
}

} // namespace

void place_runtime_regions(EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                           uint32_t descriptor_size, void* buffer, int32_t* count)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(map);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t base = runtime_va_base;
    *count = 0;
    // Only whole descriptors: a map size that is not a multiple of the stride leaves a
    // tail that is no descriptor.
    for (uint32_t offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d = load_descriptor(bytes + offset);
        if (!(d.Attribute & EFI_MEMORY_RUNTIME))
            continue;
        d.VirtualStart = d.PhysicalStart;
        if (!novamap_flag && !flat_runtime_mapping) {
            // Each region keeps its offset inside its 64 KiB frame; frames that start on a
            // 2 MiB boundary and span at least 2 MiB get a 2 MiB-aligned virtual frame.
            uint64_t pa = d.PhysicalStart & ~frame_mask;
            uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE + (d.PhysicalStart - pa);
            uint64_t align =
                ((d.PhysicalStart & (large_frame - 1)) == 0 && size >= large_frame)
                    ? large_frame
                    : small_frame;
            base = (base + align - 1) & ~(align - 1);
            d.VirtualStart = base + (d.PhysicalStart - pa);
            base += size;
        }
        __builtin_memcpy(bytes + offset + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart),
                         &d.VirtualStart, sizeof d.VirtualStart);
        if (novamap_flag)
            continue;
        __builtin_memcpy(out + uint32_t(*count) * descriptor_size, bytes + offset,
                         descriptor_size);
        ++*count;
    }
}

EFI_STATUS finish_map_in_tree(const memory_map_request* request, void* context)
{
    const auto* c = static_cast<const leave_firmware_context*>(context);
    EFI_MEMORY_DESCRIPTOR* map = *request->memory_map_slot;
    uint32_t map_size = *request->memory_map_size_slot;
    uint32_t descriptor_size = *request->descriptor_size_slot;

    // The map is the firmware's: a stride shorter than a descriptor would make every
    // descriptor overlap the next and the last one reach past the map.
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return EFI_LOAD_ERROR;
    // The runtime buffer was sized from the first map; when the final map has more
    // runtime regions than it holds, the exit fails instead of writing past it.
    uint64_t needed = uint64_t(runtime_copies_needed(reinterpret_cast<const uint8_t*>(map),
                                                     map_size, descriptor_size)) *
                      descriptor_size;
    if (needed > c->runtime_buffer_size)
        return EFI_LOAD_ERROR;

    place_runtime_regions(map, map_size, descriptor_size,
                          pointer_from<void>(c->runtime_descriptors),
                          pointer_from<int32_t>(c->runtime_count_slot));

    void* tree = pointer_from<void>(c->handover_tree);
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    uint8_t start[8] = {0, 0, 0, 0};
    store_be32(start + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map)));
    uint8_t size[4];
    uint8_t stride[4];
    uint8_t version[4];
    store_be32(size, map_size);
    store_be32(stride, descriptor_size);
    store_be32(version, *request->descriptor_version_slot);
    if (fdt_setprop_inplace(tree, chosen, "dorva,uefi-mmap-start", start, sizeof start) != 0 ||
        fdt_setprop_inplace(tree, chosen, "dorva,uefi-mmap-size", size, sizeof size) != 0 ||
        fdt_setprop_inplace(tree, chosen, "dorva,uefi-mmap-desc-size", stride, sizeof stride) !=
            0 ||
        fdt_setprop_inplace(tree, chosen, "dorva,uefi-mmap-desc-ver", version, sizeof version) !=
            0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request* request,
                               void* context, leave_map_callback callback)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_STATUS status = read_memory_map(request);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(request, context);
    if (status == EFI_SUCCESS) {
        // Nothing but the bus-master shutdown runs between the final map and the exit.
        if (disable_early_pci_dma_flag)
            quiesce_pci_dma();

        status = bs->ExitBootServices(image, *request->map_key_slot);
        if (status == EFI_INVALID_PARAMETER) {
            // The MapKey is stale: read the map once more into the same buffer (no
            // allocation, which would change the map again) and try once more.
            *request->memory_map_size_slot = *request->buffer_size_slot;
            status = bs->GetMemoryMap(request->memory_map_size_slot, *request->memory_map_slot,
                                      request->map_key_slot, request->descriptor_size_slot,
                                      request->descriptor_version_slot);
            // A map said to be larger than the buffer cannot have been written into it.
            if (status == EFI_SUCCESS &&
                *request->memory_map_size_slot > *request->buffer_size_slot)
                status = EFI_BUFFER_TOO_SMALL;
            if (status == EFI_SUCCESS)
                status = callback(request, context);
            if (status == EFI_SUCCESS)
                status = bs->ExitBootServices(image, *request->map_key_slot);
        }
    }
    // Boot services still run after a failed exit (memory services at least): the final
    // map's buffer goes back, as nobody will read it.
    if (status != EFI_SUCCESS)
        bs->FreePool(*request->memory_map_slot);
    return status;
}
