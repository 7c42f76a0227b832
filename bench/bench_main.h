// The benchmarks' main: the process set up as the programs set theirs up
// (the heap that keeps its memory, huge pages), so that a figure here is the
// figure a user's process shows.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/memory.h"

#define ML_BENCHMARK_MAIN()                                            \
  int main(int argc, char** argv) {                                    \
    ml::tune_process_memory();                                         \
    benchmark::Initialize(&argc, argv);                                \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;  \
    benchmark::RunSpecifiedBenchmarks();                               \
    benchmark::Shutdown();                                             \
    return 0;                                                          \
  }
