/*
 * Processor-independent cache and MMU entry points and the dispatch through
 * cpu_cache_ops_table by the Main ID Register.
 *
 * Register contracts (no stack is used anywhere):
 *   enable_cache_and_mmu        In: r4 = kernel_destination. Keeps r4, r5, r7, r8, sp.
 *   disable_cache_and_mmu       Keeps r4-r8, sp.
 *   clean_and_invalidate_caches In: r0 = start, r1 = end (exclusive), r4 bit 0 =
 *                               cache_enable_deferred. Keeps r4-r8, sp.
 * None keeps r2: the walk loads each row's mask there.
 */
#include "asm/macros.S"
#include "arch/cp15.h"

	.object_arch armv4

	FUNC enable_cache_and_mmu, .text.cpu.0entry
	mov	r3, #8
	b	dispatch_by_cpu_id
	ENDFUNC enable_cache_and_mmu

/*
 * dispatch_by_cpu_id: jump to the entry at offset r3 of the first row that matches MIDR.
 * In: r3 = entry offset (8, 12 or 16), lr = the caller's return address (kept).
 * Out: r9 = MIDR, r12 = the matching row. Changes r1, r2.
 */
	FUNC dispatch_by_cpu_id, .text.run.1dispatch
	ldcopr	r9, MIDR
	adr	r12, cpu_cache_ops_table
1:	ldr	r1, [r12]
	ldr	r2, [r12, #4]
	eor	r1, r1, r9
	tst	r1, r2
	addne	r12, r12, #20
	bne	1b
	add	pc, r12, r3

	.macro CPU_ROW value, mask, enable, disable, flush
	.word	\value
	.word	\mask
	\enable
	\disable
	\flush
	.endm

	.macro RET_AT_ONCE
	mov	pc, lr
	.endm

	.balign 4
	.global cpu_cache_ops_table
cpu_cache_ops_table:
	CPU_ROW 0x00000000, 0x00000000, RET_AT_ONCE, RET_AT_ONCE, RET_AT_ONCE
	ENDFUNC dispatch_by_cpu_id

	.global disable_cache_and_mmu
	.type disable_cache_and_mmu, %function
disable_cache_and_mmu:
	mov	r3, #12
	b	dispatch_by_cpu_id
	.size disable_cache_and_mmu, . - disable_cache_and_mmu

	.global clean_and_invalidate_caches
	.type clean_and_invalidate_caches, %function
clean_and_invalidate_caches:
	mov	r11, r1
	mov	r3, #16
	b	dispatch_by_cpu_id
	.size clean_and_invalidate_caches, . - clean_and_invalidate_caches
