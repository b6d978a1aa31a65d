// The two decoders side by side: the host build links both, the released one under names
// with the prefix unpatched_ (cmake/host.cmake, fuzz/CMakeLists.txt).
#include "xz_differential.h"

#include <cstring>

#include "decompress.h"

extern "C" {
#include "xz.h"

// Declared by hand because xz.h offers only the whole-stream interface. These have C linkage, so
// the linker won't notice a signature that has drifted from the definition.
struct xz_dec_lzma2;
struct xz_dec_lzma2* xz_dec_lzma2_create(enum xz_mode mode, uint32_t dict_max);
enum xz_ret xz_dec_lzma2_reset(struct xz_dec_lzma2* s, uint8_t props);
enum xz_ret xz_dec_lzma2_run(struct xz_dec_lzma2* s, struct xz_buf* b);
void xz_dec_lzma2_end(struct xz_dec_lzma2* s);

// Both decoders use the same struct tags, so the compiler accepts a state from one passed to the
// other. Create, run and end must all come from the same set.
struct xz_dec* unpatched_xz_dec_init(enum xz_mode mode, uint32_t dict_max);
enum xz_ret unpatched_xz_dec_run(struct xz_dec* s, struct xz_buf* b);
void unpatched_xz_dec_end(struct xz_dec* s);
struct xz_dec_lzma2* unpatched_xz_dec_lzma2_create(enum xz_mode mode, uint32_t dict_max);
enum xz_ret unpatched_xz_dec_lzma2_reset(struct xz_dec_lzma2* s, uint8_t props);
enum xz_ret unpatched_xz_dec_lzma2_run(struct xz_dec_lzma2* s, struct xz_buf* b);
void unpatched_xz_dec_lzma2_end(struct xz_dec_lzma2* s);
}

namespace xz_differential {
namespace {

constexpr uint8_t fill_byte = 0xA5;
// Shared by both decoders, so only one decode may be in progress at a time.
alignas(8) uint8_t heap[0x10000];

// Gives each decode the same starting state, so that a difference can't come from what ran before.
// The decoders are called directly here, not through the driver, so the CRC table has to be filled
// too.
void fresh_heap()
{
    heap_start = reinterpret_cast<uintptr_t>(heap);
    heap_end = heap_start + sizeof heap;
    heap_cursor = 0;
    heap_live_count = 0;
    // The table the driver fills before every decode (the shared xz_crc32 reads it).
    for (uint32_t i = 0; i < 256; ++i) {
        // Eight shift steps per entry. For i = 128, seven plain shifts leave 1, and the eighth
        // shifts that out and gives 0xEDB88320.
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc32_byte_table[i] = c;
    }
}

// One guard byte behind each buffer: the buffers are never empty (an empty vector has
// no storage to point at), and the output's guard must stay as filled.
struct run {
    outcome result;
    bytes in;
    // Holds pointers into this object's own vectors, so a run is used in place and not copied. The
    // empty braces start both positions at 0.
    xz_buf buffers{};

    run(const bytes& input, size_t out_size) : in(input)
    {
        fresh_heap();
        in.push_back(0);
        result.out.assign(out_size + 1, fill_byte);
        buffers.in = in.data();
        // The size without the guard byte, so the decoder is never told of it; the same holds for
        // out_size below.
        buffers.in_size = input.size();
        buffers.out = result.out.data();
        buffers.out_size = out_size;
    }

    // Moves the output buffer out, so call it once, as the last use of the run.
    outcome finish(enum xz_ret r)
    {
        result.result = r;
        result.in_pos = buffers.in_pos;
        result.out_pos = buffers.out_pos;
        return std::move(result);
    }
};

} // namespace

outcome decode_xz(decoder which, const bytes& input, size_t out_size)
{
    bool patched = which == decoder::patched;
    // Must come before the decoder is created: the constructor resets the heap, which would pull
    // the memory from under a live decoder.
    run r(input, out_size);
    xz_dec* s = patched ? xz_dec_init(XZ_SINGLE, 0) : unpatched_xz_dec_init(XZ_SINGLE, 0);
    // A failed allocation still yields a comparable outcome, with both positions 0 and the output
    // all fill bytes.
    if (!s)
        return r.finish(XZ_MEM_ERROR);
    enum xz_ret result = patched ? xz_dec_run(s, &r.buffers) : unpatched_xz_dec_run(s, &r.buffers);
    if (patched)
        xz_dec_end(s);
    else
        unpatched_xz_dec_end(s);
    return r.finish(result);
}

outcome decode_lzma2(decoder which, uint8_t dictionary_props, const bytes& input,
                     size_t out_size)
{
    bool patched = which == decoder::patched;
    run r(input, out_size);
    xz_dec_lzma2* s = patched ? xz_dec_lzma2_create(XZ_SINGLE, 0)
                              : unpatched_xz_dec_lzma2_create(XZ_SINGLE, 0);
    if (!s)
        return r.finish(XZ_MEM_ERROR);
    // Reset reads the dictionary size from the property byte and can refuse it. Then no chunk is
    // decoded and the refusal becomes the outcome, but the decoder is still freed below.
    enum xz_ret result = patched ? xz_dec_lzma2_reset(s, dictionary_props)
                                 : unpatched_xz_dec_lzma2_reset(s, dictionary_props);
    if (result == XZ_OK)
        result = patched ? xz_dec_lzma2_run(s, &r.buffers)
                         : unpatched_xz_dec_lzma2_run(s, &r.buffers);
    if (patched)
        xz_dec_lzma2_end(s);
    else
        unpatched_xz_dec_lzma2_end(s);
    return r.finish(result);
}

// Collects each field that differs, so one message shows them together, as in "in_pos 10 vs 12;
// out_pos 5 vs 6; ".
std::string difference(const outcome& a, const outcome& b)
{
    std::string out;
    if (a.result != b.result)
        out += "result " + std::to_string(a.result) + " vs " + std::to_string(b.result) + "; ";
    if (a.in_pos != b.in_pos)
        out += "in_pos " + std::to_string(a.in_pos) + " vs " + std::to_string(b.in_pos) + "; ";
    if (a.out_pos != b.out_pos)
        out += "out_pos " + std::to_string(a.out_pos) + " vs " + std::to_string(b.out_pos) +
               "; ";
    // Comparing sizes first keeps the index below in range for both buffers.
    if (a.out.size() != b.out.size()) {
        out += "buffer sizes differ";
    } else {
        // Goes through the whole buffer, not just up to out_pos, so stray writes after the decoded
        // data and in the guard byte count as well. Only the first difference is named.
        for (size_t i = 0; i < a.out.size(); ++i) {
            if (a.out[i] != b.out[i]) {
                out += "first differing output byte at " + std::to_string(i);
                break;
            }
        }
    }
    return out;
}

} // namespace xz_differential
