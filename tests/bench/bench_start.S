/*
 * Bench start-up, exception catchers and the call trampoline. ARMv4 code: the bench runs
 * on every core of the processor table.
 */
#include "asm/macros.S"
#include "arch/cp15.h"
#include "bench_abi.h"

	.object_arch armv4

/*
 * bench_start: entered by the emulator (ELF entry point), in SVC or HYP, MMU off.
 * Clears bss, takes the bench stack and runs bench_main, which never returns.
 */
	FUNC bench_start, .text.bench_start
	ldr	sp, =bench_stack_top
	ldr	r0, =bss_start
	ldr	r1, =bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	bench_main
2:	b	2b
	.ltorg
	ENDFUNC bench_start

/*
 * bench_install_low_vectors: put "ldr pc, [pc, #24]" in the eight slots at address 0
 * and the catchers' addresses behind them (cores whose vectors are at 0, "-M none").
 * Clobbers: r0-r3.
 */
	FUNC bench_install_low_vectors
	mov	r0, #0
	ldr	r1, =0xE59FF018
	adr	r2, catchers
1:	str	r1, [r0], #4
	ldr	r3, [r2], #4
	str	r3, [r0, #28]
	cmp	r0, #32
	blo	1b
	mov	pc, lr
catchers:
	.word	catch_0, catch_1, catch_2, catch_3, catch_4, catch_5, catch_6, catch_7
	.ltorg
	ENDFUNC bench_install_low_vectors

/* Each catcher reports its vector number and return address, then ends the run. */
	.macro CATCHER n
catch_\n:
	ldr	sp, =bench_exception_stack_top
	mov	r0, #\n
	mov	r1, lr
	b	bench_exception
	.endm

	FUNC bench_catchers
	CATCHER 0
	CATCHER 1
	CATCHER 2
	CATCHER 3
	CATCHER 4
	CATCHER 5
	CATCHER 6
	CATCHER 7
	.ltorg
	ENDFUNC bench_catchers

/*
 * bench_call(struct bench_regs *io, uint32_t target): load r0-r12 from io, call target
 * with lr = the return point, then store r0-r12, sp, lr and CPSR as the target left
 * them. The caller's sp before the call and CPSR are stored too, so a routine that
 * loses sp or changes mode shows up in the record.
 * AAPCS on the bench's side: keeps r4-r11 and the bench's sp.
 */
	FUNC bench_call
	stmfd	sp!, {r4-r11, lr}
	str	r0, saved_io
	str	r1, saved_target
	str	sp, saved_sp
	str	sp, [r0, #BENCH_REGS_SP_IN]
	mrs	r2, cpsr
	str	r2, [r0, #BENCH_REGS_CPSR_IN]
	ldmia	r0, {r0-r12}
	mov	lr, pc
	ldr	pc, saved_target
	str	r0, saved_r0
	mrs	r0, cpsr
	str	r0, saved_cpsr
	ldr	r0, saved_io
	stmib	r0, {r1-r12}
	str	sp, [r0, #BENCH_REGS_SP_OUT]
	str	lr, [r0, #BENCH_REGS_LR_OUT]
	ldr	r1, saved_r0
	str	r1, [r0]
	ldr	r1, saved_cpsr
	str	r1, [r0, #BENCH_REGS_CPSR_OUT]
	ldr	sp, saved_sp
	ldmfd	sp!, {r4-r11, pc}
saved_io:	.word	0
saved_target:	.word	0
saved_sp:	.word	0
saved_r0:	.word	0
saved_cpsr:	.word	0
	ENDFUNC bench_call

/* uint32_t semihosting_call(uint32_t op, uint32_t arg) */
	FUNC semihosting_call
	svc	0x123456
	mov	pc, lr
	ENDFUNC semihosting_call
