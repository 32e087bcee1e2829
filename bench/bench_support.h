// Shared by the benchmark programs: the key set of the tree and dataset
// comparisons, and a main that prints a reporter's summary after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

// `count` distinct host and path texts ("www<n>.host<n>.example/p/<hex>")
// in a random order that is the same on every run.
inline std::vector<std::string> ShuffledHostPathKeys(size_t count) {
    std::mt19937_64 rng(42);
    std::set<std::string> unique;
    char text[96];
    while (unique.size() < count) {
        snprintf(text, sizeof text, "www%u.host%u.example/p/%llx", unsigned(rng() % 50),
                 unsigned(rng() % 20000), static_cast<unsigned long long>(rng() % 100000));
        unique.insert(text);
    }
    std::vector<std::string> shuffled(unique.begin(), unique.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    return shuffled;
}

// Runs the benchmarks the command line selects through `reporter`, then
// calls its `summary` (ratios set side by side). The program's exit code.
template <class Reporter>
int RunBenchmarks(int argc, char** argv, Reporter& reporter, void (Reporter::*summary)() const) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    (reporter.*summary)();
    benchmark::Shutdown();
    return 0;
}
