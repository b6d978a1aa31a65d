/*
 * Gives boot_console_putc an empty body, so messages written through it vanish.
 */
#include "boot_console.h"

void boot_console_putc(char) {}
