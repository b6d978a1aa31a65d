/*
 * The boot page table and the MMU switch shared by the ARMv4-style enable routines.
 *
 * boot_page_table: 4096 short-descriptor sections mapping the 4 GiB flat (virtual =
 * physical), 16 KiB below kernel_destination. Cacheable are a 256 MiB window from the
 * table's 256 KiB block upward (where the kernel is decompressed) and the two sections
 * around the running code; everything else is mapped uncached and execute-never, so
 * device registers and the loader's data are never cached.
 *
 * Both routines run only while the caches are being turned on, never after the firmware
 * hand-over's clean of the code run, so they live outside that run.
 */
#include "asm/macros.S"
#include "arch/cp15.h"
#include "cpu_cache_ops.h"

	.object_arch armv4

/*
 * build_boot_page_table: write the boot page table.
 * In: r4 = kernel_destination (bit 0, cache_enable_deferred, drops out with the
 *     alignment), r6 = section_attributes (0x1E or 0x0E).
 * Out: r3 = the table's base: (kernel_destination - 16 KiB) aligned down to 16 KiB.
 * Preserved: r4-r8, r11, r12, sp. Clobbers: r0-r2, r9, r10, flags.
 * Entry state: privileged, MMU off. No stack. The table is neither cleaned from the
 * data cache nor read back (TTBR0 gets no cacheable walk attributes).
 */
	FUNC build_boot_page_table, .text.cpu.build_boot_page_table
	sub	r3, r4, #BOOT_TABLE_BYTES
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			@ base, 16 KiB aligned
	mov	r9, r3, lsr #18
	mov	r9, r9, lsl #18			@ W: the window's start
	add	r10, r9, #BOOT_WINDOW_SIZE	@ E, in 32 bits: empty window once W wraps
	mov	r0, r3
	mov	r1, #0				@ section base, i << 20
1:	orr	r2, r1, #(SECTION_CACHED_BASE & 0xF00)
	orr	r2, r2, #(SECTION_CACHED_BASE & 0xFF)
	cmp	r1, r9				@ W <= base ...
	cmphs	r10, r1				@ ... and base < E
	orrhi	r2, r2, r6			@ inside the window
	orrls	r2, r2, #(SECTION_UNCACHED & 0xFF & ~SECTION_CACHED_BASE)
	str	r2, [r0], #4
	adds	r1, r1, #SECTION_SIZE
	bne	1b				@ 4096 sections, until the base wraps to 0

	/* The running code's section and the next one: cacheable wherever they are. */
	mov	r1, pc, lsr #SECTION_SHIFT	@ c
	mov	r2, r1, lsl #SECTION_SHIFT
	orr	r2, r2, #(SECTION_CODE_BASE & 0xF00)
	orr	r2, r2, #(SECTION_CODE_BASE & 0xFF)
	orr	r2, r2, r6
	str	r2, [r3, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #BOOT_TABLE_ENTRIES		@ no entry c + 1 past the table's end
	addlo	r2, r2, #SECTION_SIZE
	strlo	r2, [r3, r1, lsl #2]
	mov	pc, lr
	ENDFUNC build_boot_page_table

/*
 * turn_on_mmu: point TTBR0 at the table, open every domain and switch on the MMU,
 * the data cache and the write buffer together with the caller's other SCTLR bits.
 * In: r0 = the new SCTLR value without M, C and W; r3 = the table's base.
 * Out: none. Preserved: r2-r12, sp. Clobbers: r0, r1.
 * Entry state: privileged, MMU off, flat map in the table. No stack.
 * The SCTLR write, its read-back and the return are three consecutive instructions
 * at a 32-byte-aligned address, and the return depends on the value read back, so the
 * MMU comes on while those instructions are fetched from one place.
 */
	FUNC turn_on_mmu, .text.cpu.turn_on_mmu
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r3, TTBR0
	mvn	r1, #0				@ all 16 domains manager: no permission checks
	stcopr	r1, DACR
	b	1f
	.balignl 32, 0xE1A00000			@ mov r0, r0
1:	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr - 0, once the read has completed
	ENDFUNC turn_on_mmu
