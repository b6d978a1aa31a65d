/*
 * Fixed values of the boot image's layout and of the boot hand-over, shared by the
 * image's code, its build and the host tests that check a built image.
 */
#ifndef DORVA_BOOT_IMAGE_LAYOUT_H
#define DORVA_BOOT_IMAGE_LAYOUT_H

#define IMAGE_MAGIC              0x016F2818
#define IMAGE_BYTE_ORDER_MARK    0x04030201
#define IMAGE_EXTENSION_MAGIC    0x45454545
#define IMAGE_PE_HEADER_OFFSET   0x40
#define IMAGE_TEXT_START         0x1000

/* Entry words of the header. */
#define ENTRY_WORD_MZ            0xE2255A4D /* eor r5, r5, #0x4d000; begins with "MZ" */
#define ENTRY_WORD_NOP           0xE1A00000 /* mov r0, r0 */
#define ENTRY_FILL_NOP           0xE320F000 /* nop, fill after the section headers */

/* KDSZ record of the extension table. */
#define KDSZ_RECORD_WORDS        6
#define KDSZ_TAG                 0x5A53444B /* "KDSZ", first letter in the lowest byte */
#define KDSZ_FURTHER_SIZE        0x00038F78

/* Run-time footprint behind the file. */
#define KERNEL_ENTRY_OFFSET      0x8000
#define IMAGE_STACK_SIZE         0x1000
#define DECOMPRESSOR_HEAP_SIZE   0x10000
#define BOOT_PAGE_TABLE_SIZE     0x4000

/* Boot hand-over. */
#define MEMORY_GUESS_MASK        0xF8000000 /* running address rounded down to 128 MiB */
#define UEFI_MACHINE_NUMBER      0xFFFFFFFF

/* PE32 view. */
#define PE_MACHINE_ARM           0x01C2
#define PE_SUBSYSTEM_EFI_APP     10
#define PE_FILE_ALIGNMENT        0x200
#define PE_SECTION_ALIGNMENT     0x1000

#endif
