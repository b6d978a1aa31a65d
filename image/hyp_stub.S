/*
 * Hypervisor-mode stub: lets the image work in SVC after a HYP entry and still enter
 * the kernel in HYP through a small HVC service.
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"

	.object_arch armv4
	.section .text.hyp, "ax", %progbits

/*
 * prepare_hyp_mode: in HYP, install hyp_service_vectors and neutral HYP controls;
 * in any other mode return at once.
 * Changes r4, r7, flags. Keeps r0-r3, r5, r6, r8-r12, sp. No stack.
 */
	.global prepare_hyp_mode
	.type prepare_hyp_mode, %function
prepare_hyp_mode:
	mrs	r4, cpsr
	and	r4, r4, #MODE_MASK
	teq	r4, #MODE_HYP
	movne	pc, lr
	adr	r4, hyp_service_vectors
	stcopr	r4, HVBAR
	mov	pc, lr
	.size prepare_hyp_mode, . - prepare_hyp_mode

/* request_hyp_vector_base: In: r0 = new HYP vector base. Out: r0 = 0. Changes r0, r1, lr. */
	.global request_hyp_vector_base
	.type request_hyp_vector_base, %function
request_hyp_vector_base:
	mov	r1, r0
	mov	r0, #0
	HVC0
	mov	pc, lr
	.size request_hyp_vector_base, . - request_hyp_vector_base

	ALIGN32_NOP
	.global hyp_service_vectors
hyp_service_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	handle_hyp_service_call
	b	.
	b	.

/* handle_hyp_service_call: r0 = function, r1 = argument. Changes r0 only. */
	.global handle_hyp_service_call
	.type handle_hyp_service_call, %function
handle_hyp_service_call:
	teq	r0, #0
	bne	1f
	stcopr	r1, HVBAR
	mov	r0, #0
	ERET
1:	ldr	r0, =0x0BADCA11
	ERET
	.ltorg
	.size handle_hyp_service_call, . - handle_hyp_service_call
