// Configuration tables: the system table's array of (GUID, pointer) entries, and the
// firmware tables the stub looks for in it.
#pragma once

#include "uefi/types.h"

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID* VendorTable;
};
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "configuration table entry");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration table entry");

// A flattened device tree provided by the firmware.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// Memory-protection properties of the runtime images.
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};

struct EFI_PROPERTIES_TABLE {
    UINT32 Version;
    UINT32 Length;
    UINT64 MemoryProtectionAttribute;
};
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8,
              "properties table layout");
constexpr UINT64 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

// Which runtime services remain usable after ExitBootServices.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4,
              "runtime properties table layout");

constexpr UINT32 EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr UINT32 EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr UINT32 EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr UINT32 EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr UINT32 EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr UINT32 EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr UINT32 EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr UINT32 EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

// Events logged by the TPM after the event log was retrieved.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    // TCG_PCR_EVENT2 Event[] follows.
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final events table layout");

// Firmware memory attributes of the runtime regions.
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTES_TABLE_GUID = {
    0xdcfa911d, 0x26eb, 0x469f, {0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20}};
