/*
 * Firmware double: entry. The hand-over test loader (tests/loaders/handover_loader.S)
 * sets up the processor state the test asks for and jumps here without a return address
 * worth keeping; the double takes its own stack, clears its bss and runs double_main,
 * which never returns.
 *
 * ARMv7-A code in ARM state, linked at a fixed address (double.ld). Any privileged mode,
 * MMU on or off.
 */
	.syntax unified
	.arch	armv7-a
	.arm

	.section .text.double_start, "ax", %progbits
	.global double_start
double_start:
	b	1f
	.ascii	"DFWD"				@ the host finds the parameter block by symbol
1:	ldr	sp, =double_stack_top
	ldr	r0, =double_bss_start
	ldr	r1, =double_bss_end
	mov	r2, #0
2:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	2b
	bl	double_main
3:	b	3b
	.ltorg

/* uint32_t semihosting(uint32_t op, const void* arg) */
	.section .text.semihosting, "ax", %progbits
	.global semihosting
	.type semihosting, %function
semihosting:
	svc	0x123456
	bx	lr
	.size semihosting, . - semihosting

/* The entry point of the loaded image, called by the UEFI calling convention. */
	.section .text.call_image, "ax", %progbits
	.global call_image_entry
	.type call_image_entry, %function
call_image_entry:				@ (entry, image handle, system table)
	push	{r4, lr}
	mov	r4, r0
	mov	r0, r1
	mov	r1, r2
	blx	r4
	pop	{r4, pc}
	.size call_image_entry, . - call_image_entry
