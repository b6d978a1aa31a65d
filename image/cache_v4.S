/*
 * Cache and MMU routines of the ARMv3 to ARMv6 rows of cpu_cache_ops_table: the
 * ARMv4-style MMU (also used by the ARMv6 and Faraday rows), the two kinds of
 * protection unit, and their flush routines. Everything assembles for ARMv4.
 *
 * Calling rules (see image/cache_dispatch.S): entered from a table row with lr = the
 * entry point's caller, r9 = MIDR and r12 = the matching row. Enable routines receive
 * r4 = kernel_destination and keep r4, r5, r7, r8; disable and flush routines keep
 * r4-r8 and r12. Flush routines receive r0 = start, r11 = end, r4 bit 0 =
 * cache_enable_deferred; all of these work on the whole cache and ignore the range.
 * No routine uses a stack; all are position independent.
 *
 * Enable routines are only run before the firmware hand-over's clean of the code run and
 * sit outside it (.text.cpu.*); disable and flush routines are part of it (.text.run.1*).
 */
#include "asm/macros.S"
#include "arch/cp15.h"
#include "cpu_cache_ops.h"

	.object_arch armv4

/* ------------------------------------------------------------------ enable routines */

/*
 * mmu_v4_enable: boot page table with cacheable sections 0xC1E, then MMU, caches,
 * write buffer and round-robin replacement on.
 * In: r4 = kernel_destination. Out: none.
 * Preserved: r4, r5, r7, r8, sp. Clobbers: r0-r3, r6, r9, r10, r12, lr, flags.
 * Entry state: privileged, MMU off. No stack; the return address waits in r12.
 */
	FUNC mmu_v4_enable, .text.cpu.mmu_v4_enable
	mov	r12, lr
	mov	r6, #SECTION_ATTRS_V4
	bl	build_boot_page_table		@ r3 = base
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_BIT4 | SCTLR_CP15BEN)
	bl	turn_on_mmu
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
	ENDFUNC mmu_v4_enable

/*
 * v6_enable: ARMv6 core: alignment checks off and the unaligned access model on, then
 * as mmu_v4_enable (which reads SCTLR again with these bits in place).
 * In, Out, Preserved, Clobbers, entry state: as mmu_v4_enable.
 */
	FUNC v6_enable, .text.cpu.v6_enable
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	stcopr	r0, SCTLR
	b	mmu_v4_enable
	ENDFUNC v6_enable

/*
 * faraday_enable: boot page table with 0xC1E sections, both caches and the TLB
 * invalidated first; MMU, caches and write buffer on, of the other bits only I.
 * In, Out, Preserved, Clobbers, entry state: as mmu_v4_enable.
 */
	FUNC faraday_enable, .text.cpu.faraday_enable
	mov	r12, lr
	mov	r6, #SECTION_ATTRS_V4
	bl	build_boot_page_table		@ r3 = base
	mov	r0, #0
	stcopr	r0, INV_ID_CACHES
	stcopr	r0, CP15DSB
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	turn_on_mmu
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, r12
	ENDFUNC faraday_enable

/*
 * mpu_v4_enable: protection unit with separate data and instruction regions: region 7
 * covers the 4 GiB, cacheable, bufferable, full access; unit and both caches on.
 * In: none (no page table on these cores). Out: none.
 * Preserved: r1-r12, sp. Clobbers: r0.
 * Entry state: privileged, protection unit off. No stack.
 */
	FUNC mpu_v4_enable, .text.cpu.mpu_v4_enable
	mov	r0, #0x3F			@ base 0, size field 31 (4 GiB), enabled
	stcopr	r0, PU_REGION7_D
	stcopr	r0, PU_REGION7_I
	mov	r0, #0x80			@ region 7 only
	stcopr	r0, PU_CACHEABLE_D
	stcopr	r0, PU_CACHEABLE_I
	stcopr	r0, PU_BUFFERABLE
	mov	r0, #0xC000			@ region 7 full access, the others none
	stcopr	r0, PU_ACCESS_I
	stcopr	r0, PU_ACCESS_D
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, ICIALLU
	stcopr	r0, INV_DCACHE
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, INV_DCACHE
	mov	pc, lr
	ENDFUNC mpu_v4_enable

/*
 * mpu_v3_enable: unified protection unit: region 7 over the 4 GiB, cacheable,
 * bufferable, full access; unit, cache and write buffer on.
 * In, Out, Preserved, Clobbers, entry state: as mpu_v4_enable.
 */
	FUNC mpu_v3_enable, .text.cpu.mpu_v3_enable
	mov	r0, #0x3F
	stcopr	r0, PU_REGION7_D
	mov	r0, #0x80
	stcopr	r0, PU_CACHEABLE_D
	stcopr	r0, PU_BUFFERABLE
	mov	r0, #0xC000
	stcopr	r0, PU_ACCESS_D
	mov	r0, #0
	stcopr	r0, FLUSH_V3
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, FLUSH_V3
	mov	pc, lr
	ENDFUNC mpu_v3_enable

/* ----------------------------------------------------------------- disable routines */

/*
 * mmu_v4_disable: MMU, data cache and write buffer off (I untouched), then both caches
 * and the TLB invalidated. No clean: the caller has cleaned what it needs.
 * In: none. Out: none. Preserved: r1-r12, sp. Clobbers: r0.
 * Entry state: privileged. No stack.
 */
	FUNC mmu_v4_disable, .text.run.1routines_v4
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, INV_ID_CACHES
	stcopr	r0, TLBIALL
	mov	pc, lr
	ENDFUNC mmu_v4_disable

/*
 * mpu_v4_disable: protection unit, data cache and write buffer off (I untouched), then
 * drain, invalidate the data cache and the instruction cache.
 * In, Out, Preserved, Clobbers, entry state: as mmu_v4_disable.
 */
	FUNC mpu_v4_disable, .text.run.1routines_v4
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15DSB
	stcopr	r0, INV_DCACHE
	stcopr	r0, ICIALLU
	mov	pc, lr
	ENDFUNC mpu_v4_disable

/*
 * mpu_v3_disable: protection unit, cache and write buffer off, then flush the cache.
 * In, Out, Preserved, Clobbers, entry state: as mmu_v4_disable.
 */
	FUNC mpu_v3_disable, .text.run.1routines_v4
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, FLUSH_V3
	mov	pc, lr
	ENDFUNC mpu_v3_disable

/* ------------------------------------------------------------------- flush routines */

/*
 * v6_flush: clean and invalidate the data cache and the unified cache, invalidate the
 * instruction cache, drain. While cache_enable_deferred is set only the instruction
 * cache is invalidated and the write buffer drained.
 * In: r4 bit 0 = cache_enable_deferred. Out: none.
 * Preserved: r0, r2-r12, sp. Clobbers: r1, flags.
 * Entry state: privileged. No stack.
 */
	FUNC v6_flush, .text.run.1routines_v4
	mov	r1, #0
	tst	r4, #CACHE_ENABLE_DEFERRED	@ the flags survive the MCRs below
	bne	1f
	stcopr	r1, CLEAN_INV_DCACHE
1:	stcopr	r1, ICIALLU
	bne	2f
	stcopr	r1, CLEAN_INV_UCACHE
2:	stcopr	r1, CP15DSB
	mov	pc, lr
	ENDFUNC v6_flush

/*
 * faraday_flush: clean and invalidate the data cache, invalidate the instruction
 * cache, drain. Returns at once while cache_enable_deferred is set.
 * In, Out, Preserved, Clobbers, entry state: as v6_flush.
 */
	FUNC faraday_flush, .text.run.1routines_v4
	tst	r4, #CACHE_ENABLE_DEFERRED
	movne	pc, lr
	mov	r1, #0
	stcopr	r1, CLEAN_INV_DCACHE
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	mov	pc, lr
	ENDFUNC faraday_flush

/*
 * v5tej_flush: test, clean and invalidate the data cache until it reports clean,
 * then invalidate the instruction cache and drain. Returns at once while
 * cache_enable_deferred is set.
 * In, Out, Preserved, Clobbers, entry state: as v6_flush.
 */
	FUNC v5tej_flush, .text.run.1routines_v4
	tst	r4, #CACHE_ENABLE_DEFERRED
	movne	pc, lr
1:	ldcopr	APSR_nzcv, TEST_CLEAN_INV	@ Z set once the data cache is clean
	bne	1b
	mov	r1, #0
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	mov	pc, lr
	ENDFUNC v5tej_flush

/*
 * v4_flush: clean the data cache by reading a cache's worth of memory from this
 * routine's own address upward (it has no clean operation), then invalidate both
 * caches and drain. The size and line come from the cache type register, except on
 * cores without one, which answer the read with MIDR: 64 KiB in 32-byte lines then.
 * Returns at once while cache_enable_deferred is set.
 * In: r4 bit 0 = cache_enable_deferred, r9 = MIDR (left by the dispatch).
 * Out: none. Preserved: r0, r4-r9, r11, r12, sp. Clobbers: r1-r3, r10, flags.
 * Entry state: privileged. No stack. Reads up to 192 KiB above its own code.
 */
	FUNC v4_flush, .text.run.1routines_v4
	tst	r4, #CACHE_ENABLE_DEFERRED
	movne	pc, lr
	mov	r1, #0x10000			@ size
	mov	r2, #32				@ line
	ldcopr	r3, CTR
	teq	r3, r9
	beq	1f				@ no cache type register
	mov	r10, r3, lsr #18
	and	r10, r10, #7
	mov	r1, #0x400
	mov	r1, r1, lsl r10			@ 0x400 << CTR[20:18]
	tst	r3, #(1 << 14)
	addne	r1, r1, r1, lsr #1		@ and half of it again
	mov	r10, r3, lsr #12
	and	r10, r10, #3
	mov	r2, #8
	mov	r2, r2, lsl r10			@ 8 << CTR[13:12]
1:	adr	r10, v4_flush
	bic	r10, r10, #0x3F			@ A: own address, 64-byte aligned
	add	r1, r10, r1			@ A + size
2:	ldr	r3, [r10], r2
	teq	r10, r1
	bne	2b
	mov	r1, #0
	stcopr	r1, ICIALLU
	stcopr	r1, INV_DCACHE
	stcopr	r1, CP15DSB
	mov	pc, lr
	ENDFUNC v4_flush

/*
 * mpu_v4_flush: clean and invalidate the 512 data-cache lines by index (segments 7 to 0,
 * index 63 to 0 within each), invalidate the instruction cache, drain. Returns at once
 * while cache_enable_deferred is set.
 * In: r4 bit 0 = cache_enable_deferred. Out: none.
 * Preserved: r0, r4-r12, sp. Clobbers: r1-r3, flags.
 * Entry state: privileged. No stack.
 */
	FUNC mpu_v4_flush, .text.run.1routines_v4
	tst	r4, #CACHE_ENABLE_DEFERRED
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment
1:	mov	r2, #(63 << 26)			@ index
2:	orr	r3, r2, r1
	stcopr	r3, DCCISW
	subs	r2, r2, #(1 << 26)
	bcs	2b				@ down to index 0 inclusive
	subs	r1, r1, #(1 << 5)
	bcs	1b				@ down to segment 0 inclusive
	mov	r1, #0
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	mov	pc, lr
	ENDFUNC mpu_v4_flush

/*
 * v3_flush: flush the unified cache. Returns at once while cache_enable_deferred is set.
 * In: r4 bit 0 = cache_enable_deferred. Out: none.
 * Preserved: r0, r2-r12, sp. Clobbers: r1, flags.
 * Entry state: privileged. No stack.
 */
	FUNC v3_flush, .text.run.1routines_v4
	tst	r4, #CACHE_ENABLE_DEFERRED
	movne	pc, lr
	mov	r1, #0
	stcopr	r1, FLUSH_V3
	mov	pc, lr
	ENDFUNC v3_flush
