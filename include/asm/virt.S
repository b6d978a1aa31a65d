/*
 * Instructions of the virtualisation extensions and ARMv7 barriers, encoded by hand so
 * that files assembled for ARMv4 can hold them. They only run on cores that have them
 * (entry in HYP mode, or routines of ARMv7 processor-table rows).
 */
#ifndef DORVA_ASM_VIRT_S
#define DORVA_ASM_VIRT_S

#include "arch/cp15.h"

	.macro ERET
	.inst	0xE160006E
	.endm

	.macro HVC0			/* hvc #0 */
	.inst	0xE1400070
	.endm

	.macro ISB_SY
	.inst	0xF57FF06F
	.endm

	.macro DSB_SY
	.inst	0xF57FF04F
	.endm

	/* msr ELR_hyp, r<n> */
	.macro MSR_ELR_HYP n
	.inst	0xE12EF300 | (\n)
	.endm

	/* bx r<n>: interworking branch, for code that only runs on cores that have it */
	.macro BX_REG n
	.inst	0xE12FFF10 | (\n)
	.endm

/*
 * switch_to_svc: enter SVC mode with IRQ and FIQ masked. From HYP the new status word
 * (with A masked too) is installed by an exception return; from any other mode only the
 * control field of the CPSR is written, so the A bit stays as it was.
 * Clobbers: the two scratch registers given, lr when leaving HYP.
 * In HYP the current SPSR is SPSR_hyp (the banked form is for Monitor mode only).
 */
	.macro SWITCH_TO_SVC ra, rb
	mrs	\ra, cpsr
	bic	\rb, \ra, #MODE_MASK
	orr	\rb, \rb, #(MODE_SVC | PSR_I | PSR_F)
	and	\ra, \ra, #MODE_MASK
	teq	\ra, #MODE_HYP
	bne	.Lswitch_not_hyp\@
	orr	\rb, \rb, #PSR_A
	msr	spsr_cxsf, \rb
	adr	lr, .Lswitch_done\@
	MSR_ELR_HYP 14
	ERET
.Lswitch_not_hyp\@:
	msr	cpsr_c, \rb
.Lswitch_done\@:
	.endm

#endif
