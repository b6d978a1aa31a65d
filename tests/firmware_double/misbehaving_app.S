/*
 * A UEFI application that breaks the rules the image must keep, so that the tests can see
 * the firmware double notice: it leaves boot services properly (GetMemoryMap, then
 * ExitBootServices with that map's key), then still asks for pool memory and prints, and
 * finally returns a status of its own to the firmware.
 *
 * Position-independent ARM code; the host wraps the flat binary in a PE32 header
 * (tests/qemu/test_firmware_double.py), with this code as its one section at 0x1000.
 */
	.syntax unified
	.arch	armv7-a
	.arm

	.equ	ST_CON_OUT, 44
	.equ	ST_BOOT_SERVICES, 60
	.equ	BS_GET_MEMORY_MAP, 40
	.equ	BS_ALLOCATE_POOL, 44
	.equ	BS_EXIT_BOOT_SERVICES, 128
	.equ	OUT_STRING, 4
	.equ	EFI_LOADER_DATA, 2
	.equ	MAP_ROOM, 0x1800
	.equ	RETURNED_STATUS, 0x1234

	.text
	.global app_entry
app_entry:					@ (image handle, system table)
	push	{r4-r8, lr}			@ six words: the stack stays 8-byte aligned
	mov	r4, r0
	mov	r5, r1
	ldr	r6, [r5, #ST_BOOT_SERVICES]
	sub	sp, sp, #(MAP_ROOM + 0x100)
	mov	r7, sp				@ size, key, descriptor size, version, pool slot;
	ldr	r0, =MAP_ROOM			@ the map from r7 + 0x100
	str	r0, [r7]
	mov	r0, r7
	add	r1, r7, #0x100
	add	r2, r7, #4
	add	r3, r7, #8
	add	r12, r7, #12
	push	{r12, lr}			@ fifth argument: &version
	ldr	r12, [r6, #BS_GET_MEMORY_MAP]
	blx	r12
	add	sp, sp, #8

	mov	r0, r4
	ldr	r1, [r7, #4]
	ldr	r12, [r6, #BS_EXIT_BOOT_SERVICES]
	blx	r12

	mov	r0, #EFI_LOADER_DATA
	mov	r1, #16
	add	r2, r7, #16
	ldr	r12, [r6, #BS_ALLOCATE_POOL]
	blx	r12

	ldr	r0, [r5, #ST_CON_OUT]
	adr	r1, late_text
	ldr	r12, [r0, #OUT_STRING]
	blx	r12

	ldr	r0, =RETURNED_STATUS
	add	sp, sp, #(MAP_ROOM + 0x100)
	pop	{r4-r8, pc}
	.ltorg

	.balign	2
late_text:					@ "late\n" in UTF-16
	.hword	'l', 'a', 't', 'e', '\n', 0
