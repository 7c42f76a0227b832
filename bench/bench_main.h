// The benchmarks' main: the process set up as the programs set theirs up
// (the heap that keeps its memory, huge pages), so that a figure here is the
// figure a user's process shows. ML_BENCH_PLAIN_HEAP=1 leaves the allocator at
// its defaults instead, to show what those settings buy and cost.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/memory.h"

#define ML_BENCHMARK_MAIN()                                            \
  int main(int argc, char** argv) {                                    \
    const char* plain = std::getenv("ML_BENCH_PLAIN_HEAP");            \
    if (plain == nullptr || plain[0] != '1') ml::tune_process_memory(); \
    benchmark::Initialize(&argc, argv);                                \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;  \
    benchmark::RunSpecifiedBenchmarks();                               \
    benchmark::Shutdown();                                             \
    return 0;                                                          \
  }
