// Fuzzes the "video=efifb:" reader with arbitrary values.
//
// Checks: the request equals what an independent reader of the same grammar (split at
// commas, each item matched whole) makes of the value; nothing is printed or allocated.

#include <string.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "graphics.h"

namespace {

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters that are no hex digit map to 99, above every base used here, so one comparison
// rejects both kinds of misfit: '8' in base 8 and 'g' in base 16 each give -1.
int digit_in(char c, unsigned base)
{
    int v = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    return v < int(base) ? v : -1;
}

// Reads digits of the base from item at position; wraps modulo 2^64.
uint64_t number_at(const std::string& item, size_t& position, unsigned base)
{
    uint64_t value = 0;
    // Stops at the first character that is no digit and leaves position there, so callers detect
    // leftover text by comparing it with the item's size. With no digit at all, the value is 0 and
    // position stays put.
    while (position < item.size() && digit_in(item[position], base) >= 0)
        value = value * base + unsigned(digit_in(item[position++], base));
    return value;
}

// Leaves r untouched unless the whole item matches. mode=, auto and list keep the fields they
// don't set, whereas a resolution replaces all five.
void reference_item(const std::string& item, video_request_fields& r)
{
    if (item.compare(0, 5, "mode=") == 0) {
        size_t p = 5;
        unsigned base = 10;
        if (p < item.size() && item[p] == '0') {
            // The leading 0 is read again as an octal digit, so mode=010 gives 8 and mode=08 is
            // rejected. The x counts only before a hex digit: mode=0x1f gives 31, while mode=0x
            // stops at the x and is rejected.
            base = 8;
            if (p + 2 < item.size() + 0 && (item[p + 1] == 'x' || item[p + 1] == 'X') &&
                digit_in(item[p + 2], 16) >= 0) {
                base = 16;
                p += 2;
            }
        }
        uint64_t n = number_at(item, p, base);
        // An empty number passes too: mode= alone selects mode 0.
        if (p == item.size()) {
            r.request_kind = video_request_mode;
            r.mode_or_width = uint32_t(n);
        }
        return;
    }
    if (!item.empty() && digit(item[0])) {
        size_t p = 0;
        uint64_t w = number_at(item, p, 10);
        if (p + 1 >= item.size() || item[p] != 'x' || !digit(item[p + 1]))
            return;
        p++;
        uint64_t h = number_at(item, p, 10);
        int32_t format = -1;
        uint8_t depth = 0;
        if (p < item.size() && item[p] == '-') {
            std::string suffix = item.substr(p + 1);
            if (suffix.compare(0, 3, "rgb") == 0) {
                format = 0;
                p += 4;
            } else if (suffix.compare(0, 3, "bgr") == 0) {
                format = 1;
                p += 4;
            } else if (!suffix.empty() && digit(suffix[0])) {
                p++;
                // Only the low 8 bits are kept: 800x600-32 gives depth 32, 800x600-256 gives 0.
                // The format stays -1 in this branch.
                depth = uint8_t(number_at(item, p, 10));
            } else {
                return;
            }
        }
        if (p != item.size())
            return;
        r = {video_request_resolution, uint32_t(w), uint32_t(h), format, depth};
        return;
    }
    if (item == "auto")
        r.request_kind = video_request_auto;
    else if (item == "list")
        r.request_kind = video_request_list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& fw = fresh_firmware();
    size_t length;
    auto text = input_text(data, size, &length);

    // Start from a request left by an earlier option, taken from the input's last bytes.
    video_request_fields start = {};
    if (size >= 4)
        start = {uint32_t(data[size - 1] % 6), data[size - 2], data[size - 3],
                 int32_t(data[size - 4] % 3) - 1, data[size - 4]};
    video_request = start;
    parse_video_request(text.get());

    video_request_fields expected = start;
    std::string value(text.get(), length);
    size_t begin = 0;
    // Items apply in order to the same fields, so mode=3,auto ends as auto with mode_or_width
    // still 3. An empty item changes nothing, and a comma at the end adds no further item.
    while (begin < value.size()) {
        size_t comma = value.find(',', begin);
        size_t end = comma == std::string::npos ? value.size() : comma;
        reference_item(value.substr(begin, end - begin), expected);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }

    FUZZ_CHECK(video_request.request_kind == expected.request_kind);
    FUZZ_CHECK(video_request.mode_or_width == expected.mode_or_width);
    FUZZ_CHECK(video_request.requested_height == expected.requested_height);
    FUZZ_CHECK(video_request.requested_format == expected.requested_format);
    FUZZ_CHECK(video_request.requested_depth == expected.requested_depth);
    FUZZ_CHECK(fw.console_chunks().empty());
    FUZZ_CHECK(fw.live_pool_count() == 0);
    return 0;
}
