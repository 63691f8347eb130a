// The main of an executable of several benchmark programs: runs the one named by the executable's
// name (a link to it), or by its first argument.
#include "bench_entry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Program
{
    QuillonBench::Main main = nullptr;
    std::vector<benchmark::internal::Benchmark*> benchmarks;
};

// Filled by static initialisation, before main.
std::map<std::string, Program>& Programs()
{
    static std::map<std::string, Program> programs;
    return programs;
}

}  // namespace

QuillonBench::Entry::Entry(const char* program, Main main)
{
    Programs()[program].main = main;
}

benchmark::internal::Benchmark* benchmark::internal::QuillonBenchHold(const char* program,
                                                                      Benchmark* benchmark)
{
    Programs()[program].benchmarks.push_back(benchmark);
    return benchmark;
}

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    std::string name = slash ? slash + 1 : argv[0];
    auto found = Programs().find(name);
    if (found == Programs().end() && argc > 1) {
        // Run as the executable itself: the program's name comes first.
        found = Programs().find(argv[1]);
        if (found != Programs().end()) {
            argv[1] = argv[0];
            ++argv;
            --argc;
        }
    }
    if (found == Programs().end() || found->second.main == nullptr) {
        std::fprintf(stderr,
                     "usage: %s <program> [arguments], or a link named after the program; programs:\n",
                     argv[0]);
        for (const auto& [program, entry] : Programs()) {
            std::fprintf(stderr, "  %s\n", program.c_str());
        }
        return 2;
    }
    for (auto* benchmark : found->second.benchmarks) {
        benchmark::internal::RegisterBenchmarkInternal(benchmark);
    }
    return found->second.main(argc, argv);
}
