// Fuzzes the option parser, the word splitter, comma-list membership and the number
// readers with arbitrary command lines.
//
// Checks: options end in their only possible states; the copy is released; every word
// the splitter returns lies inside the text and the walk always moves on; list membership
// agrees with a plain split at commas; number ends stay inside the text.

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "graphics.h"
#include "options.h"
#include "text.h"

namespace {

bool reference_contains(const std::string& list, const std::string& name)
{
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        if (item == name)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& fw = fresh_firmware();
    size_t length;
    auto text = input_text(data, size, &length);

    FUZZ_CHECK(parse_boot_options(text.get()) == EFI_SUCCESS);
    FUZZ_CHECK(console_level == 7 || console_level == 4 || console_level == 10);
    FUZZ_CHECK(nokaslr_flag == 1);
    FUZZ_CHECK(noinitrd_flag <= 1 && nochunk_flag <= 1 && novamap_flag <= 1);
    FUZZ_CHECK(disable_early_pci_dma_flag <= 1 && efi_spare_flag == 0);
    FUZZ_CHECK(video_request.request_kind <= video_request_list);
    FUZZ_CHECK(fw.live_pool_count() == 0);
    FUZZ_CHECK(fw.violations().empty());

    // The splitter over the whole text (not only the first 1023 bytes).
    auto copy = std::make_unique<char[]>(length + 1);
    memcpy(copy.get(), text.get(), length + 1);
    char* begin = copy.get();
    char* end = begin + length;
    char* position = skip_whitespace(begin);
    while (*position) {
        char* param;
        char* value;
        char* next = take_next_param(position, &param, &value);
        FUZZ_CHECK(next > position && next <= end);
        FUZZ_CHECK(param >= begin && param <= end);
        FUZZ_CHECK(value == nullptr || (value > param && value <= end));
        FUZZ_CHECK(strlen(param) <= static_cast<size_t>(end - param));
        position = next;
    }

    // Comma lists, with a name taken from the text's last bytes.
    std::string whole(text.get(), length);
    size_t split = length > 8 ? length - 8 : length / 2;
    std::string list = whole.substr(0, split);
    std::string name = whole.substr(split);
    std::replace(name.begin(), name.end(), ',', '_'); // names are single items
    FUZZ_CHECK(comma_list_contains(list.c_str(), name.c_str()) ==
               (reference_contains(list, name) ? 1 : 0));

    for (unsigned base : {0u, 8u, 10u, 16u}) {
        const char* number_end = nullptr;
        parse_unsigned_number(text.get(), &number_end, base);
        FUZZ_CHECK(number_end >= text.get() && number_end <= text.get() + length);
    }
    const char* size_end = nullptr;
    size_with_suffix(text.get(), &size_end);
    FUZZ_CHECK(size_end >= text.get() && size_end <= text.get() + length);
    int32_t values[6];
    const char* list_end = fill_int_list(text.get(), static_cast<int32_t>(size % 7), values);
    FUZZ_CHECK(list_end >= text.get() && list_end <= text.get() + length);
    return 0;
}
