// Benchmark programs that share one executable (bench/CMakeLists.txt builds them so): each program's
// main becomes a named entry, chosen by the name the executable is run under, and the benchmarks its
// source registers wait for that entry instead of registering at start, so that every program still
// runs only its own.
#pragma once

#include <benchmark/benchmark.h>

namespace QuillonBench {

using Main = int (*)(int, char**);

// Names a program's main; static objects of the generated batch sources.
struct Entry
{
    Entry(const char* program, Main main);
};

}  // namespace QuillonBench

namespace benchmark::internal {

// The batch sources' stand-in for RegisterBenchmarkInternal: holds the benchmark for its program.
Benchmark* QuillonBenchHold(const char* program, Benchmark* benchmark);

}  // namespace benchmark::internal
