// Processor mode, MMU state and VMSA support, recorded for the kernel.

#include "cpu_state.h"

#include <stdint.h>

#include "console.h"
#include "cpu_regs.h"
#include "firmware.h"
#include "uefi/dorva_guids.h"

cpu_mode_snapshot* cpu_mode_snapshot_record = nullptr;

namespace {

// ID_MMFR0.VMSA (bits 3:0), a signed field: 5 and up is VMSAv7 with the long-descriptor
// format; values with bit 3 set are negative.
constexpr int32_t vmsa_long_descriptor = 5;

int32_t vmsa_support_field(uint32_t id_mmfr0)
{
    int32_t field = static_cast<int32_t>(id_mmfr0 & 0xf);
    return field & 0x8 ? field - 16 : field;
}

bool in_hyp_mode(uint32_t cpsr)
{
    return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp;
}

// The control register of the mode the processor is in (HSCTLR exists only in HYP).
uint32_t read_control_register(uint32_t cpsr)
{
    return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

} // namespace

EFI_STATUS check_cpu_and_record_entry_state()
{
    uint32_t cpsr = read_cpsr();
    uint32_t control = read_control_register(cpsr);
    stub_print("\x01" "6Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
               control & sctlr_mmu_enable ? "en" : "dis");

    EFI_BOOT_SERVICES* bs = boot_services();
    cpu_mode_snapshot* record;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof *record,
                                         reinterpret_cast<void**>(&record));
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: allocate_pool() failed\n");
        return status;
    }
    record->cpsr_at_entry = cpsr;
    record->sctlr_at_entry = control;

    status = bs->InstallConfigurationTable(&DORVA_EFI_ENTRY_CPU_REGS_GUID, record);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: install_configuration_table() failed\n");
        bs->FreePool(record);
        return status;
    }

    if (vmsa_support_field(read_id_mmfr0()) < vmsa_long_descriptor) {
        stub_print("\x01" "3ERROR: This LPAE kernel is not supported by your CPU\n");
        bs->InstallConfigurationTable(&DORVA_EFI_ENTRY_CPU_REGS_GUID, nullptr);
        bs->FreePool(record);
        return EFI_UNSUPPORTED;
    }

    cpu_mode_snapshot_record = record;
    return EFI_SUCCESS;
}

void record_handover_cpu_state()
{
    cpu_mode_snapshot* record = cpu_mode_snapshot_record;
    if (record == nullptr)
        return; // no record was installed: nothing to complete
    uint32_t cpsr = read_cpsr();
    record->cpsr_at_handover = cpsr;
    record->sctlr_at_handover = read_control_register(cpsr);
}
