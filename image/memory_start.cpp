// Finds the start of RAM for the kernel from the boot device tree. Runs before bss is
// cleared and before the load-offset fix-up: it reads only the tree (through libfdt's
// read-only calls) and its own PC-relative constants, and it writes nothing.

#include "memory_start.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr uint32_t fdt_magic_word = 0xD00DFEED;
constexpr uint32_t two_mib_mask = 0x1FFFFF;

uint32_t be32(const void* p)
{
    auto* b = static_cast<const uint8_t*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
           (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool is_memory_node(const void* tree, int node)
{
    int len = 0;
    auto* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
    if (!type || len <= 0)
        return false;
    // Compare up to the NUL, but never read past the property's own bytes.
    static constexpr char memory[] = "memory";
    for (int i = 0; i < len; ++i) {
        if (type[i] != memory[i])
            return false;
        if (type[i] == '\0')
            return true;
    }
    return false; // no NUL inside the property
}

enum class range_result { outside, contains_guess };

// Walks the whole entries of one range property: returns contains_guess as soon as an
// entry holds guess, and otherwise lowers lowest to each counted entry's base.
range_result scan_ranges(const uint8_t* cells, uint32_t count, uint32_t ac,
                         uint32_t sc, uint32_t guess, uint32_t& lowest)
{
    const uint32_t per_entry = ac + sc;
    for (uint32_t entry = 0; entry + per_entry <= count; entry += per_entry) {
        const uint8_t* e = cells + entry * 4;
        uint64_t size = be32(e + ac * 4);
        if (sc == 2)
            size = (size << 32) | be32(e + ac * 4 + 4);
        if (size == 0)
            continue;
        if (ac == 2 && be32(e) != 0)
            continue; // starts at or above 4 GiB
        uint32_t base = be32(e + (ac - 1) * 4);
        if (base <= guess && uint64_t{guess} < uint64_t{base} + size)
            return range_result::contains_guess;
        // A base in the last 2 MiB below 4 GiB would round up past the top to 0: the
        // kernel and its page table would go to address 0, outside every range. No start
        // of RAM can come from such a range.
        if (base > ~two_mib_mask)
            continue;
        if (base < lowest)
            lowest = base;
    }
    return range_result::outside;
}

} // namespace

uint32_t root_cell_count(const void* tree, const char* name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len = 0;
    const void* value = fdt_getprop(tree, root, name, &len);
    if (!value || len < 4)
        return 1;
    return be32(value);
}

extern "C" uint32_t select_memory_start(uint32_t guess, const void* tree)
{
    if (!tree || be32(tree) != fdt_magic_word)
        return guess;

    uint32_t ac = root_cell_count(tree, "#address-cells");
    uint32_t sc = root_cell_count(tree, "#size-cells");
    // Counts of 0 have no entry to read (and no base cell): treat them like counts
    // above 2 and keep the guess.
    if (ac > 2 || sc > 2 || ac == 0 || sc == 0)
        return guess;

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;

    uint32_t lowest = 0xFFFFFFFF;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int len = 0;
        auto* ranges = static_cast<const uint8_t*>(
            fdt_getprop(tree, node, "dorva,usable-memory", &len));
        if (!ranges)
            ranges = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
        if (!ranges || len < 0)
            continue;
        uint32_t cells = static_cast<uint32_t>(len) / 4;
        if (cells < ac + sc)
            continue;
        if (scan_ranges(ranges, cells, ac, sc, guess, lowest) == range_result::contains_guess)
            return guess;
    }

    if (lowest == 0xFFFFFFFF)
        return guess;
    return ((lowest - 1) | two_mib_mask) + 1;
}
