// The three entry points and prepare_hyp_mode on one emulated core per table row, called
// as the entry code calls them (enable, flush, flush with the deferred flag, disable):
// the row the dispatch picks, the registers each entry keeps, the CP15 operations and
// values each routine performs (from QEMU's instruction trace), SCTLR, and the boot page
// table the enable routine leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "bench_support.h"
#include "cpu_cache_ops.h"
#include "cpu_table_model.h"
#include "routine_ops.h"

namespace bench {
namespace {

struct CoreCase {
    const char* label;
    const char* cpu;  // QEMU -cpu, with a midr override where QEMU lacks the row's core
    int row;
    bool has_mmu;     // for row 18: ID_MMFR0 reports a VMSA
    const char* extra = nullptr;  // further bench arguments
};

void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.label; }

const CoreCase cores[] = {
    // Real cores.
    {"arm926", "arm926", 6, true},
    {"arm946", "arm946", 5, false},
    {"arm1026", "arm1026", 16, true},
    {"arm1136", "arm1136", 17, true},
    {"arm1136_r2", "arm1136-r2", 17, true},
    {"arm1176", "arm1176", 18, true},
    // ARM11 MPCore reads SCTLR[6:4] as ones; QEMU resets them to zero.
    {"arm11mpcore", "arm11mpcore", 18, true, "sctlr_or=0x70"},
    {"cortex_a7", "cortex-a7", 18, true},
    {"cortex_a8", "cortex-a8", 18, true},
    {"cortex_a9", "cortex-a9", 18, true},
    {"cortex_a15", "cortex-a15", 18, true},
    {"cortex_r5", "cortex-r5", 18, false},
    {"sa1100", "sa1100", 8, true},
    {"sa1110", "sa1110", 9, true},
    {"ti925t", "ti925t", 14, true},
    {"pxa250", "pxa250", 15, true},
    {"pxa255", "pxa255", 15, true},
    {"pxa270", "pxa270", 15, true},
    // Rows without a QEMU core: a MIDR override on a core that runs the row's routines.
    {"row1_arm610", "arm926,midr=0x41560600", 1, true},
    {"row2_arm7", "arm926,midr=0x41007100", 2, true},
    {"row3_arm720t", "arm926,midr=0x41807200", 3, true},
    {"row4_arm740t", "arm946,midr=0x41807400", 4, false},
    {"row7_other_arm7", "arm926,midr=0x44007000", 7, true},
    {"row10_marvell", "arm926,midr=0x56056930", 10, true},
    {"row11_marvell", "arm926,midr=0x56158123", 11, true},
    {"row12_marvell_v5", "arm926,midr=0x56251310", 12, true},
    {"row13_fa526", "arm926,midr=0x66015261", 13, true},
    {"row19_unknown", "arm926,midr=0x12345678", 19, true},
};

class EntryPoints : public ::testing::TestWithParam<CoreCase> {};

constexpr uint32_t kernel_destination = 0x00408000;
constexpr uint32_t flush_start = 0x00200010, flush_end = 0x00200130;

// Registers the entry's contract says the caller may rely on.
void expect_kept(const Registers& r, std::initializer_list<int> kept, const char* call)
{
    for (int i : kept)
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << call << " lost r" << i;
    EXPECT_EQ(hex(r.sp_out), hex(r.sp_in)) << call << " lost sp";
    EXPECT_EQ(r.cpsr_out & 0x1F, r.cpsr_in & 0x1F) << call << " changed the mode";
}

TEST_P(EntryPoints, FollowTheirRowAndContracts)
{
    const CoreCase& core = GetParam();
    const ElfFile elf(bench_elf(false));
    std::vector<std::string> args = {"kd=" + hex(kernel_destination),
                                     "start=" + hex(flush_start), "end=" + hex(flush_end)};
    if (core.extra)
        args.push_back(core.extra);
    const BenchRun run = run_bench({"none", core.cpu}, "contract", args, routines_trace(elf));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(run.has("end")) << run.output;

    const uint32_t midr = run.value("midr");
    ASSERT_EQ(first_match(midr), core.row) << "the case's MIDR " << hex(midr);
    const Row& expected = row(core.row);

    // The row the dispatch chose: disable and flush routines leave its address in r12.
    const uint32_t table = elf.address("cpu_cache_ops_table");
    for (const char* call : {"flush", "flush_deferred", "disable"}) {
        const Registers r = call_record(run, call);
        EXPECT_EQ(hex(r.out[12]), hex(table + (core.row - 1) * CPU_OPS_ROW_SIZE))
            << call << " did not run row " << core.row;
    }

    // Register contracts.
    const Registers prepare = call_record(run, "prepare_hyp_mode");
    expect_kept(prepare, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}, "prepare_hyp_mode");
    const Registers enable = call_record(run, "enable");
    expect_kept(enable, {4, 5, 7, 8}, "enable_cache_and_mmu");
    const Registers flush = call_record(run, "flush");
    expect_kept(flush, {4, 5, 6, 7, 8}, "clean_and_invalidate_caches");
    const Registers deferred = call_record(run, "flush_deferred");
    expect_kept(deferred, {4, 5, 6, 7, 8}, "clean_and_invalidate_caches (deferred)");
    const Registers disable = call_record(run, "disable");
    expect_kept(disable, {4, 5, 6, 7, 8}, "disable_cache_and_mmu");
    const bool no_handling = std::string(expected.enable) == ret &&
                             std::string(expected.disable) == ret &&
                             std::string(expected.flush) == ret;
    if (no_handling) {
        for (const Registers* r : {&enable, &flush, &deferred, &disable})
            EXPECT_EQ(hex(r->out[0]), hex(r->in[0])) << "an entry that returns at once changed r0";
        expect_kept(enable, {6}, "enable_cache_and_mmu (returns at once)");
    }

    // SCTLR as read back (QEMU keeps only the bits each core implements).
    const uint32_t sctlr = run.value("sctlr");
    EXPECT_EQ(hex(run.value("sctlr.after_prepare")), hex(sctlr)) << "prepare_hyp_mode wrote SCTLR";
    const uint32_t on = run.value("sctlr.after_enable");
    EXPECT_EQ(hex(run.value("sctlr.after_flush")), hex(on)) << "a flush changed SCTLR";
    const uint32_t off = run.value("sctlr.after_disable");
    if (no_handling) {
        EXPECT_EQ(hex(on), hex(sctlr));
        EXPECT_EQ(hex(off), hex(sctlr));
    } else {
        EXPECT_NE(on & 0x4, 0u) << "the data cache is not on after the enable";
        EXPECT_EQ(off & 0x5, 0u) << "MMU or data cache still on after the disable";
        EXPECT_EQ(off & 0x1000, on & 0x1000) << "the disable touched the instruction cache bit";
    }

    // The CP15 operations of every call, from the trace, split at the entry points.
    const auto steps = read_trace(run);
    ASSERT_FALSE(steps.empty()) << "no trace";
    struct Call {
        const char* entry;
        std::string routine;
        RoutineInputs inputs;
    };
    const Call calls[] = {
        {"prepare_hyp_mode", "", {}},
        {"enable_cache_and_mmu", expected.enable, {kernel_destination}},
        {"clean_and_invalidate_caches", expected.flush,
         {kernel_destination, false, flush_start, flush_end}},
        {"clean_and_invalidate_caches", expected.flush,
         {kernel_destination, true, flush_start, flush_end}},
        {"disable_cache_and_mmu", expected.disable, {}},
    };
    std::vector<size_t> starts;
    size_t at = 0;
    for (const Call& c : calls) {
        const uint32_t pc = elf.address(c.entry);
        while (at < steps.size() && steps[at].pc() != pc)
            ++at;
        ASSERT_LT(at, steps.size()) << "the trace does not show the call of " << c.entry;
        starts.push_back(at++);
    }
    starts.push_back(steps.size());
    for (size_t i = 0; i < std::size(calls); ++i) {
        const auto ops = cp15_accesses(elf, steps, starts[i], starts[i + 1]);
        if (calls[i].routine.empty()) {
            EXPECT_TRUE(ops.empty()) << "prepare_hyp_mode outside HYP made a CP15 access";
            continue;
        }
        std::string routine = calls[i].routine;
        SCOPED_TRACE(std::string(calls[i].entry) + " -> " + routine +
                     (calls[i].inputs.deferred ? " (deferred)" : ""));
        check_routine_ops(routine, calls[i].inputs, ops);
    }

    // The boot page table, or the untouched area where the row builds none.
    const auto bytes = run.file("table.bin");
    ASSERT_EQ(bytes.size(), 0x4000u);
    EXPECT_EQ(run.value("table_base"), boot_table_base(kernel_destination));
    const bool builds = builds_table(expected.enable) && core.has_mmu;
    const uint32_t attrs = section_attributes(expected.enable);
    const uint32_t code = elf.address("build_boot_page_table");
    int wrong = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        uint32_t d;
        std::memcpy(&d, bytes.data() + 4 * i, 4);
        const uint32_t want = builds ? expected_descriptor(i, kernel_destination, attrs, code)
                                    : 0xA5A5A5A5;
        if (d != want && ++wrong <= 8)
            ADD_FAILURE() << "descriptor " << i << " is " << hex(d) << ", expected " << hex(want);
    }
    EXPECT_EQ(wrong, 0);
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(Cores, EntryPoints, ::testing::ValuesIn(cores),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace bench
