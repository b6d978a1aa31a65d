// The hypervisor-mode stub on cores that start in HYP: prepare_hyp_mode's neutral
// controls (and the traced order of its writes), the two service functions and the bad
// function number through HVC from SVC, the vector base moved by function 0, and
// prepare_hyp_mode outside HYP.
#include <gtest/gtest.h>

#include "bench_support.h"
#include "cpu_cache_ops.h"
#include "cpu_table_model.h"
#include "routine_ops.h"

namespace bench {
namespace {

constexpr uint32_t mode_mask = 0x1F, mode_hyp = 0x1A, mode_svc = 0x13, thumb = 0x20;

void expect_kept(const Registers& r, std::initializer_list<int> kept, const std::string& call)
{
    for (int i : kept)
        EXPECT_EQ(hex(r.out[i]), hex(r.in[i])) << call << ": r" << i;
    EXPECT_EQ(hex(r.sp_out), hex(r.sp_in)) << call << ": sp";
}

// Checks the steps of prepare_hyp_mode in a trace, from its first instruction on.
void expect_prepare_trace(const ElfFile& elf, const BenchRun& run)
{
    const auto steps = read_trace(run);
    const uint32_t entry = elf.address("prepare_hyp_mode");
    size_t first = 0;
    while (first < steps.size() && steps[first].pc() != entry)
        ++first;
    ASSERT_LT(first, steps.size()) << "prepare_hyp_mode not in the trace";
    const auto& routine = elf.symbol("prepare_hyp_mode");
    size_t last = first;
    while (last < steps.size() && steps[last].pc() >= routine.value &&
           steps[last].pc() < routine.value + routine.size)
        ++last;
    RoutineInputs in;
    in.hyp_vectors = elf.address("hyp_service_vectors");
    check_routine_ops("prepare_hyp_mode_in_hyp", in, cp15_accesses(elf, steps, first, last),
                      false);
}

class HypStub : public ::testing::TestWithParam<const char*> {};

TEST_P(HypStub, ServesHvcFromSvcAfterPrepare)
{
    const ElfFile elf(bench_elf(false));
    const BenchRun run = run_bench({"none", GetParam()}, "hyp", {}, routines_trace(elf));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.value("cpsr") & mode_mask, mode_hyp) << "the core did not start in HYP";
    const uint32_t vectors = elf.address("hyp_service_vectors");
    const uint32_t midr = run.value("midr");

    // prepare_hyp_mode in HYP.
    expect_kept(call_record(run, "prepare_in_hyp"), {0, 1, 2, 3, 5, 6, 8, 9, 10, 11, 12},
                "prepare_hyp_mode");
    EXPECT_EQ(hex(run.value("after.hvbar")), hex(vectors));
    for (const char* reg : {"hcr", "hcptr", "hstr", "hsctlr"})
        EXPECT_EQ(hex(run.value(std::string("after.") + reg)), hex(0)) << reg;
    EXPECT_EQ(hex(run.value("after.hdcr")), hex(run.value("before.hdcr") & 0x1F));
    EXPECT_EQ(hex(run.value("after.sctlr")),
              hex((run.value("before.sctlr") | 0x20) & ~0x180180u));
    EXPECT_EQ(hex(run.value("after.vpidr")), hex(midr));
    EXPECT_EQ(hex(run.value("after.vmpidr")), hex(run.value("mpidr")));
    expect_prepare_trace(elf, run);

    // In SVC now, with asynchronous aborts, IRQ and FIQ masked; PL1 reads the real MIDR.
    const uint32_t svc = run.value("svc.cpsr");
    EXPECT_EQ(svc & mode_mask, mode_svc);
    EXPECT_EQ(svc & 0x1C0, 0x1C0u);
    EXPECT_EQ(hex(run.value("svc.midr")), hex(midr));

    // hyp_jump: the targets run in HYP and come back by ERET after the caller's HVC.
    const Registers hvbar = call_record(run, "jump_hvbar");
    EXPECT_EQ(hex(hvbar.out[0]), hex(vectors));
    expect_kept(hvbar, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "request_hyp_jump");
    EXPECT_EQ(hvbar.cpsr_out & mode_mask, mode_svc);
    const Registers arm = call_record(run, "jump_cpsr");
    EXPECT_EQ(arm.out[0] & mode_mask, mode_hyp);
    EXPECT_EQ(arm.out[0] & thumb, 0u);
    const Registers thumb_target = call_record(run, "jump_thumb");
    EXPECT_EQ(hex(thumb_target.out[0]), hex((elf.address("hyp_target_thumb") & ~1u) + 4))
        << "bit 0 of the target selects Thumb";
    EXPECT_EQ(thumb_target.cpsr_out & (mode_mask | thumb), mode_svc) << "back in ARM SVC";

    // Unknown function numbers: 0x0BADCA11, nothing else changed.
    for (const char* call : {"bad_2", "bad_max"}) {
        const Registers bad = call_record(run, call);
        EXPECT_EQ(hex(bad.out[0]), hex(HYP_BAD_CALL)) << call;
        expect_kept(bad, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, call);
        EXPECT_EQ(hex(bad.cpsr_out), hex(bad.cpsr_in)) << call;
    }
    EXPECT_EQ(hex(call_record(run, "hvbar_after_bad").out[0]), hex(vectors));

    // Function 0: the next HVC is taken at the new table's Hyp Trap entry.
    const Registers set = call_record(run, "set_base_raw");
    EXPECT_EQ(set.out[0], 0u);
    expect_kept(set, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "function 0");
    EXPECT_EQ(run.value("trap_count.after_set"), 0u);
    EXPECT_EQ(call_record(run, "set_base_back").out[0], 0u);
    EXPECT_EQ(run.value("trap_count.after_back"), 1u);
    const Registers request = call_record(run, "request_base");
    EXPECT_EQ(request.out[0], 0u);
    expect_kept(request, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "request_hyp_vector_base");
    EXPECT_EQ(call_record(run, "request_base_back").out[0], 0u);
    EXPECT_EQ(run.value("trap_count.after_request"), 2u);
    EXPECT_EQ(hex(call_record(run, "hvbar_final").out[0]), hex(vectors));

    // prepare_hyp_mode outside HYP: returns at once, only r4 differs, nothing written.
    expect_kept(call_record(run, "prepare_in_svc"), {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12},
                "prepare_hyp_mode in SVC");
    EXPECT_EQ(hex(run.value("svc.midr_after_prepare")), hex(0x0DEC0DED)) << "VPIDR was written";
    EXPECT_EQ(hex(run.value("svc.sctlr_after_prepare")), hex(run.value("svc.sctlr_before_prepare")));
    EXPECT_EQ(hex(call_record(run, "hvbar_after_svc_prepare").out[0]), hex(vectors));
    if (!HasFailure())
        discard(run);
}

INSTANTIATE_TEST_SUITE_P(CoresStartedInHyp, HypStub,
                         ::testing::Values("cortex-a15,has_el3=off", "cortex-a7,has_el3=off"),
                         [](const auto& info) {
                             std::string name = std::string(info.param).substr(0, 10);
                             name[6] = '_';  // "cortex_a15" and "cortex_a7,"
                             return name.substr(0, name.find(','));
                         });

// With the GICv3 system-register interface (virt, gic-version=3): enabled in HYP, open
// to PL1, the virtual interface switched off.
TEST(HypStubGic, EnablesTheSystemRegisterInterface)
{
    const ElfFile elf(bench_elf(true));
    Machine virt{"virt,virtualization=on,gic-version=3", "cortex-a15", "256M", true};
    const BenchRun run = run_bench(virt, "hyp_gic", {}, routines_trace(elf));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.value("cpsr") & mode_mask, mode_hyp);
    ASSERT_NE(run.value("id_pfr1") & 0xF0000000, 0u) << "no GIC system registers reported";
    EXPECT_EQ(run.value("before.ich_hcr"), 1u);
    EXPECT_EQ(run.value("after.icc_hsre") & 0x9, 0x9u);
    EXPECT_EQ(run.value("after.ich_hcr"), 0u);
    expect_prepare_trace(elf, run);
    if (!HasFailure())
        discard(run);
}

}  // namespace
}  // namespace bench
