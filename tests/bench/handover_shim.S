/*
 * Firmware double for the UEFI hand-over entry: stands in for the UEFI stub's last call,
 * so that firmware_handover_entry can be run in the states firmware may leave the core
 * in, HYP ones included (the real firmware cannot start with the virtualisation
 * extensions on under QEMU).
 *
 * Started by the test loader in the mode the test asks for. Optionally turns on an
 * identity-mapped MMU with caches in that mode, the way firmware runs (in HYP a
 * long-descriptor map of 1 GiB blocks, elsewhere short-descriptor sections), optionally
 * unmasks IRQ and FIQ (firmware leaves them unmasked; the image must change the masks
 * only where it leaves HYP), records the control register it leaves and calls
 * firmware_handover_entry(kernel_destination, tree, tree size) on a stack of its own.
 *
 * The host patches the parameter block and reads the result word back from memory.
 * ARMv7-A code (the hand-over road only runs on cores with the long-descriptor format).
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.equ	FLAG_MMU_ON, 1
	.equ	FLAG_UNMASK, 2
	.equ	MODE_HYP, 0x1A

	.section .text.shim, "ax", %progbits
	.global shim_start
shim_start:
	b	shim_main
	.ascii	"DHOS"
param_entry:	.word	0		@ 0x08 running address of firmware_handover_entry
param_kdest:	.word	0		@ 0x0C kernel_destination
param_tree:	.word	0		@ 0x10 hand-over device tree
param_size:	.word	0		@ 0x14 its size
param_flags:	.word	0		@ 0x18 FLAG_MMU_ON, FLAG_UNMASK
param_table:	.word	0		@ 0x1C 16 KiB-aligned room for the translation table
result_control:	.word	0		@ 0x20 SCTLR or HSCTLR as left for the call

shim_main:
	ldr	r4, param_flags
	mrs	r5, cpsr
	and	r5, r5, #0x1F
	tst	r4, #FLAG_MMU_ON
	beq	call
	cmp	r5, #MODE_HYP
	beq	hyp_mmu

	/* PL1: 4096 sections, cacheable write-back, full access, all domains manager. */
	ldr	r1, param_table
	mov	r2, #0
1:	orr	r3, r2, #0xC00
	orr	r3, r3, #0x0E
	str	r3, [r1], #4
	adds	r2, r2, #0x100000
	bne	1b
	ldr	r1, param_table
	dsb
	mcr	p15, 0, r1, c2, c0, 0		@ TTBR0
	mov	r2, #0
	mcr	p15, 0, r2, c2, c0, 2		@ TTBCR
	mvn	r2, #0
	mcr	p15, 0, r2, c3, c0, 0		@ DACR
	mcr	p15, 0, r2, c8, c7, 0		@ TLBIALL
	isb
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #0x1000
	orr	r0, r0, #0x5			@ I, C, M
	mcr	p15, 0, r0, c1, c0, 0
	isb
	mrc	p15, 0, r0, c1, c0, 0
	str	r0, result_control
	b	call

	/* HYP: four 1 GiB blocks, memory attribute 0 (normal write-back), read/write. */
hyp_mmu:
	ldr	r1, param_table
	ldr	r3, =0x741			@ AF, inner shareable, AP[1], block
	mov	r2, #0				@ output address
	mov	r6, #0
	mov	r7, r1
3:	orr	r0, r3, r2
	str	r0, [r7], #4			@ low word: address and attributes
	str	r6, [r7], #4			@ high word: 0
	adds	r2, r2, #0x40000000
	bne	3b
	dsb
	mov	r0, #0xFF			@ attribute 0: normal, write-back
	mcr	p15, 4, r0, c10, c2, 0		@ HMAIR0
	mov	r0, #0x80000000			@ T0SZ 0: 4 GiB from level 1
	mcr	p15, 4, r0, c2, c0, 2		@ HTCR
	mov	r2, #0
	mcrr	p15, 4, r1, r2, c2		@ HTTBR
	mcr	p15, 4, r0, c8, c7, 0		@ TLBIALLH
	dsb
	isb
	mrc	p15, 4, r0, c1, c0, 0
	orr	r0, r0, #0x1000
	orr	r0, r0, #0x5			@ I, C, M
	mcr	p15, 4, r0, c1, c0, 0
	isb
	mrc	p15, 4, r0, c1, c0, 0
	str	r0, result_control

call:
	tst	r4, #FLAG_UNMASK
	beq	4f
	cpsie	if
4:	adr	sp, shim_stack_top		@ the "firmware's" stack, abandoned by the call
	ldr	r0, param_kdest
	ldr	r1, param_tree
	ldr	r2, param_size
	ldr	r3, param_entry
	blx	r3
5:	b	5b
	.ltorg

	.balign	8
shim_stack:
	.space	256
shim_stack_top:
