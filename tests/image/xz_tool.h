// The xz command as the tests' stream maker: compresses bytes with the given options.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

// The xz command's output for input under options (".xz" format unless the options say
// otherwise), one thread so that streams are the same from run to run.
inline std::vector<uint8_t> run_xz(const std::vector<uint8_t>& input, const std::string& options)
{
    char path[] = "/tmp/dorva-xz-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    if (!input.empty())
        fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string cmd = "xz --threads=1 --stdout " + options + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    remove(path);
    return out;
}
