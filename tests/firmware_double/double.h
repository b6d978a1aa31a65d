// Firmware double: the parts shared between its files, and the two blocks the host reads
// and writes (the parameter block it patches before a run, the result block the test kernel
// dumps afterwards). tests/qemu/firmware_double.py mirrors both layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

namespace fwd {

constexpr uint32_t max_board_regions = 16;
constexpr uint32_t max_descriptors = 128;
// Larger than the descriptor, as firmware commonly reports it: a caller that walks the map at
// sizeof(EFI_MEMORY_DESCRIPTOR) instead of the reported stride reads garbage.
constexpr uint32_t descriptor_size = 48;

// Memory the board keeps for itself (not conventional memory in the map).
struct board_region {
    uint32_t start;
    uint32_t pages;
    uint32_t type;                   // EFI_MEMORY_TYPE
    uint32_t runtime;                // non-zero: EFI_MEMORY_RUNTIME
};

enum : uint32_t {
    // ExitBootServices finds the map changed once (as if a firmware event had allocated
    // memory after the caller's last GetMemoryMap): the first call fails with
    // EFI_INVALID_PARAMETER.
    flag_stale_key_at_exit = 1,
    // The same before every ExitBootServices: boot services never end.
    flag_stale_key_always = 2,
    // A memory-protection properties table that asks for runtime data not to be executable.
    flag_properties_nx_data = 4,
    // A runtime-properties table that leaves SetVirtualAddressMap out.
    flag_no_virtual_map_service = 8,
    // SetVirtualAddressMap refuses the map it is given.
    flag_refuse_virtual_map = 16,
    // The variables of a platform with Secure Boot in force.
    flag_secure_boot_on = 32,
    // A random-number generator (its default algorithm only, not the raw one).
    flag_rng = 64,
    // A seed table left by an earlier boot stage (16 bytes, in pool memory).
    flag_earlier_seed = 128,
    // A TPM: its crypto-agile event log (and final-events table) as the host placed them.
    flag_tcg2 = 256,
    // A graphics device with two modes (graphics.cpp).
    flag_graphics = 512,
    // Alignment checks on (SCTLR.A or HSCTLR.A) while the image runs under boot services.
    // With the MMU off every data access is to strongly-ordered memory, where the hardware
    // faults on any unaligned access whatever that bit says; the emulator only checks when
    // the bit is set.
    flag_alignment_checks = 1024,
};

constexpr uint32_t max_config_tables = 16;
constexpr uint32_t table_bytes_kept = 300;

// A configuration table as it stood when boot services ended: its GUID, its address and
// its first bytes.
struct table_record {
    EFI_GUID guid;
    uint32_t address;
    uint8_t bytes[table_bytes_kept];
};
static_assert(sizeof(table_record) == 320, "table record layout");

constexpr uint32_t max_files = 2;
constexpr uint32_t file_name_bytes = 40;

// A file of the boot volume (the device the image was loaded from).
struct board_file {
    char name[file_name_bytes];      // ASCII, '\' between directories, NUL-terminated
    uint32_t address;                // where the host put its contents
    uint32_t size;
};

struct params {
    uint32_t image_file;             // where the host put the boot image file
    uint32_t image_file_size;
    uint32_t load_address;           // 0: wherever AllocateAnyPages puts it
    uint32_t tree;                   // the board's device tree (EFI_DTB_TABLE_GUID)
    uint32_t options;                // load options, UTF-16 as the firmware hands them over
    uint32_t options_size;           // in bytes
    uint32_t ram_start;
    uint32_t ram_size;
    uint32_t flags;
    uint32_t table_capacity;         // configuration-table entries; 0: max_config_tables
    uint32_t region_count;
    board_region regions[max_board_regions];
    board_file files[max_files];     // size 0: none
    uint32_t initrd;                 // offered through the load-file protocol; size 0: none
    uint32_t initrd_size;
    uint32_t tpm_log;                // the event log (flag_tcg2): its first event,
    uint32_t tpm_last_entry;         // its last event,
    uint32_t tpm_final_events;       // the final-events table, 0: none
    uint32_t high_ram_pages;         // conventional memory at 4 GiB, out of a 32-bit reach
};

struct results {
    uint32_t magic;                  // "DFWR" once the double has started
    uint32_t system_table;
    uint32_t image_handle;
    uint32_t image_base;
    uint32_t image_entry;
    uint32_t returned;               // non-zero: the entry point returned
    uint32_t return_status;
    uint32_t boot_service_calls;
    uint32_t violations;             // boot-service or console calls after ExitBootServices
    uint32_t unsupported_calls;
    uint32_t exit_calls;             // ExitBootServices, successful or not
    uint32_t exited;                 // ExitBootServices succeeded
    uint32_t exit_map_key;
    uint32_t final_map;              // the caller's buffer of the map whose key ended boot services
    uint32_t final_map_size;
    uint32_t virtual_map_calls;
    uint32_t virtual_map_status;
    uint32_t virtual_map_count;
    uint32_t map_count;              // descriptors of the double's own map at the exit
    uint32_t bad_frees;              // FreePool or FreePages of memory not so allocated
    uint32_t table_count;            // configuration tables at the exit
    uint32_t stack_used;             // deepest use of the double's stack, at the exit
    uint32_t reserved[10];
    // At the exit: the double's own map, and the caller's copy of it as the caller left it
    // (with the virtual addresses it gave the runtime regions), descriptor_size apart.
    uint8_t map_at_exit[max_descriptors * descriptor_size];
    uint8_t caller_map_at_exit[max_descriptors * descriptor_size];
    table_record tables_at_exit[max_config_tables];
};
static_assert(offsetof(results, map_at_exit) == 128, "result block layout");

extern "C" params double_params;
extern "C" results double_results;

// Log (semihosting, one "double.*" line per event).
void put(const char* text);
void put_hex(uint64_t value);
void put_char(char c);
void put_guid(const EFI_GUID* guid);
void put_utf16(const CHAR16* text, uint32_t max_units);
void end_line();
[[noreturn]] void exit_qemu(uint32_t code);
void clean_dcache(const void* start, uint32_t length);
void sync_icache(const void* start, uint32_t length);

// Call records (firmware_double.cpp).
bool boot_service(const char* name, const char* table = nullptr);
void begin_call(const char* name);
void field(const char* name, uint64_t value);
void guid_field(const char* name, const EFI_GUID* guid);
EFI_STATUS end_call(EFI_STATUS status);

EFI_STATUS unsupported(const char* table, const char* name, bool boot);
EFI_BOOT_SERVICES* system_boot_services();

// The graphics device (graphics.cpp).
void graphics_init();
bool graphics_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
EFI_STATUS graphics_locate_handle(const EFI_GUID* protocol, UINTN* size, EFI_HANDLE* buffer);

// The boot volume and the initial RAM disk (volume.cpp).
EFI_HANDLE volume_device_handle();
bool volume_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
EFI_STATUS volume_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device);

// Memory map (memory_map.cpp).
void map_init();
void map_add_firmware(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type, bool runtime);
EFI_STATUS map_allocate(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages,
                        uint64_t& address, bool pool);
EFI_STATUS map_free(uint64_t address, uint64_t pages, bool pool);
uint32_t map_key();
void map_touch();
uint32_t map_count();
void map_write(uint8_t* out);        // map_count() descriptors, descriptor_size apart
bool map_runtime_region(uint64_t start, uint64_t pages);
bool map_contains(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type);

void* copy(void* dst, const void* src, size_t n);
void fill(void* dst, int c, size_t n);

} // namespace fwd
