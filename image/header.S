/*
 * The image's first 4 KiB: the boot header, which is also the MS-DOS header a PE
 * loader looks for, the PE32 headers and the section table.
 *
 * A boot loader jumps to offset 0: the nine entry words change no register and branch
 * to image_entry. UEFI firmware reads the same bytes as a PE32 image with two sections.
 * Every size and address below comes from the link (image/image.ld).
 */
#include "asm/macros.S"
#include "boot/image_layout.h"

	.section .head.header, "ax", %progbits
	.global boot_image_header
	.type boot_image_header, %function
boot_image_header:
	/* The pair cancels out; the first word's low bytes are "MZ". */
	eor	r5, r5, #0x4d000
	eor	r5, r5, #0x4d000
	.rept 6
	mov	r0, r0
	.endr
	b	image_entry
image_magic:		.word IMAGE_MAGIC
image_start:		.word 0
image_end:		.word image_file_size
byte_order_mark:	.word IMAGE_BYTE_ORDER_MARK
extension_magic:	.word IMAGE_EXTENSION_MAGIC
extension_offset:	.word image_extension_table
pe_header_offset:	.word pe_header
	.size boot_image_header, . - boot_image_header

	.section .head.pe, "a", %progbits
pe_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.hword	PE_MACHINE_ARM			/* Machine */
	.hword	2				/* NumberOfSections */
	.word	0				/* TimeDateStamp */
	.word	0				/* PointerToSymbolTable */
	.word	0				/* NumberOfSymbols */
	.hword	optional_header_end - optional_header /* SizeOfOptionalHeader */
	/* executable, line numbers stripped, 32-bit, debug stripped; relocations NOT stripped */
	.hword	0x0306				/* Characteristics */

optional_header:
	.hword	0x010B				/* Magic: PE32 */
	.byte	2				/* MajorLinkerVersion */
	.byte	0x14				/* MinorLinkerVersion */
	.word	text_size			/* SizeOfCode */
	.word	data_virtual_size		/* SizeOfInitializedData */
	.word	0				/* SizeOfUninitializedData */
	.word	uefi_image_entry		/* AddressOfEntryPoint */
	.word	text_start			/* BaseOfCode */
	.word	data_start			/* BaseOfData */
	.word	0				/* ImageBase */
	.word	PE_SECTION_ALIGNMENT		/* SectionAlignment */
	.word	PE_FILE_ALIGNMENT		/* FileAlignment */
	.hword	0, 0				/* Major/MinorOperatingSystemVersion */
	.hword	1, 0				/* Major/MinorImageVersion */
	.hword	0, 0				/* Major/MinorSubsystemVersion */
	.word	0				/* Win32VersionValue */
	.word	image_virtual_size		/* SizeOfImage */
	.word	text_start			/* SizeOfHeaders */
	.word	0				/* CheckSum */
	.hword	PE_SUBSYSTEM_EFI_APP		/* Subsystem */
	.hword	0				/* DllCharacteristics */
	.word	0, 0, 0, 0			/* Stack and heap reserve and commit */
	.word	0				/* LoaderFlags */
	.word	(data_directories_end - data_directories) / 8 /* NumberOfRvaAndSizes */
data_directories:
	/* export, import, resource, exception, certificate, base relocation: all empty */
	.rept 6
	.word	0, 0
	.endr
data_directories_end:
optional_header_end:

section_table:
	.ascii	".text\0\0\0"
	.word	text_size			/* VirtualSize */
	.word	text_start			/* VirtualAddress */
	.word	text_size			/* SizeOfRawData */
	.word	text_start			/* PointerToRawData */
	.word	0, 0				/* PointerToRelocations, PointerToLinenumbers */
	.hword	0, 0				/* NumberOfRelocations, NumberOfLinenumbers */
	.word	0x60000020			/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	data_virtual_size		/* VirtualSize */
	.word	data_start			/* VirtualAddress */
	.word	data_raw_size			/* SizeOfRawData */
	.word	data_start			/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	0xC0000040			/* initialised data, read, write */

	.word	ENTRY_FILL_NOP, ENTRY_FILL_NOP
