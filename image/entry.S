/*
 * Boot-loader entry, self-copy and the common tail of both roads.
 *
 * Registers carried across everything below (the cache routines and the hypervisor stub
 * keep them, see their headers):
 *   r4  kernel_destination; bit 0 is cache_enable_deferred
 *   r7  machine_number
 *   r8  boot_data
 *   sp  stack end of the running copy
 * entry_mode lives in the SPSR of the mode the image runs in; only its mode field is read.
 *
 * Until prepare_and_decompress has applied the load offset, nothing here uses an absolute
 * address: data is reached through the PC-relative words of link_address_table.
 */
#include "asm/macros.S"
#include "asm/virt.S"
#include "arch/cp15.h"
#include "boot/image_layout.h"

	.object_arch armv4

/* Read the unaligned little-endian decompressed_size_word into \rd (\rt is scratch). */
	.macro READ_SIZE_WORD rd, rt
	adr	\rt, lat_size_word
	ldr	\rd, [\rt]
	add	\rt, \rt, \rd
	ldrb	\rd, [\rt]
	ldrb	lr, [\rt, #1]
	orr	\rd, \rd, lr, lsl #8
	ldrb	lr, [\rt, #2]
	orr	\rd, \rd, lr, lsl #16
	ldrb	lr, [\rt, #3]
	orr	\rd, \rd, lr, lsl #24
	.endm

/*
 * \rd = kernel end: kernel_destination (flag cleared) + \rsize, the decompressed size.
 * A kernel that would reach past 4 GiB (its last byte at 0xFFFFFFFF included: its end
 * would read as 0) stops in placement_wraps. Changes the flags.
 */
	.macro KERNEL_END rd, rsize
	bic	\rd, r4, #1
	adds	\rd, \rd, \rsize
	bcs	placement_wraps
	.endm

/* Set \rd to the stack end of the running copy. */
	.macro STACK_END rd, rt
	adr	\rt, lat_stack_end
	ldr	\rd, [\rt]
	add	\rd, \rt, \rd
	.endm

/*
 * image_entry: reached from the header's entry words.
 * In:  r1 = machine number, r2 = boot data; any mode, ARM state, MMU and caches off;
 *      no stack.
 * Never returns.
 */
	FUNC image_entry, .text.entry
	/*
	 * Until the switch to SVC, hold everything in r3, r5 and r6: r8-r12 are banked in FIQ
	 * mode, so values kept there would be lost when the mode changes.
	 */
	mrs	r3, cpsr			@ entry CPSR, kept for entry_mode
	bl	prepare_hyp_mode		@ keeps r0-r3, r5, r6, r8-r12
	mov	r5, r1				@ machine_number
	mov	r6, r2				@ boot_data

	mrs	r0, cpsr
	tst	r0, #3				@ user mode: ask a debugger for SVC
	bne	1f
	mov	r0, #0x17
	svc	0x123456
1:
	SWITCH_TO_SVC r0, r1
	msr	spsr_cxsf, r3			@ entry_mode
	mov	r7, r5
	mov	r8, r6

	mov	r0, pc
	and	r0, r0, #MEMORY_GUESS_MASK	@ guess: start of RAM at 128 MiB
	STACK_END r1, r2
	mov	sp, r1
	mov	r1, r8
	bl	select_memory_start
	add	r4, r0, #KERNEL_ENTRY_OFFSET

	/*
	 * Page-table test: the boot page table takes the 16 KiB below kernel_destination.
	 * While that lies in the band just above the running code, up to 1 MiB + 16 KiB - 8
	 * above the end of bss, building it now could overwrite bss, stack or heap data
	 * before the self-copy has run: defer the enable until bss has been cleared. Near the
	 * top of memory the band's end would wrap; it then stops at 4 GiB.
	 */
	ldr	r0, lat_page_table_bound
page_table_test:
	adds	r0, r0, pc			@ running end of bss + 0x103FF8
	mvncs	r0, #0				@ past 4 GiB: the band reaches the top
	cmp	r4, pc
	cmphi	r0, r4
	orrhi	r4, r4, #1			@ cache_enable_deferred
	blls	enable_cache_and_mmu
	/* fall through */

/*
 * relocation_reentry: moves the image above the kernel's end when the kernel would
 * overwrite code that still has to run, then restarts here in the copy.
 * In: r4, r7, r8 as above; entry_mode in SPSR.
 */
	.global relocation_reentry
relocation_reentry:
	STACK_END r0, r1
	mov	sp, r0
	READ_SIZE_WORD r9, r0			@ decompressed size

	/*
	 * Every sum below is checked for a carry past 4 GiB: a wrapped kernel end would
	 * pass for one below the code and let the kernel overwrite the image, a wrapped copy
	 * would land at the bottom of memory.
	 */
	KERNEL_END r10, r9
	bic	r0, r4, #1
	adds	r1, sp, #(DECOMPRESSOR_HEAP_SIZE + BOOT_PAGE_TABLE_SIZE)
	bcs	1f				@ heap's end + 16 KiB past 4 GiB: not above it
	cmp	r0, r1				@ page table above the heap: no move
	bhs	prepare_and_decompress
1:	adr	r0, prepare_and_decompress
	cmp	r10, r0				@ kernel ends below the code to run: no move
	bls	prepare_and_decompress

	adds	r10, r10, #0x900
	bcs	placement_wraps
	bic	r5, r10, #0xFF			@ destination: > 2 KiB above the kernel's end
	adr	r6, relocation_reentry
	bic	r6, r6, #31			@ source start
	adr	r0, lat_stack_end
	ldr	r1, [r0, #4]
	add	r1, r0, r1			@ running end of initialised data
	sub	r11, r1, r6
	add	r11, r11, #31
	bic	r11, r11, #31			@ length
	add	r0, sp, #DECOMPRESSOR_HEAP_SIZE
	sub	r0, r0, r6			@ source start to the heap's end
	adds	r0, r0, r5			@ the copy's heap end: below 4 GiB, or no copy
	bcs	placement_wraps

	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	teq	r0, #MODE_HYP			@ the HYP vector base must follow the copy
	bne	1f
	ldr	r0, lat_hyp_vectors
hyp_vectors_anchor:
	add	r0, pc, r0			@ running hyp_service_vectors
	sub	r0, r0, r6
	add	r0, r0, r5
	bl	request_hyp_vector_base		@ changes r0, r1, lr only
1:
	mov	lr, r6
	add	r6, r6, r11
	add	r5, r5, r11
3:	ldmdb	r6!, {r0-r3, r9-r12}		@ top down: the copy lies above the source
	stmdb	r5!, {r0-r3, r9-r12}
	cmp	r6, lr
	bhi	3b

	sub	r6, r5, r6			@ copy offset
	mov	r0, r5
	STACK_END r1, r2
	add	r1, r1, r6			@ the copy, its bss and its stack
	bl	clean_and_invalidate_caches
	adr	r0, relocation_reentry
	add	pc, r0, r6

/*
 * prepare_and_decompress: common tail of both roads, entered by a branch.
 * In: r4 = kernel_destination with cache_enable_deferred, r7 = machine_number,
 *     r8 = boot_data, sp = stack end, entry_mode in SPSR.
 */
	.global prepare_and_decompress
prepare_and_decompress:
	adr	r0, link_address_table
	ldmia	r0, {r1, r2, r3, r9, r10}	@ own link address, bss, fix-up table
	subs	r1, r0, r1			@ load_offset
	beq	2f
	add	r2, r2, r1
	add	r3, r3, r1
	add	r9, r9, r1
	add	r10, r10, r1
1:	ldr	r11, [r9]
	add	r11, r11, r1
	str	r11, [r9], #4
	cmp	r9, r10
	blo	1b
2:
	mov	r0, #0
	mov	r1, #0
	mov	r9, #0
	mov	r10, #0
3:	stmia	r2!, {r0, r1, r9, r10}		@ may pass bss end by up to 12 bytes (stack)
	cmp	r2, r3
	blo	3b

	READ_SIZE_WORD r9, r0			@ the firmware road has not checked it yet
	KERNEL_END r10, r9

	tst	r4, #1
	beq	4f
	bic	r4, r4, #1
	bl	enable_cache_and_mmu
4:
	mov	r0, r4
	mov	r1, sp				@ heap start: the stack end
	add	r2, sp, #DECOMPRESSOR_HEAP_SIZE
	mov	r3, r7
	bl	unpack_kernel_image

	READ_SIZE_WORD r1, r0
	mov	r0, r4
	add	r1, r4, r1
	bl	clean_and_invalidate_caches
	bl	disable_cache_and_mmu
	/*
	 * From here to uncached_tail_end the code and its literals are read with the data
	 * cache off: the firmware hand-over cleans this stretch along with the code run.
	 */
	.global uncached_tail
uncached_tail:
	mrs	r0, cpsr			@ SYS mode (a UEFI hand-over) has no SPSR to
	and	r0, r0, #MODE_MASK		@ read; only SVC runs for a HYP entry
	teq	r0, #MODE_SYS
	beq	launch_kernel
	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	teq	r0, #MODE_HYP
	bne	launch_kernel
	ldr	r0, lat_launch_vectors
launch_vectors_anchor:
	add	r0, pc, r0
	bl	request_hyp_vector_base		@ in HYP this HVC enters the kernel
	HVC0					@ from SVC: taken at the Hyp Trap entry
6:	b	6b

/*
 * placement_wraps: the kernel, or the image's copy above it, would reach past 4 GiB.
 * In: sp = stack end of the running copy. Never returns.
 */
placement_wraps:
	ldr	r0, lat_wrap_message
wrap_message_anchor:
	add	r0, pc, r0
	b	_Z10fatal_haltPKc		@ fatal_halt(const char*): PC-relative only

lat_wrap_message:
	.word	wrap_message - (wrap_message_anchor + 8)
lat_hyp_vectors:
	.word	hyp_service_vectors - (hyp_vectors_anchor + 8)
lat_launch_vectors:
	.word	kernel_launch_vectors - (launch_vectors_anchor + 8)
	.global uncached_tail_end
uncached_tail_end:

/*
 * link_address_table: link-time addresses (valid once the load offset is added), then
 * distances usable before the load offset is known.
 */
	.balign 4
	.global link_address_table
link_address_table:
	.word	link_address_table
	.word	bss_start
	.word	bss_end
	.word	address_fixup_table
	.word	address_fixup_table_end
lat_stack_end:
	.word	stack_end - lat_stack_end
	.word	data_file_end - lat_stack_end
lat_page_table_bound:
	.word	page_table_bound_distance - (page_table_test + 8)
lat_size_word:
	.word	decompressed_size_word - lat_size_word
	.size	image_entry, . - image_entry

	.section .rodata.placement_wraps, "a", %progbits
wrap_message:
	.asciz	"kernel or image copy would pass the 4 GiB boundary"
