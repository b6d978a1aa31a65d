/*
 * Layout of the boot image. Linked at 0 and position independent: the file a boot loader
 * places and the memory image UEFI firmware builds from the section headers are the same,
 * because every section's file offset equals its address.
 *
 * Order matters (the entry code relies on it):
 *  - the entry code comes first in .text, the target of the header's branch;
 *  - everything the self-copy must carry lies at or after relocation_reentry;
 *  - all code run after the overlap test lies at or after prepare_and_decompress;
 *  - processor dispatch, the processor table, the disable and flush routines, the launch
 *    vectors, the launch code and the firmware hand-over form one contiguous run, and
 *    the HYP stub follows it directly (the hand-over cleans both as one range);
 *  - the payload is followed directly by its size word, .data starts with the address
 *    fix-up table, and bss, stack and heap follow .data's file contents in that order.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

IMAGE_STACK_SIZE = 0x1000;
IMAGE_HEAP_SIZE = 0x10000;
PE_FILE_ALIGNMENT = 0x200;

SECTIONS
{
	.head 0 : {
		KEEP(*(.head.header))
		KEEP(*(.head.pe))
		. = 0x1000;
	}

	.text 0x1000 : {
		text_start = .;
		KEEP(*(.text.entry))
		KEEP(*(SORT_BY_NAME(.text.cpu.*)))
		cpu_run_start = .;
		KEEP(*(SORT_BY_NAME(.text.run.*)))
		cpu_run_end = .;
		KEEP(*(.text.hyp))
		hyp_text_end = .;
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		. = ALIGN(4);
		KEEP(*(.ext_table))
		*(.rodata .rodata.* .gnu.linkonce.r.*)
		payload_start = .;
		KEEP(*(.payload))
		KEEP(*(.payload_size))
		payload_input_end = .;
		. = ALIGN(0x1000);
		text_end = .;
	}

	.data : {
		data_start = .;
		address_fixup_table = .;
		*(.got)
		address_fixup_table_end = .;
		*(.got.plt)
		*(.data .data.*)
		/* Nothing may need running before the image's code: no constructors. */
		constructors_start = .;
		KEEP(*(.init_array* .ctors*))
		constructors_end = .;
		. = ALIGN(PE_FILE_ALIGNMENT);
		data_file_end = .;
	}

	.bss (NOLOAD) : {
		bss_start = .;
		KEEP(*(SORT_BY_NAME(.bss.decomp.*)))
		*(.bss .bss.* COMMON)
		bss_end = .;
		. += IMAGE_STACK_SIZE;
		stack_end = .;
		heap_area_start = .;
		. += IMAGE_HEAP_SIZE;
		footprint_end = .;
	}

	/* PE view of the same layout. */
	text_size = text_end - text_start;
	data_virtual_size = ALIGN(footprint_end - data_start, PE_FILE_ALIGNMENT);
	data_raw_size = data_file_end - data_start;
	image_virtual_size = data_start + data_virtual_size;
	image_file_size = data_file_end;
	page_table_bound_distance = bss_end + 0x103FF8;

	/DISCARD/ : {
		*(.ARM.exidx* .ARM.extab* .eh_frame* .fini_array* .dtors*)
		*(.comment .note*)
	}

	.ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(image_entry == 0x1000, "image_entry must be the first code of .text")
ASSERT(address_fixup_table == ADDR(.data), ".data must begin with the address fix-up table")
ASSERT(payload_input_end > payload_start, "the image carries no payload")
ASSERT(bss_start == data_file_end, "bss must follow .data's file contents")
ASSERT(constructors_end == constructors_start, "the image must have no global constructors")
