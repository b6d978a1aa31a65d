/*
 * Hand-over test loader for "-M none": stands where the UEFI stub stands after it has left
 * boot services, and makes the stub's one call, firmware_handover_entry(kernel_destination,
 * tree, tree size), in the processor state the host asks for.
 *
 * The emulator places the boot image (as the firmware would have loaded it), the device
 * tree and this loader, and starts the loader in the core's reset mode (SVC, or HYP on
 * cores started with has_el3=off). The loader then
 *   - points the exception vectors of its privilege level at its own table, so that an
 *     unexpected exception ends the run with a message instead of a silent hang;
 *   - optionally turns on an identity map with the MMU, data and instruction caches, the
 *     way firmware runs applications: short-descriptor sections at PL1 (section 0 left
 *     unmapped, as the firmware leaves address 0), long descriptors for HYP's own
 *     translation (HTTBR, HTCR, HMAIR0, HSCTLR M, C and I);
 *   - optionally sets HSCTLR.TE (exceptions to HYP taken in Thumb state), as firmware
 *     built for Thumb leaves it;
 *   - moves to the requested mode with the requested A, I and F masks;
 *   - records the control register and CPSR it leaves, and calls the entry without a
 *     branch-and-link: lr names a trap that reports a return, every other register but
 *     r0-r2 and sp holds junk, sp a stack of its own that the call abandons.
 *
 * The call target and r0-r2 are whatever the parameter block says: the firmware double
 * (tests/firmware_double) is started the same way, to run the whole UEFI road from the
 * entry point in the state the loader leaves.
 *
 * The host patches the parameter block before the run and reads the result words back
 * from memory (the test kernel dumps them). ARMv7-A code: only cores with the
 * long-descriptor format take this road. Position independent, but the loader must be
 * placed at a 16 KiB-aligned address (its translation tables are part of it).
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.equ	FLAG_MMU_ON, 1
	.equ	FLAG_HYP_TE, 2
	.equ	FLAG_STALE_SPSR, 4		@ leave a HYP mode value in the calling mode's SPSR

	.equ	MODE_MASK, 0x1F
	.equ	MODE_HYP, 0x1A
	.equ	PSR_MASKS, 0x1C0		@ A, I, F

	.equ	SCTLR_M, 1 << 0
	.equ	SCTLR_C, 1 << 2
	.equ	SCTLR_Z, 1 << 11
	.equ	SCTLR_I, 1 << 12
	.equ	HSCTLR_TE, 1 << 30

	.equ	RAM_END, 0x10000000		@ -m 256M: RAM from 0, mapped normal memory
	/* Short-descriptor sections: normal write-back write-allocate, shareable, full access. */
	.equ	SECTION_NORMAL, 0x11C0E
	/* Device, execute-never, full access. */
	.equ	SECTION_DEVICE, 0x00C16
	/* Long descriptors: AF, inner shareable, AP[1] (read/write), valid block or table. */
	.equ	BLOCK_NORMAL, 0x741		@ attribute index 0
	.equ	BLOCK_DEVICE, 0x745		@ attribute index 1
	.equ	BLOCK_XN_HIGH, 1 << 22		@ XN, bit 54 of the descriptor
	.equ	HMAIR0_VALUE, 0x000004FF	@ 0: normal write-back, 1: device
	.equ	HTCR_VALUE, 0x80003500		@ T0SZ 0, walks inner shareable write-back

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_WRITEC, 0x03
	.equ	SYS_EXIT_EXTENDED, 0x20
	.equ	EXIT_RETURNED, 0x7F
	.equ	EXIT_FAULT_BASE, 0x70		@ + vector number

	.section .text.loader, "ax", %progbits
	.global handover_loader_start
handover_loader_start:
	b	loader_main
	.ascii	"DHLD"
/* Parameters (written by the host). */
param_entry:	.word	0		@ 0x08 call target: firmware_handover_entry, or
					@      the firmware double
param_kdest:	.word	0		@ 0x0C r0: kernel_destination
param_tree:	.word	0		@ 0x10 r1: the device tree
param_size:	.word	0		@ 0x14 r2: its total size
param_mode:	.word	0		@ 0x18 mode to call from; 0 keeps the reset mode
param_masks:	.word	0		@ 0x1C CPSR A, I and F bits at the call
param_flags:	.word	0		@ 0x20 FLAG_MMU_ON, FLAG_HYP_TE, FLAG_STALE_SPSR
/* Results (read back by the host). */
result_control:	.word	0		@ 0x24 SCTLR, or HSCTLR in HYP, as left for the call
result_cpsr:	.word	0		@ 0x28 CPSR at the call
result_returned: .word	0		@ 0x2C non-zero: the entry returned
result_fault:	.word	0		@ 0x30 unexpected exception: vector number + 1
result_fault_at: .word	0		@ 0x34 its return address (ELR_hyp in HYP)
result_fault_psr: .word	0		@ 0x38 the SPSR of that exception

loader_main:
	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	beq	hyp_setup

	adr	r0, pl1_vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	isb
	ldr	r4, param_flags
	tst	r4, #FLAG_MMU_ON
	blne	pl1_mmu_on
	mrc	p15, 0, r0, c1, c0, 0		@ SCTLR
	str	r0, result_control
	b	enter_mode

hyp_setup:
	adr	r0, hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0		@ HVBAR
	isb
	ldr	r4, param_flags
	tst	r4, #FLAG_MMU_ON
	blne	hyp_mmu_on
	tst	r4, #FLAG_HYP_TE
	beq	1f
	mrc	p15, 4, r0, c1, c0, 0
	orr	r0, r0, #HSCTLR_TE
	mcr	p15, 4, r0, c1, c0, 0
	isb
1:	mrc	p15, 4, r0, c1, c0, 0		@ HSCTLR
	str	r0, result_control

/*
 * The requested mode and masks, through the control and extension fields of the CPSR
 * (from HYP only HYP itself is asked for: the masks change, the mode stays).
 */
enter_mode:
	mrs	r0, cpsr
	ldr	r1, param_mode
	cmp	r1, #0
	andeq	r1, r0, #MODE_MASK
	bic	r0, r0, #PSR_MASKS
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, r1
	ldr	r1, param_masks
	and	r1, r1, #PSR_MASKS
	orr	r0, r0, r1
	msr	cpsr_xc, r0
	isb
	ldr	r0, param_flags			@ a stale SPSR that claims a HYP entry (in SYS
	tst	r0, #FLAG_STALE_SPSR		@ mode the emulator keeps one where the
	movne	r0, #MODE_HYP			@ architecture has none)
	msrne	spsr_cxsf, r0

	adrl	sp, call_stack_top		@ the "firmware's" stack, abandoned by the call
	mrs	r0, cpsr
	str	r0, result_cpsr
	adr	r0, result_control		@ results out to memory: the kernel reads them
	mcr	p15, 0, r0, c7, c10, 1		@ DCCMVAC, with the MMU off after the hand-over
	dsb

	ldr	r0, junk
	add	r3, r0, #3
	add	r4, r0, #4
	add	r5, r0, #5
	add	r6, r0, #6
	add	r7, r0, #7
	add	r8, r0, #8
	add	r9, r0, #9
	add	r10, r0, #10
	add	r11, r0, #11
	add	r12, r0, #12
	ldr	r0, param_kdest
	ldr	r1, param_tree
	ldr	r2, param_size
	adr	lr, entry_returned		@ a call by hand: never expected back
	ldr	pc, param_entry

junk:	.word	0xBAD00000

entry_returned:
	adrl	r4, handover_loader_start
	mov	r0, #1
	str	r0, [r4, #0x2C]
	adr	r1, msg_returned
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r0, #EXIT_RETURNED
	b	exit_with

/*
 * pl1_mmu_on: flat map of 4096 sections, RAM normal cacheable, the rest device memory,
 * section 0 unmapped; domain 0 client; then MMU, data and instruction caches on.
 * Clobbers r0-r3.
 */
pl1_mmu_on:
	adrl	r0, l1_table
	mov	r1, #0				@ section base
	ldr	r3, =SECTION_NORMAL
1:	cmp	r1, #RAM_END
	orrlo	r2, r1, r3
	orrhs	r2, r1, #(SECTION_DEVICE & 0xF00)
	orrhs	r2, r2, #(SECTION_DEVICE & 0xFF)
	cmp	r1, #0
	moveq	r2, #0				@ address 0: translation fault
	str	r2, [r0], #4
	adds	r1, r1, #0x100000
	bne	1b
	dsb

	mov	r1, #0
	mcr	p15, 0, r1, c2, c0, 2		@ TTBCR: short descriptors, TTBR0 only
	adrl	r0, l1_table
	orr	r0, r0, #0x4A			@ walks inner/outer write-back, shareable
	mcr	p15, 0, r0, c2, c0, 0		@ TTBR0
	ldr	r0, =0x55555555
	mcr	p15, 0, r0, c3, c0, 0		@ DACR: every domain client
	mcr	p15, 0, r1, c8, c7, 0		@ TLBIALL
	mcr	p15, 0, r1, c7, c5, 0		@ ICIALLU
	mcr	p15, 0, r1, c7, c5, 6		@ BPIALL
	dsb
	isb
	mrc	p15, 0, r0, c1, c0, 0
	ldr	r1, =(SCTLR_M | SCTLR_C | SCTLR_Z | SCTLR_I)
	orr	r0, r0, r1
	mcr	p15, 0, r0, c1, c0, 0
	isb
	mov	pc, lr

/*
 * hyp_mmu_on: HYP's own translation, long descriptors: level 1 with a table for the first
 * GiB (2 MiB blocks, block 0 unmapped, normal memory) and device blocks for the other
 * three; then HSCTLR M, C and I. Clobbers r0-r3, r5.
 */
hyp_mmu_on:
	adrl	r0, hyp_l2_table
	mov	r1, #0				@ block base
	mov	r3, #0				@ high words
1:	orr	r2, r1, #(BLOCK_NORMAL & 0xF00)
	orr	r2, r2, #(BLOCK_NORMAL & 0xFF)
	cmp	r1, #0
	moveq	r2, #0				@ the first 2 MiB: translation fault
	strd	r2, r3, [r0], #8
	add	r1, r1, #0x200000
	cmp	r1, #0x40000000
	blo	1b

	adrl	r0, hyp_l1_table
	adrl	r2, hyp_l2_table
	orr	r2, r2, #3			@ table descriptor
	strd	r2, r3, [r0], #8
	mov	r1, #0x40000000
	mov	r3, #BLOCK_XN_HIGH
2:	orr	r2, r1, #(BLOCK_DEVICE & 0xF00)
	orr	r2, r2, #(BLOCK_DEVICE & 0xFF)
	strd	r2, r3, [r0], #8
	adds	r1, r1, #0x40000000
	bne	2b
	dsb

	ldr	r0, =HMAIR0_VALUE
	mcr	p15, 4, r0, c10, c2, 0		@ HMAIR0
	ldr	r0, =HTCR_VALUE
	mcr	p15, 4, r0, c2, c0, 2		@ HTCR
	adrl	r0, hyp_l1_table
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		@ HTTBR
	isb
	mcr	p15, 4, r1, c8, c7, 0		@ TLBIALLH
	mcr	p15, 0, r1, c7, c5, 0		@ ICIALLU
	dsb
	isb
	mrc	p15, 4, r0, c1, c0, 0
	ldr	r1, =(SCTLR_M | SCTLR_C | SCTLR_I)
	orr	r0, r0, r1
	mcr	p15, 4, r0, c1, c0, 0
	isb
	mov	pc, lr
	.ltorg

/* Vector tables: every exception is unexpected. */
	.balign	32
pl1_vectors:
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	b	pl1_fault_\n
	.endr
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
pl1_fault_\n:
	mov	r4, #\n
	mov	r5, lr
	mrs	r6, spsr
	b	fault
	.endr

	.balign	32
hyp_vectors:
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	b	hyp_fault_\n
	.endr
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
hyp_fault_\n:
	mov	r4, #\n
	mrs	r5, elr_hyp
	mrs	r6, spsr
	b	fault
	.endr

/* In: r4 = vector number, r5 = return address, r6 = SPSR. Does not return. */
fault:
	adrl	r3, handover_loader_start
	add	r0, r4, #1
	str	r0, [r3, #0x30]
	str	r5, [r3, #0x34]
	str	r6, [r3, #0x38]
	adr	r1, msg_fault
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r7, r4
	bl	print_hex
	adr	r1, msg_at
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r7, r5
	bl	print_hex
	adr	r1, msg_psr
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r7, r6
	bl	print_hex
	adr	r1, msg_newline
	mov	r0, #SYS_WRITE0
	svc	0x123456
	add	r0, r4, #EXIT_FAULT_BASE
	/* fall through */

/* In: r0 = exit status. */
exit_with:
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
1:	b	1b

/* Print r7 as eight hex digits. Changes r0-r2, r8. */
print_hex:
	mov	r8, #28
1:	mov	r2, r7, lsr r8
	and	r2, r2, #0xF
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	adr	r1, hex_char
	strb	r2, [r1]
	mov	r0, #SYS_WRITEC
	svc	0x123456
	subs	r8, r8, #4
	bpl	1b
	mov	pc, lr

msg_returned:
	.asciz	"handover-loader: firmware_handover_entry returned\n"
msg_fault:
	.asciz	"handover-loader: unexpected exception, vector "
msg_at:
	.asciz	", return address 0x"
msg_psr:
	.asciz	", spsr 0x"
msg_newline:
	.asciz	"\n"
	.balign	4
hex_char:
	.word	0
exit_block:
	.word	0x20026, 0

	.balign	8
call_stack:
	.space	512
call_stack_top:

/* Translation tables (written only when the MMU is asked for). */
	.balign	32
hyp_l1_table:
	.space	4 * 8
	.balign	4096
hyp_l2_table:
	.space	512 * 8
	.balign	16384
l1_table:
	.space	4096 * 4
