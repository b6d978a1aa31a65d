// The "video=efifb:..." value: a comma-separated list of items, of which the last that
// matches a form decides the request.

#include <string.h>

#include "graphics.h"
#include "text.h"

video_request_fields video_request = {video_request_none, 0, 0, 0, 0};

namespace {

bool ends_item(char c)
{
    return c == ',' || c == 0;
}

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "mode=" and a number (base detected); the end of the item, or NULL when it is not one.
const char* read_mode_item(const char* item)
{
    const char* end;
    uint64_t number = parse_unsigned_number(item + 5, &end, 0);
    if (!ends_item(*end))
        return nullptr;
    video_request.request_kind = video_request_mode;
    video_request.mode_or_width = static_cast<uint32_t>(number);
    return end;
}

// Width 'x' height, optionally '-' and "rgb", "bgr" or a depth.
const char* read_resolution_item(const char* item)
{
    const char* end;
    uint64_t width = parse_unsigned_number(item, &end, 10);
    if (*end != 'x' || !is_decimal_digit(end[1]))
        return nullptr;
    uint64_t height = parse_unsigned_number(end + 1, &end, 10);
    int32_t format = -1;
    uint8_t depth = 0;
    if (*end == '-') {
        const char* suffix = end + 1;
        if (starts_with_text(suffix, "rgb")) {
            format = 0;
            end = suffix + 3;
        } else if (starts_with_text(suffix, "bgr")) {
            format = 1;
            end = suffix + 3;
        } else if (is_decimal_digit(*suffix)) {
            depth = static_cast<uint8_t>(parse_unsigned_number(suffix, &end, 10));
        } else {
            return nullptr;
        }
    }
    if (!ends_item(*end))
        return nullptr;
    video_request.request_kind = video_request_resolution;
    video_request.mode_or_width = static_cast<uint32_t>(width);
    video_request.requested_height = static_cast<uint32_t>(height);
    video_request.requested_format = format;
    video_request.requested_depth = depth;
    return end;
}

// A bare word followed by ',' or the end.
const char* read_word_item(const char* item, const char* word, uint32_t kind)
{
    size_t length = strlen(word);
    if (!starts_with_text(item, word) || !ends_item(item[length]))
        return nullptr;
    video_request.request_kind = kind;
    return item + length;
}

} // namespace

int starts_with_text(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void parse_video_request(const char* text)
{
    const char* item = text;
    while (*item) {
        const char* end;
        if (starts_with_text(item, "mode="))
            end = read_mode_item(item);
        else if (is_decimal_digit(*item))
            end = read_resolution_item(item);
        else if ((end = read_word_item(item, "auto", video_request_auto)) == nullptr)
            end = read_word_item(item, "list", video_request_list);

        // An item that matched no form, or failed part-way, is skipped up to its ','.
        if (end == nullptr)
            for (end = item; !ends_item(*end); end++) {
            }
        if (*end == 0)
            break;
        item = end + 1;
    }
}
