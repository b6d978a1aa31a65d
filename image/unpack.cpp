// Decompresses the payload carried in the image to the kernel's address, into no more than
// the size that decompressed_size_word declares: the entry code placed the kernel, the page
// table and the moved copy of the image by that word, so it bounds what may be written.

#include "decompress.h"

// The payload (.xz stream) and the byte after its trailing size word: the decoder's input.
extern "C" const uint8_t payload[];
extern "C" const uint8_t payload_input_end[];

namespace {

// decompressed_size_word: the four bytes before payload_input_end, little-endian and not
// aligned.
uint32_t declared_kernel_size()
{
    const uint8_t* word = payload_input_end - 4;
    return uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 |
           uint32_t{word[3]} << 24;
}

} // namespace

extern "C" void unpack_kernel_image(uint8_t* output, uint32_t heap_start_address,
                                    uint32_t heap_end_address, uint32_t machine)
{
    output_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output));
    heap_start = heap_start_address;
    heap_end = heap_end_address;
    machine_number = machine;

    write_boot_message("Uncompressing Dorva...");
    auto length = static_cast<int32_t>(payload_input_end - payload);
    if (run_xz_decoder(payload, length, output, declared_kernel_size(), fatal_halt) != 0)
        fatal_halt("decompressor returned an error");
    write_boot_message(" done, booting the kernel.\n");
}
