// Firmware double: just enough UEFI firmware, running on the emulated machine, to start the
// boot image as a PE32 application in processor states the real firmware never offers (HYP
// with or without its MMU, PL1 with the MMU off) and to watch what the image asks for.
//
// It builds a system table with boot and runtime services over a memory map of its own
// (with a boot volume and an initrd when the host gives files for them, volume.cpp; a TPM
// event log, a random-number generator, Secure Boot variables when asked for), loads
// the image from the file the host placed in RAM and calls its entry point with the image
// handle and the system table. Every call is logged ("double.call NAME field=value
// ..."); services that this board lacks answer EFI_NOT_FOUND, those that the road does not
// need answer EFI_UNSUPPORTED and are recorded as such. Once ExitBootServices has
// succeeded, any boot-service or console call is a violation ("double.violation NAME").
// When the entry point returns, the double reports its status and ends the run.
#include "double.h"

extern "C" EFI_STATUS call_image_entry(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE* st);
// Bounds of the double's own code, data and stack; only the addresses of these symbols are used.
// build_memory_map turns each pair into a page count by shifting, so a range must start and end on
// page boundaries: a tail of less than a page would drop out of the count.
extern "C" uint8_t double_code_start[], double_code_end[], double_data_start[],
    double_data_end[], double_stack_start[], double_stack_top[];

namespace fwd {
namespace {
// Set by the successful ExitBootServices and not cleared again. boot_service turns calls away once
// it is true, while set_virtual_address_map turns calls away until it is.
bool boot_services_over;
}

// ------------------------------------------------------------------ call records

void field(const char* name, uint64_t value)
{
    // The leading space lets fields follow one another on the line that begin_call opened;
    // end_call closes that line.
    put(" ");
    put(name);
    put("=");
    put_hex(value);
}

// Handlers log a GUID before they check it, so a null pointer can reach put_guid from here.
void guid_field(const char* name, const EFI_GUID* guid)
{
    put(" ");
    put(name);
    put("=");
    put_guid(guid);
}

// Leaves the log line open. Whatever prints whole lines of its own has to do so before this call
// or after end_call, or the record is torn apart.
void begin_call(const char* name)
{
    put("double.call ");
    put(name);
}

// The key is read after the service has done its work, so the log shows which calls changed the
// memory map. The status is handed back so that a handler can finish with "return
// end_call(status)".
EFI_STATUS end_call(EFI_STATUS status)
{
    field("status", status);
    field("key", map_key());
    end_line();
    return status;
}

// Every boot service starts here. False: boot services are over, the call is refused.
bool boot_service(const char* name, const char* table)
{
    // Counted before the check, so refused calls are part of the total too.
    ++double_results.boot_service_calls;
    if (!boot_services_over)
        return true;
    ++double_results.violations;
    put("double.violation ");
    // The handlers in this file pass a name that is already complete, such as "Tcg2.GetEventLog",
    // and no table; unsupported() passes the two parts separately.
    if (table) {
        put(table);
        put(".");
    }
    put(name);
    put(" after ExitBootServices");
    end_line();
    return false;
}

namespace {

constexpr uint32_t results_magic = 0x52574644; // "DFWR"
// Four 32-bit words stand before each pool buffer: magic, page count, requested size, complement
// of the magic. Blocks start on a page, so a buffer lies 16 bytes into its page, and free_pool
// relies on that to find the header.
constexpr uint32_t pool_header_size = 16;
constexpr uint32_t pool_magic = 0x4C4F4F50; // "POOL"

// These objects have static storage, so a field that build_tables leaves alone is zero or null.
// The image gets their addresses directly, and they must stay in place for the whole run.
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
// The first NumberOfTableEntries entries are in use, without gaps. build_tables fills them and
// install_configuration_table replaces, appends and removes them.
EFI_CONFIGURATION_TABLE config_tables[max_config_tables];
EFI_LOADED_IMAGE_PROTOCOL loaded_image;
EFI_RNG_PROTOCOL rng;
EFI_TCG2_PROTOCOL tcg2;
EFI_PROPERTIES_TABLE properties;
EFI_RT_PROPERTIES_TABLE rt_properties;
CHAR16 vendor[] = u"Dorva firmware double";

// Handles are the addresses of these objects.
uint32_t image_handle_object, firmware_handle_object, console_handle_object;
// Handles are compared by address; the integers behind them carry no data.
EFI_HANDLE const image_handle = &image_handle_object;

// The image's file path below its device: \EFI\BOOT\BOOTARM.EFI, then the end node.
uint8_t file_path[4 + 2 * 22 + 4];

// Remembers that the single stale key of flag_stale_key_at_exit has been dealt out, so that the
// caller's next try can succeed.
bool stale_key_given;
// What the latest successful GetMemoryMap handed out. exit_boot_services uses it to find the
// caller's own copy of the map that goes with the exit key.
uint32_t last_map_buffer, last_map_size, last_map_key;

// Console output is collected into lines.
char console_line[256];
// Number of characters waiting in console_line. output_string keeps it low enough that the closing
// NUL fits.
uint32_t console_used;

} // namespace

EFI_BOOT_SERVICES* system_boot_services() { return &boot_services; }

// Recorder shared by the slots that have no implementation. Pass boot as false for runtime
// services, which may be called after the exit. A late boot call gets the same EFI_UNSUPPORTED but
// counts as a violation, not as an unsupported call.
EFI_STATUS unsupported(const char* table, const char* name, bool boot)
{
    if (boot && !boot_service(name, table))
        return EFI_UNSUPPORTED;
    ++double_results.unsupported_calls;
    put("double.unsupported ");
    put(table);
    put(".");
    put(name);
    end_line();
    return EFI_UNSUPPORTED;
}

namespace {

// The order must be that of the function pointers in EFI_BOOT_SERVICES, because one index picks
// both the slot and its name; "Reserved" keeps the place of slot 17. The assertion below compares
// the counts, so two swapped names would go unnoticed and mislabel the log.
const char* const boot_service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};
const char* const runtime_service_names[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};
const char* const con_out_names[] = {"Reset", "OutputString", "TestString", "QueryMode",
                                     "SetMode", "SetAttribute", "ClearScreen",
                                     "SetCursorPosition", "EnableCursor"};
const char* const con_in_names[] = {"Reset", "ReadKeyStroke"};

// After its header the table holds nothing but pointers, 4 bytes each on this 32-bit target. For
// the boot services that is (200 - 24) / 4 = 44 slots.
constexpr uint32_t boot_slots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
constexpr uint32_t runtime_slots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
static_assert(sizeof boot_service_names / sizeof *boot_service_names == boot_slots);
static_assert(sizeof runtime_service_names / sizeof *runtime_service_names == runtime_slots);

// One recorder per slot. Under the procedure-call standard a function that reads no
// arguments can stand in for any signature: the caller owns its arguments.
template <uint32_t I> struct boot_slot {
    // A recorder gets no argument that says which slot was called, so the index is part of the
    // type and each slot has a function of its own.
    static EFI_STATUS EFIAPI function()
    {
        return unsupported("BootServices", boot_service_names[I], true);
    }
};
template <uint32_t I> struct runtime_slot {
    static EFI_STATUS EFIAPI function()
    {
        return unsupported("RuntimeServices", runtime_service_names[I], false);
    }
};
// Console calls are bound to boot services as well, hence true: one made after the exit is a
// violation. StdErr points to the same table, so its calls appear under "ConOut" too.
template <uint32_t I> struct con_out_slot {
    static EFI_STATUS EFIAPI function() { return unsupported("ConOut", con_out_names[I], true); }
};
template <uint32_t I> struct con_in_slot {
    static EFI_STATUS EFIAPI function() { return unsupported("ConIn", con_in_names[I], true); }
};

// Counts down at compile time, since the slot index must be a template argument. For N = 2 it
// first recurses to write slots[0], then writes slots[1]; the specialization for 0 ends the
// recursion.
template <uint32_t N, template <uint32_t> class Slot> struct slot_filler {
    static void fill(void** slots)
    {
        slot_filler<N - 1, Slot>::fill(slots);
        slots[N - 1] = reinterpret_cast<void*>(&Slot<N - 1>::function);
    }
};
template <template <uint32_t> class Slot> struct slot_filler<0, Slot> {
    static void fill(void**) {}
};

// Bitwise CRC-32 in the reflected form that UEFI table headers use. A length of 0 gives
// ~0xFFFFFFFF, that is 0.
uint32_t crc32(const void* data, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFF;
    while (length--) {
        crc ^= *p++;
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// The checksum is taken with its own field at zero and covers HeaderSize bytes from the header on,
// here the whole table. HeaderSize must therefore be set first, and any later change to a field of
// the table needs a new seal.
void seal(EFI_TABLE_HEADER& header)
{
    header.CRC32 = 0;
    header.CRC32 = crc32(&header, header.HeaderSize);
}

// A null pointer equals no GUID, which lets callers compare before they have checked their
// argument.
bool guid_equal(const EFI_GUID* a, const EFI_GUID& b) { return a && efi_guid_equal(*a, b); }

// ------------------------------------------------------------------ memory services

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory)
{
    if (!boot_service("AllocatePages"))
        return EFI_UNSUPPORTED;
    begin_call("AllocatePages");
    field("type", type);
    field("memory", memory_type);
    field("pages", pages);
    // Logged before the arguments are checked, so the pointer may still be null here.
    field("requested", memory ? uint64_t(*memory) : 0);
    EFI_STATUS status;
    // EfiConventionalMemory stands for free memory, so it cannot be the type of an allocation.
    if (!memory || memory_type >= EfiMaxMemoryType || memory_type == EfiConventionalMemory) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // map_allocate works on a copy; on failure the caller's address keeps its old value.
        uint64_t address = *memory;
        // The last argument tells page allocations (false) from pool blocks (true). free_pages and
        // free_pool pass the same flag to map_free.
        status = map_allocate(type, memory_type, pages, address, false);
        if (status == EFI_SUCCESS)
            *memory = address;
        field("address", status == EFI_SUCCESS ? address : 0);
    }
    return end_call(status);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (!boot_service("FreePages"))
        return EFI_UNSUPPORTED;
    begin_call("FreePages");
    field("address", memory);
    field("pages", pages);
    EFI_STATUS status = map_free(memory, pages, false);
    // A failed free is marked in the log and counted, so a test can spot it even if the image
    // ignores the status.
    if (status != EFI_SUCCESS) {
        put(" not-allocated-pages");
        ++double_results.bad_frees;
    }
    return end_call(status);
}

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* desc_size, UINT32* desc_version)
{
    if (!boot_service("GetMemoryMap"))
        return EFI_UNSUPPORTED;
    begin_call("GetMemoryMap");
    field("size", size ? *size : 0);
    field("buffer", uintptr_t(map));
    EFI_STATUS status;
    // Worked out on every call, because allocations made in between can change the number of
    // descriptors.
    uint32_t needed = map_count() * descriptor_size;
    if (!size) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // Written even when the buffer turns out too small: a caller needs the descriptor size to
        // add room for a few more entries before it tries again.
        if (desc_size)
            *desc_size = descriptor_size;
        if (desc_version)
            *desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
        // The size is judged before the other pointers, so the usual first probe with a size of 0
        // and a null buffer gets EFI_BUFFER_TOO_SMALL and the needed size, not
        // EFI_INVALID_PARAMETER.
        if (*size < needed) {
            *size = needed;
            status = EFI_BUFFER_TOO_SMALL;
        } else if (!map || !key || !desc_size) {
            status = EFI_INVALID_PARAMETER;
        } else {
            map_write(reinterpret_cast<uint8_t*>(map));
            *size = needed;
            *key = map_key();
            // Kept for exit_boot_services, which compares the key and then saves the map from this
            // buffer.
            last_map_buffer = uintptr_t(map);
            last_map_size = needed;
            last_map_key = map_key();
            status = EFI_SUCCESS;
        }
        field("needed", needed);
    }
    return end_call(status);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    if (!boot_service("AllocatePool"))
        return EFI_UNSUPPORTED;
    begin_call("AllocatePool");
    field("memory", type);
    field("size", size);
    EFI_STATUS status;
    if (!buffer || type >= EfiMaxMemoryType || type == EfiConventionalMemory) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // Header and data are rounded up to whole pages: 4080 bytes plus 16 fill exactly one page,
        // 4081 take two, and a request for 0 bytes still takes one. The sum is 64 bits wide so
        // that a size near 4 GiB does not wrap to a small count.
        uint64_t pages = (uint64_t(size) + pool_header_size + EFI_PAGE_MASK) >> EFI_PAGE_SHIFT;
        uint64_t address = 0;
        status = map_allocate(AllocateAnyPages, type, pages, address, true);
        if (status == EFI_SUCCESS) {
            auto* header = reinterpret_cast<uint32_t*>(uintptr_t(address));
            // free_pool reads this header back: the two magic words prove the block, the page
            // count goes to map_free, and the size limits the scan for bytes left behind.
            header[0] = pool_magic;
            header[1] = uint32_t(pages);
            header[2] = size;
            header[3] = ~pool_magic;
            *buffer = reinterpret_cast<uint8_t*>(header) + pool_header_size;
            field("buffer", uintptr_t(*buffer));
        }
    }
    return end_call(status);
}

EFI_STATUS EFIAPI free_pool(VOID* buffer)
{
    if (!boot_service("FreePool"))
        return EFI_UNSUPPORTED;
    begin_call("FreePool");
    field("buffer", uintptr_t(buffer));
    // For a null buffer this wraps round, which does no harm because the test below looks at
    // buffer before anything is read.
    uintptr_t block = uintptr_t(buffer) - pool_header_size;
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    // Pool headers lie at the start of a page. A pointer that does not fit this pattern is turned
    // down without reading memory in front of it.
    if (buffer && (block & EFI_PAGE_MASK) == 0) {
        auto* header = reinterpret_cast<uint32_t*>(block);
        if (header[0] == pool_magic && header[3] == ~pool_magic) {
            // What the caller left in the block: secrets are to be wiped before release.
            uint32_t nonzero = 0;
            // Must run before map_free, while the block still belongs to the caller. It covers the
            // requested size, not the unused rest of the last page.
            for (uint32_t i = 0; i < header[2]; ++i)
                nonzero += static_cast<const uint8_t*>(buffer)[i] != 0;
            field("nonzero", nonzero);
            status = map_free(block, header[1], true);
            // With the magic gone, a second FreePool of the same pointer is reported as a bad free
            // instead of reaching map_free again.
            if (status == EFI_SUCCESS)
                header[0] = header[3] = 0;
        }
    }
    if (status != EFI_SUCCESS) {
        put(" not-a-pool-block");
        ++double_results.bad_frees;
    }
    return end_call(status);
}

// ------------------------------------------------------------------ handles, protocols, tables

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface)
{
    if (!boot_service("HandleProtocol"))
        return EFI_UNSUPPORTED;
    begin_call("HandleProtocol");
    field("handle", uintptr_t(handle));
    guid_field("protocol", protocol);
    // The answer when no branch below knows the pair of handle and protocol. The loaded image is
    // tried first, then the volume, then graphics, and the first match fills *interface.
    EFI_STATUS status = EFI_UNSUPPORTED;
    if (!protocol || !interface || !handle) {
        status = EFI_INVALID_PARAMETER;
    } else if (handle == image_handle && guid_equal(protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
        *interface = &loaded_image;
        status = EFI_SUCCESS;
    } else if (volume_protocol(handle, protocol, interface) ||
               graphics_protocol(handle, protocol, interface)) {
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                UINTN* size, EFI_HANDLE* buffer)
{
    if (!boot_service("LocateHandle"))
        return EFI_UNSUPPORTED;
    begin_call("LocateHandle");
    field("type", type);
    guid_field("protocol", protocol);
    field("search_key", uintptr_t(key));
    field("size", size ? *size : 0);
    field("buffer", uintptr_t(buffer));
    // Searches other than ByProtocol are turned down here, so the search key is logged but not
    // used. A null buffer is passed on, as it is common when a caller first asks for the size.
    EFI_STATUS status = (!size || type != ByProtocol || !protocol)
                            ? EFI_INVALID_PARAMETER
                            : graphics_locate_handle(protocol, size, buffer);
    // Read again because graphics_locate_handle receives the pointer and can change the size.
    field("returned_size", size ? *size : 0);
    return end_call(status);
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device)
{
    if (!boot_service("LocateDevicePath"))
        return EFI_UNSUPPORTED;
    begin_call("LocateDevicePath");
    guid_field("protocol", protocol);
    // This block serves the log alone; the same pointers are checked again below before the
    // search.
    if (path && *path) {
        const auto* node = reinterpret_cast<const uint8_t*>(*path);
        field("node_type", node[0]);
        field("node_subtype", node[1]);
        // A vendor node carries its GUID right after the 4-byte node header of type, subtype and
        // length. It tells which vendor path the image is looking for.
        if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_VENDOR_DP) {
            EFI_GUID vendor; // a path node need not be aligned
            copy(&vendor, node + 4, sizeof vendor);
            guid_field("vendor", &vendor);
        }
    }
    EFI_STATUS status = (!protocol || !path || !*path || !device)
                            ? EFI_INVALID_PARAMETER
                            : volume_locate_device_path(protocol, path, device);
    // device is known to be non-null only once the search has succeeded.
    if (status == EFI_SUCCESS)
        field("device", uintptr_t(*device));
    return end_call(status);
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* protocol, VOID* registration, VOID** interface)
{
    if (!boot_service("LocateProtocol"))
        return EFI_UNSUPPORTED;
    begin_call("LocateProtocol");
    guid_field("protocol", protocol);
    field("registration", uintptr_t(registration));
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    // The result is cleared first, so a caller that ignores EFI_NOT_FOUND sees null and not an old
    // pointer.
    if (protocol && interface) {
        *interface = nullptr;
        status = EFI_NOT_FOUND;
        // A protocol is found only if the host set its flag. With the flag clear, the image meets
        // a board without it.
        if ((double_params.flags & flag_rng) && efi_guid_equal(*protocol, EFI_RNG_PROTOCOL_GUID)) {
            *interface = &rng;
            status = EFI_SUCCESS;
        }
        if ((double_params.flags & flag_tcg2) && efi_guid_equal(*protocol, EFI_TCG2_PROTOCOL_GUID)) {
            *interface = &tcg2;
            status = EFI_SUCCESS;
        }
    }
    return end_call(status);
}

// Only the crypto-agile log exists here.
EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                BOOLEAN* truncated)
{
    if (!boot_service("Tcg2.GetEventLog"))
        return EFI_UNSUPPORTED;
    begin_call("Tcg2.GetEventLog");
    field("format", format);
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    // The addresses come from the host's parameters. If any check fails, the three outputs keep
    // their old values.
    if (self == &tcg2 && location && last && truncated &&
        format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        *location = double_params.tpm_log;
        *last = double_params.tpm_last_entry;
        *truncated = FALSE;
        field("location", *location);
        field("last", *last);
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

// One function fills every TCG2 slot but GetEventLog, so the log can say only "other" and not
// which method was called.
EFI_STATUS EFIAPI tcg2_unsupported()
{
    return unsupported("Tcg2", "other", true);
}

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL*, UINTN*, EFI_RNG_ALGORITHM*)
{
    return unsupported("Rng", "GetInfo", true);
}

// Not random at all: byte i of every answer is 0x5A + 7 i, so that the host knows them.
EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm,
                          UINTN length, UINT8* value)
{
    if (!boot_service("Rng.GetRNG"))
        return EFI_UNSUPPORTED;
    begin_call("Rng.GetRNG");
    guid_field("algorithm", algorithm);
    field("length", length);
    EFI_STATUS status;
    if (self != &rng || !value || length == 0) {
        status = EFI_INVALID_PARAMETER;
    } else if (algorithm) {
        // Any explicitly named algorithm is refused; a null pointer, which asks for the default
        // one, is the way to get bytes.
        status = EFI_UNSUPPORTED;
    } else {
        // The sum is cut to a byte: the answer begins 0x5A, 0x61, 0x68, and byte 24 is 90 + 168 =
        // 258, stored as 2. Each call starts again at byte 0.
        for (UINTN i = 0; i < length; ++i)
            value[i] = uint8_t(0x5A + 7 * i);
        status = EFI_SUCCESS;
    }
    return end_call(status);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, VOID* table)
{
    if (!boot_service("InstallConfigurationTable"))
        return EFI_UNSUPPORTED;
    begin_call("InstallConfigurationTable");
    guid_field("guid", guid);
    field("table", uintptr_t(table));
    EFI_STATUS status;
    // After the loop i is the index of the entry with this GUID, or n if there is none. A null
    // GUID matches nothing and also ends at n.
    uint32_t n = system_table.NumberOfTableEntries, i = 0;
    while (i < n && !guid_equal(guid, config_tables[i].VendorGuid))
        ++i;
    // Lets the host make the array fill up early; 0 or a value above the array's size means the
    // full size.
    uint32_t capacity = double_params.table_capacity;
    if (capacity == 0 || capacity > max_config_tables)
        capacity = max_config_tables;
    if (!guid) {
        status = EFI_INVALID_PARAMETER;
    } else if (table) {
        // Only a new GUID needs room; replacing an entry works in a full array. The comparison is
        // >= because build_tables does not look at this capacity and may already have used more.
        // With a capacity of 2 and three tables present, a fourth GUID is refused.
        if (i == n && n >= capacity) {
            status = EFI_OUT_OF_RESOURCES;
        } else {
            if (i == n) {
                config_tables[i].VendorGuid = *guid;
                system_table.NumberOfTableEntries = n + 1;
            }
            config_tables[i].VendorTable = table;
            status = EFI_SUCCESS;
        }
    } else if (i == n) {
        status = EFI_NOT_FOUND;
    } else {
        // Removal moves the later entries down by one, which keeps their order and leaves no gap.
        for (; i + 1 < n; ++i)
            config_tables[i] = config_tables[i + 1];
        system_table.NumberOfTableEntries = n - 1;
        status = EFI_SUCCESS;
    }
    if (status == EFI_SUCCESS) {
        // Firmware keeps the table array in pool memory: changing it changes the map.
        map_touch();
        // The entry count is part of the checksummed system table, so the old CRC no longer holds
        // after an addition or removal.
        seal(system_table.Hdr);
    }
    field("entries", system_table.NumberOfTableEntries);
    return end_call(status);
}

// ------------------------------------------------------------------ leaving boot services

constexpr uint32_t control_a = 1 << 1;

// Sets or clears the alignment-check bit of the running mode's control register.
void alignment_checks(bool on)
{
    uint32_t cpsr, control;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    // The low five bits of CPSR hold the mode, and 0x1A is Hyp. That mode is governed by its own
    // control register, reached with opcode 4 in place of 0.
    bool hyp = (cpsr & 0x1F) == 0x1A;
    if (hyp)
        asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(control));
    else
        asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
    // Read, change one bit, write back: the MMU and cache bits must stay as they are. The barrier
    // after the write makes the new setting hold for the very next instructions.
    control = on ? control | control_a : control & ~control_a;
    if (hyp)
        asm volatile("mcr p15, 4, %0, c1, c0, 0\n\tisb" ::"r"(control) : "memory");
    else
        asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" ::"r"(control) : "memory");
}

// Marks stack words that nothing has written yet. stack_used takes a word that happens to hold
// this value for an untouched one.
constexpr uint32_t stack_paint = 0xA5C3A5C3;

// The stack below the caller's frame, painted before the image runs.
void paint_stack()
{
    uint32_t* sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    // Stops 64 words, 256 bytes, short of the stack pointer so that the loop does not paint over
    // the frame it is running in.
    for (auto* p = reinterpret_cast<uint32_t*>(double_stack_start); p + 64 < sp; ++p)
        *p = stack_paint;
}

// Searches upwards from the low end for the first word that is no longer paint. The result is the
// deepest use so far, including the double's own frames and its services called by the image. If
// the first changed word lies 0x3000 into a stack of 0x4000 bytes, the answer is 0x1000. It means
// something only after paint_stack.
uint32_t stack_used()
{
    const auto* p = reinterpret_cast<const uint32_t*>(double_stack_start);
    while (p < reinterpret_cast<const uint32_t*>(double_stack_top) && *p == stack_paint)
        ++p;
    return uint32_t(double_stack_top - reinterpret_cast<const uint8_t*>(p));
}

// Declared early because the exit below must empty the console line, while the definition belongs
// with the console code.
void flush_console();

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE handle, UINTN key)
{
    // Once an exit has succeeded, another ExitBootServices is itself a violation; after a failed
    // one the caller may try again.
    if (!boot_service("ExitBootServices"))
        return EFI_UNSUPPORTED;
    // Text still waiting for its newline goes out here, ahead of the records of the exit.
    flush_console();
    ++double_results.exit_calls;
    // The two flags test different things. With flag_stale_key_at_exit the first try alone fails,
    // and a caller that fetches a new map and key gets through. With flag_stale_key_always a page
    // is taken before every try, so the caller must cope with an exit that keeps failing.
    if ((double_params.flags & flag_stale_key_always) ||
        ((double_params.flags & flag_stale_key_at_exit) && !stale_key_given)) {
        // A firmware event takes a page just before the exit, as timers and drivers may.
        stale_key_given = true;
        uint64_t address = 0;
        // The allocation alters the map, and so the key the caller read earlier no longer matches
        // map_key() below.
        map_allocate(AllocateAnyPages, EfiBootServicesData, 1, address, false);
        put("double.event allocated a page at ");
        put_hex(address);
        put(" before ExitBootServices");
        end_line();
    }
    begin_call("ExitBootServices");
    field("handle", uintptr_t(handle));
    field("map_key", key);
    EFI_STATUS status = EFI_SUCCESS;
    // A failed exit leaves boot_services_over false, so the image can still call GetMemoryMap and
    // start again.
    if (handle != image_handle || key != map_key()) {
        status = EFI_INVALID_PARAMETER;
    } else {
        boot_services_over = true;
        // The image goes on as the firmware left it at its entry.
        if (double_params.flags & flag_alignment_checks)
            alignment_checks(false);
        double_results.exited = 1;
        double_results.exit_map_key = key;
        // Normally the key came with the latest map, and that buffer is taken as the image's final
        // map. If the keys differ, address and size stay 0 and nothing is copied below.
        if (last_map_key == key) {
            double_results.final_map = last_map_buffer;
            double_results.final_map_size = last_map_size;
        }
        // Besides serving the host, this copy of the map is what set_virtual_address_map later
        // counts the runtime regions from.
        double_results.map_count = map_count();
        map_write(double_results.map_at_exit);
        // A map larger than the record is cut to fit; final_map_size still tells its full size.
        uint32_t copied = double_results.final_map_size;
        if (copied > sizeof double_results.caller_map_at_exit)
            copied = sizeof double_results.caller_map_at_exit;
        // Saved now, because from here on the image owns the memory and may overwrite its buffer.
        copy(double_results.caller_map_at_exit,
             reinterpret_cast<const void*>(uintptr_t(double_results.final_map)), copied);
        double_results.table_count = system_table.NumberOfTableEntries;
        // The contents are kept along with the addresses, since the memory behind a table may be
        // reused after the exit.
        for (uint32_t i = 0; i < system_table.NumberOfTableEntries; ++i) {
            table_record& record = double_results.tables_at_exit[i];
            record.guid = config_tables[i].VendorGuid;
            record.address = uintptr_t(config_tables[i].VendorTable);
            copy(record.bytes, config_tables[i].VendorTable, table_bytes_kept);
        }
        double_results.stack_used = stack_used();
        field("stack_used", double_results.stack_used);
        field("final_map", double_results.final_map);
        field("final_map_size", double_results.final_map_size);
    }
    status = end_call(status);
    // Writes the record back from the data cache. The image may switch caches off later or not
    // come back at all, so this cannot wait for the end of the run.
    clean_dcache(&double_results, sizeof double_results);
    return status;
}

// ------------------------------------------------------------------ runtime services

EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR* map)
{
    // Does not go through boot_service: this is a runtime service, and it is before the exit that
    // a call is out of place.
    ++double_results.virtual_map_calls;
    EFI_STATUS status = EFI_SUCCESS;
    uint32_t runtime_regions = 0;
    // Counts the runtime regions in the map saved at the exit. Before an exit map_count is 0 and
    // the loop does nothing.
    for (uint32_t i = 0; i < double_results.map_count; ++i) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
            double_results.map_at_exit + i * descriptor_size);
        runtime_regions += (d->Attribute & EFI_MEMORY_RUNTIME) != 0;
    }
    // The counter was raised above, so even a first call that failed uses up the single chance and
    // the second is refused.
    if (!boot_services_over || double_results.virtual_map_calls > 1) {
        status = EFI_UNSUPPORTED;
    } else if (!map || desc_size != descriptor_size || version != EFI_MEMORY_DESCRIPTOR_VERSION ||
               size % desc_size != 0 || size / desc_size != runtime_regions) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // Steps by the descriptor size and not by the size of the structure, as the two may
        // differ. The loop goes on after a bad entry so that the log shows each one with its
        // verdict.
        for (uint32_t i = 0; i < size / desc_size; ++i) {
            const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
                reinterpret_cast<const uint8_t*>(map) + i * desc_size);
            // An entry must be marked as runtime, name a region that map_runtime_region accepts,
            // and have a virtual start on a page boundary.
            bool ok = (d->Attribute & EFI_MEMORY_RUNTIME) &&
                      map_runtime_region(d->PhysicalStart, d->NumberOfPages) &&
                      (d->VirtualStart & EFI_PAGE_MASK) == 0;
            put("double.virtual physical=");
            put_hex(d->PhysicalStart);
            put(" virtual=");
            put_hex(d->VirtualStart);
            put(" pages=");
            put_hex(d->NumberOfPages);
            put(ok ? "" : " rejected");
            end_line();
            if (!ok)
                status = EFI_INVALID_PARAMETER;
        }
        double_results.virtual_map_count = size / desc_size;
    }
    // Comes after the checks and replaces success alone, so a faulty map is still reported as an
    // invalid parameter when the host asks for a refusal.
    if (status == EFI_SUCCESS && (double_params.flags & flag_refuse_virtual_map)) {
        put("double.virtual refused");
        end_line();
        status = EFI_UNSUPPORTED;
    }
    double_results.virtual_map_status = status;
    // The record is opened this late because the "double.virtual" lines above are whole lines and
    // would break into it.
    begin_call("SetVirtualAddressMap");
    field("size", size);
    field("descriptor_size", desc_size);
    field("version", version);
    field("map", uintptr_t(map));
    status = end_call(status);
    clean_dcache(&double_results, sizeof double_results);
    return status;
}

// Stops at the first difference or at the end of a, and then both must be at their end. "Setup"
// against "SetupMode" stops at NUL and 'M' and is unequal.
bool same_utf16(const CHAR16* a, const char16_t* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Variables of a platform with Secure Boot in force, when the host asks for one: a
// one-byte "SecureBoot" of 1 and "SetupMode" of 0, nothing else.
EFI_STATUS EFIAPI get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                               UINTN* size, VOID* data)
{
    // Also a runtime service, so it is answered before and after the exit without a violation.
    begin_call("GetVariable");
    put(" name=");
    put_utf16(name, 64);
    guid_field("guid", guid);
    field("size", size ? *size : 0);
    if (!name || !guid || !size)
        return end_call(EFI_INVALID_PARAMETER);
    // -1 means that there is no such variable; it cannot be mixed up with the real values 0 and 1.
    int value = -1;
    if ((double_params.flags & flag_secure_boot_on) && efi_guid_equal(*guid, EFI_GLOBAL_VARIABLE)) {
        if (same_utf16(name, u"SecureBoot"))
            value = 1;
        else if (same_utf16(name, u"SetupMode"))
            value = 0;
    }
    if (value < 0)
        return end_call(EFI_NOT_FOUND);
    // Holds for a size of 0 and also for a null data pointer. In both cases the caller learns from
    // *size that one byte is needed, and the attributes are left alone.
    EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
    if (*size >= 1 && data) {
        *static_cast<uint8_t*>(data) = uint8_t(value);
        if (attributes)
            *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        field("value", value);
        status = EFI_SUCCESS;
    }
    *size = 1;
    return end_call(status);
}

// ------------------------------------------------------------------ console

void flush_console()
{
    // An empty line leaves no trace in the log, whether it comes from two newlines in a row or
    // from a flush with nothing waiting.
    if (!console_used)
        return;
    console_line[console_used] = 0;
    put("double.console ");
    put(console_line);
    end_line();
    console_used = 0;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text)
{
    if (!boot_service("ConOut.OutputString"))
        return EFI_UNSUPPORTED;
    // Null text prints nothing and still succeeds. The limit of 4096 units ends the loop if a
    // string has no terminator.
    for (uint32_t i = 0; text && text[i] && i < 4096; ++i) {
        uint32_t c = text[i];
        if (c == '\n') {
            flush_console();
            continue;
        }
        if (c == '\r')
            continue;
        if (console_used + 8 >= sizeof console_line)
            flush_console();
        if (c >= 0x20 && c < 0x7F) {
            console_line[console_used++] = char(c);
        } else {
            const char* hex = "0123456789abcdef";
            console_line[console_used++] = '\\';
            console_line[console_used++] = 'u';
            // Four hexadecimal digits, highest first: 0x00E9 gives 0, 0, e, 9.
            for (int k = 12; k >= 0; k -= 4)
                console_line[console_used++] = hex[(c >> k) & 0xF];
        }
    }
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------ set-up

void build_tables()
{
    // Every slot gets its recorder first and the real services are put over them afterwards. In
    // the opposite order the recorders would wipe out the services. The first slot lies right
    // behind the header.
    slot_filler<boot_slots, boot_slot>::fill(
        reinterpret_cast<void**>(&boot_services.Hdr + 1));
    slot_filler<runtime_slots, runtime_slot>::fill(
        reinterpret_cast<void**>(&runtime_services.Hdr + 1));
    // Both counts cover the leading function pointers alone. The data members behind them, such as
    // Mode, must not be filled with code addresses.
    slot_filler<9, con_out_slot>::fill(reinterpret_cast<void**>(&con_out));
    slot_filler<2, con_in_slot>::fill(reinterpret_cast<void**>(&con_in));

    boot_services.AllocatePages = allocate_pages;
    boot_services.FreePages = free_pages;
    boot_services.GetMemoryMap = get_memory_map;
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    boot_services.HandleProtocol = handle_protocol;
    boot_services.LocateHandle = locate_handle;
    boot_services.LocateDevicePath = locate_device_path;
    boot_services.LocateProtocol = locate_protocol;
    boot_services.InstallConfigurationTable = install_configuration_table;
    boot_services.ExitBootServices = exit_boot_services;
    boot_services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // The major version is in the upper half and the minor one in tenths in the lower, so this
    // reads as UEFI 2.7.
    boot_services.Hdr.Revision = (2 << 16) | 70;
    boot_services.Hdr.HeaderSize = sizeof boot_services;
    // Last step for this table: the checksum covers the function pointers set above.
    seal(boot_services.Hdr);

    runtime_services.SetVirtualAddressMap = set_virtual_address_map;
    runtime_services.GetVariable = get_variable;
    runtime_services.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    runtime_services.Hdr.Revision = (2 << 16) | 70;
    runtime_services.Hdr.HeaderSize = sizeof runtime_services;
    seal(runtime_services.Hdr);

    con_out.OutputString = output_string;
    con_out.Mode = &con_out_mode;
    con_out_mode.MaxMode = 1;

    // Next free entry of config_tables. Each optional table below takes one, so the order depends
    // on which of them the host asked for.
    uint32_t tables = 0;
    if (double_params.tree) {
        config_tables[tables].VendorGuid = EFI_DTB_TABLE_GUID;
        config_tables[tables++].VendorTable = reinterpret_cast<void*>(uintptr_t(double_params.tree));
    }
    if (double_params.flags & flag_properties_nx_data) {
        properties = {0x00010000, sizeof properties,
                      EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA};
        config_tables[tables].VendorGuid = EFI_PROPERTIES_TABLE_GUID;
        config_tables[tables++].VendorTable = &properties;
    }
    // Tells the image through the table that SetVirtualAddressMap is not supported. The service
    // stays in its slot, so a call made in spite of this is still logged.
    if (double_params.flags & flag_no_virtual_map_service) {
        rt_properties = {1, sizeof rt_properties,
                         EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP};
        config_tables[tables].VendorGuid = EFI_RT_PROPERTIES_TABLE_GUID;
        config_tables[tables++].VendorTable = &rt_properties;
    }

    system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system_table.Hdr.Revision = (2 << 16) | 70;
    system_table.Hdr.HeaderSize = sizeof system_table;
    system_table.FirmwareVendor = vendor;
    system_table.FirmwareRevision = 0x10000;
    system_table.ConsoleInHandle = &console_handle_object;
    system_table.ConIn = &con_in;
    system_table.ConsoleOutHandle = &console_handle_object;
    system_table.ConOut = &con_out;
    system_table.StandardErrorHandle = &console_handle_object;
    // Shares con_out and with it the line buffer, so text written to both comes out in the order
    // of the calls.
    system_table.StdErr = &con_out;
    system_table.RuntimeServices = &runtime_services;
    system_table.BootServices = &boot_services;
    rng.GetInfo = rng_get_info;
    auto** tcg2_slots = reinterpret_cast<void**>(&tcg2);
    // As with the other tables, the recorders go in first and GetEventLog is set over its slot
    // afterwards.
    for (uint32_t i = 0; i < sizeof tcg2 / 4; ++i)
        tcg2_slots[i] = reinterpret_cast<void*>(&tcg2_unsupported);
    tcg2.GetEventLog = get_event_log;
    if ((double_params.flags & flag_tcg2) && double_params.tpm_final_events) {
        config_tables[tables].VendorGuid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        config_tables[tables++].VendorTable =
            reinterpret_cast<void*>(uintptr_t(double_params.tpm_final_events));
    }
    rng.GetRNG = get_rng;
    // Imitates a seed table left by an earlier boot stage. It needs the memory map, so
    // build_memory_map must have run.
    if (double_params.flags & flag_earlier_seed) {
        uint64_t address = 0;
        map_allocate(AllocateAnyPages, EfiACPIReclaimMemory, 1, address, true);
        auto* header = reinterpret_cast<uint32_t*>(uintptr_t(address));
        // Written by hand in the layout of allocate_pool, so that the image can release the block
        // with FreePool. Going through the service would add a call to the log and the counters
        // that the image did not make. The size of 20 is a 4-byte length and 16 seed bytes.
        header[0] = pool_magic;
        header[1] = 1;
        header[2] = 4 + 16;
        header[3] = ~pool_magic;
        auto* seed = reinterpret_cast<uint8_t*>(header) + pool_header_size;
        seed[0] = 16;
        // The seed is 0xE0 to 0xEF, a pattern easy to recognize in what the image makes of it.
        for (uint32_t i = 0; i < 16; ++i)
            seed[4 + i] = uint8_t(0xE0 + i);
        config_tables[tables].VendorGuid = DORVA_EFI_BOOT_SEED_GUID;
        config_tables[tables++].VendorTable = seed;
        put("double.seed earlier table at ");
        put_hex(uintptr_t(seed));
        end_line();
    }
    system_table.NumberOfTableEntries = tables;
    system_table.ConfigurationTable = config_tables;
    // Sealed after the entry count and the array's address are in place, since both are
    // checksummed.
    seal(system_table.Hdr);
}

void build_memory_map()
{
    map_init();
    // The count comes from the host, so it is also held to the size of the regions array.
    for (uint32_t i = 0; i < double_params.region_count && i < max_board_regions; ++i) {
        const board_region& r = double_params.regions[i];
        map_add_firmware(r.start, r.pages, EFI_MEMORY_TYPE(r.type), r.runtime != 0);
    }
    // The double itself: its code and data stay for runtime services, its stack does not.
    auto pages = [](const uint8_t* start, const uint8_t* end) {
        // Shifting rounds down: 0x3000 bytes are 3 pages, and so are 0x3800.
        return uint64_t(end - start) >> EFI_PAGE_SHIFT;
    };
    map_add_firmware(uintptr_t(double_code_start), pages(double_code_start, double_code_end),
                     EfiRuntimeServicesCode, true);
    map_add_firmware(uintptr_t(double_data_start), pages(double_data_start, double_data_end),
                     EfiRuntimeServicesData, true);
    map_add_firmware(uintptr_t(double_stack_start), pages(double_stack_start, double_stack_top),
                     EfiBootServicesData, false);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 would
// run into the sign bit of an int. Reading byte by byte also works at any alignment, which matters
// when the MMU is off.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Ends the run, so load_image goes on after a check only if the check passed. The exit code 0x7D
// sets this apart from a lack of memory, 0x7C, and from an image that returned, 3.
[[noreturn]] void refuse_image(const char* why)
{
    put("double.error the boot image is not a 32-bit ARM EFI application: ");
    put(why);
    end_line();
    exit_qemu(0x7D);
}

// Loads the PE32 file the way firmware does: pages of EfiLoaderCode for SizeOfImage, the
// headers and each section at its virtual address, zeros everywhere else. Returns the
// entry point's address.
uintptr_t load_image()
{
    const auto* file = reinterpret_cast<const uint8_t*>(uintptr_t(double_params.image_file));
    uint32_t file_size = double_params.image_file_size;
    // 0x40 bytes is the whole MZ header; its last field, at 0x3C, gives the offset of the PE
    // header.
    if (file_size < 0x40 || file[0] != 'M' || file[1] != 'Z')
        refuse_image("no MZ header");
    uint32_t pe = le32(file + 0x3C);
    // 24 bytes are the 4-byte signature and the 20-byte COFF header. The constant is "PE" and two
    // zero bytes read as a little-endian word.
    if (pe + 24 > file_size || le32(file + pe) != 0x00004550)
        refuse_image("no PE signature");
    const uint8_t* coff = file + pe + 4;
    const uint8_t* opt = coff + 20;
    uint16_t sections = le16(coff + 2), opt_size = le16(coff + 16);
    // Accepts machine 0x01C2 (ARM with Thumb), optional-header magic 0x010B (PE32) and subsystem
    // 10 (EFI application).
    if (le16(coff) != 0x01C2 || le16(opt) != 0x010B || le16(opt + 68) != 10)
        refuse_image("machine, optional-header magic or subsystem");
    uint32_t entry_rva = le32(opt + 16), image_size = le32(opt + 56),
             headers_size = le32(opt + 60);

    // Rounded up to whole pages: an image size of 0x2345 takes 3.
    uint64_t pages = (uint64_t(image_size) + EFI_PAGE_MASK) >> EFI_PAGE_SHIFT;
    // base is both input and output. A load address from the host asks for exactly that place; 0
    // leaves the choice to map_allocate, which writes the address back here.
    uint64_t base = double_params.load_address;
    EFI_STATUS status = map_allocate(base ? AllocateAddress : AllocateAnyPages, EfiLoaderCode,
                                     pages, base, false);
    if (status != EFI_SUCCESS) {
        put("double.error no pages for the image at ");
        put_hex(double_params.load_address);
        end_line();
        exit_qemu(0x7C);
    }
    auto* image = reinterpret_cast<uint8_t*>(uintptr_t(base));
    // Clears the whole range before anything is copied, so gaps between sections and data without
    // file contents read as zero.
    fill(image, 0, pages << EFI_PAGE_SHIFT);
    copy(image, file, headers_size < file_size ? headers_size : file_size);
    // The section table begins where the optional header ends, at a distance given by the file
    // itself; each of its entries is 40 bytes.
    const uint8_t* section = opt + opt_size;
    for (uint16_t i = 0; i < sections; ++i, section += 40) {
        uint32_t virtual_size = le32(section + 8), rva = le32(section + 12),
                 raw_size = le32(section + 16), raw = le32(section + 20);
        // The smaller size wins. A section of 0x3000 bytes with 0x200 in the file gets 0x200
        // copied and keeps zeros for the rest, while file padding beyond the virtual size is left
        // out.
        uint32_t n = raw_size < virtual_size ? raw_size : virtual_size;
        if (rva + virtual_size > image_size || raw + n > file_size)
            refuse_image("a section lies outside the image or the file");
        copy(image + rva, file + raw, n);
    }
    // The code was written as data, so the instruction side has to be brought in line before the
    // jump to the entry point.
    sync_icache(image, uint32_t(pages << EFI_PAGE_SHIFT));

    loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image.ParentHandle = &firmware_handle_object;
    loaded_image.SystemTable = &system_table;
    loaded_image.DeviceHandle = volume_device_handle();
    loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(file_path);
    loaded_image.LoadOptionsSize = double_params.options_size;
    loaded_image.LoadOptions = reinterpret_cast<void*>(uintptr_t(double_params.options));
    loaded_image.ImageBase = image;
    // Whole pages, matching the allocation; the log line below shows the size from the header.
    loaded_image.ImageSize = pages << EFI_PAGE_SHIFT;
    loaded_image.ImageCodeType = EfiLoaderCode;
    loaded_image.ImageDataType = EfiLoaderData;

    put("double.load base=");
    put_hex(base);
    put(" size=");
    put_hex(image_size);
    put(" entry=");
    put_hex(base + entry_rva);
    end_line();
    return uintptr_t(base) + entry_rva;
}

void build_file_path()
{
    const char16_t name[] = u"\\EFI\\BOOT\\BOOTARM.EFI";
    // 21 characters and the NUL make 22 units, so the node is 4 + 44 = 48 bytes and, with the
    // 4-byte end node, fills file_path exactly. A longer name needs a larger array.
    uint32_t units = sizeof name / 2; // with the NUL
    file_path[0] = MEDIA_DEVICE_PATH;
    file_path[1] = MEDIA_FILEPATH_DP;
    // The node length is a 16-bit field. At 48 it fits the low byte, and the high byte is 0.
    file_path[2] = uint8_t(4 + 2 * units);
    file_path[3] = 0;
    for (uint32_t i = 0; i < units; ++i) {
        file_path[4 + 2 * i] = uint8_t(name[i]);
        file_path[5 + 2 * i] = uint8_t(name[i] >> 8);
    }
    uint8_t* end = file_path + 4 + 2 * units;
    end[0] = END_DEVICE_PATH_TYPE;
    end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    end[2] = 4;
    end[3] = 0;
}

void report_processor_state()
{
    uint32_t cpsr, control;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    // Hyp mode can read SCTLR as well, but that register governs PL1, so the log would show a
    // setting that is not in force.
    if ((cpsr & 0x1F) == 0x1A)
        asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(control)); // HSCTLR
    else
        asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control)); // SCTLR
    put("double.start cpsr=");
    put_hex(cpsr);
    put(" control=");
    put_hex(control);
    end_line();
}

} // namespace
} // namespace fwd

using namespace fwd;

// The order matters. The map must exist before build_tables may take a page from it for the seed,
// and before load_image takes the image's pages. The loaded-image record refers to the system
// table and the file path, so these are built first.
extern "C" [[noreturn]] void double_main()
{
    double_results.magic = results_magic;
    report_processor_state();
    build_memory_map();
    build_tables();
    build_file_path();
    graphics_init();
    uintptr_t entry = load_image();
    double_results.system_table = uintptr_t(&system_table);
    double_results.image_handle = uintptr_t(image_handle);
    double_results.image_base = uintptr_t(loaded_image.ImageBase);
    double_results.image_entry = entry;
    put("double.enter entry=");
    put_hex(entry);
    put(" image_handle=");
    put_hex(uintptr_t(image_handle));
    put(" system_table=");
    put_hex(uintptr_t(&system_table));
    end_line();
    // The image may change caches and MMU and not return, so what is known so far goes to memory
    // before it starts.
    clean_dcache(&double_results, sizeof double_results);

    // Done last before the entry, so that the loader's own use of the stack below this frame is
    // painted over and not measured.
    paint_stack();
    if (double_params.flags & flag_alignment_checks) {
        // On from here until the image returns or leaves boot services. The double's services
        // called in between run under the same check.
        alignment_checks(true);
        put("double.alignment checks on");
        end_line();
    }
    // Comes back only if the image returns. One that leaves boot services and goes on elsewhere
    // ends the run without the lines below.
    EFI_STATUS status = call_image_entry(entry, image_handle, &system_table);

    // Prints text that the image left without a final newline, ahead of the report of its return.
    flush_console();
    double_results.returned = 1;
    double_results.return_status = status;
    put("double.returned status=");
    put_hex(status);
    end_line();
    exit_qemu(3);
}

namespace fwd {
// Patched by the host before the run; see tests/qemu/firmware_double.py.
__attribute__((section(".double_params"), used)) params double_params = {};
// Starts as all zeros, which the counters and the rule that an unset final map is 0 depend on.
results double_results = {};
} // namespace fwd
