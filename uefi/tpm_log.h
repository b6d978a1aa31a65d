// The TPM event log handed to the kernel: a copy of the firmware's log in the
// measured_boot_log configuration table, and the measure of crypto-agile events.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct measured_boot_log {
    uint32_t log_byte_count;     // bytes of log_contents
    uint32_t final_events_bytes; // bytes of events in the final-events table at the copy
    uint8_t log_format;          // 1: TCG 1.2; 2: crypto-agile
    uint8_t log_contents[3];     // log_byte_count bytes, then zeros up to the block's end
};
static_assert(offsetof(measured_boot_log, final_events_bytes) == 4, "measured_boot_log layout");
static_assert(offsetof(measured_boot_log, log_format) == 8, "measured_boot_log layout");
static_assert(offsetof(measured_boot_log, log_contents) == 9, "measured_boot_log layout");
// The block is the log's size plus this.
static_assert(sizeof(measured_boot_log) == 12, "measured_boot_log layout");

// Firmware bytes that may be read: from start, size bytes.
struct firmware_bytes {
    const uint8_t* start;
    uint32_t size;
};

// The byte length of one TCG_PCR_EVENT2, measured with the digest sizes that the log's
// first event (header) declares; 0 when it cannot be measured, also when
// any byte of it, or of the header's part that is read, would lie outside its bytes.
uint32_t event2_size(firmware_bytes event, firmware_bytes header);

// For each address, the number of bytes of firmware memory in use from it on, to the end
// of the run of adjacent memory-map entries of the type of the entry that holds it: 0 for
// address 0 and for an address the map describes as free or not at all. The map is read
// into pool memory and released again; false when it cannot be read.
bool firmware_bytes_in_use(const uint32_t* addresses, uint32_t* sizes, uint32_t count);
