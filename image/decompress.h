// Decompression driver, its heap and the fatal stop.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The driver's bss words, in this order in bss (the linker script sorts them by section).
extern uint32_t heap_end;
extern uint32_t heap_start;
extern uint32_t output_address;
extern uint32_t machine_number;
extern uint32_t crc32_byte_table[256];
extern int32_t heap_live_count;
extern uint32_t heap_cursor;

// The decoder's allocation hooks (called from the C library).
extern "C" void* heap_alloc(int32_t size);
extern "C" void heap_release(void* block);

using xz_error_callback = void (*)(const char* message);

// Fills crc32_byte_table, then decodes one .xz stream from input into output in a single
// call, writing no byte at or past output + output_size. Returns 0 when the stream decoded
// to its end; otherwise (a stream that needs more room than output_size included) reports
// one message through callback and returns -1.
int run_xz_decoder(const uint8_t* input, int32_t length, uint8_t* output,
                   uint32_t output_size, xz_error_callback callback);

// Called by the entry code with the image's own heap; returns only once the kernel has
// been written to output.
extern "C" void unpack_kernel_image(uint8_t* output, uint32_t heap_start_address,
                                    uint32_t heap_end_address, uint32_t machine);

// Hands a message to the decompressor's character output.
void write_boot_message(const char* text);

// The image's one stop: reports the message and loops for ever.
[[noreturn]] void fatal_halt(const char* message);

[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_stack_corruption();
[[noreturn]] void report_buffer_overflow(const char* name);
