// PE entry point of the UEFI road: every step from the firmware's call to the hand-over
// into the decompressor, in one fixed order. Only this routine decides whether a failure
// ends the boot; the routines it calls print their own messages and release their own
// allocations.

#include "entry.h"

#include <stdint.h>
#include <string.h>

#include "boot_files.h"
#include "cmdline.h"
#include "config_tables.h"
#include "console.h"
#include "cpu_state.h"
#include "firmware.h"
#include "handover_tree.h"
#include "kernel_placement.h"
#include "memory.h"
#include "options.h"
#include "periphery.h"
#include "secure_boot.h"
#include "uefi/config_table.h"
#include "uefi/dorva_guids.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/loaded_image.h"

uint64_t runtime_va_base = 0x20000000;
uint8_t flat_runtime_mapping = 0;

namespace {

constexpr uint32_t initrd_window = 0x20000000;     // 512 MiB above the kernel's 4 MiB frame
constexpr uint32_t initrd_frame_mask = 0x3fffff;   // 4 MiB
constexpr uint32_t runtime_services_defined = 0x3fff;

constexpr CHAR16 tree_file_prefix[] = u"dtb=";
constexpr uint32_t tree_file_prefix_size = 8; // bytes, without a terminator

uint32_t be32_at(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The graphics step: a record only when a graphics handle exists and the display could
// be described. Silent when there is none.
screen_description* prepare_screen_description()
{
    UINTN handle_bytes = 0;
    EFI_STATUS status = boot_services()->LocateHandle(
        ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handle_bytes, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    screen_description* record = create_screen_description_table();
    if (record == nullptr)
        return nullptr;
    if (configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) !=
        EFI_SUCCESS) {
        drop_screen_description_table(record);
        return nullptr;
    }
    return record;
}

// The runtime-map settings from the firmware's property tables.
void settle_runtime_map()
{
    const auto* properties =
        static_cast<const EFI_PROPERTIES_TABLE*>(lookup_config_table(EFI_PROPERTIES_TABLE_GUID));
    flat_runtime_mapping =
        properties != nullptr && (properties->MemoryProtectionAttribute &
                                  EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA)
            ? 1
            : 0;

    uint32_t supported = runtime_services_defined;
    const auto* rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
        lookup_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (rt_properties != nullptr)
        supported = rt_properties->RuntimeServicesSupported & runtime_services_defined;
    // Only ever raised here: a firmware offering the service leaves "novamap" in force.
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        novamap_flag = 1;

    if (!nokaslr_flag && !flat_runtime_mapping) {
        uint8_t random[4];
        if (fetch_random_bytes(sizeof random, random) == EFI_SUCCESS) {
            uint32_t r = uint32_t(random[0]) | (uint32_t(random[1]) << 8) |
                         (uint32_t(random[2]) << 16) | (uint32_t(random[3]) << 24);
            runtime_va_base = 0x20000000 + ((uint64_t(r) * 0x3f8) >> 11);
        }
    }
}

void install_reservation_list_head()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    reservation_list_head* head;
    if (bs->AllocatePool(EfiLoaderData, sizeof *head, reinterpret_cast<void**>(&head)) !=
        EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    head->word0 = 0;
    head->word1 = 0;
    head->word2 = 0;
    // A refused table leaves the block allocated: loader data, which the kernel takes
    // back with the rest of the loader's memory.
    if (bs->InstallConfigurationTable(&DORVA_EFI_RESERVATION_LIST_GUID, head) != EFI_SUCCESS)
        stub_print("\x01" "3ERROR: Failed to install memreserve config table!\n");
}

} // namespace

uint32_t initrd_hard_limit(uint32_t kernel_destination)
{
    // Formed in 64 bits: a kernel at or above 0xE0000000 would wrap a 32-bit sum to a low
    // address; such a kernel gets the whole 32-bit space instead.
    uint64_t limit = uint64_t(kernel_destination & ~initrd_frame_mask) + initrd_window;
    return limit > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(limit);
}

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
    // Kept before anything is tested: every firmware call goes through it.
    stored_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    EFI_STATUS status = check_cpu_and_record_entry_state();
    if (status != EFI_SUCCESS)
        return status;

    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image;
    status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                reinterpret_cast<void**>(&loaded_image));
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    uint32_t command_line_size = 0;
    char* command_line = load_options_to_command_line(loaded_image, &command_line_size);
    if (command_line == nullptr) {
        stub_print("\x01" "3ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    status = parse_boot_options(command_line_size > 0 ? command_line : "");
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to parse options\n");
        bs->FreePool(command_line);
        return status;
    }

    stub_print("\x01" "6Booting Dorva Kernel...\n");

    screen_description* screen = prepare_screen_description();

    uint32_t kernel_destination;
    uint32_t image_size;
    uint32_t reserve_addr;
    uint32_t reserve_size;
    status = place_kernel_image(&kernel_destination, &image_size, &reserve_addr, &reserve_size);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to relocate kernel\n");
        drop_screen_description_table(screen);
        bs->FreePool(command_line);
        return status;
    }

    publish_tpm_event_log();

    secure_boot_state secure_boot = read_secure_boot_state();

    uint32_t tree_address = 0;
    uint32_t tree_size = 0;
    bool tree_from_files = false;
    if (secure_boot == secure_boot_disabled) {
        status = load_files_from_options(loaded_image, tree_file_prefix, tree_file_prefix_size,
                                         0xffffffff, 0xffffffff, &tree_address, &tree_size);
        if (status != EFI_SUCCESS) {
            stub_print("\x01" "3ERROR: Failed to load device tree!\n");
            return_firmware_pages(image_size, kernel_destination);
            return_firmware_pages(reserve_size, reserve_addr);
            drop_screen_description_table(screen);
            bs->FreePool(command_line);
            return status;
        }
    } else if (strstr(command_line, "dtb=") != nullptr) {
        stub_print("\x01" "3ERROR: Ignoring DTB from command line.\n");
    }

    const void* tree;
    if (tree_address != 0) {
        stub_print("\x01" "6Using DTB from command line\n");
        tree_from_files = true;
        tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(tree_address));
    } else {
        tree_size = 0;
        tree = tree_from_firmware_table(&tree_size);
        if (tree != nullptr)
            stub_print("\x01" "6Using DTB from configuration table\n");
        else
            stub_print("\x01" "6Generating empty DTB\n");
    }

    uint32_t initrd_address = 0;
    uint32_t initrd_size = 0;
    if (!noinitrd_flag) {
        uint32_t address = 0;
        uint32_t size = 0;
        if (load_initrd_via_load_file2(&address, &size, initrd_hard_limit(kernel_destination)) ==
            EFI_SUCCESS) {
            initrd_address = address;
            initrd_size = size;
        } else {
            stub_print("\x01" "3ERROR: Failed to load initrd!\n");
        }
    }

    refresh_seed_table();

    settle_runtime_map();

    install_reservation_list_head();

    uint32_t handover_tree = 0;
    status = build_tree_and_leave_firmware(image, &handover_tree, initrd_address, initrd_size,
                                           command_line, tree, tree_size);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to update FDT and exit boot services\n");
        return_firmware_pages(initrd_size, initrd_address);
        if (tree_from_files)
            return_firmware_pages(tree_size, tree_address);
        return_firmware_pages(image_size, kernel_destination);
        return_firmware_pages(reserve_size, reserve_addr);
        drop_screen_description_table(screen);
        bs->FreePool(command_line);
        return status;
    }

    // Boot services have ended: no firmware call and no message from here on.
    record_handover_cpu_state();
    // The packed tree's own size, from its header: not the 2 MiB buffer.
    const uint8_t* packed = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(handover_tree));
    firmware_handover_entry(kernel_destination, handover_tree, be32_at(packed + 4));
}
