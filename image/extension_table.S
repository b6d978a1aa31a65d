/*
 * image_extension_table: tagged records for boot loaders; nothing in the image reads it.
 * One KDSZ record (decompressed size word, further size, kernel offset, heap size) and
 * the end mark.
 */
#include "boot/image_layout.h"

	.section .ext_table, "a", %progbits
	.balign 4
	.global image_extension_table
image_extension_table:
	.word	KDSZ_RECORD_WORDS
	.word	KDSZ_TAG
	.word	decompressed_size_word		/* size_word_offset */
	.word	KDSZ_FURTHER_SIZE		/* further_size */
	.word	KERNEL_ENTRY_OFFSET
	.word	DECOMPRESSOR_HEAP_SIZE
	.word	0				/* end of the table */
	.size image_extension_table, . - image_extension_table
