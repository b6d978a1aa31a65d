// The device tree handed to the kernel, and the way out of the firmware's boot services.
#pragma once

#include <stdint.h>

#include "memory.h"
#include "uefi/types.h"

// The map callback's record: where the runtime descriptors go, their count, the tree, and
// the runtime buffer's size: it was sized from the first map, and a final map with more
// runtime regions than it holds must make the callback fail rather than write past it.
struct leave_firmware_context {
    uint32_t runtime_descriptors; // buffer address
    uint32_t runtime_count_slot;  // address of an int32_t
    uint32_t handover_tree;       // address of the hand-over tree
    uint32_t runtime_buffer_size; // bytes of the runtime buffer
};
static_assert(sizeof(leave_firmware_context) == 16, "leave_firmware_context layout");

// Size of the hand-over tree's buffer.
constexpr uint32_t handover_tree_buffer_size = 0x200000;

using leave_map_callback = EFI_STATUS (*)(const memory_map_request* request, void* context);

// Builds the hand-over tree (2 MiB of pages below 4 GiB, address in *handover_tree as soon
// as it is allocated) from given_tree (or from nothing), leaves boot services and installs
// the runtime virtual map. On failure after the allocation the tree has been released.
EFI_STATUS build_tree_and_leave_firmware(EFI_HANDLE image, uint32_t* handover_tree,
                                         uint64_t initrd_address, uint64_t initrd_size,
                                         const char* command_line, const void* given_tree,
                                         uint32_t given_tree_size);

// Copies given_tree (given_size bytes as the caller knows them, 0 when unknown) or an
// empty tree into tree (a buffer of handover_tree_buffer_size bytes), drops its memory
// reservations and fills /chosen; packs it. EFI_SUCCESS, or EFI_LOAD_ERROR after its
// messages.
EFI_STATUS fill_handover_tree(void* tree, const void* given_tree, uint32_t given_size,
                              const char* command_line, uint64_t initrd_address,
                              uint64_t initrd_size);

// Fetches the final map, lets callback record it, and leaves boot services (one retry on
// a stale MapKey, without allocating).
EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request* request,
                               void* context, leave_map_callback callback);

// The map callback: runtime placement and the four memory-map properties of /chosen.
EFI_STATUS finish_map_in_tree(const memory_map_request* request, void* context);

// Gives every runtime region of the map its virtual address and copies those descriptors
// to buffer; *count receives their number.
void place_runtime_regions(EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                           uint32_t descriptor_size, void* buffer, int32_t* count);

// The firmware's device tree when its configuration table holds a valid one (*size then
// holds its total size), else NULL.
const void* tree_from_firmware_table(uint32_t* size);
