// The kernel command-line options that the stub obeys itself, and the word splitter and
// list test they are read with.
#pragma once

#include <stdint.h>

#include "uefi/types.h"

// Option state: initialised data, written only while the options are parsed (and
// novamap_flag once more by the entry flow when the firmware cannot take a virtual map).
extern int32_t console_level;                // 7; "quiet" 4; "efi=debug" 10
extern uint8_t nokaslr_flag;                 // 1, and nothing clears it
extern uint8_t noinitrd_flag;                // "noinitrd"
extern uint8_t nochunk_flag;                 // "efi=...nochunk...", changes nothing
extern uint8_t novamap_flag;                 // "efi=...novamap..."
extern uint8_t disable_early_pci_dma_flag;   // "efi=disable_early_pci_dma"
extern uint8_t efi_spare_flag;               // cleared by every "efi=" option

// Reads the options of a NUL-terminated UTF-8 command line (NULL: nothing to do) from a
// pool copy of at most its first 1023 bytes. Returns EFI_SUCCESS, or the status of a failed
// AllocatePool with no option changed.
EFI_STATUS parse_boot_options(const char* command_line);

// Splits the word at text in place: *param receives the parameter and *value the text
// after the first '=' (not at the word's start), or NULL. Double quotes protect white
// space; an opening quote at the word's or value's start and a closing quote at the word's
// end are removed. Returns the start of the next word.
char* take_next_param(char* text, char** param, char** value);

// 1 when one item of the comma-separated list equals name, else 0.
int comma_list_contains(const char* list, const char* name);

// 1 while efi_spare_flag is 0.
int efi_spare_flag_is_clear();

// Takes the value of "video=efifb:..." after its prefix; the graphics code defines it.
void parse_video_request(const char* text);
