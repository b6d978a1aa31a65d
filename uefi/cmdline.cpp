// Load options to command line: measure the UTF-8 form of the UTF-16 text, choose the cut,
// then let the formatter's "%.*ls" write exactly that many bytes.

#include "cmdline.h"

#include <stdint.h>

#include "console.h"
#include "firmware.h"
#include "format.h"
#include "text.h"

namespace {

constexpr uint32_t command_line_limit = 1024;

CHAR16 unit_at(const void* text, uint32_t index)
{
    CHAR16 unit;
    __builtin_memcpy(&unit, static_cast<const char*>(text) + 2 * index, sizeof unit);
    return unit;
}

// UTF-8 bytes of the load options up to their first NUL or line feed, or up to the safe
// cut once 1024 bytes are reached.
uint32_t measure_load_options(const void* options, uint32_t units)
{
    uint32_t count = 0;
    uint32_t safe_cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < units; i++) {
        uint32_t unit = unit_at(options, i);
        if (unit == 0 || unit == '\n')
            break;
        if (unit == '"') {
            quoted = !quoted;
            count += 1;
        } else if (unit <= 0x7f) {
            if (!quoted && is_white_space(static_cast<char>(unit)))
                safe_cut = count;
            count += 1;
        } else if (unit <= 0x7ff) {
            count += 2;
        } else if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == units)
                break; // a high surrogate with nothing after it
            uint32_t next = unit_at(options, i + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                count += 4;
                i++;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count >= command_line_limit) {
            count = safe_cut;
            stub_print("\x01" "3ERROR: Command line is too long: truncated to %d bytes\n",
                       static_cast<int>(count));
            break;
        }
    }
    return count;
}

} // namespace

char* load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size)
{
    const void* options = image->LoadOptions;
    uint32_t units = image->LoadOptionsSize / 2; // an odd last byte is not a unit
    uint32_t count = 0;
    if (options != nullptr && units != 0)
        count = measure_load_options(options, units);

    char* line;
    if (boot_services()->AllocatePool(EfiLoaderData, count + 1, reinterpret_cast<void**>(&line)) !=
        EFI_SUCCESS)
        return nullptr;
    format_bounded(line, count + 1, "%.*ls", static_cast<int>(count), options);
    *size = count + 1;
    return line;
}
