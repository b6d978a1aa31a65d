// The start of RAM chosen from the boot device tree, over a table of trees.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "memory_start.h"

extern "C" {
#include <libfdt.h>
}

namespace {

using cells = std::vector<uint32_t>;

// Each case describes a device tree as plain data; build() turns it into a real blob with libfdt's
// sequential writer, and select_memory_start is run on that blob with a guess. The expected
// results follow one pattern: the guess stays if it lies in a usable range or if the tree offers
// none, otherwise the lowest usable base wins, rounded up to 2 MiB. The tests after the table feed
// in data that is no tree or a damaged one, where the guess must come back, and check the cell
// counts by themselves.
struct node_spec {
    std::string path_name;     // node name below the root (or "soc/memory" for nested)
    const char* device_type;   // nullptr: no property
    std::vector<uint8_t> reg;  // empty with has_reg false: no property
    bool has_reg = true;
    std::vector<uint8_t> usable;
    // A separate flag, so that an empty property can be told from an absent one.
    bool has_usable = false;
};

// Device tree cells are big-endian, so the highest byte goes out first: 0x80100000 becomes 80 10
// 00 00.
std::vector<uint8_t> be(const cells& c)
{
    std::vector<uint8_t> out;
    for (uint32_t v : c)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(v >> s));
    return out;
}

// The usual node: right type, a reg and no usable-memory. Cases that need something else change
// the result.
node_spec memory(const std::string& name, const cells& reg)
{
    return {name, "memory", be(reg)};
}

struct tree_spec {
    int address_cells = -1; // -1: property absent
    // 64 bits wide, so that a count such as 0x80000001 stays positive; in a 32-bit int it would
    // turn negative and be taken for absent.
    int64_t size_cells = -1;
    std::vector<node_spec> nodes;
    // Further root properties, bytes as given (for cell counts of the wrong length).
    std::vector<std::pair<const char*, std::vector<uint8_t>>> root_raw = {};
};

// The writer emits the tree strictly in sequence, so the root's properties must all be written
// before its first child node is opened.
std::vector<uint8_t> build(const tree_spec& t)
{
    std::vector<uint8_t> blob(64 * 1024);
    void* fdt = blob.data();
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(blob.size())), 0);
    // The reservation map has to be closed before the first node, even when it is empty.
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    if (t.address_cells >= 0)
        fdt_property_u32(fdt, "#address-cells", static_cast<uint32_t>(t.address_cells));
    if (t.size_cells >= 0)
        fdt_property_u32(fdt, "#size-cells", static_cast<uint32_t>(t.size_cells));
    // To give a cell count a wrong length, leave the matching field at -1 and put the raw bytes
    // here; otherwise the property would be written twice.
    for (const auto& [name, value] : t.root_raw)
        fdt_property(fdt, name, value.data(), static_cast<int>(value.size()));
    for (const auto& n : t.nodes) {
        // "soc/memory@70000000" becomes a node soc holding memory@70000000; the four characters
        // cut off are "soc/", and the extra level is closed again below.
        bool nested = n.path_name.rfind("soc/", 0) == 0;
        if (nested)
            fdt_begin_node(fdt, "soc");
        fdt_begin_node(fdt, nested ? n.path_name.substr(4).c_str() : n.path_name.c_str());
        if (n.device_type)
            fdt_property_string(fdt, "device_type", n.device_type);
        if (n.has_usable)
            fdt_property(fdt, "dorva,usable-memory", n.usable.data(), static_cast<int>(n.usable.size()));
        if (n.has_reg)
            fdt_property(fdt, "reg", n.reg.data(), static_cast<int>(n.reg.size()));
        fdt_end_node(fdt);
        if (nested)
            fdt_end_node(fdt);
    }
    fdt_end_node(fdt);
    EXPECT_EQ(fdt_finish(fdt), 0);
    // Cuts the buffer to the finished tree, so that its size equals the total in the header. The
    // truncation test relies on this when it halves the blob.
    blob.resize(fdt_totalsize(fdt));
    return blob;
}

struct memory_case {
    const char* name;
    uint32_t guess;
    tree_spec tree;
    uint32_t expected;
};

std::vector<memory_case> cases()
{
    // With 1 and 1 cells an entry takes 8 bytes, and this property has 4. The reg alone would give
    // 0x80000000, so getting the guess back shows that reg was not used instead.
    node_spec short_usable = memory("memory@80000000", {0x80000000, 0x10000000});
    short_usable.has_usable = true;
    short_usable.usable = be({0x90000000});
    // The two properties lead to different answers, 0x80000000 from reg and 0x90200000 from
    // usable-memory, so the result tells which was read.
    node_spec usable_wins = memory("memory@80000000", {0x80000000, 0x10000000});
    usable_wins.has_usable = true;
    usable_wins.usable = be({0x90100000, 0x100000});
    // 12 bytes: one entry of 8 and a lone cell left over, lower than the whole entry's base so
    // that using it would show.
    node_spec reg12 = memory("memory@a0000000", {0xA0000000, 0x1000000, 0x40000000});
    node_spec not_memory = memory("memory@40000000", {0x40000000, 0x10000000});
    // Begins with "memory" but is longer, so a comparison of just the first letters would wrongly
    // accept it.
    not_memory.device_type = "memoryx";
    node_spec untyped = memory("ram@40000000", {0x40000000, 0x10000000});
    untyped.device_type = nullptr;

    // A row is name, guess, tree (address cells, size cells, nodes, raw root properties) and
    // result. Rounding: 0x80100000 + 0x1FFFFF = 0x802FFFFF, low 21 bits cleared, is 0x80200000;
    // for 0xFFF00000 the same sum passes 4 GiB. In the 64-bit case 0x80000000 plus a size of
    // 0x100000000 ends at 0x180000000 and holds the guess 0xF8000000, while a 32-bit sum would end
    // where it began and look empty.
    return {
        {"guess inside the only range", 0x80000000, {1, 1, {memory("memory", {0x80000000, 0x20000000})}}, 0x80000000},
        {"memory only above the guess", 0x60000000, {1, 1, {memory("memory", {0x80000000, 0x20000000})}}, 0x80000000},
        {"base rounded up to 2 MiB", 0x60000000, {1, 1, {memory("memory", {0x80100000, 0x1000000})}}, 0x80200000},
        {"guess in the higher of two ranges", 0x80000000,
         {1, 1, {memory("memory@40000000", {0x40000000, 0x1000000, 0x80000000, 0x1000000})}}, 0x80000000},
        {"lowest base over all nodes", 0x10000000,
         {1, 1, {memory("memory@80000000", {0x80000000, 0x1000000}),
                 memory("memory@60000000", {0x60000001, 0x1000000})}}, 0x60200000},
        {"range past 4 GiB computed in 64 bits", 0xF8000000,
         {2, 2, {memory("memory", {0, 0x80000000, 1, 0})}}, 0xF8000000},
        {"entry above 4 GiB ignored", 0x40000000, {2, 2, {memory("memory", {1, 0x80000000, 0, 0x10000000})}}, 0x40000000},
        {"high entry ignored, low entry counted", 0x40000000,
         {2, 1, {memory("memory", {1, 0, 0x100000, 0, 0x60000000, 0x100000})}}, 0x60000000},
        {"short usable-memory hides a valid reg", 0x40000000, {1, 1, {short_usable}}, 0x40000000},
        {"usable-memory preferred over reg", 0x40000000, {1, 1, {usable_wins}}, 0x90200000},
        {"root without cell counts reads 1 and 1", 0x40000000, {-1, -1, {memory("memory", {0x80000000, 0x1000})}}, 0x80000000},
        {"partial entry after a whole one ignored", 0x40000000, {1, 1, {reg12}}, 0xA0000000},
        {"size 0 entries skipped", 0x40000000, {1, 1, {memory("memory", {0x20000000, 0, 0x30000000, 0x100})}}, 0x30000000},
        {"base 0 returned as 0", 0x40000000, {1, 1, {memory("memory", {0, 0x1000000})}}, 0},
        {"nested memory node counts", 0x40000000, {1, 1, {memory("soc/memory@70000000", {0x70000000, 0x100})}}, 0x70000000},
        {"other device types are not memory", 0x10000000, {1, 1, {not_memory, untyped}}, 0x10000000},
        {"no memory node", 0x40000000, {1, 1, {}}, 0x40000000},
        {"three address cells keep the guess", 0x40000000, {3, 1, {memory("memory", {0, 0, 0x80000000, 0x100})}}, 0x40000000},
        {"size cell count with top bit set keeps the guess", 0x40000000,
         {1, 0x80000001, {memory("memory", {0x80000000, 0x100})}}, 0x40000000},
        {"zero address cells keep the guess", 0x40000000, {0, 1, {memory("memory", {0x80000000})}}, 0x40000000},
        // Rounded up to 2 MiB, a base above 0xFFE00000 would wrap to 0.
        {"base whose rounding wraps is unusable", 0x40000000,
         {1, 1, {memory("memory@fff00000", {0xFFF00000, 0x100000})}}, 0x40000000},
        {"base one byte above the last 2 MiB boundary", 0x40000000,
         {1, 1, {memory("memory@ffe00001", {0xFFE00001, 0x1000})}}, 0x40000000},
        {"base on the last 2 MiB boundary", 0x40000000,
         {1, 1, {memory("memory@ffe00000", {0xFFE00000, 0x200000})}}, 0xFFE00000},
        {"unusable top range beside a usable one", 0x10000000,
         {2, 1, {memory("memory@fff00000", {0, 0xFFF00000, 0x100000}),
                 memory("memory@90000000", {0, 0x90100000, 0x1000000})}}, 0x90200000},
        // A cell count shorter than one cell counts as absent (1). Read as 2, the node's
        // two cells would be too short for one entry and the guess would come back.
        {"short cell count reads as 1", 0x40000000,
         {-1, 1, {memory("memory", {0x80000000, 0x1000})}, {{"#address-cells", {0, 0, 2}}}},
         0x80000000},
    };
}

TEST(SelectMemoryStart, TableOfTrees)
{
    for (const auto& c : cases()) {
        // Names the row in a failure message, since all rows share the same check.
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> blob = build(c.tree);
        EXPECT_EQ(select_memory_start(c.guess, blob.data()), c.expected);
    }
}

TEST(SelectMemoryStart, BootDataThatIsNotADeviceTreeKeepsTheGuess)
{
    EXPECT_EQ(select_memory_start(0x48000000, nullptr), 0x48000000u);

    // A tag list, as boot loaders pass when they have no device tree.
    const uint32_t tags[] = {5, 0x54410001, 0, 0, 0, 4, 0x54410002, 0x08000000, 0x60000000, 0, 0};
    // The first word, 5, is not the device tree magic, so the list must not be parsed as a tree.
    EXPECT_EQ(select_memory_start(0x60000000, tags), 0x60000000u);

    // The right magic with a header the library rejects.
    std::vector<uint8_t> bad(256, 0xFF);
    // The magic 0xD00DFEED as stored, high byte first. The 0xFF bytes behind it make the sizes,
    // offsets and versions impossible.
    bad[0] = 0xD0, bad[1] = 0x0D, bad[2] = 0xFE, bad[3] = 0xED;
    EXPECT_EQ(select_memory_start(0x60000000, bad.data()), 0x60000000u);
}

TEST(SelectMemoryStart, TruncatedTreeIsNotReadPastItsSize)
{
    // A tree cut short inside its header or its structure block, its header's total size
    // saying where: it is refused by the library's checks, whatever its memory node says.
    // Each copy lives in a buffer of exactly that size, so that a read past it shows
    // (under the sanitizers).
    const std::vector<uint8_t> full = build({1, 1, {memory("memory", {0x80000000, 0x1000})}});
    // The strings come after the structure block in a finished tree, so this makes sure that a cut
    // at half the size falls before them.
    ASSERT_GT(fdt_off_dt_strings(full.data()), full.size() / 2);
    // 40 bytes hold the ten header words of a version 17 tree and nothing behind them.
    for (size_t length : {size_t{40}, full.size() / 2}) {
        SCOPED_TRACE("total size " + std::to_string(length));
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(length));
        // The header must state the new length, or it would promise more bytes than the buffer
        // has.
        fdt_set_totalsize(cut.data(), static_cast<uint32_t>(length));
        EXPECT_EQ(select_memory_start(0x40000000, cut.data()), 0x40000000u);
    }
}

TEST(RootCellCount, AbsentOrShortPropertyIsOne)
{
    // Address cells are well formed, size cells three bytes long, and a third name is absent, so
    // one tree covers the three outcomes.
    std::vector<uint8_t> blob = build({2, -1, {}, {{"#size-cells", {0, 0, 2}}}});
    EXPECT_EQ(root_cell_count(blob.data(), "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(blob.data(), "#size-cells"), 1u) << "3 bytes: shorter than a cell";
    EXPECT_EQ(root_cell_count(blob.data(), "#interrupt-cells"), 1u) << "absent";
    // 64 bytes, the rest zeros, so there is room for a whole tree header to be read before the
    // magic is refused.
    const char not_a_tree[64] = "not a device tree";
    EXPECT_EQ(root_cell_count(not_a_tree, "#address-cells"), 1u);
}

} // namespace
