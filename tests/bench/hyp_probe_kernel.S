/*
 * HYP probe kernel: the payload of the HYP end-to-end boots. Reports, in the test
 * kernel's "kernel.KEY=VALUE" form, how it was entered and, when that was in HYP, HSCTLR
 * and HVBAR (which must name the image's kernel_launch_vectors). Then, in HYP, it sets
 * HSCTLR.C and makes an HVC itself: through slot 0x08 of kernel_launch_vectors the image
 * turns HYP's MMU and data cache off and enters this kernel again, which reports that
 * second entry as "kernel.again_*" and ends the emulation.
 *
 * The re-entry goes through the image's launch code, which takes the kernel's address,
 * machine number and boot data from r4, r7 and r8: this kernel leaves those registers as
 * the image handed them over.
 *
 * Position independent; writes only its own bytes (pass counter, stack). Padded to 1 MiB
 * so that a boot at QEMU's low placement makes the image move itself.
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT_EXTENDED, 0x20
	.equ	MODE_HYP, 0x1A
	.equ	PROBE_SIZE, 0x100000

	.section .text.probe, "ax", %progbits
	.global probe_start
probe_start:
	b	probe_entry
	.ascii	"HYPP"
pass_count:
	.word	0

probe_entry:
	mov	r9, r0				@ r0-r2 as handed over
	mov	r10, r1
	mov	r11, r2
	adr	sp, probe_stack_top
	adr	r5, pass_count
	ldr	r6, [r5]
	add	r6, r6, #1
	str	r6, [r5]
	cmp	r6, #1
	adreq	r0, msg_entered
	adrne	r0, msg_again
	bl	print
	adreq	r12, key_prefix_first
	adrne	r12, key_prefix_again

	mov	r0, r9
	adr	r1, key_r0
	bl	report
	mov	r0, r10
	adr	r1, key_r1
	bl	report
	mov	r0, r11
	adr	r1, key_r2
	bl	report
	mrs	r0, cpsr
	adr	r1, key_cpsr
	bl	report
	mrc	p15, 0, r0, c1, c0, 0		@ SCTLR
	adr	r1, key_sctlr
	bl	report
	mrc	p15, 0, r0, c0, c0, 0		@ MIDR
	adr	r1, key_midr
	bl	report
	adr	r0, probe_start
	adr	r1, key_entry
	bl	report

	mrs	r0, cpsr
	and	r0, r0, #0x1F
	cmp	r0, #MODE_HYP
	bne	finish
	mrc	p15, 4, r0, c1, c0, 0		@ HSCTLR
	adr	r1, key_hsctlr
	bl	report
	mrc	p15, 4, r0, c12, c0, 0		@ HVBAR
	adr	r1, key_hvbar
	bl	report
	ldr	r6, [r5]
	cmp	r6, #1
	bne	finish

	/* First entry in HYP: data cache bit on, then the HVC that re-enters this kernel. */
	adr	r0, msg_hvc
	bl	print
	mrc	p15, 4, r0, c1, c0, 0
	orr	r0, r0, #0x4			@ HSCTLR.C
	mcr	p15, 4, r0, c1, c0, 0
	isb
	hvc	#0
	adr	r0, msg_returned		@ the HVC must not come back
	bl	print

finish:
	adr	r0, msg_end
	bl	print
	adr	r1, exit_block
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
1:	b	1b

/* print: r0 = NUL-terminated text. Keeps every register but lr (and the flags). */
print:
	push	{r0, r1, lr}
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	0x123456
	pop	{r0, r1, pc}

/*
 * report: "kernel." <prefix at r12> <key at r1> "=0x" <r0 in hex> "\n".
 * Keeps r4-r12 (the image's r4, r7, r8 above all).
 */
report:
	push	{r4-r6, lr}
	adr	r4, line
	ldr	r5, =0x6e72656b			@ "kern"
	str	r5, [r4], #4
	ldr	r5, =0x2e6c65			@ "el."
	str	r5, [r4], #3
	mov	r5, r12
1:	ldrb	r6, [r5], #1			@ prefix
	cmp	r6, #0
	strbne	r6, [r4], #1
	bne	1b
2:	ldrb	r6, [r1], #1			@ key
	cmp	r6, #0
	strbne	r6, [r4], #1
	bne	2b
	mov	r6, #'='
	strb	r6, [r4], #1
	mov	r6, #'0'
	strb	r6, [r4], #1
	mov	r6, #'x'
	strb	r6, [r4], #1
	mov	r5, #28
3:	mov	r6, r0, lsr r5
	and	r6, r6, #0xF
	cmp	r6, #10
	addlo	r6, r6, #'0'
	addhs	r6, r6, #('a' - 10)
	strb	r6, [r4], #1
	subs	r5, r5, #4
	bpl	3b
	mov	r6, #'\n'
	strb	r6, [r4], #1
	mov	r6, #0
	strb	r6, [r4]
	adr	r0, line
	bl	print
	pop	{r4-r6, pc}
	.ltorg

/* Texts, word-aligned so that adr reaches them. */
	.macro TEXT name, text
	.balign	4
\name:	.asciz	"\text"
	.endm

	TEXT	msg_entered, "kernel.entered\n"
	TEXT	msg_again, "kernel.again\n"
	TEXT	msg_hvc, "kernel.hvc\n"
	TEXT	msg_returned, "kernel.hvc_returned\n"
	TEXT	msg_end, "kernel.end\n"
	TEXT	key_prefix_first, ""
	TEXT	key_prefix_again, "again_"
	TEXT	key_r0, "r0"
	TEXT	key_r1, "r1"
	TEXT	key_r2, "r2"
	TEXT	key_cpsr, "cpsr"
	TEXT	key_sctlr, "sctlr"
	TEXT	key_hsctlr, "hsctlr"
	TEXT	key_hvbar, "hvbar"
	TEXT	key_midr, "midr"
	TEXT	key_entry, "entry"
	.balign	4
exit_block:
	.word	0x20026, 0
line:
	.space	96
	.balign	8
probe_stack:
	.space	256
probe_stack_top:
	.space	PROBE_SIZE - (. - probe_start)
