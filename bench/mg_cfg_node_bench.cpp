// Large sibling sets in the settings tree: the cost of one insertion, one
// look-up by name and one removal below a parent that holds N children
// (thousands of users, sessions). The per-operation figures are the
// "per_insert", "per_lookup" and "per_remove" columns (seconds per
// operation). Insertions and look-ups do the same work at every N (hashed
// index by name, appended insertion order); what grows at large N with
// random access is memory latency. A removal moves the later entries of the
// insertion-order vector, so it grows with N.
//
// Run from a build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON
//   cmake --build build/bench --target mg_cfg_node_bench && build/bench/bench/mg_cfg_node_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "settings/mg_cfg_node.h"

namespace {

// Session-like names; shuffled, so insertions land all over the name order.
std::vector<std::string> MakeNames(int count, bool shuffled) {
    std::vector<std::string> names;
    names.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        char text[32];
        snprintf(text, sizeof text, "session_%08d", i);
        names.emplace_back(text);
    }
    if (shuffled) std::shuffle(names.begin(), names.end(), std::mt19937(12345));
    return names;
}

benchmark::Counter PerOperation(int count) {
    return benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

// Arguments: N, and 1 for shuffled names or 0 for names in ascending order.
void BM_InsertChildren(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto names = MakeNames(count, state.range(1) != 0);
    for (auto _ : state) {
        auto parent = std::make_unique<CfgNode>("sessions", "");
        for (const auto& name : names) benchmark::DoNotOptimize(parent->AddNode(name.c_str(), "v"));
        state.PauseTiming();
        parent.reset();
        state.ResumeTiming();
    }
    state.counters["per_insert"] = PerOperation(count);
}

void BM_LookupChildren(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto names = MakeNames(count, true);
    CfgNode parent("sessions", "");
    for (const auto& name : names) parent.AddNode(name.c_str(), "v");
    // Shuffled probes touch memory at random, as real look-ups do; probes in
    // insertion order show the cost without cache misses.
    auto probes = names;
    if (state.range(1)) std::shuffle(probes.begin(), probes.end(), std::mt19937(777));
    for (auto _ : state) {
        for (const auto& name : probes) benchmark::DoNotOptimize(parent.FindChild(name));
    }
    state.counters["per_lookup"] = PerOperation(count);
}

// Removal of every child, oldest first (the order in which sessions expire).
void BM_RemoveChildren(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto names = MakeNames(count, true);
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<CfgNode>("sessions", "");
        std::vector<CfgNode*> children;
        children.reserve(names.size());
        for (const auto& name : names) children.push_back(parent->AddNode(name.c_str(), "v"));
        state.ResumeTiming();
        for (CfgNode*& child : children) CfgNode::DeleteNode(&child);
    }
    state.counters["per_remove"] = PerOperation(count);
}

BENCHMARK(BM_InsertChildren)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"n", "shuffled"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupChildren)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"n", "random_probes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveChildren)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("n")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
