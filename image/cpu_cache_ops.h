/*
 * Shape of cpu_cache_ops_table and the values its routines agree on, shared by the
 * assembly (image/cache_*.S, image/hyp_stub.S) and the C++ bench that checks them.
 * Plain #defines only: this header is included by assembler sources.
 */
#ifndef DORVA_IMAGE_CPU_CACHE_OPS_H
#define DORVA_IMAGE_CPU_CACHE_OPS_H

/* One row: MIDR value, mask, then one A32 instruction per entry point. */
#define CPU_OPS_ROWS            19
#define CPU_OPS_ROW_SIZE        20
#define CPU_OPS_VALUE           0
#define CPU_OPS_MASK            4
#define CPU_OPS_ENABLE          8
#define CPU_OPS_DISABLE         12
#define CPU_OPS_FLUSH           16

/* Boot page table: 4096 one-MiB sections, 16 KiB below kernel_destination. */
#define BOOT_TABLE_BYTES        0x4000
#define BOOT_TABLE_ENTRIES      4096
#define BOOT_WINDOW_ALIGN       0x40000    /* the window starts at the table's 256 KiB block */
#define BOOT_WINDOW_SIZE        0x10000000 /* 256 MiB, 256 sections */
#define SECTION_SHIFT           20
#define SECTION_SIZE            0x100000
#define SECTION_UNCACHED        0xC12      /* full access, XN, neither C nor B */
#define SECTION_CACHED_BASE     0xC02      /* full access, ORed with the attributes */
#define SECTION_CODE_BASE       0xC04      /* the two sections of the running code */
#define SECTION_ATTRS_V4        0x1E       /* section, B, C, bit 4 */
#define SECTION_ATTRS_V7        0x0E       /* section, B, C; executable */

/* cache_enable_deferred travels as bit 0 of kernel_destination. */
#define CACHE_ENABLE_DEFERRED   1

/* HYP service call: r0 = function, r1 = argument. */
#define HYP_SET_VECTOR_BASE     0
#define HYP_JUMP                1
#define HYP_BAD_CALL            0x0BADCA11
#define HYP_TRAP_VECTOR         0x14

#endif
