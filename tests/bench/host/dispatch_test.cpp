// First match wins: chosen MIDRs (QEMU's midr property on an ARM926, whose CP15 accepts
// every row's deferred flush) against the row the dispatch picks. Many of these match
// more than one row; the case names say which later rows they also match.
#include <gtest/gtest.h>

#include "bench_support.h"
#include "cpu_cache_ops.h"
#include "cpu_table_model.h"

namespace bench {
namespace {

struct MidrCase {
    // Also used as the gtest case name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    uint32_t midr;
    // Counted from 1 as in first_match; row 19 has a zero mask, so it takes whatever no earlier
    // row matches.
    int row;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of MidrCase.
void PrintTo(const MidrCase& c, std::ostream* os) { *os << c.label; }

// Worked example: 0x41069265 ^ 0x41069260 is 5, which row 6's mask 0xFF0FFFF0 clears, so row 6
// matches. Row 16 compares only bits 19:16, which are 6 here, and would match too; the case
// therefore fails if row 16 is tried first.
const MidrCase midrs[] = {
    {"arm926_also_16", 0x41069265, 6},
    {"arm926_variant1_also_16", 0x41169265, 6},
    {"arm926_last_revision", 0x4106926F, 6},
    {"part_0x926_arch7_none_but_19", 0x41079265, 19},
    {"arm_old_also_16", 0x41560600, 1},
    {"arm7_also_7", 0x41007100, 2},
    {"arm7_part_0x71f", 0x410071FF, 2},
    {"part_0x720_past_row2", 0x41007200, 7},
    {"arm7_variant_bit19_not_row2", 0x41087100, 7},
    {"arm720t_also_7", 0x41807200, 3},
    {"arm720t_revision", 0x418072FF, 3},
    {"arm740t_also_7", 0x41807400, 4},
    {"arm940_also_15", 0x41009400, 5},
    {"arm946_also_15", 0x41059461, 5},
    {"other_implementer_arm7", 0x44007000, 7},
    {"sa110_first", 0x4401A100, 8},
    {"sa1100", 0x4401A11B, 8},
    {"sa_past_the_range", 0x4401A120, 19},
    {"sa1110", 0x6901B119, 9},
    {"intel_past_the_range", 0x6901B120, 19},
    {"marvell_0x560569_also_12_15", 0x56056930, 10},
    {"marvell_0x56158_also_12_15", 0x56158123, 11},
    {"marvell_v5_also_15", 0x56251310, 12},
    {"fa526", 0x66015261, 13},
    {"fa526_bit17_ignored", 0x66035261, 13},
    {"fa526_bit0_clear", 0x66015260, 19},
    {"fa526_bit16_clear", 0x66005261, 19},
    {"ti925t_arch2", 0x54029252, 14},
    {"pxa255_arch5", 0x69052D00, 15},
    {"arm1026_arch6", 0x4106A262, 16},
    {"arm1136_arch7_b", 0x4117B363, 17},
    {"arch7_not_b", 0x0007A000, 19},
    {"arm1176_cpuid_despite_b", 0x410FB767, 18},
    {"cortex_a15", 0x414FC0F0, 18},
    {"any_cpuid_scheme", 0x000F0000, 18},
    {"arch4_nothing_else", 0x12345678, 19},
    {"zero", 0x00000000, 19},
    {"all_ones_cpuid", 0xFFFFFFFF, 18},
};

class Dispatch : public ::testing::TestWithParam<MidrCase> {};

TEST_P(Dispatch, FirstMatchingRowWins)
{
    const MidrCase& c = GetParam();
    // Holds the case against the host model before an emulator starts, so that a mistake in either
    // is not blamed on the dispatch.
    ASSERT_EQ(first_match(c.midr), c.row) << "the case disagrees with the table";
    const ElfFile elf(bench_elf(false));
    const BenchRun run = run_bench({"none", "arm926,midr=" + hex(c.midr)}, "row");
    ASSERT_EQ(run.status, 0) << run.output;
    // If the override had not taken effect, the checks below would be about another MIDR.
    ASSERT_EQ(run.value("midr"), c.midr);
    const Registers r = call_record(run, "row");
    const uint32_t table = elf.address("cpu_cache_ops_table");
    // Row 1 lies at the table's own address, so row 6 gives table + 5 * CPU_OPS_ROW_SIZE.
    EXPECT_EQ(hex(r.out[12]), hex(table + (c.row - 1) * CPU_OPS_ROW_SIZE));
    EXPECT_EQ(r.out[9], c.midr) << "the dispatch leaves MIDR in r9";
    for (int i : {4, 5, 6, 7, 8})
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << "r" << i;
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(Midrs, Dispatch, ::testing::ValuesIn(midrs),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace bench
