// The processor state the firmware started the stub in, kept for the kernel, and the
// check that the processor has the long-descriptor translation format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/types.h"

// Configuration-table record under DORVA_EFI_ENTRY_CPU_REGS_GUID: four little-endian words.
struct cpu_mode_snapshot {
    uint32_t cpsr_at_entry;
    uint32_t sctlr_at_entry;    // HSCTLR when entered in HYP mode
    uint32_t cpsr_at_handover;
    uint32_t sctlr_at_handover; // HSCTLR when handing over in HYP mode
};
static_assert(sizeof(cpu_mode_snapshot) == 16, "cpu_mode_snapshot layout");
static_assert(offsetof(cpu_mode_snapshot, cpsr_at_handover) == 8, "cpu_mode_snapshot layout");

// The installed record (pool memory), NULL until check_cpu_and_record_entry_state has
// installed it.
extern cpu_mode_snapshot* cpu_mode_snapshot_record;

// Reports the entry mode, records and installs the entry state, and refuses processors
// without the long-descriptor format (EFI_UNSUPPORTED, the record removed again).
EFI_STATUS check_cpu_and_record_entry_state();

// Writes the hand-over words of the record; calls no firmware service.
void record_handover_cpu_state();
