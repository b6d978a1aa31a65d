// build_boot_page_table on its own: every one of the 4096 descriptors for chosen values
// of kernel_destination and section_attributes, the base it returns, the registers it
// keeps, and the same from a copy of its code elsewhere (position independence: the two
// code sections follow the copy).
#include <gtest/gtest.h>

#include <cstring>

#include "bench_support.h"
#include "cpu_table_model.h"

namespace bench {
namespace {

struct TableCase {
    const char* label;
    uint32_t kernel_destination;  // bit 0 may carry cache_enable_deferred
    uint32_t attrs;
    uint32_t copy;                // 0: the routine where it was linked
    const char* memory;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

const TableCase tables[] = {
    // Table at 0x80004000; window 0x80000000 up to 0x8FF00000.
    {"kd_0x80008000_v4", 0x80008000, 0x1E, 0, "2049M"},
    {"kd_0x80008000_v7", 0x80008000, 0x0E, 0, "2049M"},
    // Table at 0x40044000, W = 0x40040000: the section at 0x40000000 stays uncached, the
    // window covers 0x40100000 up to and including 0x50000000.
    {"kd_0x40048000_v7", 0x40048000, 0x0E, 0, "1040M"},
    // The flag in bit 0 drops out with the alignment.
    {"kd_with_deferred_flag", 0x00408001, 0x1E, 0, "128M"},
    // Kernel just above the code: the code's two sections lie inside the window.
    {"code_inside_window", 0x00124000, 0x1E, 0, "128M"},
    // The lowest kernel_destination with a table: base 0, window from 0.
    {"table_at_zero", 0x00004000, 0x0E, 0, "128M"},
    // A copy of the routine in the last MiB of RAM: its section and the next.
    {"copy_high", 0x00408000, 0x1E, 0x07F00100, "128M"},
    {"copy_below_window", 0x40048000, 0x0E, 0x3FF00000, "1040M"},
};

class BootPageTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(BootPageTable, HoldsTheFlatMapWithItsWindowAndCodeSections)
{
    const TableCase& c = GetParam();
    const ElfFile elf(bench_elf(false));
    std::vector<std::string> args = {"kd=" + hex(c.kernel_destination), "attrs=" + hex(c.attrs)};
    if (c.copy)
        args.push_back("copy=" + hex(c.copy));
    const BenchRun run = run_bench({"none", "cortex-a15", c.memory}, "pagetable", args);
    ASSERT_EQ(run.status, 0) << run.output;

    const uint32_t code = c.copy ? c.copy : elf.address("build_boot_page_table");
    ASSERT_EQ(run.value("code"), code);
    const uint32_t base = boot_table_base(c.kernel_destination & ~1u);
    EXPECT_EQ(hex(run.value("table_base")), hex(base));
    // What the routine returned, whatever the model says: a base the translation table
    // register can take, and a table that ends at or below the kernel's first byte.
    EXPECT_EQ(run.value("table_base") % 0x4000, 0u);
    EXPECT_LE(uint64_t{run.value("table_base")} + 0x4000, c.kernel_destination & ~1u);

    const Registers r = call_record(run, "pagetable");
    EXPECT_EQ(hex(r.out[3]), hex(base)) << "r3 = the table's base";
    for (int i : {4, 5, 6, 7, 8, 11, 12})
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << "r" << i;
    EXPECT_EQ(r.sp_out, r.sp_in);

    const auto bytes = run.file("table.bin");
    ASSERT_EQ(bytes.size(), 0x4000u);
    int wrong = 0, cacheable = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        uint32_t d;
        std::memcpy(&d, bytes.data() + 4 * i, 4);
        const uint32_t want = expected_descriptor(i, c.kernel_destination & ~1u, c.attrs, code);
        if (d != want && ++wrong <= 8)
            ADD_FAILURE() << "descriptor " << i << " (" << hex(i << 20) << ") is " << hex(d)
                          << ", expected " << hex(want);
        if (d & 0x8)
            ++cacheable;
    }
    EXPECT_EQ(wrong, 0);
    // 256 window sections plus the code's two where those lie outside the window.
    EXPECT_GE(cacheable, 256);
    EXPECT_LE(cacheable, 258);
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(Tables, BootPageTable, ::testing::ValuesIn(tables),
                         [](const auto& info) { return std::string(info.param.label); });

// The values the two worked cases spell out, independently of the model.
TEST(BootPageTableModel, WorkedCases)
{
    const uint32_t code = 0x00100000;
    EXPECT_EQ(boot_table_base(0x80008000), 0x80004000u);
    EXPECT_EQ(expected_descriptor(0x800, 0x80008000, 0x1E, code), 0x80000C1Eu);
    EXPECT_EQ(expected_descriptor(0x8FF, 0x80008000, 0x1E, code), 0x8FF00C1Eu);
    EXPECT_EQ(expected_descriptor(0x900, 0x80008000, 0x1E, code), 0x90000C12u);
    EXPECT_EQ(expected_descriptor(0x7FF, 0x80008000, 0x1E, code), 0x7FF00C12u);
    EXPECT_EQ(expected_descriptor(0x001, 0x80008000, 0x1E, code), 0x00100C1Eu);
    EXPECT_EQ(expected_descriptor(0x002, 0x80008000, 0x1E, code), 0x00200C1Eu);
    EXPECT_EQ(expected_descriptor(0x003, 0x80008000, 0x1E, code), 0x00300C12u);
    EXPECT_EQ(boot_table_base(0x40048000), 0x40044000u);
    EXPECT_EQ(expected_descriptor(0x400, 0x40048000, 0x0E, code), 0x40000C12u);
    EXPECT_EQ(expected_descriptor(0x401, 0x40048000, 0x0E, code), 0x40100C0Eu);
    EXPECT_EQ(expected_descriptor(0x500, 0x40048000, 0x0E, code), 0x50000C0Eu);
    EXPECT_EQ(expected_descriptor(0x501, 0x40048000, 0x0E, code), 0x50100C12u);
    // Code in the last section: no entry past the table.
    EXPECT_EQ(expected_descriptor(4095, 0x40048000, 0x0E, 0xFFF00000), 0xFFF00C0Eu);
    EXPECT_EQ(expected_descriptor(0, 0x40048000, 0x0E, 0xFFF00000), 0x00000C12u);
}

}  // namespace
}  // namespace bench
