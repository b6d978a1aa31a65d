// Console output of the stub: levelled messages through stub_print, UTF-8 text to the
// firmware's UTF-16 console.
//
// A message may begin with the byte 0x01 and a level digit ("0" to "7", lower is more
// urgent): it is shown only when its level is below console_level, after the prefix
// "EFI stub: ". 0x01 followed by "c" marks a continuation line (no prefix). Write the
// marker as a separate literal, "\x01" "3ERROR: ...", since "\x013E" would be one escape.
#pragma once

#include <stdint.h>

#include "uefi/types.h"

// Formats the message into 256 bytes and writes it. Returns 0 when it was suppressed, the
// length of the body when it was written whole, -1 when it was cut at 255 bytes (the
// notice "[Message truncated]\n" follows it then).
int stub_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes NUL-terminated UTF-8 text to the console: line feeds become CR LF, malformed
// bytes are shown as the Latin-1 characters of their values. Nothing is written for "".
void console_write_utf8(const char* text);

// Hands NUL-terminated UTF-16 text to the firmware's OutputString.
EFI_STATUS console_write_utf16(const CHAR16* text);
