// Test kernel, command "uefi": what a kernel started on the UEFI road finds, written out
// for the host to check (tests/firmware).
//
// r2 must be a flattened device tree. Its /chosen node names the rest, which the kernel
// reads as a kernel would, with the MMU off and at physical addresses:
//
//   uefi-tree.dtb      the hand-over tree, by its header's total size
//   uefi-mmap.bin      the final memory map ("dorva,uefi-mmap-start", "-size")
//   uefi-initrd.bin    the initial RAM disk ("dorva,initrd-start" to "dorva,initrd-end")
//   uefi-systab.bin    the first 72 bytes of the system table ("dorva,uefi-system-table")
//   uefi-config.bin    its configuration table, 20 bytes per entry (GUID, VendorTable)
//   uefi-table-N.bin   the vendor table of entry N: a device tree by its total size, else
//                      its first 64 bytes ("uefi=LEN": LEN bytes), never beyond the end of
//                      the memory-map region that holds it
//
// and reports the values it used as kernel.uefi_* lines. The firmware may have switched its
// runtime services to a virtual map, which also converts the system table's
// ConfigurationTable pointer: that pointer is translated back through the memory map's
// runtime descriptors, as any kernel must.
#include <stddef.h>
#include <stdint.h>

#include "kernel_io.h"
#include "uefi_checks.h"

using kernel_io::parse_number;
using kernel_io::report;
using kernel_io::report_text;
using kernel_io::write_file;

namespace {

enum : uint32_t {
    fdt_magic = 0xD00DFEED,
    fdt_begin_node = 1,
    fdt_end_node = 2,
    fdt_prop = 3,
    fdt_nop = 4,
    fdt_end = 9,
    max_tree = 0x200000,
    system_table_bytes = 72,
    table_entries_offset = 64,
    table_pointer_offset = 68,
    config_entry_bytes = 20,
    max_config_entries = 64,
    vendor_table_bytes = 64,
};

constexpr uint64_t memory_runtime = uint64_t(1) << 63;

uint32_t be32(uint32_t address)
{
    const auto* p = reinterpret_cast<const volatile uint8_t*>(address);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t le32(uint32_t address)
{
    const auto* p = reinterpret_cast<const volatile uint8_t*>(address);
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint64_t le64(uint32_t address)
{
    return uint64_t(le32(address + 4)) << 32 | le32(address);
}

bool same_text(uint32_t address, const char* text)
{
    const auto* p = reinterpret_cast<const volatile char*>(address);
    while (*text) {
        if (*p++ != *text++)
            return false;
    }
    return *p == 0;
}

uint32_t text_length(uint32_t address)
{
    const auto* p = reinterpret_cast<const volatile char*>(address);
    uint32_t n = 0;
    while (p[n])
        ++n;
    return n;
}

struct chosen_values {
    uint32_t initrd_start, initrd_end, system_table, mmap_start;
    uint32_t mmap_size, desc_size, desc_ver;
    bool has_initrd_start, has_initrd_end, has_system_table, has_mmap_start;
    bool has_mmap_size, has_desc_size, has_desc_ver;
};

// A 64-bit cell pair whose high word must be 0 on this machine.
bool take_u64(const char* key, uint32_t value, uint32_t length, uint32_t& out)
{
    if (length != 8) {
        report(key, 0xBAD0BAD0);
        return false;
    }
    if (be32(value) != 0)
        report_text(key, "above-4GiB");
    out = be32(value + 4);
    report(key, out);
    return true;
}

bool take_u32(const char* key, uint32_t value, uint32_t length, uint32_t& out)
{
    if (length != 4) {
        report(key, 0xBAD0BAD0);
        return false;
    }
    out = be32(value);
    report(key, out);
    return true;
}

void chosen_property(uint32_t name, uint32_t value, uint32_t length, chosen_values& c)
{
    if (same_text(name, "dorva,initrd-start"))
        c.has_initrd_start = take_u64("uefi_initrd_start", value, length, c.initrd_start);
    else if (same_text(name, "dorva,initrd-end"))
        c.has_initrd_end = take_u64("uefi_initrd_end", value, length, c.initrd_end);
    else if (same_text(name, "dorva,uefi-system-table"))
        c.has_system_table = take_u64("uefi_system_table", value, length, c.system_table);
    else if (same_text(name, "dorva,uefi-mmap-start"))
        c.has_mmap_start = take_u64("uefi_mmap_start", value, length, c.mmap_start);
    else if (same_text(name, "dorva,uefi-mmap-size"))
        c.has_mmap_size = take_u32("uefi_mmap_size", value, length, c.mmap_size);
    else if (same_text(name, "dorva,uefi-mmap-desc-size"))
        c.has_desc_size = take_u32("uefi_mmap_desc_size", value, length, c.desc_size);
    else if (same_text(name, "dorva,uefi-mmap-desc-ver"))
        c.has_desc_ver = take_u32("uefi_mmap_desc_ver", value, length, c.desc_ver);
    else if (same_text(name, "bootargs"))
        report("uefi_bootargs_length", length);
}

// Walks the structure block for the root's child "chosen". False when the tree is unusable.
bool read_chosen(uint32_t tree, chosen_values& c)
{
    uint32_t total = be32(tree + 4);
    uint32_t pos = tree + be32(tree + 8);
    uint32_t strings = tree + be32(tree + 12);
    uint32_t end = tree + total;
    int depth = 0;
    int chosen_depth = -1;
    bool found = false;
    while (pos + 4 <= end) {
        uint32_t token = be32(pos);
        pos += 4;
        if (token == fdt_begin_node) {
            uint32_t name = pos;
            pos = (pos + text_length(name) + 1 + 3) & ~3u;
            ++depth;
            if (depth == 2 && same_text(name, "chosen")) {
                chosen_depth = depth;
                found = true;
            }
        } else if (token == fdt_end_node) {
            if (depth == chosen_depth)
                chosen_depth = -1;
            --depth;
        } else if (token == fdt_prop) {
            uint32_t length = be32(pos);
            uint32_t name = strings + be32(pos + 4);
            uint32_t value = pos + 8;
            pos = (value + length + 3) & ~3u;
            if (depth == chosen_depth)
                chosen_property(name, value, length, c);
        } else if (token == fdt_end) {
            break;
        } else if (token != fdt_nop) {
            report("uefi_tree_bad_token", token);
            return false;
        }
    }
    report_text("uefi_chosen", found ? "present" : "absent");
    return found;
}

// The physical address behind a firmware pointer: through the runtime descriptor whose
// virtual range holds it, else the pointer itself.
uint32_t to_physical(uint32_t pointer, const chosen_values& c)
{
    if (!c.has_mmap_start || !c.has_mmap_size || !c.has_desc_size || c.desc_size < 40)
        return pointer;
    for (uint32_t d = c.mmap_start; d + c.desc_size <= c.mmap_start + c.mmap_size;
         d += c.desc_size) {
        if (!(le64(d + 32) & memory_runtime))
            continue;
        uint64_t physical = le64(d + 8);
        uint64_t virt = le64(d + 16);
        uint64_t length = le64(d + 24) << 12;
        if (pointer >= virt && pointer - virt < length)
            return uint32_t(physical + (pointer - virt));
    }
    return pointer;
}

// The end of the memory-map region that holds address, or 0 when none does.
uint32_t region_end(uint32_t address, const chosen_values& c)
{
    if (!c.has_mmap_start || !c.has_mmap_size || !c.has_desc_size || c.desc_size < 40)
        return 0;
    for (uint32_t d = c.mmap_start; d + c.desc_size <= c.mmap_start + c.mmap_size;
         d += c.desc_size) {
        uint64_t start = le64(d + 8);
        uint64_t end = start + (le64(d + 24) << 12);
        if (address >= start && address < end)
            return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(end);
    }
    return 0;
}

void numbered_name(char* out, const char* prefix, uint32_t number, const char* suffix)
{
    while (*prefix)
        *out++ = *prefix++;
    char digits[10];
    int n = 0;
    do {
        uint32_t q = 0;
        while (number >= 10) {  // no division helper in this kernel
            number -= 10;
            ++q;
        }
        digits[n++] = char('0' + number);
        number = q;
    } while (number);
    while (n)
        *out++ = digits[--n];
    while (*suffix)
        *out++ = *suffix++;
    *out = 0;
}

void dump_configuration_tables(const chosen_values& c, uint32_t table_bytes)
{
    uint32_t table = c.system_table;
    write_file("uefi-systab.bin", table, system_table_bytes);
    uint32_t count = le32(table + table_entries_offset);
    uint32_t pointer = le32(table + table_pointer_offset);
    uint32_t entries = to_physical(pointer, c);
    report("uefi_config_count", count);
    report("uefi_config_pointer", pointer);
    report("uefi_config_table", entries);
    if (count > max_config_entries)
        count = max_config_entries;
    write_file("uefi-config.bin", entries, count * config_entry_bytes);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t vendor = le32(entries + i * config_entry_bytes + 16);
        uint32_t length = table_bytes;
        uint32_t end = region_end(vendor, c);
        if (be32(vendor) == fdt_magic && be32(vendor + 4) <= max_tree)
            length = be32(vendor + 4);
        else if (end == 0 && length > vendor_table_bytes)
            length = vendor_table_bytes;
        else if (end != 0 && length > end - vendor)
            length = end - vendor;
        char name[32];
        numbered_name(name, "uefi-table-", i, ".bin");
        write_file(name, vendor, length);
    }
}

}  // namespace

void uefi_checks(uint32_t boot_data, const char* argument)
{
    uint32_t table_bytes = vendor_table_bytes;
    if (*argument == '=' && !parse_number(++argument, table_bytes))
        table_bytes = vendor_table_bytes;
    if (be32(boot_data) != fdt_magic) {
        report_text("uefi_tree", "not-a-device-tree");
        return;
    }
    uint32_t total = be32(boot_data + 4);
    report("uefi_tree_size", total);
    if (total > max_tree) {
        report_text("uefi_tree", "too-large");
        return;
    }
    write_file("uefi-tree.dtb", boot_data, total);

    chosen_values c{};
    if (!read_chosen(boot_data, c))
        return;
    if (c.has_mmap_start && c.has_mmap_size)
        write_file("uefi-mmap.bin", c.mmap_start, c.mmap_size);
    if (c.has_initrd_start && c.has_initrd_end && c.initrd_end >= c.initrd_start)
        write_file("uefi-initrd.bin", c.initrd_start, c.initrd_end - c.initrd_start);
    if (c.has_system_table)
        dump_configuration_tables(c, table_bytes);
}
