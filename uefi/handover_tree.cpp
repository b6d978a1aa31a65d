// The hand-over device tree: a copy of the chosen tree (or an empty one) in a fresh 2 MiB
// buffer, with /chosen describing the command line, the initial RAM disk, the system table
// and the final memory map; then the exit from boot services and the runtime virtual map.

#include "handover_tree.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libfdt.h>
}

#include "config_tables.h"
#include "console.h"
#include "firmware.h"
#include "memory.h"
#include "options.h"
#include "uefi/config_table.h"

namespace {

// The placeholders that the map callback later overwrites in place with values of the
// same length, so that recording the map moves nothing in the tree.
constexpr uint8_t unknown_map_start[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t unknown_map_word[4] = {0xff, 0xff, 0xff, 0xff};

void* pointer_from(uint32_t address)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

uint32_t address_of(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The header's total size, read straight from the big-endian word at offset 4.
uint32_t header_total_size(const void* tree)
{
    const uint8_t* b = static_cast<const uint8_t*>(tree) + 4;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// libfdt reads the header, the reservation entries and the structure's tags as whole
// words. Off the alignment that the format requires (tree and structure block on 4 bytes,
// reservation block on 8) those would be unaligned loads, which fault on the target while
// the MMU is off.
bool header_aligned(const void* tree)
{
    return (reinterpret_cast<uintptr_t>(tree) & 3) == 0;
}

bool blocks_aligned(const void* tree)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(tree);
    return ((base + fdt_off_mem_rsvmap(tree)) & 7) == 0 &&
           ((base + fdt_off_dt_struct(tree)) & 3) == 0;
}

void store_be64(uint8_t* out, uint64_t value)
{
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

EFI_STATUS copy_or_create_tree(void* tree, const void* given_tree, uint32_t given_size)
{
    if (given_tree == nullptr) {
        if (fdt_create_empty_tree(tree, handover_tree_buffer_size) != 0)
            return EFI_LOAD_ERROR;
        int root = fdt_path_offset(tree, "/");
        fdt_setprop_u32(tree, root, "#address-cells", 2);
        fdt_setprop_u32(tree, root, "#size-cells", 2);
        return EFI_SUCCESS;
    }
    // A file shorter than a header cannot even have its header checked without reading
    // past its end.
    if ((given_size != 0 && given_size < sizeof(fdt_header)) || !header_aligned(given_tree) ||
        fdt_check_header(given_tree) != 0 || !blocks_aligned(given_tree)) {
        stub_print("\x01" "3ERROR: Device Tree header not valid!\n");
        return EFI_LOAD_ERROR;
    }
    if (given_size != 0 && given_size < header_total_size(given_tree)) {
        stub_print("\x01" "3ERROR: Truncated device tree! foo!\n");
        return EFI_LOAD_ERROR;
    }
    // The copy sizes the reservation block by its entry count without checking it: a block
    // with no terminator inside the tree would give it a negative size.
    if (fdt_num_mem_rsv(given_tree) < 0)
        return EFI_LOAD_ERROR;
    if (fdt_open_into(given_tree, tree, handover_tree_buffer_size) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS fill_tree(void* tree, const void* given_tree, uint32_t given_size,
                     const char* command_line, uint64_t initrd_address, uint64_t initrd_size)
{
    if (copy_or_create_tree(tree, given_tree, given_size) != EFI_SUCCESS)
        return EFI_LOAD_ERROR;

    // The kernel reserves what it needs itself: no reservation of the given tree survives.
    int reservations = fdt_num_mem_rsv(tree);
    for (int i = reservations - 1; i >= 0; i--)
        fdt_del_mem_rsv(tree, i);

    int root = fdt_path_offset(tree, "/");
    int chosen = fdt_subnode_offset(tree, root, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, root, "chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    if (command_line != nullptr && command_line[0] != '\0') {
        if (fdt_setprop_string(tree, chosen, "bootargs", command_line) != 0)
            return EFI_LOAD_ERROR;
    }

    if (initrd_size != 0) {
        uint8_t value[8];
        store_be64(value, initrd_address);
        if (fdt_setprop(tree, chosen, "dorva,initrd-start", value, sizeof value) != 0)
            return EFI_LOAD_ERROR;
        store_be64(value, initrd_address + initrd_size);
        if (fdt_setprop(tree, chosen, "dorva,initrd-end", value, sizeof value) != 0)
            return EFI_LOAD_ERROR;
    }

    // Setting properties may have moved the node: look it up again.
    chosen = fdt_subnode_offset(tree, fdt_path_offset(tree, "/"), "chosen");

    uint8_t system_table[8];
    store_be64(system_table, address_of(stored_system_table));
    if (fdt_setprop(tree, chosen, "dorva,uefi-system-table", system_table,
                    sizeof system_table) != 0 ||
        fdt_setprop(tree, chosen, "dorva,uefi-mmap-start", unknown_map_start,
                    sizeof unknown_map_start) != 0 ||
        fdt_setprop(tree, chosen, "dorva,uefi-mmap-size", unknown_map_word,
                    sizeof unknown_map_word) != 0 ||
        fdt_setprop(tree, chosen, "dorva,uefi-mmap-desc-size", unknown_map_word,
                    sizeof unknown_map_word) != 0 ||
        fdt_setprop(tree, chosen, "dorva,uefi-mmap-desc-ver", unknown_map_word,
                    sizeof unknown_map_word) != 0)
        return EFI_LOAD_ERROR;

    fdt_pack(tree);
    return EFI_SUCCESS;
}

// VirtualStart cleared on every runtime descriptor: the kernel then finds no virtual
// address for them, which is the truth when the firmware refused the virtual map.
void clear_runtime_virtual_addresses(uint8_t* map, uint32_t map_size, uint32_t descriptor_size)
{
    for (uint32_t offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        __builtin_memcpy(&d, map + offset, sizeof d);
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            d.VirtualStart = 0;
            __builtin_memcpy(map + offset + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart),
                             &d.VirtualStart, sizeof d.VirtualStart);
        }
    }
}

} // namespace

EFI_STATUS fill_handover_tree(void* tree, const void* given_tree, uint32_t given_size,
                              const char* command_line, uint64_t initrd_address,
                              uint64_t initrd_size)
{
    if (fill_tree(tree, given_tree, given_size, command_line, initrd_address, initrd_size) ==
        EFI_SUCCESS)
        return EFI_SUCCESS;
    stub_print("\x01" "3ERROR: Unable to construct new device tree.\n");
    return EFI_LOAD_ERROR;
}

EFI_STATUS build_tree_and_leave_firmware(EFI_HANDLE image, uint32_t* handover_tree,
                                         uint64_t initrd_address, uint64_t initrd_size,
                                         const char* command_line, const void* given_tree,
                                         uint32_t given_tree_size)
{
    EFI_MEMORY_DESCRIPTOR* runtime_buffer;
    EFI_MEMORY_DESCRIPTOR* final_map;
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    UINTN map_key;
    UINTN buffer_size;
    memory_map_request request = {&runtime_buffer, &map_size,  &descriptor_size,
                                  &descriptor_version, &map_key, &buffer_size};

    // Only the buffer of this first read is used: it receives the runtime descriptors.
    EFI_STATUS status = read_memory_map(&request);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Unable to retrieve UEFI memory map.\n");
        return status;
    }
    uint32_t runtime_buffer_size = buffer_size;

    stub_print("\x01" "6Exiting boot services...\n");

    request.memory_map_slot = &final_map;

    EFI_BOOT_SERVICES* bs = boot_services();
    if (alloc_pages_below(handover_tree_buffer_size, handover_tree, 0xffffffff) != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Unable to allocate memory for new device tree.\n");
        bs->FreePool(runtime_buffer);
        return EFI_LOAD_ERROR;
    }

    if (fill_handover_tree(pointer_from(*handover_tree), given_tree, given_tree_size,
                           command_line, initrd_address, initrd_size) != EFI_SUCCESS) {
        return_firmware_pages(handover_tree_buffer_size, *handover_tree);
        bs->FreePool(runtime_buffer);
        return EFI_LOAD_ERROR;
    }

    int32_t runtime_count = 0;
    leave_firmware_context context = {address_of(runtime_buffer), address_of(&runtime_count),
                                      *handover_tree, runtime_buffer_size};
    if (leave_boot_services(image, &request, &context, finish_map_in_tree) != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Exit boot services failed.\n");
        return_firmware_pages(handover_tree_buffer_size, *handover_tree);
        bs->FreePool(runtime_buffer);
        return EFI_LOAD_ERROR;
    }

    // Boot services have ended: only the runtime services remain, and nothing is printed.
    if (novamap_flag)
        return EFI_SUCCESS;

    status = runtime_services()->SetVirtualAddressMap(
        static_cast<UINTN>(runtime_count) * descriptor_size, descriptor_size,
        descriptor_version, runtime_buffer);
    if (status != EFI_SUCCESS)
        clear_runtime_virtual_addresses(reinterpret_cast<uint8_t*>(final_map), map_size,
                                        descriptor_size);
    return EFI_SUCCESS;
}

const void* tree_from_firmware_table(uint32_t* size)
{
    const void* tree = lookup_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (header_aligned(tree) && fdt_check_header(tree) == 0 && blocks_aligned(tree)) {
        *size = header_total_size(tree);
        return tree;
    }
    stub_print("\x01" "3ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
}
