// Test builds only: forwards the decompressor's messages to a semihosting debugger
// (SYS_WRITEC). Usable in every privileged mode, before and after the load-offset fix-up.
#include "boot_console.h"

void boot_console_putc(char c)
{
    register unsigned op asm("r0") = 0x03;
    register const char* arg asm("r1") = &c;
    asm volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory", "r14");
}
