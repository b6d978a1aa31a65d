// Copies the firmware's TPM event log into a configuration table for the kernel, which can
// no longer ask the TCG2 protocol once boot services have ended.
//
// The log, its events' lengths and the final-events table's count all come from firmware
// memory. Every read stays inside the memory that the firmware's memory map shows in use
// around the log (and around the final-events table): an event whose digests or data
// would pass that end cannot be measured, and is treated as any other event that cannot.

#include "tpm_log.h"

#include <string.h>

#include "config_tables.h"
#include "console.h"
#include "firmware.h"
#include "memory.h"
#include "periphery.h"
#include "uefi/config_table.h"
#include "uefi/dorva_guids.h"
#include "uefi/protocol/tcg2.h"

namespace {

// TCG_PCR_EVENT: PCRIndex, EventType, SHA-1 digest, EventSize, then the data.
constexpr uint32_t pcr_event_type_offset = 4;
constexpr uint32_t pcr_event_digest_offset = 8;
constexpr uint32_t pcr_event_digest_bytes = 20;
constexpr uint32_t pcr_event_size_offset = 28;
constexpr uint32_t pcr_event_data_offset = 32;
// The header event's data (its signature "Spec ID Event03").
constexpr uint32_t agile_header_signature_offset = 32;
constexpr uint32_t agile_header_algorithm_count_offset = 56;
constexpr uint32_t agile_header_pairs_offset = 60;
constexpr uint32_t agile_header_pair_bytes = 4;
constexpr char agile_header_signature[16] = "Spec ID Event03";
constexpr uint32_t ev_no_action = 3;
// TCG_PCR_EVENT2: PCRIndex, EventType, digest count, digests, EventSize, data.
constexpr uint32_t event2_digest_count_offset = 8;
constexpr uint32_t event2_digests_offset = 12;
// EFI_TCG2_FINAL_EVENTS_TABLE: Version, NumberOfEvents, events.
constexpr uint32_t final_events_count_offset = 8;
constexpr uint32_t final_events_offset = 16;
// The TPM algorithm registry names far fewer hash algorithms than this; a header that
// claims more is not trusted, which also keeps the digest lookups short.
constexpr uint32_t max_log_algorithms = 64;

uint16_t read_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t read_u32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const uint8_t* address_bytes(uint32_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// The algorithm count of a valid header event whose pairs lie inside its own data and
// inside its bytes; 0 otherwise.
uint32_t agile_header_algorithms(firmware_bytes header)
{
    const uint8_t* h = header.start;
    if (h == nullptr || header.size < agile_header_pairs_offset)
        return 0;
    if (read_u32(h) != 0 || read_u32(h + pcr_event_type_offset) != ev_no_action)
        return 0;
    for (uint32_t i = 0; i < pcr_event_digest_bytes; i++)
        if (h[pcr_event_digest_offset + i] != 0)
            return 0;
    if (memcmp(h + agile_header_signature_offset, agile_header_signature, sizeof agile_header_signature) != 0)
        return 0;
    uint32_t count = read_u32(h + agile_header_algorithm_count_offset);
    uint64_t data_end = uint64_t(pcr_event_data_offset) + read_u32(h + pcr_event_size_offset);
    uint64_t pairs_end = agile_header_pairs_offset + uint64_t(count) * agile_header_pair_bytes;
    if (count == 0 || count > max_log_algorithms || pairs_end > data_end ||
        data_end > header.size)
        return 0;
    return count;
}

// Bytes in use from address to the end of its run of same-type map entries.
uint32_t extent_in_map(const uint8_t* map, UINTN map_size, UINTN descriptor_size,
                       uint32_t address)
{
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return 0;
    UINTN count = map_size / descriptor_size;
    bool found = false;
    uint32_t type = 0;
    uint64_t end = 0;
    // Each round extends the run by an entry that starts where it ends, so a map of n
    // entries needs at most n rounds.
    for (bool grew = true; grew;) {
        grew = false;
        for (UINTN i = 0; i < count; i++) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, map + i * descriptor_size, sizeof d);
            if (d.NumberOfPages > (UINT64_MAX >> EFI_PAGE_SHIFT) ||
                d.PhysicalStart > UINT64_MAX - (d.NumberOfPages << EFI_PAGE_SHIFT))
                continue;
            uint64_t stop = d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
            if (!found) {
                if (d.Type != EfiConventionalMemory && d.PhysicalStart <= address &&
                    address < stop) {
                    found = true;
                    type = d.Type;
                    end = stop;
                    grew = true;
                }
            } else if (d.Type == type && d.PhysicalStart == end && stop > end) {
                end = stop;
                grew = true;
            }
        }
    }
    if (!found)
        return 0;
    uint64_t bytes = end - address;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The length of the log's last entry, or 0 when it cannot be measured inside the bytes
// from its start to the end of the memory in use.
uint32_t last_entry_size(EFI_TCG2_EVENT_LOG_FORMAT format, firmware_bytes last,
                         firmware_bytes header)
{
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return event2_size(last, header);
    if (last.size < pcr_event_data_offset)
        return 0;
    uint64_t size = uint64_t(pcr_event_data_offset) + read_u32(last.start + pcr_event_size_offset);
    return size > last.size ? 0 : static_cast<uint32_t>(size);
}

// Bytes of events in the final-events table, measured as the main log's events are.
uint32_t final_events_size(firmware_bytes table, firmware_bytes header)
{
    if (table.start == nullptr || table.size < final_events_offset)
        return 0;
    uint64_t number = uint64_t(read_u32(table.start + final_events_count_offset)) |
                      uint64_t(read_u32(table.start + final_events_count_offset + 4)) << 32;
    if (number == 0)
        return 0;
    int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number));
    uint32_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        uint32_t offset = final_events_offset + total;
        if (offset >= table.size)
            break;
        uint32_t size = event2_size({table.start + offset, table.size - offset}, header);
        // An event that cannot be measured ends the count: every later step would stay on
        // it and add nothing.
        if (size == 0)
            break;
        total += size;
    }
    return total;
}

// Whether a GetEventLog answer names a log that this stub can copy. It reaches the low
// 4 GiB only: a location above that counts as no log of the format, whatever its low
// 32 bits name. A last entry above 4 GiB, past a log below it, leaves the end of the log
// out of reach, and its low bits would measure some other event: the answer is refused
// as a whole rather than copied in part.
bool reachable_log(EFI_STATUS status, EFI_PHYSICAL_ADDRESS location,
                   EFI_PHYSICAL_ADDRESS last_entry)
{
    return status == EFI_SUCCESS && location != 0 && location <= UINT32_MAX &&
           last_entry <= UINT32_MAX;
}

} // namespace

bool firmware_bytes_in_use(const uint32_t* addresses, uint32_t* sizes, uint32_t count)
{
    EFI_MEMORY_DESCRIPTOR* map;
    UINTN map_size, descriptor_size, buffer_size;
    memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr,
                                  &buffer_size};
    if (read_memory_map(&request) != EFI_SUCCESS)
        return false;
    for (uint32_t i = 0; i < count; i++)
        sizes[i] = addresses[i] == 0 ? 0
                                     : extent_in_map(reinterpret_cast<const uint8_t*>(map),
                                                     map_size, descriptor_size, addresses[i]);
    boot_services()->FreePool(map);
    return true;
}

uint32_t event2_size(firmware_bytes event, firmware_bytes header)
{
    uint32_t algorithms = agile_header_algorithms(header);
    if (algorithms == 0 || event.start == nullptr || event.size < event2_digests_offset)
        return 0;
    const uint8_t* e = event.start;
    if (read_u32(e + event2_digest_count_offset) != algorithms)
        return 0;
    const uint8_t* pairs = header.start + agile_header_pairs_offset;
    uint64_t position = event2_digests_offset;
    for (uint32_t i = 0; i < algorithms; i++) {
        if (position + 2 > event.size)
            return 0;
        uint16_t id = read_u16(e + position);
        position += 2;
        uint32_t pair = 0;
        while (pair < algorithms && read_u16(pairs + pair * agile_header_pair_bytes) != id)
            pair++;
        if (pair == algorithms)
            return 0;
        position += read_u16(pairs + pair * agile_header_pair_bytes + 2);
    }
    if (position + 4 > event.size)
        return 0;
    uint32_t data_size = read_u32(e + position);
    if (read_u32(e + pcr_event_type_offset) == 0 && data_size == 0)
        return 0;
    uint64_t size = position + 4 + data_size;
    return size > event.size ? 0 : static_cast<uint32_t>(size);
}

void publish_tpm_event_log()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_TCG2_PROTOCOL* tcg2;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2)) !=
        EFI_SUCCESS)
        return;

    EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_PHYSICAL_ADDRESS location = 0, last_entry = 0;
    BOOLEAN truncated = 0;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (!reachable_log(status, location, last_entry)) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        location = last_entry = 0;
        status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
        if (!reachable_log(status, location, last_entry))
            return;
    }
    uint32_t log = static_cast<uint32_t>(location);
    uint32_t last = static_cast<uint32_t>(last_entry);
    bool agile = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    uint32_t final_table = agile ? reinterpret_cast<uintptr_t>(
                                       lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID))
                                 : 0;

    // How far the memory around the log and the final-events table may be read.
    const uint32_t addresses[2] = {log, final_table};
    uint32_t in_use[2];
    if (!firmware_bytes_in_use(addresses, in_use, 2)) {
        stub_print("\x01" "3ERROR: Unable to allocate memory for event log\n");
        return;
    }

    // The first event lies before the last one, when there is more than one.
    firmware_bytes header = {address_bytes(log), in_use[0]};
    if (last > log && last - log < header.size)
        header.size = last - log;

    uint32_t log_size = 0;
    if (last != 0 && last >= log && last - log < in_use[0]) {
        uint32_t offset = last - log;
        firmware_bytes last_bytes = {address_bytes(last), in_use[0] - offset};
        // An entry that cannot be measured is left out: the copy ends where it begins.
        log_size = offset + last_entry_size(format, last_bytes, header);
    }
    // in_use[0] bounds log_size; the block adds the header and three spare bytes.
    if (log_size > UINT32_MAX - sizeof(measured_boot_log))
        log_size = 0;

    measured_boot_log* record;
    if (bs->AllocatePool(EfiLoaderData, log_size + sizeof(measured_boot_log),
                         reinterpret_cast<void**>(&record)) != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_bytes = 0;
    if (agile)
        final_bytes = final_events_size({address_bytes(final_table), in_use[1]}, header);

    memset(record, 0, log_size + sizeof(measured_boot_log));
    record->log_byte_count = log_size;
    record->final_events_bytes = final_bytes;
    record->log_format = static_cast<uint8_t>(format);
    memcpy(record->log_contents, address_bytes(log), log_size);

    if (bs->InstallConfigurationTable(&DORVA_EFI_MEASURED_BOOT_LOG_GUID, record) != EFI_SUCCESS)
        bs->FreePool(record);
}
