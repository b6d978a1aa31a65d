/*
 * Test kernel: entry and header.
 *
 * Entered at its first byte by the boot hand-over convention. It first reads the generic
 * timer's count where the core has one. Before anything is written, the entry records what
 * it was handed (r0-r2, CPSR, SCTLR, HSCTLR in HYP, MIDR, its own
 * running address) in registers, checks that its scratch area arrived as the zeros it was
 * built with, and only then stores the record and takes a stack inside that area. Nothing
 * outside the kernel's own bytes is ever written, so the host can check the memory around it.
 *
 * Position independent: everything is reached relative to the program counter.
 */
	.syntax unified
	.arm

	.section .text.head, "ax", %progbits
	.global kernel_start
kernel_start:
	b	kernel_entry
/* Header, filled in by make_test_kernel.py after the link (see there). */
	.ascii	"DTKN"				@ 0x04 magic
	.word	0				@ 0x08 total size in bytes
	.word	scratch_start - kernel_start	@ 0x0C scratch area (zero in the file)
	.word	scratch_end - kernel_start	@ 0x10
	.word	0				@ 0x14 filler seed
	.word	0				@ 0x18 CRC-32 of [0, scratch_start), this word as 0
	.word	entry_record - kernel_start	@ 0x1C offset of the entry record

kernel_entry:
	mrs	r3, cpsr
	adr	r4, kernel_start		@ running address of the first byte
	mov	r5, sp
	mov	r6, lr

	@ The generic timer's virtual count, read before any other work so that it counts only
	@ what ran before the kernel (under QEMU's -icount shift=0: instructions since reset,
	@ 16 per tick). Only where ID_PFR1 reports the timer: on other cores the read is an
	@ undefined instruction, and cores without the CPUID scheme have no ID_PFR1.
	mov	r9, #0				@ count, low word
	mov	r12, #0				@ count, high word
	mrc	p15, 0, r7, c0, c0, 0		@ MIDR
	and	r7, r7, #0x000F0000
	cmp	r7, #0x000F0000			@ architecture field 0xF: CPUID scheme
	mrceq	p15, 0, r7, c0, c1, 1		@ ID_PFR1
	movne	r7, #0
	tst	r7, #0x000F0000			@ ID_PFR1.GenTimer
	.arch	armv7-a
	mrrcne	p15, 1, r9, r12, c14		@ CNTVCT
	.arch	armv4

	ldr	r7, [r4, #0x0C]
	add	r7, r7, r4
	ldr	r8, [r4, #0x10]
	add	r8, r8, r4
	mov	r10, #0				@ OR of every scratch word
1:	ldr	r11, [r7], #4
	orr	r10, r10, r11
	cmp	r7, r8
	blo	1b

	ldr	r7, [r4, #0x1C]
	add	r7, r7, r4
	str	r9, [r7, #ENTRY_CNTVCT_OFFSET]	@ entry_cntvct[0]
	str	r12, [r7, #ENTRY_CNTVCT_OFFSET + 4]	@ entry_cntvct[1]

	mrc	p15, 0, r11, c1, c0, 0		@ SCTLR
	mrc	p15, 0, r12, c0, c0, 0		@ MIDR
	and	r9, r3, #0x1F
	cmp	r9, #0x1A			@ HYP: its own control register too
	mrceq	p15, 4, r9, c1, c0, 0		@ HSCTLR
	movne	r9, #0

	stmia	r7, {r0-r6, r9-r12}		@ struct entry_record, in this order
	add	sp, r8, #0			@ stack: the top of the scratch area
	mov	r0, r7
	bl	kernel_main
2:	b	2b

/* uint32_t semihosting_call(uint32_t op, uint32_t arg) */
	.section .text.semihosting_call, "ax", %progbits
	.global semihosting_call
	.type semihosting_call, %function
semihosting_call:
	svc	0x123456
	mov	pc, lr
	.size semihosting_call, . - semihosting_call

	.section .scratch.record, "aw", %progbits
	.balign 4
	.global entry_record
entry_record:
	.space	11 * 4
/* The count that the entry read, low word first; zero without a generic timer. */
	.global entry_cntvct
entry_cntvct:
	.space	2 * 4
	.equ	ENTRY_CNTVCT_OFFSET, entry_cntvct - entry_record
