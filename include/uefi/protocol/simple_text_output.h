// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the firmware console (ConOut, StdErr).
#pragma once

#include "uefi/types.h"

// Prints text on a firmware console through a table of function pointers, with the current state
// visible through Mode. OutputString writes at the cursor and moves it, using the colours last set
// with SetAttribute. QueryMode gives the columns and rows of a text mode, and SetMode switches to
// it. The calls update the structure behind Mode, which callers only read.
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    // Signed, unlike the UINTN ModeNumber that QueryMode and SetMode take; valid numbers run from
    // 0 to MaxMode - 1.
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
// Five INT32 members and one byte make 21, padded to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "text output mode layout");

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                           IN BOOLEAN ExtendedVerification);
// String is NUL-terminated UTF-16. A line feed only moves the cursor down, so a new line needs a
// carriage return as well.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                            IN const CHAR16* String);
// Checks whether the device can show the characters, without printing them.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                 IN const CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                IN UINTN ModeNumber, OUT UINTN* Columns,
                                                OUT UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                              IN UINTN ModeNumber);
// The foreground colour is in the low four bits and the background in the bits above: 0x1F is
// white (0xF) on blue (1).
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   IN UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                         IN UINTN Column, IN UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   IN BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4,
              "text output protocol layout");
// Ten 4-byte pointers, with no revision field in front.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "text output protocol layout");
