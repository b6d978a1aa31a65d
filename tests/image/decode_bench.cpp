// Benchmark (not a test): decode throughput of the host build of the decompression
// driver on one .xz file, for comparison with `xz -d` on the same file.
//   decode_bench FILE.xz DECOMPRESSED_SIZE [ROUNDS]
// Times are the CPU time of the decoding thread, so that other work on a shared machine
// counts as little as it can; the best round is printed, last also as "best_seconds=".
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decompress.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: decode_bench FILE.xz DECOMPRESSED_SIZE [ROUNDS]\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (!f)
        return 1;
    std::vector<uint8_t> input;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        input.insert(input.end(), buf, buf + n);
    std::fclose(f);
    size_t size = std::strtoul(argv[2], nullptr, 0);
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

    std::vector<uint8_t> out(size + (1 << 20));
    static uint8_t heap[0x10000];
    auto cpu_seconds = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    };
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        heap_start = reinterpret_cast<uintptr_t>(heap);
        heap_end = heap_start + sizeof heap;
        heap_cursor = 0;
        heap_live_count = 0;
        double t0 = cpu_seconds();
        int result = run_xz_decoder(input.data(), static_cast<int32_t>(input.size()), out.data(),
                                    static_cast<uint32_t>(out.size()),
                                    [](const char* m) { std::fprintf(stderr, "%s\n", m); });
        double t1 = cpu_seconds();
        if (result != 0)
            return 1;
        best = std::min(best, t1 - t0);
    }
    std::printf("best of %d: %.3f s, %.1f MiB/s of output\nbest_seconds=%.6f\n", rounds, best,
                size / best / (1 << 20), best);
    return 0;
}
