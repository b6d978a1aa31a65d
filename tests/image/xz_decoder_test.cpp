// The decompression driver's answers to good and bad .xz streams, decoded by the real
// embedded decoder on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decompress.h"
#include "xz_tool.h"

extern "C" {
#include "xz.h"
}

namespace {

using bytes = std::vector<uint8_t>;

// Something shaped like a kernel: repetitive code words with pseudo-random operands.
bytes sample_kernel(size_t size)
{
    bytes out(size);
    // The seed is fixed, so each run builds the same bytes and a failure repeats.
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i += 4) {
        x = x * 1103515245u + 12345u;
        // Eight words in every sixteen carry 0xEB on top, ARM's BL instruction, whose offsets the
        // --arm filter rewrites; the rest are sparse data words. The shift binds before the mask,
        // so an operand is bits 12 to 27 of x.
        uint32_t word = (i % 64 < 32) ? (0xEB000000u | (x >> 12 & 0xFFFF)) : (x & 0x0F0F0F0Fu);
        // The second condition cuts the last word short: for 786435 bytes the final word starts at
        // 786432 and gives only three bytes.
        for (size_t b = 0; b < 4 && i + b < size; ++b)
            out[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return out;
}

// The driver takes a plain function pointer with no context argument, so messages collect at
// namespace scope and must be cleared before each decode whose reports are counted.
std::vector<std::string> reported;
void record(const char* message) { reported.emplace_back(message); }

struct XzDecoderTest : ::testing::Test {
    static inline bytes kernel;
    static inline bytes payload; // the image's own settings: CRC32, ARM branch filter, LZMA2
    alignas(8) static inline uint8_t heap[0x10000];

    // Runs once for the whole suite, because compressing the kernel is the slow part. Tests share
    // both buffers and must copy the payload before changing it.
    static void SetUpTestSuite()
    {
        kernel = sample_kernel(768 * 1024 + 3);
        payload = run_xz(kernel, "--check=crc32 --arm --lzma2=preset=6,dict=32MiB");
    }

    void SetUp() override
    {
        reported.clear();
        use_heap(sizeof heap);
    }

    // Resets the allocator's shared state without touching the array. The size may be at most
    // sizeof heap; a smaller one just moves heap_end down, which is how a test provokes
    // exhaustion.
    static void use_heap(uint32_t size)
    {
        heap_start = reinterpret_cast<uintptr_t>(heap);
        heap_end = heap_start + size;
        heap_cursor = 0;
        heap_live_count = 0;
    }

    // Decodes into a buffer with generous room, all of which the decoder may use.
    int decode(const bytes& input, bytes* output = nullptr)
    {
        // Room for 786435 bytes of kernel plus 8 MiB. Callers compare only the first kernel.size()
        // bytes.
        bytes out(kernel.size() + (8u << 20), 0);
        int result = run_xz_decoder(input.data(), static_cast<int32_t>(input.size()),
                                    out.data(), static_cast<uint32_t>(out.size()), record);
        if (output)
            *output = std::move(out);
        return result;
    }
};

TEST_F(XzDecoderTest, DecodesThePayloadWithItsSizeWordBehind)
{
    bytes input = payload;
    uint32_t size = static_cast<uint32_t>(kernel.size());
    // Appends the size in little-endian order: 786435 is 0x000C0003, so the bytes are 03 00 0C 00.
    // The decoder must end at the stream's own end and not take these as more input.
    for (int i = 0; i < 4; ++i)
        input.push_back(static_cast<uint8_t>(size >> (8 * i)));
    bytes out;
    ASSERT_EQ(decode(input, &out), 0);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(0, memcmp(out.data(), kernel.data(), kernel.size()));
    EXPECT_EQ(heap_live_count, 0) << "every decoder block is handed back";
    // The cursor is back at the start, so the next decode has the whole heap again.
    EXPECT_EQ(heap_cursor, heap_start);
}

TEST_F(XzDecoderTest, DecodesLzma2AloneWithoutCheck)
{
    bytes out;
    // With neither filter nor check, a failure here but not in the payload test points at LZMA2
    // itself.
    ASSERT_EQ(decode(run_xz(kernel, "--check=none --lzma2=preset=1"), &out), 0);
    EXPECT_EQ(0, memcmp(out.data(), kernel.data(), kernel.size()));
}

TEST_F(XzDecoderTest, CrcTableIsTheStandardReflectedTable)
{
    // Run only for its side effect: the driver fills crc32_byte_table, which xz_crc32 reads.
    // Without it the result would depend on which tests ran before.
    decode(payload);
    EXPECT_EQ(crc32_byte_table[0], 0u);
    EXPECT_EQ(crc32_byte_table[1], 0x77073096u);
    EXPECT_EQ(crc32_byte_table[255], 0x2D02EF8Du);
    const uint8_t check[] = "123456789";
    // The length 9 leaves out the string's terminating zero; 0xCBF43926 is the well-known CRC-32
    // check value for these nine digits.
    EXPECT_EQ(xz_crc32(check, 9, 0), 0xCBF43926u);
}

// The bit-by-bit definition that the table and the word-at-a-time loop must agree with.
uint32_t crc32_bitwise(const uint8_t* p, size_t n, uint32_t crc)
{
    // Inverting on entry and again on exit lets calls chain: the two inversions between parts
    // cancel, so the CRC of one part can be passed in as the start value for the next.
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when a one is shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

TEST_F(XzDecoderTest, CrcAgreesWithTheBitwiseDefinitionAtEveryAlignmentAndLength)
{
    decode(payload);
    // The aligned base makes start the exact misalignment. The furthest byte read is at 3 + 1027 -
    // 1 = 1029, inside the array.
    alignas(4) uint8_t data[1100];
    // i * 167 alone would repeat every 256 bytes; the added i >> 3 shifts each repeat by 32, so
    // reading from the wrong block changes the CRC.
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 167 + (i >> 3));
    for (size_t start = 0; start < 4; ++start) {
        for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 13u, 64u, 1027u}) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", length " << length);
            EXPECT_EQ(xz_crc32(data + start, length, 0), crc32_bitwise(data + start, length, 0));
            // As the decoder calls it: continued from an earlier part's CRC.
            uint32_t head = xz_crc32(data, start, 0x12345678u);
            EXPECT_EQ(xz_crc32(data + start, length, head),
                      crc32_bitwise(data, start + length, 0x12345678u));
        }
    }
}

// The output bound: a stream that fits decodes; one that needs a single byte more is
// corrupt, and not one byte is written at or past the bound.
TEST_F(XzDecoderTest, OutputStopsAtTheGivenSize)
{
    const uint32_t size = static_cast<uint32_t>(kernel.size());
    const struct {
        const char* name;
        uint32_t bound;
        int result;
    } cases[] = {
        {"exactly the kernel's size", size, 0},
        {"one byte short", size - 1, -1},
        {"one block's worth", 4096, -1},
        {"no room at all", 0, -1},
    };
    constexpr uint8_t fill = 0xA5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        // SetUp runs once per test, not per case, so the loop resets messages and heap itself.
        use_heap(sizeof heap);
        // The vector is 4096 bytes longer than the largest bound, so a small overrun lands in
        // owned memory and shows up as a changed fill byte.
        bytes out(size + 4096, fill);
        int result = run_xz_decoder(payload.data(), static_cast<int32_t>(payload.size()),
                                    out.data(), c.bound, record);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(0, memcmp(out.data(), kernel.data(), kernel.size()));
        } else {
            // ASSERT rather than EXPECT, as the next line indexes the first message.
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0], "XZ-compressed data is corrupt");
        }
        // The search starts at the bound itself, so with a bound of 0 the whole buffer must still
        // hold the fill.
        const auto past = std::find_if(out.begin() + c.bound, out.end(),
                                       [](uint8_t b) { return b != fill; });
        EXPECT_EQ(past, out.end()) << "written at offset " << (past - out.begin())
                                   << ", at or past the bound " << c.bound;
        EXPECT_EQ(heap_live_count, 0);
    }
}

// Each stream is made by a function, not stored, because the table is initialized before
// SetUpTestSuite has filled kernel and payload. The lambdas capture nothing, so they convert to
// plain function pointers.
struct BadStream {
    const char* name;
    bytes (*make)(const bytes& kernel, const bytes& payload);
    const char* message;
};

// The cases cover the three kinds of refusal: wrong format, unsupported settings and corrupt data.
// The last one cuts 16 bytes, which is the 12-byte stream footer and the 4 bytes before it.
const BadStream bad_streams[] = {
    {"wrong magic",
     [](const bytes&, const bytes& p) { bytes b = p; b[0] ^= 0xFF; return b; },
     "Input is not in the XZ format (wrong magic bytes)"},
    {"sha256 check", [](const bytes& k, const bytes&) { return run_xz(k, "--check=sha256"); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"crc64 check", [](const bytes& k, const bytes&) { return run_xz(k, "--check=crc64"); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"x86 filter", [](const bytes& k, const bytes&) { return run_xz(k, "--check=crc32 --x86 --lzma2"); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"delta filter",
     [](const bytes& k, const bytes&) { return run_xz(k, "--check=crc32 --delta --lzma2"); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"flipped byte in the data",
     [](const bytes&, const bytes& p) { bytes b = p; b[b.size() / 2] ^= 0x10; return b; },
     "XZ-compressed data is corrupt"},
    {"truncated stream",
     [](const bytes&, const bytes& p) { return bytes(p.begin(), p.begin() + p.size() / 2); },
     "XZ-compressed data is corrupt"},
    {"stream without its index and footer",
     [](const bytes&, const bytes& p) { return bytes(p.begin(), p.end() - 16); },
     "XZ-compressed data is corrupt"},
};

TEST_F(XzDecoderTest, EachBadStreamIsReportedOnceAndFails)
{
    for (const auto& c : bad_streams) {
        SCOPED_TRACE(c.name);
        reported.clear();
        use_heap(sizeof heap);
        EXPECT_EQ(decode(c.make(kernel, payload)), -1);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], c.message);
        // Failure paths must free their blocks as well, whichever stage refused the stream.
        EXPECT_EQ(heap_live_count, 0);
    }
}

TEST_F(XzDecoderTest, HeapTooSmallForTheDecoderIsOutOfMemory)
{
    // Too little for the decoder's state, so the failure comes from allocation and must not be
    // reported as corrupt data.
    use_heap(4096);
    EXPECT_EQ(decode(payload), -1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "XZ decompressor ran out of memory");
}

TEST_F(XzDecoderTest, DecoderTakesThreeBlocksWellInsideTheHeap)
{
    // In single-call mode the output buffer serves as the dictionary, so the size argument is 0
    // and no dictionary is allocated. The three blocks are the main state, the branch filter and
    // LZMA2.
    struct xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(heap_live_count, 3);
    // Measured before xz_dec_end, since freeing the blocks moves the cursor back.
    uint32_t used = heap_cursor - heap_start;
    EXPECT_LT(used, 0x10000u - 1);
    RecordProperty("decoder_heap_bytes", std::to_string(used));
    xz_dec_end(decoder);
    EXPECT_EQ(heap_live_count, 0);
}

} // namespace
