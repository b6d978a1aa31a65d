/*
 * Processor-independent cache and MMU entry points, and the dispatch through
 * cpu_cache_ops_table by the Main ID Register.
 *
 * The entry code calls the three entry points with a branch-and-link; each one picks
 * the first table row whose value agrees with MIDR in every bit of its mask and runs
 * that row's routine, which returns straight to the caller. Nothing here uses a stack
 * or holds an absolute address: every table entry is one PC-relative branch or a
 * plain return, so the table works wherever the image runs (and in the moved copy).
 *
 * Register contracts of the entry points:
 *   enable_cache_and_mmu         In: r4 = kernel_destination (bit 0 ignored).
 *                                Preserved: r4, r5, r7, r8, sp.
 *                                Clobbers: r0-r3, r6, r9-r12, lr, flags.
 *   disable_cache_and_mmu        Preserved: r4-r8, sp. Clobbers: r0-r3, r9-r12, lr, flags.
 *   clean_and_invalidate_caches  In: r0 = start, r1 = end (exclusive),
 *                                r4 bit 0 = cache_enable_deferred.
 *                                Preserved: r4-r8, sp. Clobbers: r0-r3, r9-r12, lr, flags.
 * None keeps r2: the walk loads each row's mask there.
 *
 * Inside the routines behind the entries (a rule of this file, which the bench relies on
 * to see which row ran): r9 holds MIDR and r12 the matching row, and no disable or flush
 * routine changes r12.
 */
#include "asm/macros.S"
#include "arch/cp15.h"
#include "cpu_cache_ops.h"

	.object_arch armv4

/*
 * enable_cache_and_mmu: turn the MMU (or protection unit) and the caches on with the
 * routine of this processor's row.
 * In: r4 = kernel_destination; the boot page table goes in the 16 KiB below it.
 * Out: none. Preserved: r4, r5, r7, r8, sp. Clobbers: r0-r3, r6, r9-r12, lr, flags.
 * Entry state: privileged mode, MMU and caches as the loader left them. No stack.
 * Lives outside the cleaned run: nothing calls it after the firmware hand-over's clean.
 */
	FUNC enable_cache_and_mmu, .text.cpu.0entry
	mov	r3, #CPU_OPS_ENABLE
	b	dispatch_by_cpu_id
	ENDFUNC enable_cache_and_mmu

/*
 * dispatch_by_cpu_id: jump to the entry at offset r3 of the first row of
 * cpu_cache_ops_table that matches MIDR: (MIDR XOR value) AND mask = 0.
 * In: r3 = entry offset (CPU_OPS_ENABLE, _DISABLE or _FLUSH); lr = the entry point's
 *     caller, left intact so that the routine returns straight there.
 * Out: r9 = MIDR (v4_flush reads it), r12 = the matching row.
 * Preserved: r0, r3-r8, r10, r11, lr, sp. Clobbers: r1, r2, flags.
 * Entry state: any privileged mode, ARM state. No stack.
 * The last row's mask is 0, so the walk always ends.
 */
	FUNC dispatch_by_cpu_id, .text.run.1dispatch
	ldcopr	r9, MIDR
	adr	r12, cpu_cache_ops_table
1:	ldmia	r12, {r1, r2}			@ value, mask
	eor	r1, r1, r9
	tst	r1, r2
	addne	r12, r12, #CPU_OPS_ROW_SIZE
	bne	1b
	add	pc, r12, r3
	ENDFUNC dispatch_by_cpu_id

/* One entry of a row: a branch to the routine, or a plain return for return_at_once. */
	.macro CPU_ENTRY routine
	.ifc \routine, return_at_once
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

/* One row: MIDR value, mask and the enable, disable and flush entries. */
	.macro CPU_ROW value, mask, enable, disable, flush
.Lrow_start\@:
	.word	\value
	.word	\mask
	CPU_ENTRY \enable
	CPU_ENTRY \disable
	CPU_ENTRY \flush
	.if (. - .Lrow_start\@) != CPU_OPS_ROW_SIZE
	.error "a processor table row must be CPU_OPS_ROW_SIZE bytes"
	.endif
	.endm

/*
 * cpu_cache_ops_table: the order is part of the table (first match wins); the last row
 * matches every MIDR.
 */
	.balign 4
	.global cpu_cache_ops_table
	.type cpu_cache_ops_table, %object
cpu_cache_ops_table:
	/* ARM, MIDR[15:12] = 0: the oldest ARM cores, no cache handling */
	CPU_ROW 0x41000000, 0xFF00F000, return_at_once, return_at_once, return_at_once
	/* ARM, MIDR[23:19] = 0, part 0x700-0x71F */
	CPU_ROW 0x41007000, 0xFFF8FE00, return_at_once, return_at_once, return_at_once
	/* MIDR[31:8] = 0x418072 */
	CPU_ROW 0x41807200, 0xFFFFFF00, mmu_v4_enable, mmu_v4_disable, return_at_once
	/* ARM, MIDR[15:8] = 0x74: unified protection unit */
	CPU_ROW 0x41007400, 0xFF00FF00, mpu_v3_enable, mpu_v3_disable, v3_flush
	/* ARM, MIDR[15:8] = 0x94: separate data and instruction regions */
	CPU_ROW 0x41009400, 0xFF00FF00, mpu_v4_enable, mpu_v4_disable, mpu_v4_flush
	/* ARM, architecture 6 (ARMv5TEJ), part 0x926 */
	CPU_ROW 0x41069260, 0xFF0FFFF0, mmu_v4_enable, mmu_v4_disable, v5tej_flush
	/* MIDR[15:12] = 7, any implementer */
	CPU_ROW 0x00007000, 0x0000F000, return_at_once, return_at_once, return_at_once
	/* Digital Equipment 0x4401A100-0x4401A11F */
	CPU_ROW 0x4401A100, 0xFFFFFFE0, mmu_v4_enable, mmu_v4_disable, v4_flush
	/* Intel 0x6901B110-0x6901B11F */
	CPU_ROW 0x6901B110, 0xFFFFFFF0, mmu_v4_enable, mmu_v4_disable, v4_flush
	/* Marvell MIDR[31:8] = 0x560569 */
	CPU_ROW 0x56056900, 0xFFFFFF00, mmu_v4_enable, mmu_v4_disable, v4_flush
	/* Marvell MIDR[31:12] = 0x56158 */
	CPU_ROW 0x56158000, 0xFFFFF000, mmu_v4_enable, mmu_v4_disable, v5tej_flush
	/* Marvell, architecture 5 */
	CPU_ROW 0x56050000, 0xFF0F0000, mmu_v4_enable, mmu_v4_disable, v5tej_flush
	/* Faraday, MIDR bit 16 = 1, part 0x526, MIDR bit 0 = 1 */
	CPU_ROW 0x66015261, 0xFF01FFF1, faraday_enable, mmu_v4_disable, faraday_flush
	/* architecture 2 (ARMv4T) */
	CPU_ROW 0x00020000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, v4_flush
	/* architecture 5 (ARMv5TE) */
	CPU_ROW 0x00050000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, v4_flush
	/* architecture 6 (ARMv5TEJ) */
	CPU_ROW 0x00060000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, v5tej_flush
	/* architecture 7 (ARMv6), MIDR[15:12] = 0xB */
	CPU_ROW 0x0007B000, 0x000FF000, v6_enable, mmu_v4_disable, v6_flush
	/* architecture 0xF: CPUID identification scheme */
	CPU_ROW 0x000F0000, 0x000F0000, mmu_v7_enable, mmu_v7_disable, v7_flush
	/* every other MIDR: no cache handling */
	CPU_ROW 0x00000000, 0x00000000, return_at_once, return_at_once, return_at_once
	.if (. - cpu_cache_ops_table) != CPU_OPS_ROWS * CPU_OPS_ROW_SIZE
	.error "cpu_cache_ops_table must have CPU_OPS_ROWS rows"
	.endif
	.size cpu_cache_ops_table, . - cpu_cache_ops_table

/*
 * disable_cache_and_mmu: turn the MMU (or protection unit) and the data cache off with
 * the routine of this processor's row; the instruction-cache bit is left as it was.
 * Does not clean: callers clean the range they need first.
 * In: none. Out: none.
 * Preserved: r4-r8, sp. Clobbers: r0-r3, r9-r12, lr, flags.
 * Entry state: any privileged mode (in HYP it is still the PL1 SCTLR). No stack.
 */
	FUNC disable_cache_and_mmu, .text.run.1dispatch
	mov	r3, #CPU_OPS_DISABLE
	b	dispatch_by_cpu_id
	ENDFUNC disable_cache_and_mmu

/*
 * clean_and_invalidate_caches: clean and invalidate the data cache over [start, end)
 * (or as a whole where the core has no range operation) and invalidate the instruction
 * cache, by this processor's row. While cache_enable_deferred is set the data cache is
 * left alone.
 * In: r0 = start, r1 = end (exclusive), r4 bit 0 = cache_enable_deferred.
 * Out: none. Preserved: r4-r8, sp. Clobbers: r0-r3, r9-r12, lr, flags.
 * Entry state: any privileged mode. No stack.
 * The walk overwrites r1, so the end travels in r11 to the flush routine.
 */
	FUNC clean_and_invalidate_caches, .text.run.1dispatch
	mov	r11, r1
	mov	r3, #CPU_OPS_FLUSH
	b	dispatch_by_cpu_id
	ENDFUNC clean_and_invalidate_caches
