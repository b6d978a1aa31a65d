// The TPM event log copy: the measure of crypto-agile events, the final-events count and
// logs whose lengths and counts lie.

#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <utility>
#include <vector>

#include "fake_firmware/fake_devices.h"
#include "periphery.h"
#include "stub_test.h"
#include "tpm_log.h"
#include "uefi/config_table.h"
#include "uefi/dorva_guids.h"

using fake_uefi::EventLogAnswer;
using fake_uefi::FakeTpm;
using fake_uefi::Service;

namespace {

using Bytes = std::vector<uint8_t>;
using Bank = std::pair<uint16_t, uint16_t>; // algorithm id, digest size

constexpr uint16_t sha1 = 0x0004, sha256 = 0x000b, sm3 = 0x0012;
const std::vector<Bank> two_banks = {{sha1, 20}, {sha256, 32}};

void put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void poke32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A TCG_PCR_EVENT with data_size bytes of data.
Bytes pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size, uint8_t fill = 0x5c)
{
    Bytes b;
    put32(b, pcr);
    put32(b, type);
    b.insert(b.end(), 20, 0x11);
    put32(b, data_size);
    b.insert(b.end(), data_size, fill);
    return b;
}

// The header event of a crypto-agile log.
Bytes agile_header_event(const std::vector<Bank>& banks)
{
    Bytes data;
    const char signature[16] = "Spec ID Event03";
    data.insert(data.end(), signature, signature + 16);
    put32(data, 0);                            // platform class
    data.insert(data.end(), {0, 2, 0, 2});     // minor, major, errata, uintn size
    put32(data, uint32_t(banks.size()));
    for (const Bank& bank : banks) {
        put16(data, bank.first);
        put16(data, bank.second);
    }
    data.push_back(0); // vendorInfoSize
    Bytes b;
    put32(b, 0);
    put32(b, 3);
    b.insert(b.end(), 20, 0);
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A TCG_PCR_EVENT2 with digests of these banks.
Bytes event2(const std::vector<Bank>& digests, uint32_t data_size, uint32_t type = 13,
             uint32_t count_override = ~0u)
{
    Bytes b;
    put32(b, 7);
    put32(b, type);
    put32(b, count_override != ~0u ? count_override : uint32_t(digests.size()));
    for (const Bank& d : digests) {
        put16(b, d.first);
        b.insert(b.end(), d.second, 0xd1);
    }
    put32(b, data_size);
    b.insert(b.end(), data_size, 0xe5);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

firmware_bytes view(const Bytes& b)
{
    return {b.data(), uint32_t(b.size())};
}

// --- Measuring one event ---------------------------------------------------------------------

TEST(Event2Size, TwoBankEventOf82Bytes)
{
    Bytes header = agile_header_event(two_banks);
    Bytes event = event2(two_banks, 10);
    ASSERT_EQ(event.size(), 82u);
    EXPECT_EQ(event2_size(view(event), view(header)), 82u);
    // The digests may come in any order, and an id may lie at any alignment.
    Bytes odd = agile_header_event({{sha1, 20}, {sm3, 3}});
    EXPECT_EQ(event2_size(view(event2({{sm3, 3}, {sm3, 3}}, 1)), view(odd)), 12u + 10 + 4 + 1);
}

TEST(Event2Size, TheFirstPairOfAnIdWins)
{
    Bytes header = agile_header_event({{sha1, 20}, {sha1, 32}});
    Bytes event = event2({{sha1, 20}, {sha1, 20}}, 0, 13);
    EXPECT_EQ(event2_size(view(event), view(header)), 12u + 44 + 4);
}

struct HeaderFault {
    const char* what;
    size_t at;
    uint32_t value;
};

TEST(Event2Size, AnInvalidHeaderMeasuresNothing)
{
    Bytes event = event2(two_banks, 10);
    const HeaderFault faults[] = {
        {"PCRIndex", 0, 1},
        {"EventType", 4, 4},
        {"digest", 12, 1},
        {"signature", 32, 0x63657073},     // lower-case first letter
        {"signature NUL", 44, 0x58333074}, // "t03X": no NUL after "Event03"
        {"no algorithms", 56, 0},
        {"more algorithms than pairs in its data", 56, 3},
        {"EventSize short of the pairs", 28, 30},
        {"EventSize past the header's bytes", 28, 1000},
        {"an absurd algorithm count", 56, 0xffffffff},
    };
    for (const HeaderFault& f : faults) {
        SCOPED_TRACE(f.what);
        Bytes header = agile_header_event(two_banks);
        poke32(header, f.at, f.value);
        EXPECT_EQ(event2_size(view(event), view(header)), 0u);
        // Nor does an event of no digests match the 0 that stands for an invalid header.
        EXPECT_EQ(event2_size(view(event2({}, 10)), view(header)), 0u);
    }
}

TEST(Event2Size, HeadersAtTheirLimits)
{
    auto banks = [](uint16_t n) {
        std::vector<Bank> b;
        for (uint16_t i = 0; i < n; i++)
            b.push_back({uint16_t(0x100 + i), 1});
        return b;
    };
    // Data that ends with its pairs (no vendorInfoSize), and bytes that end with the data.
    Bytes bare = agile_header_event(two_banks);
    bare.pop_back();
    poke32(bare, 28, uint32_t(bare.size() - 32));
    struct Case {
        const char* what;
        Bytes header, event;
        uint32_t size;
    } cases[] = {
        {"64 algorithms, the most trusted", agile_header_event(banks(64)), event2(banks(64), 1),
         12 + 64 * 3 + 4 + 1},
        {"65 algorithms", agile_header_event(banks(65)), event2(banks(65), 1), 0},
        {"data that ends with its pairs", bare, event2(two_banks, 10), 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(event2_size(view(c.event), view(c.header)), c.size);
    }
}

TEST(Event2Size, EventsThatCannotBeMeasured)
{
    Bytes header = agile_header_event(two_banks);
    struct Case {
        const char* what;
        Bytes event;
        uint32_t size;
    } cases[] = {
        {"one digest of two", event2({{sha1, 20}}, 10), 0},
        {"three digests of two", event2({{sha1, 20}, {sha256, 32}, {sha1, 20}}, 10), 0},
        {"an unknown algorithm", event2({{sha1, 20}, {sm3, 32}}, 10), 0},
        {"EventType 0 and no data", event2(two_banks, 0, 0), 0},
        {"EventType 0 with data", event2(two_banks, 1, 0), 73},
        {"no data", event2(two_banks, 0, 13), 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(event2_size(view(c.event), view(header)), c.size);
    }
}

TEST(Event2Size, NothingIsReadPastTheEventsBytes)
{
    Bytes header = agile_header_event(two_banks);
    Bytes event = event2(two_banks, 10);
    // Cut short anywhere, the event cannot be measured; exactly whole, it can. (The
    // copies are exact heap blocks, so AddressSanitizer sees every byte read past them.)
    for (size_t size = 0; size < event.size(); size++) {
        Bytes cut(event.begin(), event.begin() + size);
        EXPECT_EQ(event2_size(view(cut), view(header)), 0u) << size;
    }
    // A data size that passes the bytes, also one that would wrap a 32-bit sum.
    for (uint32_t data_size : {11u, 0xfffffff0u, 0xffffffffu}) {
        poke32(event, 68, data_size);
        EXPECT_EQ(event2_size(view(event), view(header)), 0u) << data_size;
    }
    // A header cut short.
    for (size_t size : {size_t(0), size_t(59), header.size() - 1}) {
        Bytes cut(header.begin(), header.begin() + size);
        EXPECT_EQ(event2_size(view(event2(two_banks, 10)), view(cut)), 0u) << size;
    }
}

// --- Publishing the log ----------------------------------------------------------------------

// The fake's map with one entry rewritten, for page counts and starts that the fake cannot
// hold: the entry that starts at `at` becomes one of the type from start, of pages pages.
// With past_end, that entry is instead left in the buffer just past the map's end, as an
// older, longer map may leave one there.
struct EntryRewrite {
    uint64_t at, start, pages;
    uint32_t type;
    bool past_end = false;
} rewrite;

EFI_STATUS EFIAPI rewriting_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                           UINTN* dsize, UINT32* version)
{
    UINTN buffer = *size;
    EFI_STATUS status =
        fake_uefi::FakeFirmware::current().get_memory_map(size, map, key, dsize, version);
    if (rewrite.past_end) {
        if (status == EFI_SUCCESS && buffer - *size >= *dsize) {
            EFI_MEMORY_DESCRIPTOR d = {};
            d.Type = rewrite.type;
            d.PhysicalStart = rewrite.start;
            d.NumberOfPages = rewrite.pages;
            d.Attribute = EFI_MEMORY_WB;
            memcpy(reinterpret_cast<uint8_t*>(map) + *size, &d, sizeof d);
        }
        return status;
    }
    for (UINTN at = 0; status == EFI_SUCCESS && at + *dsize <= *size; at += *dsize) {
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map) + at);
        if (d->PhysicalStart == rewrite.at) {
            d->PhysicalStart = rewrite.start;
            d->NumberOfPages = rewrite.pages;
            d->Type = rewrite.type;
        }
    }
    return status;
}

// Counts the stub's measures of an unmeasurable event that fills one page of firmware
// memory. That page and the page of the log's header take turns at being unreadable: a read
// of the one makes it readable and the other not. A measure reads the header, then the
// event's wrong digest count, and gives up: each one faults on the event's page once. At
// the second the digest count (byte 8) is made right, so that a walk that would stay on
// the event for ever moves past it and ends (the count then goes on rising with the reads
// of the now measurable event).
class MeasureCounter {
public:
    MeasureCounter(uint32_t event_page, uint32_t header_page)
    {
        state.event_page = event_page;
        state.header_page = header_page;
        state.measures = 0;
        struct sigaction action = {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, &state.previous);
        protect(event_page, PROT_NONE);
    }
    ~MeasureCounter()
    {
        protect(state.event_page, PROT_READ | PROT_WRITE);
        protect(state.header_page, PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &state.previous, nullptr);
    }
    int measures() const { return state.measures; }

private:
    struct State {
        uint32_t event_page, header_page;
        int measures;
        struct sigaction previous;
    };
    static inline State state;

    static void protect(uint32_t page, int access)
    {
        mprotect(reinterpret_cast<void*>(uintptr_t(page)), EFI_PAGE_SIZE, access);
    }
    static void on_fault(int, siginfo_t* info, void*)
    {
        uint32_t page = uint32_t(reinterpret_cast<uintptr_t>(info->si_addr)) & ~EFI_PAGE_MASK;
        if (page == state.event_page) {
            protect(state.event_page, PROT_READ | PROT_WRITE);
            protect(state.header_page, PROT_NONE);
            if (++state.measures == 2)
                reinterpret_cast<uint8_t*>(uintptr_t(page))[8] = 2;
        } else if (page == state.header_page) {
            protect(state.header_page, PROT_READ | PROT_WRITE);
            protect(state.event_page, PROT_NONE);
        } else {
            // Not ours: the read faults again, and the previous handler reports it.
            sigaction(SIGSEGV, &state.previous, nullptr);
        }
    }
};

// Runs f and tells whether it read page 0, which the host cannot map: the read faults, and
// the run ends there.
bool reads_page_zero(void (*f)())
{
    static sigjmp_buf jump;
    static struct sigaction previous;
    struct sigaction action = {};
    action.sa_sigaction = [](int, siginfo_t* info, void*) {
        if (reinterpret_cast<uintptr_t>(info->si_addr) < EFI_PAGE_SIZE)
            siglongjmp(jump, 1);
        // Not ours: the read faults again, and the previous handler reports it.
        sigaction(SIGSEGV, &previous, nullptr);
    };
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    if (sigsetjmp(jump, 1) == 0) {
        f();
        sigaction(SIGSEGV, &previous, nullptr);
        return false;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    return true;
}

class TpmLogTest : public StubTest {
protected:
    TpmLogTest() { tpm.install(); }

    // A new firmware with the TPM on it, answering nothing yet.
    void restart()
    {
        restart_firmware(fake_uefi::Config());
        tpm.answers.clear();
        tpm.install();
    }

    uint32_t region(int n) const { return fw->arena_base() + 0x200000 + n * 0x100000; }

    // Places the events in firmware memory as one log; answers format 2 with it.
    void agile_log(const std::vector<Bytes>& events, int format = 2)
    {
        Bytes all;
        std::vector<size_t> starts;
        for (const Bytes& e : events) {
            starts.push_back(all.size());
            all.insert(all.end(), e.begin(), e.end());
        }
        log_bytes = all;
        location = fake_uefi::place_at_region_end(*fw, region(0), all);
        last = location + uint32_t(starts.back());
        tpm.answers[format] = {EFI_SUCCESS, location, last, 0};
    }

    // The final-events table with these events and this NumberOfEvents; its address.
    uint32_t final_events(const std::vector<Bytes>& events, uint64_t number)
    {
        Bytes table;
        put32(table, 1);
        put32(table, 0);
        put32(table, uint32_t(number));
        put32(table, uint32_t(number >> 32));
        for (const Bytes& e : events)
            table.insert(table.end(), e.begin(), e.end());
        uint32_t at = fake_uefi::place_at_region_end(*fw, region(2), table, EfiACPIMemoryNVS);
        fw->append_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                reinterpret_cast<void*>(uintptr_t(at)));
        return at;
    }

    const measured_boot_log* record() const
    {
        return static_cast<const measured_boot_log*>(
            fw->config_table(DORVA_EFI_MEASURED_BOOT_LOG_GUID));
    }

    // The record holds the first size bytes of the log, and the block nothing more.
    void expect_record(uint32_t size, uint32_t final_bytes, uint8_t format)
    {
        const measured_boot_log* r = record();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->log_byte_count, size);
        EXPECT_EQ(r->final_events_bytes, final_bytes);
        EXPECT_EQ(r->log_format, format);
        auto block = fw->pool_block(r);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->size, size + 12);
        EXPECT_EQ(block->type, static_cast<uint32_t>(EfiLoaderData));
        ASSERT_LE(size, log_bytes.size());
        EXPECT_EQ(memcmp(r->log_contents, log_bytes.data(), size), 0);
        const uint8_t* tail = r->log_contents + size;
        EXPECT_EQ(tail[0] | tail[1] | tail[2], 0);
        EXPECT_EQ(fw->live_pool_count(), 1u);
        EXPECT_EQ(console(), "");
        EXPECT_TRUE(fw->violations().empty());
    }

    FakeTpm tpm;
    Bytes log_bytes;
    uint32_t location = 0, last = 0;
};

TEST_F(TpmLogTest, CopiesACryptoAgileLog)
{
    // Memory maps of padded descriptors and of bare ones.
    for (uint32_t stride : {48u, uint32_t(sizeof(EFI_MEMORY_DESCRIPTOR))}) {
        SCOPED_TRACE(stride);
        restart();
        fw->set_descriptor_size(stride);
        agile_log({agile_header_event(two_banks), event2(two_banks, 10), event2(two_banks, 300)});
        publish_tpm_event_log();
        expect_record(uint32_t(log_bytes.size()), 0, 2);
    }
    EXPECT_EQ(tpm.formats_asked(), (std::vector<uint32_t>{2, 2})); // never format 1
}

TEST_F(TpmLogTest, TruncatedFlagChangesNothing)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    tpm.answers[2].truncated = 1;
    publish_tpm_event_log();
    expect_record(uint32_t(log_bytes.size()), 0, 2);
}

TEST_F(TpmLogTest, FallsBackToATcg12Log)
{
    agile_log({pcr_event(0, 8, 40), pcr_event(4, 5, 9)}, 1);
    final_events({event2(two_banks, 1)}, 1); // not looked at for a TCG 1.2 log
    publish_tpm_event_log();
    expect_record(uint32_t(log_bytes.size()), 0, 1);
    EXPECT_EQ(tpm.formats_asked(), (std::vector<uint32_t>{2, 1}));

    // A log of one event: its last entry is its first.
    restart();
    agile_log({pcr_event(0, 8, 40)}, 1);
    publish_tpm_event_log();
    expect_record(uint32_t(log_bytes.size()), 0, 1);

    // Format-2 answers that cannot be used fall back too: location 0, and addresses above
    // 4 GiB, which this stub cannot reach whatever their low 32 bits say.
    constexpr uint64_t g4 = 1ull << 32;
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        restart();
        // A last event without data: its 32 bytes end where its memory ends.
        agile_log({pcr_event(0, 8, 40), pcr_event(4, 5, 0)}, 1);
        const EventLogAnswer format2[] = {
            {EFI_SUCCESS, 0, 0x1000},
            {EFI_SUCCESS, g4, 0},                    // low 32 bits 0
            {EFI_SUCCESS, g4 + location, g4 + last}, // low 32 bits name a log
            {EFI_SUCCESS, location, g4 + last},      // only the last entry above
        };
        tpm.answers[2] = format2[n];
        publish_tpm_event_log();
        expect_record(uint32_t(log_bytes.size()), 0, 1);
    }
}

TEST_F(TpmLogTest, NoLogNoRecord)
{
    struct Case {
        EventLogAnswer format2, format1;
    } cases[] = {
        {{EFI_UNSUPPORTED}, {EFI_UNSUPPORTED}},
        {{EFI_SUCCESS, 0, 0}, {EFI_SUCCESS, 0, 0}},
        {{EFI_DEVICE_ERROR}, {EFI_SUCCESS, 0, 0x5000}},
        // Above 4 GiB, out of this stub's reach: a location, or only a last entry.
        {{EFI_SUCCESS, 1ull << 32, 0}, {EFI_SUCCESS, (1ull << 32) + 0x5000, 0}},
        {{EFI_UNSUPPORTED}, {EFI_SUCCESS, 0x5000, (1ull << 32) + 0x5000}},
    };
    for (const Case& c : cases) {
        restart();
        tpm.answers = {{2, c.format2}, {1, c.format1}};
        publish_tpm_event_log();
        EXPECT_EQ(record(), nullptr);
        EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        EXPECT_EQ(console(), "");
    }
    restart_firmware(fake_uefi::Config()); // no TCG2 protocol at all
    publish_tpm_event_log();
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
    EXPECT_EQ(fw->config_table_count(), 0u);
}

TEST_F(TpmLogTest, LastEntryZeroGivesAnEmptyCopy)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    tpm.answers[2].last_entry = 0;
    final_events({event2(two_banks, 10)}, 1);
    publish_tpm_event_log();
    expect_record(0, 82, 2);
}

TEST_F(TpmLogTest, AnUnmeasurableLastEventIsLeftOut)
{
    Bytes first = event2(two_banks, 10);
    for (const Bytes& bad : {event2({{sha1, 20}}, 10), event2({{sha1, 20}, {sm3, 32}}, 5),
                             event2(two_banks, 0, 0)}) {
        restart();
        Bytes header = agile_header_event(two_banks);
        agile_log({header, first, bad});
        publish_tpm_event_log();
        expect_record(uint32_t(header.size() + first.size()), 0, 2);
    }
}

TEST_F(TpmLogTest, AnInvalidHeaderStopsTheCopyAtTheLastEvent)
{
    Bytes header = agile_header_event(two_banks);
    header[0] = 1; // PCRIndex 1
    Bytes first = event2(two_banks, 10);
    agile_log({header, first, event2(two_banks, 10)});
    final_events({event2(two_banks, 10)}, 1);
    publish_tpm_event_log();
    expect_record(uint32_t(header.size() + first.size()), 0, 2);
}

TEST_F(TpmLogTest, FinalEventsAreCountedUpToTheFirstUnmeasurableOne)
{
    struct Case {
        const char* what;
        std::vector<Bytes> events;
        uint64_t number;
        uint32_t bytes;
        bool count_measures = false; // of the last event, which fills a page
    } cases[] = {
        {"none", {}, 0, 0},
        {"three", {event2(two_banks, 10), event2(two_banks, 1), event2(two_banks, 0)}, 3,
         82 + 73 + 72},
        {"fewer than there are", {event2(two_banks, 10), event2(two_banks, 1)}, 1, 82},
        {"the second names an unknown algorithm",
         {event2(two_banks, 10), event2({{sha1, 20}, {sm3, 32}}, 1), event2(two_banks, 1)}, 3,
         82},
        {"only the high word set", {event2(two_banks, 10)}, 0x100000000ull, 0},
        {"a negative count", {event2(two_banks, 10)}, 0x80000000ull, 0},
        // A count far past the table's events: the walk stops at the table's memory end.
        {"a count that points past the table", {event2(two_banks, 10), event2(two_banks, 2)},
         0x7fffffff, 82 + 74},
        {"an EventSize that points past the table", {event2(two_banks, 10), event2(two_banks, 1)},
         2, 82},
        // Measured once: walking on would only measure it again, near 2^31 times.
        {"an unmeasurable event with a count near 2^31",
         {event2(two_banks, 10), event2(two_banks, EFI_PAGE_SIZE - 72, 13, 1)}, 0x7fffffff, 82,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
        std::vector<Bytes> events = c.events;
        if (strstr(c.what, "EventSize"))
            poke32(events[1], 12 + 22 + 34, 5000);
        uint32_t table = final_events(events, c.number);
        if (c.count_measures) {
            uint32_t last_page = table + 16 + uint32_t(events[0].size());
            MeasureCounter counter(last_page, location & ~EFI_PAGE_MASK);
            publish_tpm_event_log();
            EXPECT_EQ(counter.measures(), 1);
        } else {
            publish_tpm_event_log();
        }
        expect_record(uint32_t(log_bytes.size()), c.bytes, 2);
    }
}

TEST_F(TpmLogTest, WithoutAFinalEventsTableTheCountIsZero)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    publish_tpm_event_log();
    expect_record(uint32_t(log_bytes.size()), 0, 2);
}

// Lengths and addresses that point past the memory holding the log.
TEST_F(TpmLogTest, LyingLengthsAreNotFollowedOutOfTheLog)
{
    Bytes header = agile_header_event(two_banks);
    Bytes first = event2(two_banks, 10);

    // The last event's EventSize passes the end of the log's memory: left out.
    Bytes last_event = event2(two_banks, 10);
    poke32(last_event, 68, 0x1000);
    agile_log({header, first, last_event});
    publish_tpm_event_log();
    expect_record(uint32_t(header.size() + first.size()), 0, 2);

    // The same for a TCG 1.2 log, also with a size that would wrap the 32-bit sum.
    for (uint32_t lie : {0x2000u, 0xffffffe0u}) {
        restart();
        Bytes tcg_first = pcr_event(0, 8, 40);
        Bytes tcg_last = pcr_event(1, 5, 4);
        poke32(tcg_last, 28, lie);
        agile_log({tcg_first, tcg_last}, 1);
        publish_tpm_event_log();
        expect_record(uint32_t(tcg_first.size()), 0, 1);
    }

    // In memory that the map shows in use up to the top of the address space, a last
    // entry that makes the log as long as a block's size can count is asked for (and the
    // pool refuses it); one byte longer, the block's size would wrap: an empty copy.
    for (uint32_t over : {0u, 1u}) {
        SCOPED_TRACE(over);
        restart();
        Bytes tcg_first = pcr_event(0, 8, 40);
        Bytes tcg_last = pcr_event(1, 5, 4);
        uint32_t most = UINT32_MAX - uint32_t(sizeof(measured_boot_log));
        poke32(tcg_last, 28, most - uint32_t(tcg_first.size()) - 32 + over);
        agile_log({tcg_first, tcg_last}, 1);
        rewrite = {region(0), 0, UINT64_MAX >> EFI_PAGE_SHIFT, EfiBootServicesData};
        fw->boot_services()->GetMemoryMap = rewriting_get_memory_map;
        publish_tpm_event_log();
        if (over == 0) {
            EXPECT_EQ(record(), nullptr);
            EXPECT_EQ(fw->live_pool_count(), 0u);
            EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
        } else {
            expect_record(0, 0, 1);
        }
    }
}

// The log fills its page, so it starts at the first byte of its map entry; its last event's
// data runs on into the next page, which the run of the log's entry may or may not take in.
TEST_F(TpmLogTest, TheLogsMemoryIsTheRunOfItsMapEntries)
{
    enum Rewrite {
        none,
        next_wraps,    // the next page's entry, of the log's type, of 2^52 + 1 pages: their
                       // bytes wrap to one page
        own_from_zero, // the log's entry from address 0, of the most pages 64 bits hold
        own_to_top,    // the log's entry from 0xfff, of as many: it ends at the last byte
                       // that 64 bits hold
        next_empty,    // the next page's entry, of the log's type, of no pages
        past_end,      // the next page's entry, of the log's type, only past the map's end
    };
    struct Case {
        const char* what;
        uint32_t next_type; // of the next page's entry (uncached: never merged with the log's)
        Rewrite rewrite;
        bool runs_on; // the last event is copied
        uint32_t before_type = EfiConventionalMemory; // of the page before the log's
    } cases[] = {
        {"the next entry is of the type", EfiBootServicesData, none, true},
        {"the next entry's page count overflows", EfiRuntimeServicesData, next_wraps, false},
        {"the log's entry spans all 64 bits", EfiRuntimeServicesData, own_from_zero, true},
        {"the log's entry ends where 64 bits end", EfiRuntimeServicesData, own_to_top, true},
        // An entry that ends where the log's begins does not hold the log.
        {"the entry before is of another type", EfiBootServicesData, none, true,
         EfiRuntimeServicesData},
        {"an empty entry of the type follows", EfiRuntimeServicesData, next_empty, false},
        {"an entry of the type lies past the map's end", EfiRuntimeServicesData, past_end,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        if (c.before_type != EfiConventionalMemory)
            fw->set_memory(c.before_type, region(0) - EFI_PAGE_SIZE, 1);
        Bytes header = agile_header_event(two_banks);
        Bytes first = event2(two_banks, 10);
        uint32_t in_page = uint32_t(EFI_PAGE_SIZE - header.size() - first.size());
        Bytes last_event = event2(two_banks, in_page - 72 + 0x100);
        agile_log({header, first, Bytes(last_event.begin(), last_event.begin() + in_page)});
        ASSERT_EQ(location, region(0));
        uint32_t next = region(0) + EFI_PAGE_SIZE;
        fw->set_memory(c.next_type, next, 1, EFI_MEMORY_UC);
        memcpy(reinterpret_cast<void*>(uintptr_t(next)), last_event.data() + in_page, 0x100);
        log_bytes = concat({header, first, last_event});
        if (c.rewrite == next_wraps)
            rewrite = {next, next, (1ull << 52) + 1, EfiBootServicesData};
        if (c.rewrite == own_from_zero)
            rewrite = {region(0), 0, UINT64_MAX >> EFI_PAGE_SHIFT, EfiBootServicesData};
        if (c.rewrite == own_to_top)
            rewrite = {region(0), 0xfff, UINT64_MAX >> EFI_PAGE_SHIFT, EfiBootServicesData};
        if (c.rewrite == next_empty)
            rewrite = {next, next, 0, EfiBootServicesData};
        if (c.rewrite == past_end)
            rewrite = {0, next, 1, EfiBootServicesData, true};
        if (c.rewrite != none)
            fw->boot_services()->GetMemoryMap = rewriting_get_memory_map;
        publish_tpm_event_log();
        expect_record(uint32_t(c.runs_on ? log_bytes.size() : header.size() + first.size()), 0,
                      2);
    }
}

TEST_F(TpmLogTest, AddressesOutsideTheLogsMemoryGiveAnEmptyCopy)
{
    Bytes header = agile_header_event(two_banks);
    Bytes event = event2(two_banks, 10);
    struct Case {
        const char* what;
        int64_t last_shift; // added to the last entry's address
        bool free_memory;   // the log lies in memory the map calls free
        uint32_t location = 0, last_entry = 0; // answered instead of the log's, when not 0
    } cases[] = {
        {"last entry before the log", -0x3000, false},
        {"last entry past the log's memory", 0x10000, false},
        {"last entry where the log's memory ends", int64_t(event.size()), false},
        // The header is no TCG_PCR_EVENT2, though it still measures the final events.
        {"last entry at the header", -int64_t(header.size()), false},
        {"log in free memory", 0, true},
        // The last byte below 4 GiB is in reach: the answer is taken (there is no TCG 1.2
        // log to fall back on), though no memory in use lies there.
        {"last entry at the top of the low 4 GiB", 0, false, 0, 0xffffffff},
        {"log at the top of the low 4 GiB", 0, false, 0xffffffff, 0xffffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        agile_log({header, event});
        tpm.answers[2].last_entry = uint32_t(int64_t(last) + c.last_shift);
        if (c.location != 0)
            tpm.answers[2].location = c.location;
        if (c.last_entry != 0)
            tpm.answers[2].last_entry = c.last_entry;
        if (c.free_memory)
            fw->set_memory(EfiConventionalMemory, region(0), 1);
        final_events({event2(two_banks, 10)}, 1);
        publish_tpm_event_log();
        const measured_boot_log* r = record();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->log_byte_count, 0u);
        EXPECT_EQ(r->log_format, 2u);
        // A header in free memory, or in none the map shows, cannot be read either.
        EXPECT_EQ(r->final_events_bytes, c.free_memory || c.location != 0 ? 0u : 82u);
    }
}

// Address 0 stands for no log or table, address 1 is one like any other.
TEST_F(TpmLogTest, MemoryInUseFromAddressOne)
{
    fw->set_memory(EfiBootServicesData, 0, 1);
    const uint32_t addresses[2] = {0, 1};
    uint32_t sizes[2];
    ASSERT_TRUE(firmware_bytes_in_use(addresses, sizes, 2));
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(sizes[1], EFI_PAGE_SIZE - 1);

    // A TCG 1.2 log of one event there is measured: its last entry, its first, is read.
    tpm.answers[1] = {EFI_SUCCESS, 1, 1, 0};
    EXPECT_TRUE(reads_page_zero(publish_tpm_event_log));
}

TEST_F(TpmLogTest, AFinalEventsTableInFreeMemoryIsNotRead)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    final_events({event2(two_banks, 10)}, 1);
    fw->set_memory(EfiConventionalMemory, region(2), 1);
    publish_tpm_event_log();
    expect_record(uint32_t(log_bytes.size()), 0, 2);
}

TEST_F(TpmLogTest, AllocationFailures)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    for (uint32_t nth : {1u, 2u}) { // the memory map's buffer, then the record's block
        SCOPED_TRACE(nth);
        fw->clear_console();
        fw->clear_faults();
        fw->fail_call(Service::AllocatePool,
                      fw->call_count(Service::AllocatePool) + nth, EFI_OUT_OF_RESOURCES);
        publish_tpm_event_log();
        EXPECT_EQ(record(), nullptr);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    }
}

TEST_F(TpmLogTest, AFailedInstallationReleasesTheBlock)
{
    agile_log({agile_header_event(two_banks), event2(two_banks, 10)});
    fw->fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_EQ(console(), "");
}

} // namespace
