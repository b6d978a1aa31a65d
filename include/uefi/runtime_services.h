// The runtime services table and the variables of the global namespace.
#pragma once

#include "uefi/memory_map.h"
#include "uefi/types.h"

// Describes the services that stay callable after the boot services have ended: clock, variables,
// reset, capsules and the switch to virtual addresses. They are reached through
// EFI_RUNTIME_SERVICES, a header followed by function pointers whose order is fixed by the
// firmware's binary interface. A variable is identified by its name together with a vendor GUID,
// so the two GUIDs below keep equal names apart. An operating system that wants to call these
// services at virtual addresses hands over its mapping with SetVirtualAddressMap first. In memory,
// the signature's bytes spell the text from the lowest byte up: 0x52 is 'R', 0x55 is 'U'.
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull; // "RUNTSERV"

// Variable attributes.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
// Needs EFI_VARIABLE_BOOTSERVICE_ACCESS as well: a non-volatile variable readable at runtime has 1
// | 2 | 4 = 7.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008u;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020u;
// Makes SetVariable add the data to the existing value instead of replacing it; it is a request
// flag, not stored with the variable.
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040u;

// Vendor GUID of the architecturally defined variables ("SecureBoot", "SetupMode", ...).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// Vendor GUID of the first-stage boot shim's variables ("MokSBStateRT").
constexpr EFI_GUID BOOT_SHIM_VARIABLE_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// The base type is fixed to 32 bits so that the OUT EFI_RESET_TYPE* of the capsule query points at
// a value of the size the firmware writes.
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// HeaderSize can exceed the 28 bytes declared here, and the payload starts at HeaderSize, not at
// sizeof. CapsuleImageSize includes the header.
struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28, "capsule header layout");

typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(OUT EFI_TIME* Time,
                                         OUT EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(IN EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(OUT BOOLEAN* Enabled, OUT BOOLEAN* Pending,
                                                OUT EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME* Time);
// Callable only after the boot services have ended, and only once. Entries in VirtualMap are
// DescriptorSize bytes apart, which may be more than sizeof(EFI_MEMORY_DESCRIPTOR), so the map
// cannot be indexed as a plain array.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(IN UINTN MemoryMapSize,
                                                        IN UINTN DescriptorSize,
                                                        IN UINT32 DescriptorVersion,
                                                        IN EFI_MEMORY_DESCRIPTOR* VirtualMap);
// Usable only while SetVirtualAddressMap is running, from the handlers of its address-change
// event.
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(IN UINTN DebugDisposition, IN OUT VOID** Address);
// DataSize is in bytes: capacity on entry, actual size on return. EFI_BUFFER_TOO_SMALL reports the
// size needed, and EFI_NOT_FOUND means there is no such variable.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(IN const CHAR16* VariableName,
                                             IN const EFI_GUID* VendorGuid,
                                             OUT UINT32* Attributes, IN OUT UINTN* DataSize,
                                             OUT VOID* Data);
// Start with an empty name, then pass back each returned name and GUID to get the next pair;
// EFI_NOT_FOUND ends the walk.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(IN OUT UINTN* VariableNameSize,
                                                       IN OUT CHAR16* VariableName,
                                                       IN OUT EFI_GUID* VendorGuid);
// A DataSize of 0 without the append flag deletes the variable.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(IN const CHAR16* VariableName,
                                             IN const EFI_GUID* VendorGuid, IN UINT32 Attributes,
                                             IN UINTN DataSize, IN const VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(OUT UINT32* HighCount);
// Returns no status because a successful reset does not come back.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                       IN UINTN DataSize, IN VOID* ResetData);
// ScatterGatherList is a physical address, as the capsule may be processed after a restart, when
// no virtual mapping exists.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(IN EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               IN UINTN CapsuleCount,
                                               IN EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(
    IN EFI_CAPSULE_HEADER** CapsuleHeaderArray, IN UINTN CapsuleCount,
    OUT UINT64* MaximumCapsuleSize, OUT EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(IN UINT32 Attributes,
                                                    OUT UINT64* MaximumVariableStorageSize,
                                                    OUT UINT64* RemainingVariableStorageSize,
                                                    OUT UINT64* MaximumVariableSize);

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;

    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;

    EFI_GET_VARIABLE GetVariable;
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;

    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    EFI_RESET_SYSTEM ResetSystem;

    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
// The pointers start right after the 24-byte header.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40,
              "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "runtime services layout");
// Fourteen 4-byte pointers after the header: 24 + 14 * 4 = 80.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "runtime services layout");
