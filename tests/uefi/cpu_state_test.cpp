// The processor check and the processor-state record.

#include <gtest/gtest.h>

#include "cpu_state.h"
#include "host_cpu_regs.h"
#include "stub_test.h"
#include "uefi/dorva_guids.h"

using fake_uefi::Service;

namespace {

// Runs the processor check and the state record against host_cpu_regs, a set of fake registers
// that each test fills in first. check_cpu_and_record_entry_state prints the entry mode, publishes
// a record as a configuration table and then accepts or refuses the processor;
// record_handover_cpu_state later completes that same record. The tests read the record back
// through the firmware's table with installed(), and follow pool blocks, tables and call order to
// see that failures leave nothing behind.
class CpuStateTest : public StubTest {
protected:
    cpu_mode_snapshot* installed() const
    {
        return static_cast<cpu_mode_snapshot*>(fw->config_table(DORVA_EFI_ENTRY_CPU_REGS_GUID));
    }
};

class VmsaField : public CpuStateTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VmsaField, OnlyTheLongDescriptorFormatIsAccepted)
{
    uint32_t field = GetParam();
    // The low four bits of the constant are zero, so the OR puts the field there unchanged: 5
    // gives 0x10201105.
    host_cpu_regs.id_mmfr0 = 0x10201100 | field;
    EFI_STATUS status = check_cpu_and_record_entry_state();
    // The field is a signed four-bit number, so 8 to 15 fall below 5 although they look larger
    // here.
    bool accepted = field >= 5 && field <= 7; // 8 to 15 are negative
    if (accepted) {
        EXPECT_EQ(status, EFI_SUCCESS);
        ASSERT_NE(installed(), nullptr);
        // The table and the global pointer must name the same block, since the hand-over step has
        // to update what the table's reader sees.
        EXPECT_EQ(installed(), cpu_mode_snapshot_record);
        EXPECT_EQ(fw->live_pool_count(), 1u);
        EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\r\n");
    } else {
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(installed(), nullptr);
        // The record was already installed when the processor was refused, so table, pool block
        // and pointer must all be undone.
        EXPECT_EQ(fw->config_table_count(), 0u);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        EXPECT_EQ(cpu_mode_snapshot_record, nullptr);
        EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                             "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
    }
    EXPECT_TRUE(fw->violations().empty());
}

// Range leaves out its end, so this runs 0 to 15, every value four bits can hold.
INSTANTIATE_TEST_SUITE_P(AllValues, VmsaField, ::testing::Range(0u, 16u));

struct ModeCase {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    const char* line;
    uint32_t recorded_control;
    bool reads_hsctlr;
};

// The low five bits of cpsr give the mode: 0x1da ends in 0x1a, which is HYP, and every other mode
// here is reported as SVC. Bit 0 of the control register is the MMU switch. In the first four rows
// sctlr and hsctlr disagree on that bit, so reading the wrong one changes the printed line.
const ModeCase mode_cases[] = {
    {0x600001da, 0x00c50878, 0x30c5187d, "Entering in HYP mode with MMU enabled", 0x30c5187d, true},
    {0x600001da, 0x00c5187d, 0x30c50878, "Entering in HYP mode with MMU disabled", 0x30c50878, true},
    {0x600001d3, 0x00c5187d, 0x30c50878, "Entering in SVC mode with MMU enabled", 0x00c5187d, false},
    {0x600001d3, 0x00c50878, 0x30c5187d, "Entering in SVC mode with MMU disabled", 0x00c50878, false},
    {0x000001df, 0x00c5187d, 0, "Entering in SVC mode with MMU enabled", 0x00c5187d, false},
    {0x000001d6, 0x00c50878, 0, "Entering in SVC mode with MMU disabled", 0x00c50878, false},
};

class ModeCases : public CpuStateTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeCases, NameTheModeAndRecordItsControlRegister)
{
    const ModeCase& c = GetParam();
    host_cpu_regs.cpsr = c.cpsr;
    host_cpu_regs.sctlr = c.sctlr;
    host_cpu_regs.hsctlr = c.hsctlr;
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    EXPECT_EQ(console(), std::string("EFI stub: ") + c.line + "\r\n");
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->cpsr_at_entry, c.cpsr);
    EXPECT_EQ(installed()->sctlr_at_entry, c.recorded_control);
    // HSCTLR exists only in HYP mode.
    EXPECT_EQ(host_cpu_regs.hsctlr_reads != 0, c.reads_hsctlr);
    EXPECT_EQ(fw->pool_block(installed())->type, uint32_t(EfiLoaderData));
    // Four 32-bit words: two for entry and two for hand-over.
    EXPECT_EQ(fw->pool_block(installed())->size, 16u);
}

INSTANTIATE_TEST_SUITE_P(Table, ModeCases, ::testing::ValuesIn(mode_cases));

TEST_F(CpuStateTest, HandOverFillsTheLastTwoWordsOnly)
{
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    // A copy by value, because the hand-over step writes into the installed block itself.
    cpu_mode_snapshot entry = *installed();
    // The mode changes from SVC to HYP between the two steps, so the hand-over words must come
    // from a fresh read of the mode and from HSCTLR, not from the choice made at entry.
    host_cpu_regs.cpsr = 0x600001da;
    host_cpu_regs.hsctlr = 0x30c5187d;
    fw->clear_console();
    uint32_t calls = fw->call_log().size();
    record_handover_cpu_state();
    EXPECT_EQ(installed()->cpsr_at_entry, entry.cpsr_at_entry);
    EXPECT_EQ(installed()->sctlr_at_entry, entry.sctlr_at_entry);
    EXPECT_EQ(installed()->cpsr_at_handover, 0x600001dau);
    EXPECT_EQ(installed()->sctlr_at_handover, 0x30c5187du);
    EXPECT_EQ(fw->call_log().size(), calls) << "no firmware service";
    EXPECT_EQ(console(), "");
}

TEST_F(CpuStateTest, NoPoolForTheRecord)
{
    // The 1 selects the first AllocatePool call; its status must reach the caller unchanged.
    fw->fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                         "EFI stub: ERROR: allocate_pool() failed\r\n");
    EXPECT_EQ(fw->config_table_count(), 0u);
    // Nothing to complete at hand-over, and nothing is written through a stale pointer.
    record_handover_cpu_state();
}

TEST_F(CpuStateTest, TableRefusedReleasesTheRecord)
{
    fw->fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                         "EFI stub: ERROR: install_configuration_table() failed\r\n");
    EXPECT_EQ(fw->live_pool_count(), 0u);
    // Exactly one release: none would leak the record, and a second would free it twice.
    EXPECT_EQ(fw->call_count(Service::FreePool), 1u);
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(CpuStateTest, RefusedProcessorRemovesTheTableBeforeFreeingIt)
{
    // Field value 3 is below 5, so the check refuses after the record has been installed.
    host_cpu_regs.id_mmfr0 = 0x10201103;
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
    const auto& log = fw->call_log();
    std::vector<Service> order(log.begin(), log.end());
    std::vector<Service> firmware_calls;
    // Console writes are left out so that the expected order does not depend on how messages are
    // split into chunks.
    for (Service s : order)
        if (s != Service::OutputString)
            firmware_calls.push_back(s);
    // The second InstallConfigurationTable call removes the entry. If FreePool came before it, the
    // table would for a time point at freed memory.
    EXPECT_EQ(firmware_calls,
              (std::vector<Service>{Service::AllocatePool, Service::InstallConfigurationTable,
                                    Service::InstallConfigurationTable, Service::FreePool}));
}

} // namespace
