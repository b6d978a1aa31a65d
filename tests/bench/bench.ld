/*
 * Bench layout: the image's cache, MMU and HYP routines in the same section order as in
 * the image (enable side, then the run from the dispatch on, then the HYP stub), followed
 * by the bench program. BENCH_BASE comes from the link command: low RAM for "-M none",
 * above the RAM base on "virt".
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(bench_start)

BENCH_STACK_SIZE = 0x4000;

SECTIONS
{
	. = BENCH_BASE;
	.text : {
		KEEP(*(.text.bench_start))
		KEEP(*(SORT_BY_NAME(.text.cpu.*)))
		cpu_run_start = .;
		KEEP(*(SORT_BY_NAME(.text.run.*)))
		cpu_run_end = .;
		KEEP(*(.text.hyp))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
	}
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : {
		bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		bss_end = .;
		. += BENCH_STACK_SIZE;
		bench_stack_top = .;
		. += 0x400;
		bench_exception_stack_top = .;
		. += 0x100;
		bench_hyp_stack_top = .;
		bench_end = .;
	}
	/DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
