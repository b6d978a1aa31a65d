// The decompressor's character output. The boot image has no console device: the
// release build discards every byte. Test builds may link an output that forwards the
// bytes to a semihosting debugger instead.
#pragma once

void boot_console_putc(char c);
