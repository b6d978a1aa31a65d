// Fuzzes the name search of load_files_from_options: arbitrary load-option bytes over a
// fake boot volume where each name found exists or not, with files of varied sizes, read
// in steps of varied length, and now and then a firmware call that fails.
//
// Input: 8 control bytes, then the load options (any length, odd ones too).
//   [0] which of the distinct names exist (bit i mod 8)
//   [1] size seed of the files           [2] most bytes per Read (0: no limit)
//   [3] failing call: low nibble the service (0: none), high nibble n - 1
//   [4] bits 0-1 the prefix, bit 2 a soft limit below all memory, bits 3-4 the failure status
//   [5] which files end before their reported size (bit i mod 8)
//   [6], [7] more size bits
//
// Checks against an independent model of the search: the names handed to Open, in order;
// the status and, on success, the block's size and contents; what is left allocated (the
// block alone, or nothing after a failure, which also leaves the outputs unwritten); every
// handle closed; no firmware misuse.

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot_files.h"
#include "cpu_state.h"
#include "firmware.h"
#include "fuzz_support.h"
#include "host_cpu_regs.h"
#include "memory.h"

using fake_uefi::FakeFirmware;
using fake_uefi::Service;

namespace {

constexpr size_t control_size = 8;
constexpr uint32_t untouched = 0x5a5a5a5a;
// Up to this total the arena always has room for the old and the new block at once.
constexpr uint64_t predictable_total = 4u << 20;

struct Prefix {
    std::u16string units;
    uint32_t size;
};

const Prefix prefixes[] = {
    {u"dtb=", 8},
    {u"=", 2},
    {u"dtb=", 9}, // an odd size: the whole units count
    {u"", 0},     // every position matches
};

struct FileModel {
    bool exists;
    bool ends_early;
    std::vector<uint8_t> data;
};

// The search as a plain reading of its rules, over whole units.
std::vector<std::u16string> reference_names(const std::u16string& text,
                                            const std::u16string& prefix)
{
    std::vector<std::u16string> names;
    size_t n = text.size();
    size_t start = 0;
    for (;;) {
        size_t found = std::u16string::npos;
        for (size_t p = start; p + prefix.size() < n; p++)
            if (text.compare(p, prefix.size(), prefix) == 0) {
                found = p;
                break;
            }
        if (found == std::u16string::npos)
            return names;
        size_t q = found + prefix.size();
        while (q < n && (text[q] == u'/' || text[q] == u'\\'))
            q++;
        std::u16string name;
        for (size_t consumed = 0; consumed < 255 && q < n; consumed++) {
            char16_t unit = text[q++];
            if (unit == 0 || unit == u' ' || unit == u'\n')
                break;
            name += unit == u'/' ? u'\\' : unit;
        }
        names.push_back(name);
        start = q;
    }
}

// Close is left out: a handle the firmware refuses to close stays open whatever the stub
// does.
const Service failing_services[] = {Service::HandleProtocol, Service::OpenVolume,
                                    Service::FileOpen,       Service::FileGetInfo,
                                    Service::FileRead,       Service::AllocatePages,
                                    Service::FreePages};
constexpr size_t failing_service_count = sizeof failing_services / sizeof failing_services[0];
const EFI_STATUS failure_statuses[] = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
                                       EFI_ACCESS_DENIED};

std::unique_ptr<FakeFirmware> firmware;

FakeFirmware& new_firmware()
{
    stored_system_table = nullptr;
    firmware.reset();
    fake_uefi::Config config;
    config.arena_size = 16u << 20;
    config.arena_alignment = 1 << 12;
    config.keep_call_log = false;
    firmware = std::make_unique<FakeFirmware>(config);
    reset_stub_state();
    stored_system_table = firmware->system_table();
    return *firmware;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < control_size)
        return 0;
    const uint8_t* control = data;
    const uint8_t* options = data + control_size;
    uint32_t options_size = static_cast<uint32_t>(size - control_size);

    FakeFirmware& fw = new_firmware();
    fw.add_boot_volume();
    const Prefix& prefix = prefixes[control[4] & 3];
    bool low_soft_limit = control[4] & 4;
    uint32_t read_cap = control[2] * 37u;

    std::u16string text(options_size / 2, u'\0');
    if (!text.empty())
        memcpy(text.data(), options, text.size() * 2);
    std::u16string prefix_units = prefix.units.substr(0, prefix.size / 2);
    std::vector<std::u16string> names = reference_names(text, prefix_units);

    // One model per distinct name, in order of first appearance.
    std::vector<std::u16string> distinct;
    std::vector<FileModel> models;
    auto model_of = [&](const std::u16string& name) -> FileModel& {
        for (size_t i = 0; i < distinct.size(); i++)
            if (distinct[i] == name)
                return models[i];
        size_t i = distinct.size();
        distinct.push_back(name);
        // Few bytes when every position is a name; else up to about a page and a bit.
        uint32_t span = prefix.size == 0 ? 64 : 4500;
        uint32_t seed = control[1] * 977u + control[6 + (i & 1)] * 131u +
                        static_cast<uint32_t>(i) * 7919u;
        FileModel m;
        // The empty name opens the volume's root directory again: it always exists and
        // holds no bytes.
        if (name.empty()) {
            m.exists = true;
            m.ends_early = false;
            models.push_back(std::move(m));
            return models.back();
        }
        m.exists = (control[0] >> (i % 8)) & 1;
        m.data.resize(seed % span);
        for (size_t b = 0; b < m.data.size(); b++)
            m.data[b] = static_cast<uint8_t>(seed + b * 31 + i);
        m.ends_early = ((control[5] >> (i % 8)) & 1) && !m.data.empty();
        models.push_back(std::move(m));
        return models.back();
    };
    for (const auto& name : names) {
        FileModel& m = model_of(name);
        if (m.exists && !name.empty()) {
            auto& file = fw.add_file(name, m.data);
            file.read_cap = read_cap;
            if (m.ends_early)
                file.reported_size = m.data.size() + 1;
        }
    }

    // The outcome the model predicts without injected failures.
    EFI_STATUS expected = EFI_SUCCESS;
    std::vector<std::u16string> expected_opened;
    std::vector<uint8_t> expected_contents;
    std::string expected_message;
    for (const auto& name : names) {
        expected_opened.push_back(name);
        FileModel& m = model_of(name);
        if (!m.exists) {
            expected = EFI_NOT_FOUND;
            expected_message = "EFI stub: ERROR: Failed to open file: ";
            break;
        }
        expected_contents.insert(expected_contents.end(), m.data.begin(), m.data.end());
        if (m.ends_early) {
            expected = EFI_LOAD_ERROR;
            expected_message = "EFI stub: ERROR: Failed to read file\r\n";
            break;
        }
    }
    bool predictable = expected_contents.size() <= predictable_total;

    Service failing = failing_services[(control[3] & 0xf) % failing_service_count];
    uint32_t nth = (control[3] >> 4) + 1;
    bool inject = (control[3] & 0xf) != 0;
    if (inject)
        fw.fail_call(failing, nth, failure_statuses[(control[4] >> 3) & 3]);

    fw.set_load_options_bytes(options, options_size);
    uint32_t address = untouched, loaded_size = untouched;
    uint32_t soft = low_soft_limit ? fw.arena_base() + 0xfff : 0xffffffffu;
    EFI_STATUS status = load_files_from_options(fw.loaded_image(), prefix.units.c_str(),
                                                prefix.size, soft, 0xffffffffu, &address,
                                                &loaded_size);

    // Whatever happened.
    FUZZ_CHECK(fw.open_file_count() == 0);
    FUZZ_CHECK(fw.violations().empty());
    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(address == untouched && loaded_size == untouched);
        // A failing FreePages may leave pages behind; nothing else may.
        if (!(inject && failing == Service::FreePages && fw.call_count(Service::FreePages) >= nth))
            FUZZ_CHECK(fw.allocated_pages() == 0);
    } else {
        FUZZ_CHECK((address == 0) == (loaded_size == 0));
        if (loaded_size != 0)
            FUZZ_CHECK(fw.pages_allocated(address, pages_for_bytes(loaded_size), EfiLoaderData));
    }
    const auto& opened = fw.opened_names();
    FUZZ_CHECK(opened.size() <= names.size());
    for (size_t i = 0; i < opened.size(); i++)
        FUZZ_CHECK(opened[i] == names[i]);

    bool injected = inject && fw.call_count(failing) >= nth;
    if (!injected && predictable) {
        FUZZ_CHECK(status == expected);
        FUZZ_CHECK(opened == expected_opened);
        std::string console = fw.console_utf8();
        if (expected == EFI_SUCCESS) {
            FUZZ_CHECK(console.empty());
            FUZZ_CHECK(loaded_size == expected_contents.size());
            FUZZ_CHECK(loaded_size == 0 ||
                       memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                              expected_contents.data(), loaded_size) == 0);
            FUZZ_CHECK(fw.allocated_pages() == pages_for_bytes(loaded_size));
            FUZZ_CHECK(fw.call_count(Service::OpenVolume) == (names.empty() ? 0u : 1u));
        } else {
            FUZZ_CHECK(console.compare(0, expected_message.size(), expected_message) == 0);
        }
    }
    if (status == EFI_SUCCESS && loaded_size != 0)
        return_firmware_pages(loaded_size, address);
    return 0;
}
