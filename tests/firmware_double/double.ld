/*
 * Firmware double layout: linked where the host places it (DOUBLE_BASE from the link
 * command), code first, then data, bss and the stack, each part on its own pages so that
 * the double's memory map can give its code and data their own runtime descriptors.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(double_start)

DOUBLE_STACK_SIZE = 0x10000;

SECTIONS
{
	. = DOUBLE_BASE;
	double_code_start = .;
	.text : {
		KEEP(*(.text.double_start))
		KEEP(*(.double_params))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(0x1000);
	}
	double_code_end = .;
	double_data_start = .;
	.data : {
		*(.data .data.*)
		. = ALIGN(16);
	}
	.bss (NOLOAD) : {
		double_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		double_bss_end = .;
		. = ALIGN(0x1000);
	}
	double_data_end = .;
	.stack (NOLOAD) : {
		double_stack_start = .;
		. += DOUBLE_STACK_SIZE;
		double_stack_top = .;
	}
	double_end = .;

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.init_array*) }
}
