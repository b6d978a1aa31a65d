// Decompresses the payload carried in the image to the kernel's address.

#include "decompress.h"

// The payload (.xz stream) and the byte after its trailing size word: the decoder's input.
extern "C" const uint8_t payload[];
extern "C" const uint8_t payload_input_end[];

extern "C" void unpack_kernel_image(uint8_t* output, uint32_t heap_start_address,
                                    uint32_t heap_end_address, uint32_t machine)
{
    output_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output));
    heap_start = heap_start_address;
    heap_end = heap_end_address;
    machine_number = machine;

    write_boot_message("Uncompressing Dorva...");
    auto length = static_cast<int32_t>(payload_input_end - payload);
    if (run_xz_decoder(payload, length, output, fatal_halt) != 0)
        fatal_halt("decompressor returned an error");
    write_boot_message(" done, booting the kernel.\n");
}
