// The flush routines' bounds, from QEMU's instruction trace: which lines v7_flush's walk
// cleans for a range, and which words v4_flush reads to clean by reading.
#include <gtest/gtest.h>

#include "bench_support.h"
#include "cpu_table_model.h"
#include "routine_ops.h"

namespace bench {
namespace {

// ------------------------------------------------------------------ v7_flush

struct WalkCase {
    const char* label;
    const char* cpu;
    uint32_t start, end;
    bool deferred;
    // The start rounded down to a line boundary; 0 is just a filler when count is 0.
    uint32_t first;   // first line expected
    uint32_t count;   // lines expected (0: none)
    uint32_t line;
    // SCTLR bits the bench is asked to clear before the flush; 0 leaves the argument out. The
    // cases use 0x20, CP15BEN, without which the CP15 barrier operations are undefined on ARMv7.
    uint32_t sctlr_bic = 0;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.label; }

// The end is exclusive. From 0x7FFFF000 to 0x80001000 is 0x2000 bytes, or 128 lines of 64, and a
// signed comparison of the two addresses would get it wrong. An end of 0 can mean the top of
// memory: 0 - 0xFFFFFF00 wraps to 0x100, or 4 lines, whereas end_below_start gives a negative
// difference and no lines.
const WalkCase walks[] = {
    // 64-byte lines (CTR[19:16] = 4)
    {"crosses_2GiB", "cortex-a15", 0x7FFFF000, 0x80001000, false, 0x7FFFF000, 128, 64},
    {"empty_aligned", "cortex-a15", 0x00200000, 0x00200000, false, 0, 0, 64},
    {"empty_at_zero", "cortex-a15", 0x00000000, 0x00000000, false, 0, 0, 64},
    {"one_byte", "cortex-a15", 0x00200001, 0x00200002, false, 0x00200000, 1, 64},
    {"two_bytes_two_lines", "cortex-a15", 0x0020003F, 0x00200041, false, 0x00200000, 2, 64},
    {"end_below_start", "cortex-a15", 0x00200040, 0x00200000, false, 0, 0, 64},
    {"up_to_the_top_no_wrap", "cortex-a15", 0xFFFFFF00, 0x00000000, false, 0xFFFFFF00, 4, 64},
    {"last_line_of_memory", "cortex-a15", 0xFFFFFFC1, 0x00000000, false, 0xFFFFFFC0, 1, 64},
    {"deferred_cleans_nothing", "cortex-a15", 0x7FFFF000, 0x80001000, true, 0, 0, 64},
    {"cp15ben_set_first", "cortex-a15", 0x00300000, 0x00300100, false, 0x00300000, 4, 64, 0x20},
    {"cp15ben_set_when_deferred", "cortex-a15", 0x00300000, 0x00300100, true, 0, 0, 64, 0x20},
    {"cortex_a7", "cortex-a7", 0x00200020, 0x00200080, false, 0x00200000, 2, 64},
    {"cortex_a8", "cortex-a8", 0x00200000, 0x00201000, false, 0x00200000, 64, 64},
    // 32-byte lines
    {"a9_crosses_2GiB", "cortex-a9", 0x7FFFF000, 0x80001000, false, 0x7FFFF000, 256, 32},
    {"a9_unaligned", "cortex-a9", 0x0020001F, 0x00200021, false, 0x00200000, 2, 32},
    // QEMU's Cortex-R5 has CTR = 0: lines of one word.
    {"r5_word_lines", "cortex-r5", 0x00200002, 0x00200010, false, 0x00200000, 4, 4},
    // Whole-cache maintenance offered (ID_MMFR1[19:16] != 0): no walk at all.
    {"arm1176_whole_cache", "arm1176", 0x7FFFF000, 0x80001000, false, 0, 0, 32},
};

class V7Flush : public ::testing::TestWithParam<WalkCase> {};

TEST_P(V7Flush, CleansEveryLineOfTheRangeOnce)
{
    const WalkCase& c = GetParam();
    const ElfFile elf(bench_elf(false));
    std::vector<std::string> args = {"start=" + hex(c.start), "end=" + hex(c.end),
                                     std::string("flag=") + (c.deferred ? "1" : "0")};
    if (c.sctlr_bic)
        args.push_back("sctlr_bic=" + hex(c.sctlr_bic));
    const BenchRun run = run_bench({"none", c.cpu}, "flush", args, routines_trace(elf));
    ASSERT_EQ(run.status, 0) << run.output;
    // Proves that the bits really were clear; otherwise the case would pass without testing that
    // the routine sets them.
    if (c.sctlr_bic)
        ASSERT_EQ(run.value("sctlr") & c.sctlr_bic, 0u);

    const auto steps = read_trace(run);
    const auto ops = cp15_accesses(elf, steps, 0, steps.size());
    std::vector<uint32_t> lines;
    for (const auto& op : ops) {
        // The value written to DCCIMVAC is the address of the line to clean, so the list records
        // the walk in execution order.
        if (op.write && op.reg == cp15::DCCIMVAC)
            lines.push_back(op.value);
    }
    // Must be fatal, because the loop below indexes lines up to count.
    ASSERT_EQ(lines.size(), c.count);
    // With the count already equal, matching each position rules out skipped, repeated and
    // reordered lines. For a9_unaligned the list must be 0x00200000, 0x00200020.
    for (uint32_t i = 0; i < c.count; ++i)
        EXPECT_EQ(hex(lines[i]), hex(c.first + i * c.line)) << "line " << i;

    RoutineInputs inputs{0x00408000, c.deferred, c.start, c.end};
    // The loop above covers only the line addresses; this passes the full list of CP15 accesses to
    // the shared check.
    check_routine_ops("v7_flush", inputs, ops);
    const Registers r = call_record(run, "flush");
    for (int i : {4, 5, 6, 7, 8})
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << "r" << i;
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(Ranges, V7Flush, ::testing::ValuesIn(walks),
                         [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------------ v4_flush

struct ReadCase {
    const char* label;
    const char* cpu;
    const char* r9;     // the "MIDR" v4_flush compares CTR with
    bool deferred;
    // Divided by line this gives the number of loads expected, so it must be a multiple of line.
    uint32_t size;      // bytes read (0: none)
    uint32_t line;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

const ReadCase reads[] = {
    // PXA255: CTR 0x0D172172, CTR[20:18] = 5, bit 14 clear, CTR[13:12] = 2.
    {"ctr_32k_32b", "pxa255", "0x69052d00", false, 0x8000, 32},
    // A core without a cache type register answers with MIDR: the defaults.
    {"no_ctr_64k_32b", "pxa255", "ctr", false, 0x10000, 32},
    // Cortex-A15: CTR 0x8444C004, CTR[20:18] = 1 with bit 14 set, CTR[13:12] = 0.
    {"half_again_8b", "cortex-a15", "0x00000000", false, 0xC00, 8},
    // ARM926: CTR 0x01DD20D2, CTR[20:18] = 7.
    {"ctr_128k", "arm926", "0x56056930", false, 0x20000, 32},
    {"deferred_reads_nothing", "pxa255", "0x69052d00", true, 0, 32},
};

class V4Flush : public ::testing::TestWithParam<ReadCase> {};

// Loading a cache size of memory makes the cache evict its older lines, which writes dirty data
// back on cores that are cleaned by reading.
TEST_P(V4Flush, ReadsACacheSizeFromItsOwnCode)
{
    const ReadCase& c = GetParam();
    const ElfFile elf(bench_elf(false));
    const auto& routine = elf.symbol("v4_flush");
    // The load is found by its encoding, so a change of its registers or addressing mode in the
    // assembly needs the same change here.
    uint32_t load_at = 0;  // ldr r3, [r10], r2
    for (uint32_t a = routine.value; a < routine.value + routine.size; a += 4) {
        if (elf.word(a) == 0xE69A3002)
            load_at = a;
    }
    // With load_at left at 0 no step would be counted, and the deferred case would pass without
    // checking anything.
    ASSERT_NE(load_at, 0u) << "no reading load in v4_flush";
    Trace trace = routines_trace(elf);
    const BenchRun run = run_bench({"none", c.cpu}, "v4flush",
                                   {std::string("r9=") + c.r9,
                                    std::string("flag=") + (c.deferred ? "1" : "0")},
                                   trace);
    ASSERT_EQ(run.status, 0) << run.output;

    const auto steps = read_trace(run);
    std::vector<uint32_t> loads;
    for (const auto& s : steps) {
        // The load is post-indexed, so r10 as recorded for this step is the address read, before
        // r2 is added.
        if (s.pc() == load_at)
            loads.push_back(s.r[10]);
    }
    // The reads are expected to begin at the routine's address rounded down to 64 bytes, whatever
    // the line size of the case.
    const uint32_t start = routine.value & ~63u;
    ASSERT_EQ(loads.size(), c.size / c.line);
    for (size_t i = 0; i < loads.size(); ++i) {
        if (loads[i] != start + i * c.line) {
            ADD_FAILURE() << "read " << i << " at " << hex(loads[i]) << ", expected "
                          << hex(start + static_cast<uint32_t>(i) * c.line);
            // One wrong start or stride would shift all later reads, up to 4096 of them, so only
            // the first mismatch is reported.
            break;
        }
    }
    check_routine_ops("v4_flush", {0x00408000, c.deferred, 0, 0},
                      cp15_accesses(elf, steps, 0, steps.size()), false);
    const Registers r = call_record(run, "v4flush");
    // Leaves out r1, r2, r3 and r10; the reading load itself changes r3 and r10.
    for (int i : {0, 4, 5, 6, 7, 8, 9, 11, 12})
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << "r" << i;
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(Caches, V4Flush, ::testing::ValuesIn(reads),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace bench
