// The decoder we build against the decoder as released (see xz_differential.h): valid
// streams of every shape the image's encoder and others can make, the same streams
// corrupted, cut short or decoded into too small a buffer, and raw LZMA2 chunk sequences.
// Each case must come out the same from both; the valid ones must also decode right.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "xz_differential.h"
#include "xz_tool.h"

extern "C" {
#include "xz.h"
}

namespace {

using xz_differential::bytes;
using xz_differential::decoder;
using xz_differential::outcome;

// ------------------------------------------------------------------------- contents

// Code-like words with pseudo-random operands.
bytes code_like(size_t size, uint32_t seed)
{
    bytes out(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        if (i % 4 == 0)
            x = x * 1103515245u + 12345u;
        uint32_t word = (i % 64 < 32) ? (0xEB000000u | (x >> 12 & 0xFFFF)) : (x & 0x0F0F0F0Fu);
        out[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
    }
    return out;
}

bytes random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Long runs of one byte value, and repeats of a few recent distances: long matches and
// every kind of repeated match.
bytes runs_and_repeats(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < size) {
        switch (rng() % 3) {
        case 0: out.insert(out.end(), 1 + rng() % 600, static_cast<uint8_t>(rng())); break;
        case 1:
            if (out.size() > 64) {
                size_t dist = 1 + rng() % 4 * (1 + rng() % 16), len = 2 + rng() % 300;
                for (size_t i = 0; i < len && out.size() < size; ++i)
                    out.push_back(out[out.size() - dist]);
            }
            break;
        default: out.push_back(static_cast<uint8_t>(rng() % 8)); break;
        }
    }
    out.resize(size);
    return out;
}

// Incompressible and compressible parts in turn: the encoder switches between stored and
// LZMA chunks, with the state resets that follow a stored chunk.
bytes mixed(size_t size, uint32_t seed)
{
    bytes out;
    for (uint32_t part = 0; out.size() < size; ++part) {
        bytes p = part % 2 ? code_like(40000 + part * 3000, seed + part)
                           : random_bytes(70000 + part * 1000, seed + part);
        out.insert(out.end(), p.begin(), p.end());
    }
    out.resize(size);
    return out;
}

// The benchmark kernel (ARM library code and data), built by the cross build.
bytes bench_kernel_part(size_t size)
{
    std::ifstream f(DORVA_BENCH_KERNEL, std::ios::binary);
    bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (size < all.size())
        all.erase(all.begin(), all.begin() + (all.size() - size) / 2), all.resize(size);
    return all;
}

// The LZMA2 dictionary property byte for a dictionary of at least size bytes.
uint8_t dictionary_props(uint32_t size)
{
    for (uint8_t d = 0; d < 40; ++d) {
        if ((uint64_t{2} | (d & 1)) << (d / 2 + 11) >= size)
            return d;
    }
    return 40;
}

// ---------------------------------------------------------------------------- cases

struct stream_case {
    const char* name;
    bytes (*content)();
    const char* options;      // xz options; "--format=raw" ones are decoded as raw LZMA2
    uint32_t raw_dictionary;  // raw LZMA2: the dictionary size the decoder is told
    bool decodes = true;      // false: the decoder must refuse the stream
};

bytes small_code() { return code_like(150000, 7); }
bytes small_random() { return random_bytes(150000, 8); }
bytes small_runs() { return runs_and_repeats(200000, 9); }
bytes small_mixed() { return mixed(300000, 10); }
bytes library_code() { return bench_kernel_part(250000); }
bytes empty() { return {}; }
bytes one_byte() { return {0x42}; }
bytes five_bytes() { return {1, 2, 3, 4, 5}; }

const stream_case cases[] = {
    {"image settings, library code", library_code,
     "--format=xz --check=crc32 --arm --lzma2=preset=9,dict=32MiB"},
    {"image settings, code-like", small_code, "--format=xz --check=crc32 --arm --lzma2=preset=9,dict=32MiB"},
    {"preset 0, no check", small_code, "--format=xz --check=none --lzma2=preset=0"},
    {"preset 1, runs", small_runs, "--format=xz --check=crc32 --lzma2=preset=1"},
    {"preset 6 extreme, runs", small_runs, "--format=xz --check=crc32 --lzma2=preset=6e"},
    {"smallest dictionary", small_code, "--format=xz --check=crc32 --lzma2=preset=6,dict=4KiB"},
    {"lc=0 lp=2 pb=0", small_runs, "--format=xz --check=crc32 --lzma2=preset=6,lc=0,lp=2,pb=0"},
    {"lc=4 lp=0 pb=4", small_code, "--format=xz --check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=4"},
    {"fast mode, short nice length", small_mixed, "--format=xz --check=crc32 --lzma2=mode=fast,mf=hc4,nice=8"},
    {"incompressible: stored chunks", small_random, "--format=xz --check=crc32 --lzma2=preset=6"},
    {"stored and LZMA chunks in turn", small_mixed, "--format=xz --check=crc32 --arm --lzma2=preset=6"},
    {"many blocks: dictionary resets", small_mixed, "--format=xz --check=crc32 --block-size=40000 --lzma2=preset=6"},
    {"many blocks, ARM filter", library_code, "--format=xz --check=crc32 --block-size=65536 --arm --lzma2=preset=9"},
    {"empty stream", empty, "--format=xz --check=crc32 --lzma2=preset=6"},
    {"one byte", one_byte, "--format=xz --check=crc32 --arm --lzma2=preset=6"},
    {"five bytes", five_bytes, "--format=xz --check=none --lzma2=preset=6"},
    {"raw LZMA2, code-like", small_code, "--format=raw --lzma2=preset=6,dict=1MiB", 1u << 20},
    {"raw LZMA2, stored and LZMA chunks", small_mixed, "--format=raw --lzma2=preset=6,dict=1MiB", 1u << 20},
    {"raw LZMA2, dictionary smaller than the encoder's", small_runs,
     "--format=raw --lzma2=preset=6,dict=1MiB", 4096, false},
};

bool is_raw(const stream_case& c) { return std::string(c.options).find("--format=raw") == 0; }

outcome decode(decoder which, const stream_case& c, const bytes& stream, size_t out_size)
{
    return is_raw(c) ? xz_differential::decode_lzma2(which, dictionary_props(c.raw_dictionary),
                                                     stream, out_size)
                     : xz_differential::decode_xz(which, stream, out_size);
}

// Both decoders; a failure names what differs.
outcome same_from_both(const stream_case& c, const bytes& stream, size_t out_size,
                       const std::string& what)
{
    outcome patched = decode(decoder::patched, c, stream, out_size);
    outcome unpatched = decode(decoder::unpatched, c, stream, out_size);
    std::string diff = xz_differential::difference(patched, unpatched);
    EXPECT_EQ(diff, "") << c.name << ": " << what;
    return patched;
}

struct prepared {
    bytes content;
    bytes stream;
};

const std::vector<prepared>& prepared_cases()
{
    static std::vector<prepared> all = [] {
        std::vector<prepared> out;
        for (const auto& c : cases) {
            bytes content = c.content();
            bytes stream = run_xz(content, c.options);
            out.push_back({std::move(content), std::move(stream)});
        }
        return out;
    }();
    return all;
}

TEST(XzDifferentialTest, StreamsOfEveryShapeDecodeRightAndTheSame)
{
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& p = prepared_cases()[i];
        SCOPED_TRACE(c.name);
        for (size_t room : {size_t{0}, size_t{4096}}) {
            outcome o = same_from_both(c, p.stream, p.content.size() + room, "valid stream");
            if (!c.decodes) {
                EXPECT_EQ(o.result, XZ_DATA_ERROR);
                continue;
            }
            // Raw LZMA2 ends with its end marker as the stream does.
            EXPECT_EQ(o.result, XZ_STREAM_END);
            EXPECT_EQ(o.out_pos, p.content.size());
            EXPECT_EQ(o.in_pos, p.stream.size());
            EXPECT_TRUE(std::equal(p.content.begin(), p.content.end(), o.out.begin()));
        }
    }
}

TEST(XzDifferentialTest, OutputBufferTooSmallEndsTheSame)
{
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& p = prepared_cases()[i];
        SCOPED_TRACE(c.name);
        size_t n = p.content.size();
        for (size_t out_size : {size_t{0}, size_t{1}, n / 3, n / 2 + 1, n > 0 ? n - 1 : 0}) {
            outcome o = same_from_both(c, p.stream, out_size,
                                       "output buffer of " + std::to_string(out_size));
            if (out_size < n && c.decodes)
                EXPECT_NE(o.result, XZ_STREAM_END);
        }
    }
}

// Every case, corrupted many ways: bits flipped, bytes replaced, a stretch zeroed, the
// stream cut short; positions drawn from a fixed seed, so a failure repeats.
TEST(XzDifferentialTest, CorruptStreamsEndTheSame)
{
    std::mt19937 rng(20261227);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& p = prepared_cases()[i];
        if (p.stream.empty())
            continue;
        SCOPED_TRACE(c.name);
        for (int variant = 0; variant < 100; ++variant) {
            bytes s = p.stream;
            size_t at = rng() % s.size();
            std::string what;
            switch (variant % 4) {
            case 0:
                s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                what = "bit flipped at " + std::to_string(at);
                break;
            case 1:
                s[at] = static_cast<uint8_t>(rng());
                what = "byte replaced at " + std::to_string(at);
                break;
            case 2: {
                size_t len = std::min<size_t>(1 + rng() % 64, s.size() - at);
                std::fill_n(s.begin() + at, len, 0);
                what = std::to_string(len) + " bytes zeroed at " + std::to_string(at);
                break;
            }
            default:
                s.resize(at);
                what = "cut to " + std::to_string(at) + " bytes";
                break;
            }
            same_from_both(c, s, p.content.size() + 4096, what);
        }
    }
}

// Raw LZMA2 input that no encoder made: random chunk headers and bodies, so that the
// decoder meets every control byte (stored chunks with and without a dictionary reset,
// LZMA chunks with each kind of reset, new properties, invalid ones) in random orders.
TEST(XzDifferentialTest, RandomLzma2ChunksEndTheSame)
{
    std::mt19937 rng(4242);
    const stream_case raw{"random chunks", nullptr, "--format=raw", 1u << 20};
    bytes body = code_like(4096, 3);
    bytes lzma = run_xz(code_like(30000, 5), "--format=raw --lzma2=preset=6,dict=64KiB");
    for (int variant = 0; variant < 400; ++variant) {
        bytes s;
        int chunks = 1 + rng() % 6;
        for (int k = 0; k < chunks; ++k) {
            uint8_t control = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 3 : 0x80 + rng() % 128);
            size_t unpacked = 1 + rng() % 4000, packed = 1 + rng() % 600;
            s.push_back(control);
            if (control == 0)
                break;
            s.push_back(static_cast<uint8_t>((unpacked - 1) >> 8));
            s.push_back(static_cast<uint8_t>(unpacked - 1));
            if (control >= 0x80) {
                s.push_back(static_cast<uint8_t>((packed - 1) >> 8));
                s.push_back(static_cast<uint8_t>(packed - 1));
                if (control >= 0xC0)
                    s.push_back(static_cast<uint8_t>(rng() % 230));
                // A body taken from real LZMA data (after its own chunk header), or noise.
                for (size_t b = 0; b < packed; ++b)
                    s.push_back(rng() % 2 ? lzma[(6 + b) % lzma.size()]
                                          : static_cast<uint8_t>(rng()));
            } else {
                s.insert(s.end(), body.begin(), body.begin() + std::min(unpacked, body.size()));
            }
        }
        same_from_both(raw, s, 16384 + rng() % 20000, "random chunk sequence " +
                                                          std::to_string(variant));
    }
}

} // namespace
