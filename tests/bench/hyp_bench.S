/*
 * Bench helpers for the HYP service tests. They run only on cores with the
 * virtualisation extensions, so this file is assembled for ARMv7-A with them; the
 * object is marked ARMv4 so that it links with the rest of the bench.
 * (Assembler macro names ignore case: "eret" here is include/asm/virt.S's ERET.)
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"

	.arch	armv7-a
	.arch_extension virt
	.object_arch armv4

/*
 * bench_leave_hyp: from HYP, continue in SVC (IRQ, FIQ and asynchronous aborts masked)
 * on the same stack. Clobbers: r0-r3.
 */
	FUNC bench_leave_hyp
	mov	r2, lr
	mov	r3, sp
	SWITCH_TO_SVC r0, r1
	mov	sp, r3
	bx	r2
	ENDFUNC bench_leave_hyp

/* bench_hvc: a bare HVC #0 with the registers bench_call loaded. */
	FUNC bench_hvc
	HVC0
	bx	lr
	ENDFUNC bench_hvc

/* Targets for the service's jump function: they run in HYP and return by ERET. */
	FUNC hyp_target_read_hvbar
	ldcopr	r0, HVBAR
	eret
	ENDFUNC hyp_target_read_hvbar

	FUNC hyp_target_cpsr
	mrs	r0, cpsr
	eret
	ENDFUNC hyp_target_cpsr

/* In: r2 = new VPIDR (what PL1 then reads as MIDR). */
	FUNC hyp_target_set_vpidr
	stcopr	r2, VPIDR
	mov	r0, #0
	eret
	ENDFUNC hyp_target_set_vpidr

	.section .text.hyp_target_thumb, "ax", %progbits
	.thumb
	.global hyp_target_thumb
	.type hyp_target_thumb, %function
	.balign 4
hyp_target_thumb:
	mov	r0, pc				@ Thumb reads this address + 4 (ARM: + 8)
	.inst.w	0xF3DE8F00			@ eret (Thumb; the ERET macro is the ARM form)
	.size hyp_target_thumb, . - hyp_target_thumb
	.arm

/*
 * bench_hyp_vectors: a HYP vector table of the bench's own. Its Hyp Trap entry counts
 * the HVCs it takes and hands them on to the image's service handler.
 */
	.section .text.bench_hyp_vectors, "ax", %progbits
	.balign 32
	.global bench_hyp_vectors
	.type bench_hyp_vectors, %object
bench_hyp_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	bench_hyp_trap
	b	.
	b	.
	.size bench_hyp_vectors, . - bench_hyp_vectors

bench_hyp_trap:
	ldr	sp, =bench_hyp_stack_top
	push	{r1, r2}
	ldr	r1, =bench_hyp_trap_count
	ldr	r2, [r1]
	add	r2, r2, #1
	str	r2, [r1]
	pop	{r1, r2}
	b	handle_hyp_service_call
	.ltorg

	.bss
	.balign 4
	.global bench_hyp_trap_count
bench_hyp_trap_count:
	.word	0
