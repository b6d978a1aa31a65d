/*
 * Hypervisor-mode stub. A loader may enter the image in HYP mode; the image then does
 * its work in SVC but must still enter the kernel in HYP. prepare_hyp_mode installs
 * hyp_service_vectors and neutral HYP controls; afterwards SVC code reaches HYP through
 * a two-function service called by HVC #0:
 *
 *   r0 = 0 (HYP_SET_VECTOR_BASE)  HVBAR = r1, return r0 = 0
 *   r0 = 1 (HYP_JUMP)             run the code at r1 in HYP (bit 0 set: Thumb); ELR_hyp
 *                                 and SPSR_hyp still hold the caller's return, so that
 *                                 code returns by ERET to the instruction after the HVC
 *   other                         return r0 = HYP_BAD_CALL (0x0BADCA11)
 *
 * The service changes no register but r0 (and HVBAR for function 0) and uses no stack;
 * SP_hyp is never set.
 *
 * prepare_hyp_mode's mode test runs on every core, ARMv4 included; everything after it
 * runs only in HYP, on cores with the virtualisation extensions, whose instructions are
 * hand-encoded (include/asm/virt.S) so that this file assembles for ARMv4.
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"
#include "cpu_cache_ops.h"

	.object_arch armv4

/*
 * prepare_hyp_mode: in HYP, install hyp_service_vectors as the HYP vector base and put
 * the hypervisor controls in a neutral state: no traps, no stage-2 translation, HYP's
 * MMU and caches off, PL1's view of MIDR and MPIDR the real one, and on cores with the
 * GICv3 system-register interface that interface enabled in HYP and open to PL1, with
 * the virtual CPU interface off. In any other mode return at once, having written
 * nothing.
 * In: none. Out: none.
 * Preserved: r0-r3, r5-r12, sp (r7 is free to change by contract but is kept).
 * Clobbers: r4, flags.
 * Entry state: any mode, ARM state; in HYP, HYP's MMU may be on or off. No stack.
 */
	FUNC prepare_hyp_mode, .text.hyp
	mrs	r4, cpsr
	and	r4, r4, #MODE_MASK
	teq	r4, #MODE_HYP
	movne	pc, lr

	adr	r4, hyp_service_vectors		@ wherever the image runs
	stcopr	r4, HVBAR
	mov	r4, #0
	stcopr	r4, HCR				@ no traps, no stage 2, no routing to HYP
	stcopr	r4, HCPTR
	stcopr	r4, HSTR
	stcopr	r4, HSCTLR			@ HYP's MMU and caches off
	ldcopr	r4, HDCR
	and	r4, r4, #HDCR_HPMN_MASK		@ keep HPMN, clear every trap
	stcopr	r4, HDCR

	ldcopr	r4, SCTLR
	orr	r4, r4, #SCTLR_CP15BEN
	bic	r4, r4, #(SCTLR_ITD | SCTLR_SED)
	bic	r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
	stcopr	r4, SCTLR

	ldcopr	r4, MIDR
	stcopr	r4, VPIDR
	ldcopr	r4, MPIDR
	stcopr	r4, VMPIDR

	ldcopr	r4, ID_PFR1
	tst	r4, #ID_PFR1_GIC_MASK
	beq	1f				@ no GIC system registers: touch none
	ldcopr	r4, ICC_HSRE
	orr	r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	stcopr	r4, ICC_HSRE
	ISB_SY
	ldcopr	r4, ICC_HSRE
	tst	r4, #ICC_HSRE_SRE
	beq	1f				@ the interface could not be enabled
	mov	r4, #0
	stcopr	r4, ICH_HCR
1:	mov	pc, lr
	ENDFUNC prepare_hyp_mode

/*
 * request_hyp_vector_base: ask the HYP service to move the HYP vector base.
 * In: r0 = new HYP vector base (32-byte aligned).
 * Out: r0 = 0. Preserved: r2-r12, sp. Clobbers: r1, lr.
 * Entry state: a PL1 mode other than HYP with hyp_service_vectors installed. Made in
 * HYP itself, the HVC is taken at offset 0x08 of the current vector table instead: with
 * kernel_launch_vectors installed that enters the kernel, with hyp_service_vectors it
 * stops there. No stack.
 */
	FUNC request_hyp_vector_base, .text.hyp
	mov	r1, r0
	mov	r0, #HYP_SET_VECTOR_BASE
	HVC0
	mov	pc, lr
	ENDFUNC request_hyp_vector_base

/*
 * request_hyp_jump: run code in HYP mode. The target runs with ELR_hyp and SPSR_hyp
 * holding this call's return and comes back by ERET.
 * In: r0 = target address (bit 0 set: Thumb).
 * Out: r0 as the target leaves it. Clobbers: r1, lr, and whatever the target changes.
 * Entry state: as request_hyp_vector_base. No stack.
 */
	FUNC request_hyp_jump, .text.hyp
	mov	r1, r0
	mov	r0, #HYP_JUMP
	HVC0
	mov	pc, lr
	ENDFUNC request_hyp_jump

/*
 * hyp_service_vectors: HYP vector table; only the Hyp Trap entry (an HVC from a mode
 * other than HYP) is served, every other exception taken to HYP stops where it lands.
 */
	.section .text.hyp, "ax", %progbits
	ALIGN32_NOP
	.global hyp_service_vectors
	.type hyp_service_vectors, %object
hyp_service_vectors:
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction in HYP
	b	.				@ 0x08 HVC made in HYP
	b	.				@ 0x0C prefetch abort in HYP
	b	.				@ 0x10 data abort in HYP
	b	handle_hyp_service_call		@ 0x14 Hyp Trap: HVC from SVC
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
	.if (. - hyp_service_vectors) != 0x20 || HYP_TRAP_VECTOR != 0x14
	.error "a HYP vector table has eight entries"
	.endif
	.size hyp_service_vectors, . - hyp_service_vectors

/*
 * handle_hyp_service_call: the HVC #0 service (the immediate is not looked at).
 * In: r0 = function number, r1 = argument; ELR_hyp and SPSR_hyp = the caller's return.
 * Out: r0 = result (see the file's header). Preserved: r1-r12, sp, lr of every mode.
 * Clobbers: r0, HYP's own flags (the caller's come back with SPSR_hyp); HVBAR for
 * function 0.
 * Entry state: HYP, taken at the Hyp Trap entry. No stack.
 */
	FUNC handle_hyp_service_call, .text.hyp
	cmp	r0, #HYP_JUMP
	bhi	1f
	beq	2f
	stcopr	r1, HVBAR			@ r0 is already 0, the answer
	ERET
2:	BX_REG	1				@ bx r1: the target ERETs itself
1:	ldr	r0, =HYP_BAD_CALL
	ERET
	.ltorg
	ENDFUNC handle_hyp_service_call
