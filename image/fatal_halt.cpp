// The image's one stop and the reports that end in it. Everything here uses only
// PC-relative references to its strings, so it may run before the load-offset fix-up
// (a division by zero in the UEFI stub reaches it long before).

#include "decompress.h"
#include "boot_console.h"

void write_boot_message(const char* text)
{
    while (*text)
        boot_console_putc(*text++);
}

[[noreturn]] void fatal_halt(const char* message)
{
    write_boot_message("\n\n");
    write_boot_message(message);
    write_boot_message("\n\n -- System halted");
    for (;;)
        asm volatile("");
}

[[noreturn]] void report_division_by_zero()
{
    fatal_halt("Attempting division by 0!");
}

[[noreturn]] void report_stack_corruption()
{
    fatal_halt("stack-protector: Kernel stack is corrupted\n");
}

[[noreturn]] void report_buffer_overflow(const char*)
{
    fatal_halt("detected buffer overflow");
}

// The run-time library's division routines call these on a zero divisor.
extern "C" [[noreturn]] void __aeabi_idiv0()
{
    report_division_by_zero();
}

extern "C" [[noreturn]] void __aeabi_ldiv0()
{
    report_division_by_zero();
}
