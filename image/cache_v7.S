/*
 * Cache and MMU routines of the row for cores with the CPUID identification scheme
 * (architecture field 0xF: ARMv7, and ARMv6 cores that already use that scheme).
 * Assembled for ARMv4 like the rest of the boot-loader road: the one newer instruction,
 * ISB, is hand-encoded (include/asm/virt.S) and only runs on these cores, and only while
 * CP15BEN is still clear (the CP15 barrier operations need CP15BEN).
 *
 * Calling rules as in image/cache_v4.S.
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"
#include "cpu_cache_ops.h"

	.object_arch armv4

/* Make sure SCTLR.CP15BEN is set, so that the CP15 barriers below work. */
	.macro ENSURE_CP15BEN rt
	ldcopr	\rt, SCTLR
	tst	\rt, #SCTLR_CP15BEN
	bne	.Lcp15ben_set\@
	orr	\rt, \rt, #SCTLR_CP15BEN
	stcopr	\rt, SCTLR
	ISB_SY
.Lcp15ben_set\@:
	.endm

/*
 * mmu_v7_enable: on a core with an MMU, boot page table with cacheable sections 0xC0E
 * (write-back, executable), domain 0 client, TTBR0 alone (no long descriptors); MMU,
 * caches and branch prediction on, alignment checks and TEX remap off. A core without
 * an MMU (ID_MMFR0[3:0] = 0) gets only its caches turned on, and no page table, TLB
 * operation or translation register is touched.
 * In: r4 = kernel_destination. Out: none.
 * Preserved: r4, r5, r7, r8, sp. Clobbers: r0-r3, r6, r9-r12, lr, flags.
 * Entry state: privileged, MMU off. No stack; the return address waits in r12 and
 * r11 says whether the core has an MMU.
 */
	FUNC mmu_v7_enable, .text.cpu.mmu_v7_enable
	mov	r12, lr
	ENSURE_CP15BEN r0
	ldcopr	r11, ID_MMFR0
	ands	r11, r11, #ID_MMFR0_VMSA_MASK	@ non-zero: the core has an MMU
	movne	r6, #SECTION_ATTRS_V7
	blne	build_boot_page_table		@ r3 = base; keeps r11, r12
	mov	r0, #0
	stcopr	r0, CP15DSB
	teq	r11, #0
	beq	1f
	stcopr	r0, TLBIALL
1:	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #SCTLR_U
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_BIT4 | SCTLR_CP15BEN)
	teq	r11, #0
	beq	2f
	orr	r0, r0, #SCTLR_M
	stcopr	r3, TTBR0
	mvn	r1, #2				@ 0xFFFFFFFD: domain 0 client, 1-15 manager
	stcopr	r1, DACR
	ldcopr	r1, TTBCR
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N_MASK)
	stcopr	r1, TTBCR
2:	mov	r1, #0
	stcopr	r1, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r1, CP15ISB
	mov	pc, r12
	ENDFUNC mmu_v7_enable

/*
 * mmu_v7_disable: MMU and data cache off (I untouched), then TLB and branch predictors
 * invalidated and the change synchronised.
 * In: none. Out: none. Preserved: r2-r12, sp. Clobbers: r0, r1.
 * Entry state: privileged (in HYP this is the PL1 SCTLR). No stack.
 */
	FUNC mmu_v7_disable, .text.run.1routines_v7
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	stcopr	r0, SCTLR
	mov	r1, #0
	stcopr	r1, TLBIALL
	stcopr	r1, BPIALL
	stcopr	r1, CP15DSB
	stcopr	r1, CP15ISB
	mov	pc, lr
	ENDFUNC mmu_v7_disable

/*
 * v7_flush: clean and invalidate the data cache, as a whole where the core offers
 * whole-cache maintenance (ID_MMFR1[19:16] != 0), otherwise line by line over
 * [start, end) to the point of coherency; then invalidate the instruction cache.
 * While cache_enable_deferred is set the data cache is left alone, but the instruction
 * cache is still invalidated and the barriers issued.
 * The line walk covers every line that holds a byte of the range, in ascending order,
 * ends on the last line without wrapping past the top of the address space, and does
 * nothing for an empty range or when end - 1 lies in a lower line than start. An end of 0
 * with a start above it means "up to the top of the address space".
 * In: r0 = start, r11 = end (exclusive), r4 bit 0 = cache_enable_deferred.
 * Out: none. Preserved: r4-r9, r12, sp. Clobbers: r0-r3, r10, flags.
 * Entry state: privileged. No stack.
 */
	FUNC v7_flush, .text.run.1routines_v7
	ENSURE_CP15BEN r1
	tst	r4, #CACHE_ENABLE_DEFERRED
	bne	3f
	ldcopr	r1, ID_MMFR1
	tst	r1, #ID_MMFR1_L1_HVD_MASK
	beq	1f
	mov	r1, #0
	stcopr	r1, CLEAN_INV_DCACHE
	b	3f
1:	ldcopr	r1, CTR
	mov	r1, r1, lsr #16
	and	r1, r1, #0xF			@ CTR[19:16]: log2 of the line in words
	mov	r2, #4
	mov	r2, r2, lsl r1			@ line in bytes
	cmp	r0, r11				@ [X, X) holds no byte, also for X = 0,
	beq	3f				@ where end - 1 would wrap to the top
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r10, r11, #1
	bic	r10, r10, r3			@ last line
	cmp	r0, r10
	bhi	3f
2:	stcopr	r0, DCCIMVAC
	cmp	r0, r10
	addlo	r0, r0, r2
	blo	2b
3:	mov	r1, #0
	stcopr	r1, CP15DSB
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	stcopr	r1, CP15ISB
	mov	pc, lr
	ENDFUNC v7_flush
