// Memory types, allocation types and the memory-map descriptor.
#pragma once

#include "uefi/types.h"

// Gives the vocabulary for reading the firmware's memory map and asking for pages: region types,
// allocation modes, page arithmetic, attribute bits and the descriptor. GetMemoryMap fills an
// array of descriptors whose Type holds one of the values here, and the same values label new
// allocations. Values follow from the order, so an entry may not be inserted or moved.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && EfiConventionalMemory == 7, "EFI_MEMORY_TYPE");

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "EFI_ALLOCATE_TYPE");

constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;
// Selects the offset within a page: 0x12345 & 0xFFF is 0x345. The mask has 32 bits, so widen it
// before inverting it for a 64-bit address, or the upper half is cleared.
constexpr UINT32 EFI_PAGE_MASK = EFI_PAGE_SIZE - 1;

// Memory attributes of a descriptor.
constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
// Marks regions the runtime services still need after ExitBootServices, which must therefore stay
// reserved and mapped.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One entry of the memory map. The firmware's DescriptorSize may be larger than this
// structure: the map is walked at the reported stride, never at sizeof.
struct EFI_MEMORY_DESCRIPTOR {
    // Four bytes of padding follow, because the 64-bit address after it is aligned to 8.
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "descriptor layout");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "descriptor layout");
