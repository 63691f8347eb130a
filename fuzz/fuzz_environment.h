// The process environment for fuzz programs whose code logs: made before the first input, with a log that
// keeps nothing on disk and drops nothing, and with libFuzzer's crash handlers kept.
#pragma once

#include "common/environment.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fuzzsupport {

// The environment (made by the first log record otherwise) puts in its own crash handlers, which end the
// process without libFuzzer's report and without the input that failed; making it here and putting
// libFuzzer's handlers back keeps both. Its log reads "<program>.log_settings.json" beside the program:
// unless one is there already, one is written that keeps the records off the disk (millions of refused
// inputs are logged) and, for a program whose sniffers must see every record, lifts the per-minute
// limit. Call once, before the first input runs.
inline void MakeEnvironmentKeepingCrashHandlers(bool everyRecord = false)
{
    char program[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (length > 0) {
        const std::string settings = std::string(program, static_cast<size_t>(length)) + ".log_settings.json";
        if (!std::ifstream(settings)) {
            std::ofstream(settings) << R"({"LogFolderPath":".","WriteToDisk":false,"EntriesPerMinute":)"
                                    << (everyRecord ? 0 : 10000) << "}";
        }
    }
    const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGALRM};
    struct sigaction kept[sizeof(signals) / sizeof(signals[0])] = {};
    for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); ++i) {
        sigaction(signals[i], nullptr, &kept[i]);
    }
    (void)Environment()->DebugLog();
    for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); ++i) {
        sigaction(signals[i], &kept[i], nullptr);
    }
}

// A new folder for the program's files (in memory when /dev/shm takes it), removed when the program ends.
inline const std::filesystem::path& ScratchFolder()
{
    static const std::filesystem::path folder = [] {
        for (std::string pattern : {"/dev/shm/quillon-fuzz-XXXXXX", "/tmp/quillon-fuzz-XXXXXX"}) {
            if (mkdtemp(pattern.data()) != nullptr) {
                return std::filesystem::path(pattern);
            }
        }
        std::abort();
    }();
    // Registered after the folder is made, so it runs before the folder's text is destroyed.
    static const bool removed = std::atexit([] {
                                    std::error_code ignored;
                                    std::filesystem::remove_all(folder, ignored);
                                }) == 0;
    (void)removed;
    return folder;
}

}  // namespace fuzzsupport
