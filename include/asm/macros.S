/* Assembler conventions shared by the image's A32 routines. */
#ifndef DORVA_ASM_MACROS_S
#define DORVA_ASM_MACROS_S

	.syntax unified
	.arm

/* FUNC name, section: a global routine in a section of its own. */
	.macro FUNC name, section=.text.\name
	.section \section, "ax", %progbits
	.global \name
	.type \name, %function
	.balign 4
\name:
	.endm

/* LOCAL_FUNC name: a routine inside the current section, visible to this file only. */
	.macro LOCAL_FUNC name
	.type \name, %function
	.balign 4
\name:
	.endm

	.macro ENDFUNC name
	.size \name, . - \name
	.endm

/* Read and write a named coprocessor register (see include/arch/cp15.h). */
	.macro ldcopr reg, coproc, opc1, CRn, CRm, opc2
	mrc \coproc, \opc1, \reg, \CRn, \CRm, \opc2
	.endm

	.macro stcopr reg, coproc, opc1, CRn, CRm, opc2
	mcr \coproc, \opc1, \reg, \CRn, \CRm, \opc2
	.endm

/* No-op fill up to a 32-byte boundary, as the vector tables need. */
	.macro ALIGN32_NOP
	.balignl 32, 0xE1A00000
	.endm

#endif
