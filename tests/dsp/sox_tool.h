// tests/dsp/sox_tool.h
// Runs sox on raw samples through temporary files, so that tests can hold our results against its.
#pragma once

#include "dsp/sample_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

namespace dsptest {

inline bool HasSox()
{
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

// The raw output of `sox -D <inputArgs> <input> <outputArgs> [effects]`, or nothing when sox failed.
// The arguments are the tests' own constants, never outside data.
inline std::optional<Bytes> RunSoxRaw(const Bytes& input, const std::string& inputArgs,
                                      const std::string& outputArgs, const std::string& effects = "")
{
    char inName[] = "/tmp/quillon-sox-in-XXXXXX";
    char outName[] = "/tmp/quillon-sox-out-XXXXXX";
    const int in = mkstemp(inName);
    const int out = mkstemp(outName);
    std::optional<Bytes> result;
    if (in >= 0 && out >= 0 && write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
        const std::string command = "sox -D " + inputArgs + " " + inName + " " + outputArgs + " " + outName +
                                    " " + effects + " 2>/dev/null";
        if (std::system(command.c_str()) == 0) {
            std::ifstream file(outName, std::ios::binary);
            result = Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    for (const auto& [fd, name] : {std::pair{in, inName}, std::pair{out, outName}}) {
        if (fd >= 0) {
            close(fd);
            unlink(name);
        }
    }
    return result;
}

}  // namespace dsptest
