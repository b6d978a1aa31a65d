/*
 * Test kernel layout: linked at 0 and position independent. The file is
 *   code and read-only data | scratch (zeros: entry record, variables, stack) | filler
 * and the filler is appended after the link by make_test_kernel.py. There is no .data:
 * every byte before the scratch area stays as built, so the kernel can check it.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_start)

KERNEL_STACK_SIZE = 0x2000;

SECTIONS
{
	.text 0 : {
		KEEP(*(.text.head))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		. = ALIGN(16);
	}
	.got : { *(.got .got.plt) }
	.data : { *(.data .data.*) }
	.scratch : {
		scratch_start = .;
		KEEP(*(.scratch.record))
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		. += KERNEL_STACK_SIZE;
		scratch_end = .;
	}
	/DISCARD/ : {
		*(.ARM.exidx* .ARM.extab* .eh_frame* .init_array* .fini_array* .ctors* .dtors*)
		*(.comment .note*)
	}
	.ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(SIZEOF(.data) == 0, "the test kernel must not have initialised data")
ASSERT(SIZEOF(.got) == 0, "the test kernel must not need a global offset table")
