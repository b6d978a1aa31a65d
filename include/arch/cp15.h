/*
 * Named system-control coprocessor registers and operations, as coprocessor,
 * opc1, CRn, CRm, opc2 tuples for ldcopr/stcopr (include/asm/macros.S).
 * Names follow the ARM Architecture Reference Manual.
 */
#ifndef DORVA_ARCH_CP15_H
#define DORVA_ARCH_CP15_H

/* Identification */
#define MIDR        p15, 0, c0, c0, 0
#define CTR         p15, 0, c0, c0, 1
#define MPIDR       p15, 0, c0, c0, 5
#define ID_PFR1     p15, 0, c0, c1, 1
#define ID_MMFR0    p15, 0, c0, c1, 4
#define ID_MMFR1    p15, 0, c0, c1, 5

/* System control and translation */
#define SCTLR       p15, 0, c1, c0, 0
#define TTBR0       p15, 0, c2, c0, 0
#define TTBCR       p15, 0, c2, c0, 2
#define DACR        p15, 0, c3, c0, 0

/* Protection unit */
#define PU_CACHEABLE_D   p15, 0, c2, c0, 0
#define PU_CACHEABLE_I   p15, 0, c2, c0, 1
#define PU_BUFFERABLE    p15, 0, c3, c0, 0
#define PU_ACCESS_D      p15, 0, c5, c0, 0
#define PU_ACCESS_I      p15, 0, c5, c0, 1
#define PU_REGION7_D     p15, 0, c6, c7, 0
#define PU_REGION7_I     p15, 0, c6, c7, 1

/* Cache, branch predictor, barrier and TLB operations */
#define FLUSH_V3         p15, 0, c7, c0, 0
#define ICIALLU          p15, 0, c7, c5, 0
#define CP15ISB          p15, 0, c7, c5, 4
#define BPIALL           p15, 0, c7, c5, 6
#define INV_DCACHE       p15, 0, c7, c6, 0
#define INV_ID_CACHES    p15, 0, c7, c7, 0
#define CP15DSB          p15, 0, c7, c10, 4
#define CLEAN_INV_DCACHE p15, 0, c7, c14, 0
#define DCCIMVAC         p15, 0, c7, c14, 1
#define DCCISW           p15, 0, c7, c14, 2
#define TEST_CLEAN_INV   p15, 0, c7, c14, 3
#define CLEAN_INV_UCACHE p15, 0, c7, c15, 0
#define TLBIALL          p15, 0, c8, c7, 0

/* Hypervisor registers */
#define HVBAR       p15, 4, c12, c0, 0
#define HCR         p15, 4, c1, c1, 0
#define HDCR        p15, 4, c1, c1, 1
#define HCPTR       p15, 4, c1, c1, 2
#define HSTR        p15, 4, c1, c1, 3
#define HSCTLR      p15, 4, c1, c0, 0
#define VPIDR       p15, 4, c0, c0, 0
#define VMPIDR      p15, 4, c0, c0, 5
#define ICC_HSRE    p15, 4, c12, c9, 5
#define ICH_HCR     p15, 4, c12, c11, 0

/* Processor modes and status bits */
#define MODE_MASK   0x1F
#define MODE_USR    0x10
#define MODE_SVC    0x13
#define MODE_HYP    0x1A
#define MODE_SYS    0x1F
#define PSR_F       0x40
#define PSR_I       0x80
#define PSR_A       0x100

/* SCTLR / HSCTLR bits */
#define SCTLR_M        (1 << 0)
#define SCTLR_C        (1 << 2)
#define SCTLR_CP15BEN  (1 << 5)
#define HSCTLR_TE      (1 << 30)

/* More SCTLR bits (the control register of ARMv4 and ARMv5 shares the low ones) */
#define SCTLR_A        (1 << 1)
#define SCTLR_W        (1 << 3)
#define SCTLR_BIT4     (1 << 4)
#define SCTLR_ITD      (1 << 7)
#define SCTLR_SED      (1 << 8)
#define SCTLR_I        (1 << 12)
#define SCTLR_RR       (1 << 14)
#define SCTLR_WXN      (1 << 19)
#define SCTLR_UWXN     (1 << 20)
#define SCTLR_U        (1 << 22)
#define SCTLR_TRE      (1 << 28)

/* TTBCR fields */
#define TTBCR_N_MASK   0x7
#define TTBCR_PD0      (1 << 4)
#define TTBCR_EAE      0x80000000

/* Identification fields */
#define ID_MMFR0_VMSA_MASK     0xF          /* [3:0]: VMSA support */
#define ID_MMFR1_L1_HVD_MASK   0xF0000      /* [19:16]: whole-cache L1 maintenance */
#define ID_PFR1_GIC_MASK       0xF0000000   /* [31:28]: GIC system-register interface */

/* GICv3 HYP controls */
#define ICC_HSRE_SRE     (1 << 0)
#define ICC_HSRE_ENABLE  (1 << 3)
#define HDCR_HPMN_MASK   0x1F

#endif
