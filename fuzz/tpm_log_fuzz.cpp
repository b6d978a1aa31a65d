// Fuzzes the TPM event log copy with arbitrary logs and final-events tables placed in
// firmware memory, and the event measure on exact heap copies.
//
// Input: a control byte (which GetEventLog answers succeed, whether there is a
// final-events table), the last entry's offset (16 bits), the log's length (16 bits),
// then the log's bytes and the table's bytes. The log and the table each end where their
// memory ends; the free memory around them is poisoned, so AddressSanitizer sees any read
// outside them.
//
// Checks: the record's sizes equal those of an independent bounded reader of the same
// formats; its contents are the log's first bytes; nothing but the record stays allocated;
// nothing is printed; the event measure never passes its bytes.

#include <string.h>

#include <memory>
#include <vector>

#include "fake_firmware/fake_devices.h"
#include "fuzz_support.h"
#include "periphery.h"
#include "tpm_log.h"
#include "uefi/config_table.h"
#include "uefi/dorva_guids.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t u32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t u16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// The reference measure: b[from..end) is the event, header the first event's bytes.
uint64_t reference_event2(const Bytes& b, size_t from, const Bytes& header)
{
    // The header.
    if (header.size() < 60 || u32(header, 0) != 0 || u32(header, 4) != 3)
        return 0;
    for (int i = 8; i < 28; i++)
        if (header[i])
            return 0;
    static const char signature[16] = "Spec ID Event03";
    if (memcmp(header.data() + 32, signature, 16) != 0)
        return 0;
    uint64_t algorithms = u32(header, 56);
    uint64_t data_end = 32 + uint64_t(u32(header, 28));
    if (algorithms == 0 || algorithms > 64 || 60 + 4 * algorithms > data_end ||
        data_end > header.size())
        return 0;
    // The event.
    size_t size = b.size() - from;
    if (size < 12 || u32(b, from + 8) != algorithms)
        return 0;
    uint64_t p = 12;
    for (uint64_t d = 0; d < algorithms; d++) {
        if (p + 2 > size)
            return 0;
        uint16_t id = u16(b, from + p);
        p += 2;
        bool known = false;
        for (uint64_t k = 0; k < algorithms && !known; k++)
            if (u16(header, 60 + 4 * k) == id) {
                known = true;
                p += u16(header, 62 + 4 * k);
            }
        if (!known)
            return 0;
    }
    if (p + 4 > size)
        return 0;
    uint32_t event_size = u32(b, from + p);
    if (u32(b, from + 4) == 0 && event_size == 0)
        return 0;
    uint64_t total = p + 4 + event_size;
    return total > size ? 0 : total;
}

struct Placed {
    uint32_t address;
    uint32_t region;
};

constexpr uint32_t log_region_offset = 0x40000;
constexpr uint32_t table_region_offset = 0x80000;
constexpr uint32_t region_pages = 3; // the inputs are at most 8 KiB

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    auto& fw = fresh_firmware();
    static fake_uefi::FakeTpm* tpm = [] {
        auto* device = new fake_uefi::FakeTpm();
        device->install();
        return device;
    }();

    uint8_t control = data[0];
    uint32_t last_offset = data[1] | data[2] << 8;
    size_t log_length = std::min<size_t>(data[3] | data[4] << 8, size - 5);
    Bytes log(data + 5, data + 5 + log_length);
    Bytes table(data + 5 + log_length, data + size);
    if (log.empty())
        log.push_back(0);

    // The event measure on exact copies, with the log's first bytes as the header.
    {
        Bytes header(log.begin(), log.begin() + std::min<size_t>(log.size(), 128));
        auto event = std::make_unique<uint8_t[]>(table.size());
        if (!table.empty())
            memcpy(event.get(), table.data(), table.size());
        auto header_copy = std::make_unique<uint8_t[]>(header.size());
        memcpy(header_copy.get(), header.data(), header.size());
        uint32_t measured = event2_size({event.get(), uint32_t(table.size())},
                                        {header_copy.get(), uint32_t(header.size())});
        FUZZ_CHECK(measured == reference_event2(table, 0, header));
    }

    uint32_t base = fw.arena_base();
    uint32_t location = fake_uefi::place_at_region_end(fw, base + log_region_offset, log);
    uint32_t log_end = location + uint32_t(log.size());
    bool with_table = control & 4;
    uint32_t table_at = 0;
    if (with_table && table.size() >= 16) {
        table_at = fake_uefi::place_at_region_end(fw, base + table_region_offset, table,
                                                  EfiACPIMemoryNVS);
        fw.append_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                               reinterpret_cast<void*>(uintptr_t(table_at)));
    }
    uint32_t last = (control & 8) ? 0 : location + last_offset;
    bool agile = control & 1;
    tpm->answers.clear();
    tpm->answers[1] = {EFI_SUCCESS, location, last, 0};
    if (agile)
        tpm->answers[2] = {EFI_SUCCESS, location, last, uint8_t(control >> 7)};

    publish_tpm_event_log();

    auto* record = static_cast<measured_boot_log*>(fw.config_table(DORVA_EFI_MEASURED_BOOT_LOG_GUID));
    FUZZ_CHECK(record != nullptr);

    // The reference: the log's memory ends with the log.
    uint64_t expected_size = 0;
    if (last != 0 && last_offset < log.size()) {
        uint64_t length;
        if (agile) {
            Bytes header(log.begin(), last_offset > 0 ? log.begin() + last_offset : log.end());
            length = reference_event2(log, last_offset, header);
        } else {
            length = 0;
            if (log.size() - last_offset >= 32) {
                uint64_t whole = 32 + uint64_t(u32(log, last_offset + 28));
                length = whole > log.size() - last_offset ? 0 : whole;
            }
        }
        expected_size = last_offset + length;
    }
    uint64_t expected_final = 0;
    if (agile && table_at != 0) {
        Bytes header(log.begin(), last > location && last_offset < log.size()
                                      ? log.begin() + last_offset
                                      : log.end());
        uint64_t number = uint64_t(u32(table, 8)) | uint64_t(u32(table, 12)) << 32;
        int32_t count = number ? int32_t(uint32_t(number)) : 0;
        for (int32_t i = 0; i < count; i++) {
            if (16 + expected_final >= table.size())
                break;
            uint64_t length = reference_event2(table, size_t(16 + expected_final), header);
            if (length == 0)
                break;
            expected_final += length;
        }
    }
    FUZZ_CHECK(record->log_byte_count == expected_size);
    FUZZ_CHECK(record->final_events_bytes == expected_final);
    FUZZ_CHECK(record->log_format == (agile ? 2 : 1));
    FUZZ_CHECK(memcmp(record->log_contents, log.data(), record->log_byte_count) == 0);
    FUZZ_CHECK(fw.live_pool_count() == 1);
    FUZZ_CHECK(fw.console_chunks().empty());
    FUZZ_CHECK(fw.violations().empty());
    (void)log_end;

    // Back to the firmware of the next input.
    fw.install_configuration_table(&DORVA_EFI_MEASURED_BOOT_LOG_GUID, nullptr);
    fw.free_pool(record);
    if (table_at)
        fw.install_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    fw.set_memory(EfiConventionalMemory, base + log_region_offset, region_pages);
    fw.set_memory(EfiConventionalMemory, base + table_region_offset, region_pages);
    return 0;
}
