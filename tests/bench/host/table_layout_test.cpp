// The processor table and the layout rules of the routines, read from the linked bench
// (the same objects as in the image, in the image's section order).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "bench_support.h"
#include "cpu_cache_ops.h"
#include "cpu_table_model.h"

namespace bench {
namespace {

// The row as the C++ side sees it: must agree with the assembly's constants.
struct CpuOpsRow {
    uint32_t value, mask, enable, disable, flush;
};
static_assert(sizeof(CpuOpsRow) == CPU_OPS_ROW_SIZE);
static_assert(offsetof(CpuOpsRow, value) == CPU_OPS_VALUE);
static_assert(offsetof(CpuOpsRow, mask) == CPU_OPS_MASK);
static_assert(offsetof(CpuOpsRow, enable) == CPU_OPS_ENABLE);
static_assert(offsetof(CpuOpsRow, disable) == CPU_OPS_DISABLE);
static_assert(offsetof(CpuOpsRow, flush) == CPU_OPS_FLUSH);
static_assert(CPU_OPS_ROWS == cpu_rows.size());

constexpr uint32_t mov_pc_lr = 0xE1A0F00E;

// Target of an unconditional A32 branch at `at`, if the word is one.
std::optional<uint32_t> branch_target(uint32_t word, uint32_t at)
{
    if ((word & 0xFF000000) != 0xEA000000)
        return std::nullopt;
    int32_t offset = static_cast<int32_t>(word << 8) >> 6;
    return at + 8 + static_cast<uint32_t>(offset);
}

class TableLayout : public ::testing::Test {
protected:
    ElfFile elf{bench_elf(false)};
};

TEST_F(TableLayout, RowsHoldTheValuesMasksAndRoutinesInOrder)
{
    const uint32_t table = elf.address("cpu_cache_ops_table");
    EXPECT_EQ(elf.symbol("cpu_cache_ops_table").size, CPU_OPS_ROWS * CPU_OPS_ROW_SIZE);
    for (size_t i = 0; i < cpu_rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const uint32_t at = table + static_cast<uint32_t>(i) * CPU_OPS_ROW_SIZE;
        EXPECT_EQ(elf.word(at + CPU_OPS_VALUE), cpu_rows[i].value);
        EXPECT_EQ(elf.word(at + CPU_OPS_MASK), cpu_rows[i].mask);
        const std::pair<uint32_t, const char*> entries[] = {
            {CPU_OPS_ENABLE, cpu_rows[i].enable},
            {CPU_OPS_DISABLE, cpu_rows[i].disable},
            {CPU_OPS_FLUSH, cpu_rows[i].flush}};
        for (const auto& [offset, routine] : entries) {
            const uint32_t word = elf.word(at + offset);
            if (std::string(routine) == ret) {
                EXPECT_EQ(word, mov_pc_lr) << "entry +" << offset << " must return at once";
            } else {
                const auto target = branch_target(word, at + offset);
                ASSERT_TRUE(target) << "entry +" << offset << " is not a branch: " << hex(word);
                EXPECT_EQ(*target, elf.address(routine)) << "entry +" << offset;
            }
        }
    }
}

// The table as linked: its last row has mask 0 and so matches every MIDR, and no earlier
// row does, or the rows behind it could never be chosen.
TEST_F(TableLayout, LastRowMatchesEveryProcessor)
{
    const uint32_t table = elf.address("cpu_cache_ops_table");
    const uint32_t rows = elf.symbol("cpu_cache_ops_table").size / CPU_OPS_ROW_SIZE;
    ASSERT_GT(rows, 0u);
    for (uint32_t i = 0; i < rows; ++i) {
        const uint32_t mask = elf.word(table + i * CPU_OPS_ROW_SIZE + CPU_OPS_MASK);
        if (i + 1 == rows)
            EXPECT_EQ(mask, 0u) << "the last row must match every processor";
        else
            EXPECT_NE(mask, 0u) << "row " << i + 1 << " matches every processor";
    }
}

// What the firmware hand-over cleans as one range must hold the dispatch, the table and
// every disable and flush routine; what only runs before that clean stays outside.
TEST_F(TableLayout, CleanedRunHoldsDispatchTableDisableAndFlushRoutines)
{
    const uint32_t start = elf.address("cpu_run_start");
    const uint32_t end = elf.address("cpu_run_end");
    EXPECT_EQ(start, elf.address("dispatch_by_cpu_id")) << "the run starts with the dispatch";
    auto inside = [&](const std::string& name) {
        const auto& s = elf.symbol(name);
        return s.value >= start && s.value + s.size <= end;
    };
    EXPECT_TRUE(inside("cpu_cache_ops_table"));
    EXPECT_TRUE(inside("disable_cache_and_mmu"));
    EXPECT_TRUE(inside("clean_and_invalidate_caches"));
    for (const auto& row : cpu_rows) {
        for (const char* routine : {row.disable, row.flush}) {
            if (std::string(routine) != ret)
                EXPECT_TRUE(inside(routine)) << routine;
        }
        if (std::string(row.enable) != ret)
            EXPECT_FALSE(inside(row.enable)) << row.enable;
    }
    for (const char* name : {"enable_cache_and_mmu", "build_boot_page_table", "turn_on_mmu",
                             "prepare_hyp_mode", "hyp_service_vectors"})
        EXPECT_FALSE(inside(name)) << name;
}

// turn_on_mmu: the SCTLR write, its read-back and the return that depends on it are three
// consecutive instructions from a 32-byte boundary, reached by a branch over the fill.
TEST_F(TableLayout, TurnOnMmuSwitchesFromOneAlignedBlock)
{
    const auto& s = elf.symbol("turn_on_mmu");
    uint32_t block = 0;
    for (uint32_t at = s.value; at < s.value + s.size; at += 4) {
        if (elf.word(at) == 0xEE010F10) {  // mcr p15, 0, r0, c1, c0, 0
            block = at;
            break;
        }
    }
    ASSERT_NE(block, 0u) << "no SCTLR write in turn_on_mmu";
    EXPECT_EQ(block % 32, 0u);
    EXPECT_EQ(elf.word(block + 4), 0xEE110F10u);  // mrc p15, 0, r0, c1, c0, 0
    EXPECT_EQ(elf.word(block + 8), 0xE04EF020u);  // sub pc, lr, r0, lsr #32
    uint32_t branch_at = block - 4;
    while (branch_at > s.value && elf.word(branch_at) == 0xE1A00000)  // fill: mov r0, r0
        branch_at -= 4;
    const auto target = branch_target(elf.word(branch_at), branch_at);
    ASSERT_TRUE(target) << "the fill is not skipped by a branch";
    EXPECT_EQ(*target, block);
}

TEST_F(TableLayout, HypServiceVectorsAreAlignedAndServeOnlyTheHypTrap)
{
    const uint32_t vectors = elf.address("hyp_service_vectors");
    EXPECT_EQ(vectors % 32, 0u);
    for (uint32_t slot = 0; slot < 0x20; slot += 4) {
        const auto target = branch_target(elf.word(vectors + slot), vectors + slot);
        ASSERT_TRUE(target) << "slot " << slot;
        if (slot == HYP_TRAP_VECTOR)
            EXPECT_EQ(*target, elf.address("handle_hyp_service_call"));
        else
            EXPECT_EQ(*target, vectors + slot) << "slot " << slot << " must branch to itself";
    }
}

}  // namespace
}  // namespace bench
