/*
 * Record exchanged between the bench program and bench_call (bench_start.S): the
 * registers a routine is called with and those it returns with.
 */
#ifndef DORVA_BENCH_ABI_H
#define DORVA_BENCH_ABI_H

#define BENCH_REGS_SP_IN    52
#define BENCH_REGS_SP_OUT   56
#define BENCH_REGS_LR_OUT   60
#define BENCH_REGS_CPSR_IN  64
#define BENCH_REGS_CPSR_OUT 68
#define BENCH_REGS_SIZE     72

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct bench_regs {
    uint32_t r[13];
    uint32_t sp_in, sp_out, lr_out, cpsr_in, cpsr_out;
};
static_assert(offsetof(bench_regs, sp_in) == BENCH_REGS_SP_IN);
static_assert(offsetof(bench_regs, sp_out) == BENCH_REGS_SP_OUT);
static_assert(offsetof(bench_regs, lr_out) == BENCH_REGS_LR_OUT);
static_assert(offsetof(bench_regs, cpsr_in) == BENCH_REGS_CPSR_IN);
static_assert(offsetof(bench_regs, cpsr_out) == BENCH_REGS_CPSR_OUT);
static_assert(sizeof(bench_regs) == BENCH_REGS_SIZE);
#endif

#endif
