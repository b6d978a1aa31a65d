// Options of the command line that the stub obeys before the kernel sees them.

#include "options.h"

#include <stddef.h>
#include <string.h>

#include "firmware.h"
#include "text.h"

// Walks a private copy of the command line word by word and turns the options it knows into the
// globals below, which keep these starting values until a matching word changes them.
// parse_boot_options drives the loop: take_next_param cuts off one word and returns where the next
// begins, and an "efi=" value goes on to apply_efi_items, which tests it with comma_list_contains.
// Words act from left to right, so "quiet efi=debug" leaves console_level at 10 and "efi=debug
// quiet" leaves it at 4.
int32_t console_level = 7;
uint8_t nokaslr_flag = 1;
uint8_t noinitrd_flag = 0;
uint8_t nochunk_flag = 0;
uint8_t novamap_flag = 0;
uint8_t disable_early_pci_dma_flag = 0;
uint8_t efi_spare_flag = 0;

namespace {

constexpr size_t options_copy_limit = 1023;

void apply_efi_items(const char* list)
{
    // Both flags are set afresh by each "efi=" option, so "efi=nochunk efi=novamap" ends with
    // nochunk_flag at 0. The DMA flag and console_level keep their value when a list does not name
    // them.
    nochunk_flag = comma_list_contains(list, "nochunk");
    novamap_flag = comma_list_contains(list, "novamap");
    efi_spare_flag = 0;
    if (comma_list_contains(list, "disable_early_pci_dma"))
        disable_early_pci_dma_flag = 1;
    // In one list the negative item wins.
    if (comma_list_contains(list, "no_disable_early_pci_dma"))
        disable_early_pci_dma_flag = 0;
    if (comma_list_contains(list, "debug"))
        console_level = 10;
}

} // namespace

char* take_next_param(char* text, char** param, char** value)
{
    bool quoted_word = false;
    bool in_quotes = false;
    if (*text == '"') {
        text++;
        quoted_word = in_quotes = true;
    }

    char* split = nullptr;
    char* p = text;
    for (; *p; p++) {
        if (!in_quotes && is_white_space(*p))
            break;
        if (*p == '"')
            in_quotes = !in_quotes;
        // Later '=' signs belong to the value: "a=b=c" gives "a" and "b=c", while "=x" stays one
        // parameter with a null value.
        if (*p == '=' && split == nullptr && p != text)
            split = p;
    }
    // p is the stop byte: the NUL, or white space outside quotes.
    bool ends_in_quote = p != text && p[-1] == '"';

    *param = text;
    if (split) {
        *split = 0;
        char* v = split + 1;
        if (*v == '"') {
            v++;
            if (ends_in_quote)
                p[-1] = 0;
        }
        *value = v;
    } else {
        *value = nullptr;
    }
    if (quoted_word && ends_in_quote)
        p[-1] = 0;

    if (*p) {
        *p = 0;
        p++;
    }
    return skip_whitespace(p);
}

int comma_list_contains(const char* list, const char* name)
{
    size_t length = strlen(name);
    const char* item = list;
    for (;;) {
        // The byte after the match must end the item, so "nochunk" is not found in "nochunks". It
        // is read only once all length bytes have matched, which keeps the read inside the list.
        if (strncmp(item, name, length) == 0 && (item[length] == ',' || item[length] == 0))
            return 1;
        while (*item && *item != ',')
            item++;
        if (*item == 0)
            return 0;
        item++;
    }
}

int efi_spare_flag_is_clear()
{
    return efi_spare_flag == 0;
}

EFI_STATUS parse_boot_options(const char* command_line)
{
    if (command_line == nullptr)
        return EFI_SUCCESS;

    // The splitter writes NULs into its text, so it is given a copy and the caller's string stays
    // whole.
    size_t length = strnlen(command_line, options_copy_limit);
    char* copy;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1,
                                                      reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, command_line, length);
    copy[length] = 0;

    char* position = skip_whitespace(copy);
    while (*position) {
        char* param;
        char* value;
        position = take_next_param(position, &param, &value);

        if (value == nullptr && strcmp(param, "--") == 0)
            break; // the rest is the kernel's alone
        if (strcmp(param, "nokaslr") == 0)
            nokaslr_flag = 1;
        else if (strcmp(param, "quiet") == 0)
            console_level = 4;
        else if (strcmp(param, "noinitrd") == 0)
            noinitrd_flag = 1;
        else if (strcmp(param, "efi") == 0 && value)
            apply_efi_items(value);
        else if (strcmp(param, "video") == 0 && value && strncmp(value, "efifb:", 6) == 0)
            parse_video_request(value + 6);
    }

    boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}
