// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: the firmware keyboard (ConIn).
#pragma once

#include "uefi/types.h"

// Reads keystrokes from the firmware console: a caller waits on WaitForKey or polls ReadKeyStroke,
// and Reset clears the pending input.
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// A key with a printable character has ScanCode 0; a special key such as an arrow has UnicodeChar
// 0 and is told apart by ScanCode.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "input key layout");

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                            IN BOOLEAN ExtendedVerification);
// Does not block: with no key pending it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                               OUT EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "text input protocol layout");
