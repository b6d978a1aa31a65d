/*
 * Test loader for machines without a boot loader of their own (QEMU's "-M none").
 *
 * The emulator places the boot image, the boot data and this loader, and starts the loader.
 * The loader reads its parameter block (patched into the file by the host before the run),
 * optionally installs exception vectors at address 0, puts the processor into the requested
 * mode and jumps to the image with the requested r1 and r2; every other register holds a
 * recognisable junk value, so code that relies on a register it was not given shows up.
 *
 * With vectors installed, an SVC that asks for supervisor mode the semihosting way
 * (r0 = 0x17, SVC 0x123456) is answered as a debugger would: execution goes on after the
 * SVC in SVC mode with IRQ and FIQ masked, and r0 holds a routine that returns to user mode.
 * The loader counts such requests in its result words. Every other exception prints a line
 * through semihosting and ends the emulation with status 0x70 + the vector number.
 *
 * ARMv4 code, position independent; it writes only the vector page (when asked), its own
 * result words and its own stack.
 */
	.syntax unified
	.arm

	.equ	FLAG_VECTORS, 1
	.equ	SVC_ENTER_SUPERVISOR, 0x17
	.equ	SYS_WRITE0, 0x04
	.equ	SYS_WRITEC, 0x03
	.equ	SYS_EXIT_EXTENDED, 0x20

	.section .text.loader, "ax", %progbits
	.global loader_start
loader_start:
	b	loader_main
	.ascii	"DLDR"
/* Parameters (written by the host). */
param_entry:	.word	0		@ 0x08 where to jump: the image's first byte
param_r1:	.word	0		@ 0x0C machine number
param_r2:	.word	0		@ 0x10 boot data
param_cpsr:	.word	0		@ 0x14 CPSR control field to enter with; 0 keeps the mode
param_flags:	.word	0		@ 0x18 FLAG_VECTORS
/* Results (read back by the host from memory). */
svc_requests:	.word	0		@ 0x1C supervisor-mode requests answered
svc_return:	.word	0		@ 0x20 address after the last such SVC
svc_spsr:	.word	0		@ 0x24 CPSR of the caller at that SVC
fault_vector:	.word	0		@ 0x28 unexpected exception: vector number + 1
fault_lr:	.word	0		@ 0x2C and its return address

loader_main:
	adr	sp, loader_stack_end
	ldr	r0, param_flags
	tst	r0, #FLAG_VECTORS
	blne	install_vectors

	ldr	r1, param_r1
	ldr	r2, param_r2
	ldr	r7, param_entry
	ldr	r0, param_cpsr
	movs	r0, r0
	msrne	cpsr_c, r0			@ from here on in the requested mode

	ldr	r0, junk
	add	r3, r0, #3
	add	r4, r0, #4
	add	r5, r0, #5
	add	r6, r0, #6
	add	r8, r0, #8
	add	r9, r0, #9
	add	r10, r0, #10
	add	r11, r0, #11
	add	r12, r0, #12
	add	lr, r0, #14
	mov	sp, r0				@ no stack is handed over
	mov	pc, r7

junk:	.word	0xBAD00000

/* Vector page at 0: "ldr pc, [pc, #24]" in each slot, the handlers' running addresses after. */
install_vectors:
	mov	r0, #0
	ldr	r1, ldr_pc_slot
	adr	r2, vector_handlers
1:	str	r1, [r0], #4
	ldr	r3, [r2], #4
	adr	r12, loader_start
	add	r3, r3, r12
	str	r3, [r0, #28]
	cmp	r0, #32
	blo	1b
	mov	pc, lr

ldr_pc_slot:
	.word	0xE59FF018
vector_handlers:
	.word	on_reset - loader_start
	.word	on_undefined - loader_start
	.word	on_svc - loader_start
	.word	on_prefetch_abort - loader_start
	.word	on_data_abort - loader_start
	.word	on_unused - loader_start
	.word	on_irq - loader_start
	.word	on_fiq - loader_start

on_svc:
	stmfd	sp!, {r1-r3}
	ldr	r1, [lr, #-4]
	bic	r1, r1, #0xFF000000		@ the SVC's comment field
	ldr	r2, semihosting_svc
	teq	r1, r2
	teqeq	r0, #SVC_ENTER_SUPERVISOR
	ldmfdne	sp!, {r1-r3}
	movne	r0, #2
	bne	unexpected
	adr	r3, loader_start
	ldr	r1, [r3, #0x1C]
	add	r1, r1, #1
	str	r1, [r3, #0x1C]
	str	lr, [r3, #0x20]
	mrs	r1, spsr
	str	r1, [r3, #0x24]
	ldmfd	sp!, {r1-r3}
	mrs	r0, cpsr
	orr	r0, r0, #0xC0			@ IRQ and FIQ masked
	msr	cpsr_c, r0
	adr	r0, return_to_user
	mov	pc, lr				@ on in SVC mode

semihosting_svc:
	.word	0x123456

return_to_user:
	mov	r12, lr
	msr	cpsr_c, #0x10
	mov	pc, r12

on_reset:		mov	r0, #0
			b	unexpected
on_undefined:		mov	r0, #1
			b	unexpected
on_prefetch_abort:	mov	r0, #3
			b	unexpected
on_data_abort:		mov	r0, #4
			b	unexpected
on_unused:		mov	r0, #5
			b	unexpected
on_irq:			mov	r0, #6
			b	unexpected
on_fiq:			mov	r0, #7
			b	unexpected

/* In: r0 = vector number, lr = the exception's return address. Does not return. */
unexpected:
	mov	r4, r0
	mov	r5, lr
	adr	r3, loader_start
	add	r0, r4, #1
	str	r0, [r3, #0x28]
	str	r5, [r3, #0x2C]
	adr	r1, msg_unexpected
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r6, r4
	bl	print_hex
	adr	r1, msg_lr
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	r6, r5
	bl	print_hex
	adr	r1, msg_newline
	mov	r0, #SYS_WRITE0
	svc	0x123456
	add	r0, r4, #0x70
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
2:	b	2b

/* Print r6 as eight hex digits. Changes r0-r3, r7. */
print_hex:
	mov	r7, #28
1:	mov	r2, r6, lsr r7
	and	r2, r2, #0xF
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	adr	r1, hex_char
	strb	r2, [r1]
	mov	r0, #SYS_WRITEC
	svc	0x123456
	subs	r7, r7, #4
	bpl	1b
	mov	pc, lr

msg_unexpected:
	.asciz	"loader: unexpected exception, vector "
msg_lr:
	.asciz	", return address 0x"
msg_newline:
	.asciz	"\n"
	.balign	4
hex_char:
	.word	0
exit_block:
	.word	0x20026, 0

	.balign	8
loader_stack:
	.space	256
loader_stack_end:
