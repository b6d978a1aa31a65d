// The processor registers the stub reads: CPSR, SCTLR, HSCTLR (only valid in HYP mode)
// and ID_MMFR0. On the target they are read with MRS and MRC; the host test build links
// its own definitions, through which each test chooses the values.
#pragma once

#include <stdint.h>

constexpr uint32_t cpsr_mode_mask = 0x1f;
constexpr uint32_t cpsr_mode_hyp = 0x1a;
constexpr uint32_t sctlr_mmu_enable = 1u << 0;

#if defined(__arm__)

#include "arch/cp15.h"

// "mrc p15, opc1, %0, CRn, CRm, opc2" from a register tuple of arch/cp15.h.
#define DORVA_MRC_TEXT(cp, opc1, crn, crm, opc2) \
    "mrc " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define DORVA_MRC(reg) DORVA_MRC_TEXT(reg)

inline uint32_t read_cpsr()
{
    uint32_t value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

inline uint32_t read_sctlr()
{
    uint32_t value;
    asm volatile(DORVA_MRC(SCTLR) : "=r"(value));
    return value;
}

inline uint32_t read_hsctlr()
{
    uint32_t value;
    asm volatile(DORVA_MRC(HSCTLR) : "=r"(value));
    return value;
}

inline uint32_t read_id_mmfr0()
{
    uint32_t value;
    asm volatile(DORVA_MRC(ID_MMFR0) : "=r"(value));
    return value;
}

#undef DORVA_MRC
#undef DORVA_MRC_TEXT

#else

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();

#endif
