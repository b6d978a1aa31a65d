// The hand-over tree and the way out of boot services, on the fake firmware. Every tree is
// read back with libfdt; the given trees are built with libfdt too.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "entry.h"
#include "firmware.h"
#include "handover_tree.h"
#include "options.h"
#include "stub_test.h"
#include "uefi/config_table.h"

using fake_uefi::Service;

namespace {

constexpr uint32_t MiB = 1 << 20;
constexpr uint64_t runtime_attribute = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;

const char* const unable_to_construct = "EFI stub: ERROR: Unable to construct new device tree.\n";
const char* const exit_failed = "EFI stub: ERROR: Exit boot services failed.\n";
const char* const header_not_valid = "EFI stub: ERROR: Device Tree header not valid!\n";

std::vector<uint8_t> bytes_of(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> be64(uint64_t v)
{
    std::vector<uint8_t> out(8);
    for (int i = 7; i >= 0; i--, v >>= 8)
        out[i] = static_cast<uint8_t>(v);
    return out;
}

std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

uint64_t read_be(const std::vector<uint8_t>& b)
{
    uint64_t v = 0;
    for (uint8_t x : b)
        v = (v << 8) | x;
    return v;
}

// A tree built with libfdt alone: optional /chosen properties, memory reservations and
// room to grow.
struct GivenTree {
    std::vector<uint8_t> blob;

    explicit GivenTree(uint32_t room = 4096) : blob(room)
    {
        EXPECT_EQ(fdt_create_empty_tree(blob.data(), room), 0);
    }
    int node(const char* path)
    {
        int n = fdt_path_offset(blob.data(), path);
        if (n < 0)
            n = fdt_add_subnode(blob.data(), 0, path + 1);
        EXPECT_GE(n, 0);
        return n;
    }
    void prop(const char* path, const char* name, const std::vector<uint8_t>& value)
    {
        EXPECT_EQ(fdt_setprop(blob.data(), node(path), name, value.data(), value.size()), 0);
    }
    void reserve(uint64_t address, uint64_t size)
    {
        EXPECT_EQ(fdt_add_mem_rsv(blob.data(), address, size), 0);
    }
    // Packed to its own size, in a block of exactly that size (ASan sees any read past it).
    std::vector<uint8_t> packed()
    {
        EXPECT_EQ(fdt_pack(blob.data()), 0);
        return std::vector<uint8_t>(blob.begin(), blob.begin() + fdt_totalsize(blob.data()));
    }
};

// The hand-over tree at an address, read through libfdt.
struct ReadTree {
    const void* fdt;
    explicit ReadTree(uint32_t address)
        : fdt(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)))
    {
    }
    int chosen() const { return fdt_path_offset(fdt, "/chosen"); }
    std::optional<std::vector<uint8_t>> prop(const char* path, const char* name) const
    {
        int node = fdt_path_offset(fdt, path);
        if (node < 0)
            return std::nullopt;
        int len = 0;
        const void* p = fdt_getprop(fdt, node, name, &len);
        if (p == nullptr)
            return std::nullopt;
        return bytes_of(p, len);
    }
    std::vector<std::string> chosen_names() const
    {
        std::vector<std::string> names;
        int offset;
        fdt_for_each_property_offset(offset, fdt, chosen())
        {
            const char* name;
            int len;
            fdt_getprop_by_offset(fdt, offset, &name, &len);
            names.push_back(name);
        }
        return names;
    }
};

// A runtime descriptor as the tests read it back.
struct Runtime {
    uint64_t physical;
    uint64_t virtual_start;
};

class HandoverTest : public StubTest {
protected:
    HandoverTest() { fw->set_load_options(u""); }

    EFI_STATUS build(const void* given = nullptr, uint32_t given_size = 0,
                     const char* command_line = nullptr, uint64_t initrd = 0,
                     uint64_t initrd_size = 0)
    {
        tree = 0x5a5a5a5a;
        return build_tree_and_leave_firmware(fw->image_handle(), &tree, initrd, initrd_size,
                                             command_line, given, given_size);
    }

    // The final map that the tree records: its runtime descriptors.
    std::vector<Runtime> recorded_runtime(const ReadTree& t) const
    {
        uint64_t start = read_be(*t.prop("/chosen", "dorva,uefi-mmap-start"));
        uint32_t size = read_be(*t.prop("/chosen", "dorva,uefi-mmap-size"));
        uint32_t stride = read_be(*t.prop("/chosen", "dorva,uefi-mmap-desc-size"));
        auto* map = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(start));
        std::vector<Runtime> out;
        for (uint32_t off = 0; off + stride <= size; off += stride) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, map + off, sizeof d);
            if (d.Attribute & EFI_MEMORY_RUNTIME)
                out.push_back({d.PhysicalStart, d.VirtualStart});
        }
        return out;
    }

    size_t pool_count() const { return fw->live_pool_count(); }

    // The console with its line ends as the stub wrote them.
    std::string text() const
    {
        std::string out = console();
        for (size_t at; (at = out.find("\r\n")) != std::string::npos;)
            out.erase(at, 1);
        return out;
    }

    // Runtime regions outside the arena (described, never touched).
    void add_runtime_regions()
    {
        fw->set_memory(EfiRuntimeServicesCode, 0x8F001000, 3, runtime_attribute);
        fw->set_memory(EfiRuntimeServicesData, 0x8F400000, 512, runtime_attribute);
        fw->set_memory(EfiRuntimeServicesCode, 0x8FE00000, 16, runtime_attribute);
    }

    uint32_t tree = 0;
};

TEST_F(HandoverTest, AnEmptyTreeGetsCellsAndExactlyTheFiveFirmwareProperties)
{
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_TRUE(fw->boot_services_exited());
    EXPECT_TRUE(fw->pages_allocated(tree, 512, EfiLoaderData)) << "2 MiB stay for the kernel";
    // Anywhere below 4 GiB: the firmware is asked for pages up to the last 32-bit address.
    ASSERT_EQ(fw->allocate_pages_log().size(), 1u);
    EXPECT_EQ(fw->allocate_pages_log()[0].allocate_type, uint32_t(AllocateMaxAddress));
    EXPECT_EQ(fw->allocate_pages_log()[0].requested, 0xffffffffu);

    ReadTree t(tree);
    ASSERT_EQ(fdt_check_header(t.fdt), 0);
    EXPECT_LT(fdt_totalsize(t.fdt), 2 * MiB) << "packed";
    EXPECT_EQ(fdt_num_mem_rsv(t.fdt), 0);
    EXPECT_EQ(t.prop("/", "#address-cells"), be32(2));
    EXPECT_EQ(t.prop("/", "#size-cells"), be32(2));
    // libfdt puts a new property first in its node: the last one written is listed first.
    EXPECT_EQ(t.chosen_names(),
              (std::vector<std::string>{"dorva,uefi-mmap-desc-ver", "dorva,uefi-mmap-desc-size",
                                        "dorva,uefi-mmap-size", "dorva,uefi-mmap-start",
                                        "dorva,uefi-system-table"}));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-system-table"),
              be64(reinterpret_cast<uintptr_t>(fw->system_table())));

    // The final map: a 32-bit address behind four zero bytes, still allocated pool memory
    // holding the firmware's map as it was at the exit.
    auto start = *t.prop("/chosen", "dorva,uefi-mmap-start");
    EXPECT_EQ(std::vector<uint8_t>(start.begin(), start.begin() + 4), be32(0));
    auto* map = reinterpret_cast<void*>(static_cast<uintptr_t>(read_be(start)));
    auto block = fw->pool_block(map);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, uint32_t(EfiLoaderData));
    uint32_t map_size = read_be(*t.prop("/chosen", "dorva,uefi-mmap-size"));
    ASSERT_EQ(map_size, fw->memory_regions().size() * 48);
    for (size_t i = 0; i < fw->memory_regions().size(); i++) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, static_cast<const uint8_t*>(map) + i * 48, sizeof d);
        const auto& r = fw->memory_regions()[i];
        EXPECT_EQ(d.Type, r.type) << i;
        EXPECT_EQ(d.PhysicalStart, r.start) << i;
        EXPECT_EQ(d.NumberOfPages, r.pages) << i;
    }
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-desc-ver"), be32(1));

    // Left for the kernel: the runtime buffer and the final map; nothing else.
    EXPECT_EQ(pool_count(), 2u);
    EXPECT_EQ(fw->allocated_pages(), 512u);
    EXPECT_TRUE(fw->violations().empty());
    EXPECT_NE(text().find("EFI stub: Exiting boot services...\n"), std::string::npos);
}

TEST_F(HandoverTest, CommandLineAndInitrdAreWrittenWithA64BitEnd)
{
    ASSERT_EQ(build(nullptr, 0, "root=/dev/vda quiet", 0xFFFFF000, 0x2000), EFI_SUCCESS);
    ReadTree t(tree);
    auto bootargs = *t.prop("/chosen", "bootargs");
    EXPECT_EQ(std::string(bootargs.begin(), bootargs.end()), std::string("root=/dev/vda quiet", 20));
    EXPECT_EQ(t.prop("/chosen", "dorva,initrd-start"), be64(0xFFFFF000));
    EXPECT_EQ(t.prop("/chosen", "dorva,initrd-end"), be64(0x100001000ull));
}

TEST_F(HandoverTest, PropertiesNotWrittenKeepTheGivenTreesValues)
{
    GivenTree g;
    g.prop("/chosen", "bootargs", {'o', 'l', 'd', 0});
    g.prop("/chosen", "dorva,initrd-start", be64(0x1000));
    g.prop("/chosen", "dorva,initrd-end", be64(0x2000));
    g.prop("/chosen", "dorva,uefi-mmap-size", be32(7)); // a stale value: replaced
    g.prop("/", "model", {'x', 0});
    auto blob = g.packed();

    ASSERT_EQ(build(blob.data(), blob.size(), ""), EFI_SUCCESS);
    ReadTree t(tree);
    EXPECT_EQ(t.prop("/chosen", "bootargs"), (std::vector<uint8_t>{'o', 'l', 'd', 0}));
    EXPECT_EQ(t.prop("/chosen", "dorva,initrd-start"), be64(0x1000));
    EXPECT_EQ(t.prop("/chosen", "dorva,initrd-end"), be64(0x2000));
    EXPECT_EQ(t.prop("/", "model"), (std::vector<uint8_t>{'x', 0}));
    EXPECT_EQ(t.prop("/", "#address-cells"), std::nullopt) << "only an empty tree gets cells";
    EXPECT_NE(t.prop("/chosen", "dorva,uefi-mmap-size"), be32(7));
}

TEST_F(HandoverTest, EveryMemoryReservationIsRemoved)
{
    GivenTree g;
    g.reserve(0x80000000, 0x1000);
    g.reserve(0x81000000, 0x2000);
    g.reserve(0x82000000, 0x3000);
    auto blob = g.packed();
    ASSERT_EQ(fdt_num_mem_rsv(blob.data()), 3);
    ASSERT_EQ(build(blob.data(), blob.size()), EFI_SUCCESS);
    EXPECT_EQ(fdt_num_mem_rsv(ReadTree(tree).fdt), 0);
    EXPECT_EQ(fdt_num_mem_rsv(blob.data()), 3) << "the given tree is not written";
}

// Given trees that the step refuses: the messages in order, and the tree buffer and the
// runtime buffer returned.
struct RefusedTree {
    const char* label;
    std::vector<uint8_t> (*make)(uint32_t* size);
    std::vector<std::string> messages;
    uint32_t at = 0;          // where the given tree starts in what make returns
    uint64_t initrd_size = 0; // the initrd to record as well, if any
};

std::vector<uint8_t> truncated_file(uint32_t* size)
{
    GivenTree g(5000);
    fdt_open_into(g.blob.data(), g.blob.data(), 5000);
    *size = 4000; // the file holds only the first 4000 bytes of it
    return std::vector<uint8_t>(g.blob.begin(), g.blob.begin() + 4000);
}

std::vector<uint8_t> bad_magic(uint32_t* size)
{
    auto blob = GivenTree().packed();
    blob[0] ^= 0xff;
    *size = blob.size();
    return blob;
}

std::vector<uint8_t> shorter_than_a_header(uint32_t* size)
{
    auto blob = GivenTree().packed();
    blob.resize(12);
    *size = 12;
    return blob;
}

// The file holds the header, whole, and nothing of what it describes.
std::vector<uint8_t> only_a_header(uint32_t* size)
{
    auto blob = GivenTree().packed();
    blob.resize(sizeof(fdt_header));
    *size = blob.size();
    return blob;
}

std::vector<uint8_t> larger_than_the_buffer(uint32_t* size)
{
    GivenTree g(2 * MiB + 0x1000);
    std::vector<uint8_t> big(2 * MiB, 0x41);
    g.prop("/", "filler", big);
    *size = 0;
    return g.packed();
}

std::vector<uint8_t> chosen_that_cannot_grow(uint32_t* size)
{
    // The copy fits, but /chosen's properties then find no room in 2 MiB.
    GivenTree g(2 * MiB);
    std::vector<uint8_t> big(2 * MiB - 200, 0x42);
    g.prop("/chosen", "dorva,filler", big);
    *size = 0;
    return g.packed();
}

// A tree whose copy leaves `room` bytes free in the 2 MiB buffer (up to 3 more: the filler
// keeps a length of whole words). What the step adds to /chosen, in bytes of structure +
// strings: bootargs for "console=ttyAMA0" 28 + 9, the initrd's start 20 + 19 and its end
// 20 + 17, the five firmware properties some 200 more.
template <uint32_t room> std::vector<uint8_t> leaving_room(uint32_t* size)
{
    GivenTree bare;
    bare.prop("/chosen", "dorva,filler", {});
    uint32_t filler = (2 * MiB - room - bare.packed().size()) & ~3u;
    GivenTree g(2 * MiB);
    g.prop("/chosen", "dorva,filler", std::vector<uint8_t>(filler, 0x43));
    *size = 0;
    return g.packed();
}

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    auto bytes = be32(v);
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
}

std::vector<uint8_t> unterminated_reservations(uint32_t* size)
{
    // The terminating entry's size made non-zero: no terminator lies inside the tree, and
    // a copy that trusted the entry count would move a negative number of bytes.
    GivenTree g;
    g.reserve(0x80000000, 0x1000);
    auto blob = g.packed();
    uint32_t terminator = fdt_off_mem_rsvmap(blob.data()) + 16;
    blob[terminator + 15] = 1;
    *size = blob.size();
    return blob;
}

// Bytes between the header and the blocks: every offset stays inside the tree, but the
// blocks leave the alignment that the format requires (reservations on 8 bytes, the
// structure on 4), and libfdt would read their words unaligned.
std::vector<uint8_t> blocks_shifted_by(uint32_t shift, uint32_t* size)
{
    auto blob = GivenTree().packed();
    blob.insert(blob.begin() + 40, shift, 0);
    put_be32(blob, 4, blob.size());
    for (size_t field : {8u, 12u, 16u})
        put_be32(blob, field, read_be(std::vector<uint8_t>(blob.begin() + field,
                                                           blob.begin() + field + 4)) + shift);
    *size = blob.size();
    return blob;
}

std::vector<uint8_t> reservations_on_4_bytes(uint32_t* size)
{
    return blocks_shifted_by(4, size);
}

std::vector<uint8_t> blocks_on_2_bytes(uint32_t* size)
{
    return blocks_shifted_by(2, size);
}

// One misalignment at a time: the tree starts at bytes 8n + at of the returned block (a
// vector's data lies on 8 bytes), with gaps after the header and after the reservations
// that put the reservation block at 8n + reservations and the structure at 4n + structure.
// Each check must refuse its own misalignment while the others find theirs aligned.
template <uint32_t at, uint32_t reservations, uint32_t structure>
std::vector<uint8_t> laid_out(uint32_t* size)
{
    auto tree = GivenTree().packed();
    auto field = [&](size_t offset) {
        return uint32_t(read_be(std::vector<uint8_t>(tree.begin() + offset,
                                                     tree.begin() + offset + 4)));
    };
    uint32_t to_reservations = (reservations - at - field(16)) & 7;
    uint32_t to_structure = (structure - at - field(8) - to_reservations) & 3;
    tree.insert(tree.begin() + field(8), to_structure, 0);
    tree.insert(tree.begin() + field(16), to_reservations, 0);
    put_be32(tree, 4, tree.size());
    put_be32(tree, 16, field(16) + to_reservations);
    put_be32(tree, 8, field(8) + to_reservations + to_structure);
    put_be32(tree, 12, field(12) + to_reservations + to_structure);
    std::vector<uint8_t> out(at, 0xee);
    out.insert(out.end(), tree.begin(), tree.end());
    *size = tree.size();
    return out;
}

// The root's only property with its length word replaced (0: one byte longer than the
// structure block leaves it): a value that runs past the block makes the walk to /chosen
// meet a bad structure. 0x7ffffff0 carries the library's int offsets past INT_MAX, and
// 0xfffffff4 wraps the skip back onto the property's own tag, a walk that never ends.
template <uint32_t length> std::vector<uint8_t> property_of_length(uint32_t* size)
{
    GivenTree g;
    g.prop("/", "model", {'x', 0});
    auto blob = g.packed();
    int prop = fdt_first_property_offset(blob.data(), 0);
    uint32_t length_word = fdt_off_dt_struct(blob.data()) + prop + 4;
    put_be32(blob, length_word, length ? length : fdt_size_dt_struct(blob.data()) - prop - 11);
    *size = blob.size();
    return blob;
}

const RefusedTree refused_trees[] = {
    {"truncated", truncated_file,
     {"EFI stub: ERROR: Truncated device tree! foo!\n", unable_to_construct}},
    {"bad magic", bad_magic,
     {"EFI stub: ERROR: Device Tree header not valid!\n", unable_to_construct}},
    {"shorter than a header", shorter_than_a_header,
     {"EFI stub: ERROR: Device Tree header not valid!\n", unable_to_construct}},
    {"exactly a header", only_a_header,
     {"EFI stub: ERROR: Truncated device tree! foo!\n", unable_to_construct}},
    {"larger than 2 MiB", larger_than_the_buffer, {unable_to_construct}},
    {"chosen cannot grow", chosen_that_cannot_grow, {unable_to_construct}},
    {"no room for the command line", leaving_room<20>, {unable_to_construct}},
    {"no room for the initrd start", leaving_room<37 + 20>, {unable_to_construct}, 0, 0x1000},
    {"no room for the initrd end", leaving_room<37 + 39 + 20>, {unable_to_construct}, 0,
     0x1000},
    {"unterminated reservations", unterminated_reservations, {unable_to_construct}},
    {"reservations on 4 bytes", reservations_on_4_bytes,
     {"EFI stub: ERROR: Device Tree header not valid!\n", unable_to_construct}},
    {"blocks on 2 bytes", blocks_on_2_bytes,
     {"EFI stub: ERROR: Device Tree header not valid!\n", unable_to_construct}},
    {"tree off 4 by 1", laid_out<1, 0, 0>, {header_not_valid, unable_to_construct}, 1},
    {"tree off 4 by 2", laid_out<2, 0, 0>, {header_not_valid, unable_to_construct}, 2},
    {"tree off 4 by 3", laid_out<3, 0, 0>, {header_not_valid, unable_to_construct}, 3},
    {"reservations off 8 by 1", laid_out<0, 1, 0>, {header_not_valid, unable_to_construct}},
    {"reservations off 8 by 2", laid_out<0, 2, 0>, {header_not_valid, unable_to_construct}},
    {"reservations off 8 by 3", laid_out<0, 3, 0>, {header_not_valid, unable_to_construct}},
    {"reservations off 8 by 5", laid_out<0, 5, 0>, {header_not_valid, unable_to_construct}},
    {"reservations off 8 by 6", laid_out<0, 6, 0>, {header_not_valid, unable_to_construct}},
    {"reservations off 8 by 7", laid_out<0, 7, 0>, {header_not_valid, unable_to_construct}},
    {"structure off 4 by 1", laid_out<0, 0, 1>, {header_not_valid, unable_to_construct}},
    {"structure off 4 by 2", laid_out<0, 0, 2>, {header_not_valid, unable_to_construct}},
    {"structure off 4 by 3", laid_out<0, 0, 3>, {header_not_valid, unable_to_construct}},
    {"property one byte past the structure", property_of_length<0>, {unable_to_construct}},
    {"property length past INT_MAX", property_of_length<0x7ffffff0>, {unable_to_construct}},
    {"property length wrapping onto its tag", property_of_length<0xfffffff4>,
     {unable_to_construct}},
};

// Fresh pages are not cleared: these still hold a tree that an earlier start handed over,
// which a refused tree must not leave to be built upon.
EFI_ALLOCATE_PAGES firmware_allocate_pages;
EFI_STATUS EFIAPI pages_holding_an_old_tree(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                            UINTN pages, EFI_PHYSICAL_ADDRESS* memory)
{
    EFI_STATUS status = firmware_allocate_pages(type, memory_type, pages, memory);
    if (status == EFI_SUCCESS) {
        void* old = reinterpret_cast<void*>(static_cast<uintptr_t>(*memory));
        EXPECT_EQ(fdt_create_empty_tree(old, pages * EFI_PAGE_SIZE), 0);
        EXPECT_GT(fdt_add_subnode(old, 0, "chosen"), 0);
    }
    return status;
}

class RefusedTrees : public HandoverTest, public ::testing::WithParamInterface<RefusedTree> {};

TEST_P(RefusedTrees, FailWithTheirMessagesAndReleaseBothBuffers)
{
    const RefusedTree& c = GetParam();
    uint32_t size = 0;
    auto blob = c.make(&size);
    fw->clear_console();
    firmware_allocate_pages = fw->boot_services()->AllocatePages;
    fw->boot_services()->AllocatePages = pages_holding_an_old_tree;
    EXPECT_EQ(build(blob.data() + c.at, size, "console=ttyAMA0", c.initrd_size ? 0x48000000 : 0,
                    c.initrd_size),
              EFI_LOAD_ERROR)
        << c.label;
    std::string expected = "EFI stub: Exiting boot services...\n";
    for (const auto& m : c.messages)
        expected += m;
    EXPECT_EQ(text(), expected) << c.label;
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(fw->allocated_pages(), 0u) << "tree buffer returned";
    EXPECT_EQ(pool_count(), 0u) << "runtime buffer returned";
    ASSERT_EQ(fw->free_pages_log().size(), 1u);
    EXPECT_EQ(fw->free_pages_log()[0].address, tree);
    EXPECT_EQ(fw->free_pages_log()[0].pages, 512u);
    EXPECT_TRUE(fw->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTrees, ::testing::ValuesIn(refused_trees));

TEST_F(HandoverTest, TheTruncatedTreeIsAcceptedWholeWithoutASize)
{
    GivenTree g(5000);
    fdt_open_into(g.blob.data(), g.blob.data(), 5000);
    ASSERT_EQ(build(g.blob.data(), 0), EFI_SUCCESS);
    EXPECT_EQ(fdt_check_header(ReadTree(tree).fdt), 0);
}

// Failures of the step's own services: the result, the messages and what is released.
struct ServiceFailure {
    const char* label;
    Service service;
    uint32_t nth;
    EFI_STATUS status;
    EFI_STATUS result;
    const char* message;
    // Blocks left: once ExitBootServices has been called, a failed exit keeps the final
    // map's buffer.
    uint32_t pool_left = 0;
};

const ServiceFailure service_failures[] = {
    {"first map read", Service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"},
    {"tree buffer", Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
     "EFI stub: ERROR: Unable to allocate memory for new device tree.\n"},
    {"final map read", Service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, exit_failed},
    {"final map buffer", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
     exit_failed},
    {"exit refused", Service::ExitBootServices, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, exit_failed,
     1},
};

class ServiceFailures : public HandoverTest,
                        public ::testing::WithParamInterface<ServiceFailure> {};

TEST_P(ServiceFailures, EndTheStepWithEverythingReturned)
{
    const ServiceFailure& c = GetParam();
    fw->fail_call(c.service, c.nth, c.status);
    EXPECT_EQ(build(), c.result) << c.label;
    EXPECT_NE(text().find(c.message), std::string::npos) << c.label << console();
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(fw->allocated_pages(), 0u) << c.label;
    EXPECT_EQ(pool_count(), c.pool_left) << c.label;
    EXPECT_FALSE(fw->virtual_map_set());
    EXPECT_TRUE(fw->violations().empty()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceFailures, ::testing::ValuesIn(service_failures));

TEST_F(HandoverTest, RuntimeRegionsAreLaidOutFromTheBaseInFrames)
{
    // 0x90000000 shows where the base ended after the third region: 0x20410000.
    const uint64_t physical[] = {0x8F001000, 0x8F400000, 0x8FE00000, 0x90000000};
    const uint64_t pages[] = {3, 512, 16, 1};
    const uint64_t expected[] = {0x20001000, 0x20200000, 0x20400000, 0x20410000};
    constexpr uint32_t stride = 48;
    std::vector<uint8_t> map(6 * stride, 0xcc);
    for (int i = 0; i < 6; i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        bool runtime = i < 4;
        d.Type = runtime ? EfiRuntimeServicesData : EfiConventionalMemory;
        d.PhysicalStart = runtime ? physical[i] : 0x40000000 + i * 0x1000;
        d.NumberOfPages = runtime ? pages[i] : 1;
        d.Attribute = runtime ? runtime_attribute : EFI_MEMORY_WB;
        d.VirtualStart = 0x1234;
        memcpy(map.data() + (i == 5 ? 2 : i < 2 ? i : i + 1) * stride, &d, sizeof d);
    }
    std::vector<uint8_t> buffer(4 * stride);
    int32_t count = -1;
    place_runtime_regions(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), map.size(),
                          stride, buffer.data(), &count);
    ASSERT_EQ(count, 4);
    for (int i = 0; i < 4; i++) {
        EFI_MEMORY_DESCRIPTOR copy;
        memcpy(&copy, buffer.data() + i * stride, sizeof copy);
        EXPECT_EQ(copy.PhysicalStart, physical[i]);
        EXPECT_EQ(copy.VirtualStart, expected[i]) << i;
        EXPECT_EQ(buffer[i * stride + 40], 0xcc) << "the whole descriptor is copied";
    }
    EXPECT_EQ(runtime_va_base, 0x20000000u) << "the base itself is not moved";
    // The map itself carries the virtual addresses; other descriptors are untouched.
    EFI_MEMORY_DESCRIPTOR other;
    memcpy(&other, map.data() + 2 * stride, sizeof other);
    EXPECT_EQ(other.VirtualStart, 0x1234u);
}

TEST_F(HandoverTest, TheVirtualMapReachesTheFirmwareAndTheRecordedMap)
{
    add_runtime_regions();
    ASSERT_EQ(build(), EFI_SUCCESS);
    ASSERT_TRUE(fw->virtual_map_set());
    std::vector<std::pair<uint64_t, uint64_t>> installed;
    for (const auto& d : fw->virtual_map())
        installed.push_back({d.PhysicalStart, d.VirtualStart});
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0x8F001000, 0x20001000}, {0x8F400000, 0x20200000}, {0x8FE00000, 0x20400000}};
    EXPECT_EQ(installed, expected);
    auto recorded = recorded_runtime(ReadTree(tree));
    ASSERT_EQ(recorded.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(recorded[i].virtual_start, expected[i].second);
}

TEST_F(HandoverTest, NovamapKeepsPhysicalAddressesAndSkipsTheVirtualMap)
{
    add_runtime_regions();
    novamap_flag = 1;
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::SetVirtualAddressMap), 0u);
    for (const Runtime& r : recorded_runtime(ReadTree(tree)))
        EXPECT_EQ(r.virtual_start, r.physical);
}

TEST_F(HandoverTest, AFlatMappingHandsTheFirmwareTheIdentityMap)
{
    add_runtime_regions();
    flat_runtime_mapping = 1;
    ASSERT_EQ(build(), EFI_SUCCESS);
    ASSERT_TRUE(fw->virtual_map_set());
    ASSERT_EQ(fw->virtual_map().size(), 3u);
    for (const auto& d : fw->virtual_map())
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(HandoverTest, ARefusedVirtualMapClearsTheRecordedVirtualAddresses)
{
    add_runtime_regions();
    // Above every other region: the map's last slot.
    fw->set_memory(EfiRuntimeServicesData, 0x100000000ull, 16, runtime_attribute);
    fw->fail_call(Service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    ASSERT_EQ(build(), EFI_SUCCESS);
    ASSERT_EQ(fw->memory_regions().back().start, 0x100000000ull);
    auto recorded = recorded_runtime(ReadTree(tree));
    ASSERT_EQ(recorded.size(), 4u);
    for (const Runtime& r : recorded)
        EXPECT_EQ(r.virtual_start, 0u);
    EXPECT_EQ(pool_count(), 2u) << "nothing is released after the exit";
    EXPECT_TRUE(fw->violations().empty());
}

// A firmware that finds the MapKey stale: the map changed behind the stub's back (an event
// allocated pool) before the first ExitBootServices call.
int stale_answers = 0;
EFI_STATUS EFIAPI stale_exit(EFI_HANDLE image, UINTN key)
{
    auto& fw = fake_uefi::FakeFirmware::current();
    if (auto s = fw.enter(Service::ExitBootServices))
        return *s;
    if (stale_answers > 0) {
        stale_answers--;
        void* block;
        fw.allocate_pool(EfiBootServicesData, 100, &block);
        fw.set_memory(EfiRuntimeServicesData, 0x9F000000, 1, runtime_attribute);
        return EFI_INVALID_PARAMETER;
    }
    return fw.exit_boot_services(image, key);
}

TEST_F(HandoverTest, AStaleMapKeyIsRetriedOnceWithTheMapReadAgain)
{
    add_runtime_regions();
    stale_answers = 1;
    fw->boot_services()->ExitBootServices = stale_exit;
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::ExitBootServices), 2u);
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 2u)
        << "the two map buffers: the retry allocates nothing";
    ReadTree t(tree);
    EXPECT_EQ(read_be(*t.prop("/chosen", "dorva,uefi-mmap-size")),
              fw->memory_regions().size() * 48)
        << "the re-read map is the one recorded";
    EXPECT_EQ(recorded_runtime(t).size(), 4u);
    EXPECT_EQ(fw->virtual_map().size(), 4u) << "the count of the second pass alone";
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(HandoverTest, AKeyStaleTwiceEndsTheStep)
{
    stale_answers = 2;
    fw->boot_services()->ExitBootServices = stale_exit;
    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw->call_count(Service::ExitBootServices), 2u) << "no third attempt";
    EXPECT_NE(text().find(exit_failed), std::string::npos);
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_EQ(pool_count(), 3u) << "the two blocks of the firmware's own and the final map";
    EXPECT_TRUE(fw->violations().empty());
}

// The runtime buffer comes from the first map; a final map with many more runtime regions
// must not be written past it.
uint32_t map_reads = 0;
EFI_STATUS EFIAPI growing_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                              UINT32* version)
{
    auto& fw = fake_uefi::FakeFirmware::current();
    if (auto s = fw.enter(Service::GetMemoryMap))
        return *s;
    if (++map_reads == 2) // the first read of the final map: 64 new runtime regions
        for (uint32_t i = 0; i < 64; i++)
            fw.set_memory(i % 2 ? EfiRuntimeServicesCode : EfiRuntimeServicesData,
                          0xA0000000ull + i * 0x1000, 1, runtime_attribute);
    return fw.get_memory_map(size, map, key, dsize, version);
}

TEST_F(HandoverTest, MoreRuntimeRegionsThanTheRuntimeBufferHoldsFailTheExit)
{
    map_reads = 0;
    fw->boot_services()->GetMemoryMap = growing_map;
    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(fw->call_count(Service::ExitBootServices), 0u);
    EXPECT_NE(text().find(exit_failed), std::string::npos);
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_EQ(pool_count(), 0u);
}

TEST_F(HandoverTest, AnOddDescriptorStrideIsWalkedAtThatStride)
{
    fw->set_descriptor_size(41);
    add_runtime_regions();
    ASSERT_EQ(build(), EFI_SUCCESS);
    EXPECT_EQ(fw->virtual_map().size(), 3u);
    EXPECT_EQ(recorded_runtime(ReadTree(tree)).size(), 3u);
}

TEST_F(HandoverTest, AStrideShorterThanADescriptorFailsTheExit)
{
    fw->set_descriptor_size(24);
    EXPECT_EQ(build(), EFI_LOAD_ERROR);
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(pool_count(), 0u);
}

// The map callback on a map of its own (five descriptors, the runtime regions in the last
// slots): the runtime buffer's bound, the stride, and /chosen with the four properties that
// it overwrites in place, any of which missing fails the exit.
struct FinalMap {
    const char* label;
    uint32_t stride;
    uint32_t runtime;      // runtime regions
    uint32_t buffer_slots; // descriptors the runtime buffer holds
    const char* lost;      // the memory-map property removed from /chosen ("/": the node)
    EFI_STATUS result;
};

const FinalMap final_maps[] = {
    {"runtime buffer exactly full", 48, 2, 2, nullptr, EFI_SUCCESS},
    {"one runtime region more than fits", 48, 3, 2, nullptr, EFI_LOAD_ERROR},
    {"stride of exactly a descriptor", 40, 2, 2, nullptr, EFI_SUCCESS},
    {"stride a byte short of a descriptor", 39, 2, 2, nullptr, EFI_LOAD_ERROR},
    {"no mmap-start", 48, 2, 2, "dorva,uefi-mmap-start", EFI_LOAD_ERROR},
    {"no mmap-size", 48, 2, 2, "dorva,uefi-mmap-size", EFI_LOAD_ERROR},
    {"no mmap-desc-size", 48, 2, 2, "dorva,uefi-mmap-desc-size", EFI_LOAD_ERROR},
    {"no mmap-desc-ver", 48, 2, 2, "dorva,uefi-mmap-desc-ver", EFI_LOAD_ERROR},
    {"no /chosen", 48, 2, 2, "/", EFI_LOAD_ERROR},
};

class FinalMapsRefusedOrRecorded : public HandoverTest,
                                   public ::testing::WithParamInterface<FinalMap> {};

TEST_P(FinalMapsRefusedOrRecorded, ByTheRuntimeBufferTheStrideAndTheTree)
{
    const FinalMap& c = GetParam();
    std::vector<uint8_t> handover(handover_tree_buffer_size);
    ASSERT_EQ(fill_handover_tree(handover.data(), nullptr, 0, nullptr, 0, 0), EFI_SUCCESS);
    int chosen = fdt_path_offset(handover.data(), "/chosen");
    if (c.lost) {
        ASSERT_EQ(c.lost[0] == '/' ? fdt_del_node(handover.data(), chosen)
                                   : fdt_delprop(handover.data(), chosen, c.lost),
                  0);
    }

    constexpr uint32_t descriptors = 5;
    std::vector<uint8_t> map(descriptors * c.stride, 0xcc);
    for (uint32_t i = 0; i < descriptors; i++) {
        bool runtime = i >= descriptors - c.runtime;
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = runtime ? EfiRuntimeServicesData : EfiConventionalMemory;
        d.PhysicalStart = 0x80000000 + i * 0x100000;
        d.NumberOfPages = 1;
        d.Attribute = runtime ? runtime_attribute : EFI_MEMORY_WB;
        memcpy(map.data() + i * c.stride, &d, std::min<size_t>(sizeof d, c.stride));
    }
    // Of exactly its size: ASan sees a copy written past it.
    std::vector<uint8_t> buffer(c.buffer_slots * c.stride);
    int32_t count = -1;
    leave_firmware_context context = {
        uint32_t(reinterpret_cast<uintptr_t>(buffer.data())),
        uint32_t(reinterpret_cast<uintptr_t>(&count)),
        uint32_t(reinterpret_cast<uintptr_t>(handover.data())), uint32_t(buffer.size())};
    auto* map_address = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data());
    UINTN map_size = map.size(), stride = c.stride, key = 0, buffer_size = map.size();
    UINT32 version = 1;
    memory_map_request request = {&map_address, &map_size, &stride, &version, &key, &buffer_size};

    ASSERT_EQ(finish_map_in_tree(&request, &context), c.result) << c.label;
    if (c.result != EFI_SUCCESS) {
        if (c.lost == nullptr) {
            EXPECT_EQ(count, -1) << c.label << ": refused before anything is placed";
        }
        return;
    }
    ASSERT_EQ(count, int32_t(c.runtime));
    for (uint32_t i = 0; i < c.runtime; i++) {
        EFI_MEMORY_DESCRIPTOR copy;
        memcpy(&copy, buffer.data() + i * c.stride, sizeof copy);
        EXPECT_EQ(copy.PhysicalStart, 0x80000000 + (descriptors - c.runtime + i) * 0x100000);
    }
    ReadTree t(uint32_t(reinterpret_cast<uintptr_t>(handover.data())));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-start"),
              be64(reinterpret_cast<uintptr_t>(map.data())));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-size"), be32(map.size()));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-desc-size"), be32(c.stride));
    EXPECT_EQ(t.prop("/chosen", "dorva,uefi-mmap-desc-ver"), be32(1));
}

INSTANTIATE_TEST_SUITE_P(Table, FinalMapsRefusedOrRecorded, ::testing::ValuesIn(final_maps));

// leave_boot_services on its own: how often the callback runs and what it is given.
struct CallbackLog {
    int calls = 0;
    int fail_on = 0;
    std::vector<UINTN> keys;
};

EFI_STATUS counting_callback(const memory_map_request* request, void* context)
{
    auto* log = static_cast<CallbackLog*>(context);
    log->calls++;
    log->keys.push_back(*request->map_key_slot);
    return log->calls == log->fail_on ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

class LeaveTest : public HandoverTest {
protected:
    EFI_STATUS leave(CallbackLog& log)
    {
        request = {&map, &map_size, &descriptor_size, &version, &key, &buffer_size};
        return leave_boot_services(fw->image_handle(), &request, &log, counting_callback);
    }
    EFI_MEMORY_DESCRIPTOR* map = nullptr;
    UINTN map_size = 0, descriptor_size = 0, key = 0, buffer_size = 0;
    UINT32 version = 0;
    memory_map_request request{};
};

TEST_F(LeaveTest, TheCallbackRunsOnceOrTwiceOnAStaleKey)
{
    CallbackLog once;
    ASSERT_EQ(leave(once), EFI_SUCCESS);
    EXPECT_EQ(once.calls, 1);
    restart_firmware(fake_uefi::Config());
    stale_answers = 1;
    fw->boot_services()->ExitBootServices = stale_exit;
    CallbackLog twice;
    ASSERT_EQ(leave(twice), EFI_SUCCESS);
    ASSERT_EQ(twice.calls, 2);
    EXPECT_NE(twice.keys[0], twice.keys[1]) << "the second pass has the re-read key";
    EXPECT_EQ(fw->call_count(Service::GetMemoryMap), 2u);
    EXPECT_TRUE(fw->violations().empty());
}

// A first pass that fails gives the map buffer back; after ExitBootServices has been
// called once, the buffer stays where it is.
TEST_F(LeaveTest, FailuresOfEitherPassReturnTheStatus)
{
    for (int fail_on : {1, 2}) {
        restart_firmware(fake_uefi::Config());
        stale_answers = 1;
        fw->boot_services()->ExitBootServices = stale_exit;
        CallbackLog log;
        log.fail_on = fail_on;
        EXPECT_EQ(leave(log), EFI_LOAD_ERROR) << fail_on;
        EXPECT_EQ(log.calls, fail_on);
        EXPECT_EQ(fw->pool_block(map).has_value(), fail_on == 2) << fail_on;
        EXPECT_FALSE(fw->boot_services_exited());
    }
}

TEST_F(LeaveTest, ARetriedMapThatOutgrewTheBufferFails)
{
    stale_answers = 1;
    fw->boot_services()->ExitBootServices = [](EFI_HANDLE, UINTN) -> EFI_STATUS {
        auto& fw = fake_uefi::FakeFirmware::current();
        fw.enter(Service::ExitBootServices);
        for (uint32_t i = 0; i < 40; i++)
            fw.set_memory(i % 2 ? EfiBootServicesData : EfiACPIReclaimMemory,
                          fw.arena_base() + 0x400000 + i * 0x1000, 1);
        return EFI_INVALID_PARAMETER;
    };
    CallbackLog log;
    EXPECT_EQ(leave(log), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(fw->live_pool_count(), 1u) << "the final map's buffer";
}

// A firmware whose map read after a stale key claims the size of the buffer it was given
// plus this many bytes, and succeeds.
UINTN claimed_past_buffer = 0;
EFI_STATUS EFIAPI claiming_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                               UINTN* dsize, UINT32* version)
{
    auto& fw = fake_uefi::FakeFirmware::current();
    if (auto s = fw.enter(Service::GetMemoryMap))
        return *s;
    UINTN buffer = *size;
    EFI_STATUS status = fw.get_memory_map(size, map, key, dsize, version);
    if (status == EFI_SUCCESS && fw.call_count(Service::ExitBootServices) == 1)
        *size = buffer + claimed_past_buffer;
    return status;
}

TEST_F(LeaveTest, ARetriedMapIsTakenUpToExactlyTheBuffersSize)
{
    for (UINTN past : {0u, 1u}) {
        restart_firmware(fake_uefi::Config());
        stale_answers = 1;
        claimed_past_buffer = past;
        fw->boot_services()->ExitBootServices = stale_exit;
        fw->boot_services()->GetMemoryMap = claiming_map;
        CallbackLog log;
        EXPECT_EQ(leave(log), past ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS) << past;
        EXPECT_EQ(log.calls, past ? 1 : 2) << past;
        EXPECT_EQ(fw->boot_services_exited(), !past) << past;
        if (!past) {
            EXPECT_EQ(map_size, buffer_size);
        }
    }
}

// The firmware's own tree.
TEST_F(HandoverTest, TheFirmwareTreeIsTakenOnlyWithAValidHeader)
{
    uint32_t size = 77;
    EXPECT_EQ(tree_from_firmware_table(&size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(console(), "") << "an absent table is silent";

    auto blob = GivenTree().packed();
    fw->append_config_table(EFI_DTB_TABLE_GUID, blob.data());
    EXPECT_EQ(tree_from_firmware_table(&size), blob.data());
    EXPECT_EQ(size, blob.size());

    restart_firmware(fake_uefi::Config());
    blob[0] = 0;
    fw->append_config_table(EFI_DTB_TABLE_GUID, blob.data());
    size = 77;
    EXPECT_EQ(tree_from_firmware_table(&size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(text(),
              "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
}

} // namespace
