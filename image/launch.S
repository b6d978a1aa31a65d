/*
 * End of the contiguous code run that the firmware hand-over cleans as one range:
 * the kernel launch vectors, the launch itself and the hand-over entry from the
 * UEFI stub. (The run starts with the processor dispatch, see cache_dispatch.S.)
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"
#include "boot/image_layout.h"

	.object_arch armv4
	.section .text.run.2launch, "ax", %progbits

/*
 * kernel_launch_vectors: HYP vector table installed just before the kernel is entered.
 * An HVC from SVC (Hyp Trap entry) runs launch_kernel in HYP; an HVC made in HYP turns
 * HYP's MMU and data cache off first.
 */
	ALIGN32_NOP
	.global kernel_launch_vectors
kernel_launch_vectors:
	b	.
	b	.
	b	hyp_mmu_off_and_launch
	b	.
	b	.
	b	launch_kernel
	b	.
	b	.

/*
 * launch_kernel: enter the kernel by the boot hand-over convention.
 * In: r4 = kernel_destination (bit 0 clear), r7 = machine_number, r8 = boot_data.
 */
	.global launch_kernel
	.type launch_kernel, %function
launch_kernel:
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
	.size launch_kernel, . - launch_kernel

/* hyp_mmu_off_and_launch: in HYP, turn HYP's MMU and data cache off, then launch. */
	.global hyp_mmu_off_and_launch
	.type hyp_mmu_off_and_launch, %function
hyp_mmu_off_and_launch:
	ldcopr	r0, HSCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	stcopr	r0, HSCTLR
	ISB_SY
	b	launch_kernel
	.size hyp_mmu_off_and_launch, . - hyp_mmu_off_and_launch

/*
 * firmware_handover_entry(kernel_destination, tree, tree_size): the UEFI stub's way in,
 * called once after boot services have ended. Never returns; the firmware's stack and
 * the return address are abandoned.
 * In: r0 = kernel_destination (bit 0 clear), r1 = hand-over device tree, r2 = its size;
 *     ARM state, a privileged mode.
 * Register use: r6 holds kernel_destination across prepare_hyp_mode (which changes r4
 * and r7), r5 the tree size, r8 the tree.
 */
	.global firmware_handover_entry
	.type firmware_handover_entry, %function
firmware_handover_entry:
	mov	r6, r0
	mov	r8, r1
	mov	r5, r2
	mov	r4, r0

	/*
	 * Everything that runs once the data cache is off must be in memory, not only in
	 * the firmware's cache: the code run and the HYP stub behind it, then the tail of
	 * prepare_and_decompress.
	 */
	ldr	r0, lat_run_start
run_start_anchor:
	add	r0, pc, r0
	ldr	r1, lat_hyp_text_end
hyp_text_end_anchor:
	add	r1, pc, r1
	bl	clean_and_invalidate_caches	@ dispatch, table, routines, launch code, HYP stub
	ldr	r0, lat_uncached_tail
uncached_tail_anchor:
	add	r0, pc, r0
	ldr	r1, lat_uncached_tail_end
uncached_tail_end_anchor:
	add	r1, pc, r1
	bl	clean_and_invalidate_caches	@ the end of prepare_and_decompress

	mrs	r0, cpsr
	and	r1, r0, #MODE_MASK
	teq	r1, #MODE_SYS			@ SYS mode has no SPSR: nothing to remember,
	msrne	spsr_cxsf, r0			@ entry_mode (it stays SYS and is never HYP)
	teq	r1, #MODE_HYP
	bne	3f

	ldcopr	r1, HSCTLR
	tst	r1, #SCTLR_M
	beq	2f
	/* Stay in HYP on the firmware's translation; exceptions to HYP in ARM state. */
	bic	r1, r1, #HSCTLR_TE
	stcopr	r1, HSCTLR
	adr	r1, kernel_launch_vectors
	stcopr	r1, HVBAR
	ISB_SY
	b	4f
2:
	bl	prepare_hyp_mode
	SWITCH_TO_SVC r0, r1
	mov	r0, #MODE_HYP
	msr	spsr_cxsf, r0			@ entry_mode: enter the kernel in HYP
	orr	r4, r6, #1			@ own MMU after bss is cleared
	b	4f
3:
	ldcopr	r1, SCTLR
	tst	r1, #SCTLR_M
	orreq	r4, r4, #1
4:
	mov	r0, r8
	add	r1, r8, r5
	bl	clean_and_invalidate_caches	@ the tree

	adr	r0, handover_stack_end
	ldr	r1, [r0]
	add	sp, r0, r1
	mvn	r7, #0				@ machine_number: 0xFFFFFFFF
	b	prepare_and_decompress

lat_run_start:
	.word	cpu_run_start - (run_start_anchor + 8)
lat_hyp_text_end:
	.word	hyp_text_end - (hyp_text_end_anchor + 8)
lat_uncached_tail:
	.word	uncached_tail - (uncached_tail_anchor + 8)
lat_uncached_tail_end:
	.word	uncached_tail_end - (uncached_tail_end_anchor + 8)
handover_stack_end:
	.word	stack_end - handover_stack_end
handover_run_end:
	.size firmware_handover_entry, . - firmware_handover_entry
