// The image's own stop and the reports that end in it, as built from image/fatal_halt.cpp:
// each frames its message on the decompressor's console and then stays in its loop. The
// console here is the process's stderr; a stop that is still looping a second later is
// ended by the alarm, which is what the death tests expect to see.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "boot_console.h"
#include "decompress.h"

void boot_console_putc(char c)
{
    std::fputc(c, stderr);
}

extern "C" [[noreturn]] void __aeabi_idiv0();
extern "C" [[noreturn]] void __aeabi_ldiv0();

namespace {

constexpr const char* division = "\n\nAttempting division by 0!\n\n -- System halted";

// Runs stop in the death test's child with an alarm one second away.
#define EXPECT_STOPS_FOR_GOOD(stop, message)                                            \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
            alarm(1);                                                                   \
            stop;                                                                       \
        },                                                                              \
        ::testing::KilledBySignal(SIGALRM), message)

TEST(FatalHaltDeathTest, FramesTheMessageAndNeverReturns)
{
    EXPECT_STOPS_FOR_GOOD(fatal_halt("decompressor returned an error"),
                          "\n\ndecompressor returned an error\n\n -- System halted");
}

// The run-time library's zero-divisor hooks are the image's own and end in its stop.
TEST(FatalHaltDeathTest, DivisionByZeroHooksEndInTheStop)
{
    EXPECT_STOPS_FOR_GOOD(report_division_by_zero(), division);
    EXPECT_STOPS_FOR_GOOD(__aeabi_idiv0(), division);
    EXPECT_STOPS_FOR_GOOD(__aeabi_ldiv0(), division);
}

TEST(FatalHaltDeathTest, OtherReportsEndInTheStop)
{
    EXPECT_STOPS_FOR_GOOD(report_stack_corruption(),
                          "\n\nstack-protector: Kernel stack is corrupted\n\n\n -- System halted");
    EXPECT_STOPS_FOR_GOOD(report_buffer_overflow("fdt_stringlist_contains"),
                          "\n\ndetected buffer overflow\n\n -- System halted");
}

} // namespace
