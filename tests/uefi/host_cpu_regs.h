// The processor registers as the host build of the stub reads them: chosen by each test.
#pragma once

#include <stdint.h>

struct host_cpu_registers {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t id_mmfr0;
    uint32_t sctlr_reads;
    uint32_t hsctlr_reads;
};

extern host_cpu_registers host_cpu_regs;

// SVC mode with IRQ and FIQ masked, MMU on, VMSAv7 with the long-descriptor format.
void reset_host_cpu_regs();

// Puts the option state, the processor registers and the stub's pointers back to their
// values at load.
void reset_stub_state();
