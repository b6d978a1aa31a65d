/*
 * C++ access to the named coprocessor registers of include/arch/cp15.h:
 * cp15_read(SCTLR), cp15_write(SCTLR, value).
 */
#ifndef DORVA_BENCH_CP15_ACCESS_H
#define DORVA_BENCH_CP15_ACCESS_H

#include <stdint.h>

#include "arch/cp15.h"

/* The inner macro needs five separate operands to stringize, so the variadic wrapper first lets a
   register name expand and its commas then split the list. */
#define DORVA_CP_MRC_(cp, opc1, crn, crm, opc2) \
    "mrc " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define DORVA_CP_MCR_(cp, opc1, crn, crm, opc2) \
    "mcr " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define DORVA_CP_MRC(...) DORVA_CP_MRC_(__VA_ARGS__)
#define DORVA_CP_MCR(...) DORVA_CP_MCR_(__VA_ARGS__)

#define cp15_read(reg)                                          \
    ({                                                          \
        uint32_t cp15_value_;                                   \
        asm volatile(DORVA_CP_MRC(reg) : "=r"(cp15_value_));    \
        cp15_value_;                                            \
    })

/* The memory clobber keeps the compiler from moving loads and stores across the write. It emits no
   isb or dsb, so a caller that needs one must issue it. */
#define cp15_write(reg, value) \
    asm volatile(DORVA_CP_MCR(reg) ::"r"(static_cast<uint32_t>(value)) : "memory")

inline uint32_t read_cpsr()
{
    uint32_t value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

#endif
