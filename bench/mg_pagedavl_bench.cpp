// A string tree of the paged AVL tree against std::map on the same 10^6
// distinct keys (host and path texts): inserting them all into an empty
// tree, then looking each up in shuffled order. Prints the ratio of the
// times after the table (below 1: the tree is faster) and the tree's bytes
// per value (node pages, string pages and page tables).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "logdb/mg_pagedavl_template.h"

namespace {

// Four timed functions share one key list and one lookup order, both built on first use and
// unchanged afterwards, so tree and map do the same work in the same sequence. Insertion starts
// from an empty container in each iteration, while lookup reads a container filled once and kept.
// The reporter collects the time of each run under its benchmark's name, and the ratios are worked
// out from those names, so the _avl and _map endings have to stay in step with PrintRatios.
constexpr int kKeys = 1000000;

const std::vector<std::string>& TheKeys() {
    static const std::vector<std::string> keys = ShuffledHostPathKeys(kKeys);
    return keys;
}

const std::vector<const std::string*>& LookupOrder() {
    // Holds pointers into the static key vector, which stay valid because that vector is never
    // modified. The fixed seed gives both containers the same order.
    static const std::vector<const std::string*> order = [] {
        std::vector<const std::string*> o;
        for (const std::string& key : TheKeys()) o.push_back(&key);
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
        return o;
    }();
    return order;
}

struct AvlStrings {
    PagedAvlTree tree;
    AvlStrings() { MakeAvlPages<AvlStringKind>(tree, 1); }
    ~AvlStrings() { ReleaseAvlPages<AvlStringKind>(tree); }
    void Fill() {
        for (const std::string& key : TheKeys())
            AvlFindOrInsert<AvlStringKind>(tree, key.c_str());
    }
    // Counts whole pages and table capacity, so allocated but unfilled node slots are included in
    // the figure.
    size_t Bytes() const {
        return size_t(tree.pageCount) * kAvlPageNodes * sizeof(AvlStringNode) +
               size_t(tree.pageTableCapacity) * sizeof(void*) +
               size_t(tree.strings.pageCount) * kAvlStringPageBytes +
               size_t(tree.strings.tableCapacity) * sizeof(AvlStringPage);
    }
};

void BM_Insert_avl(benchmark::State& state) {
    // Builds the keys before the loop, so generating them is not timed.
    TheKeys();
    double bytesPerValue = 0;
    for (auto _ : state) {
        AvlStrings avl;
        avl.Fill();
        state.PauseTiming();
        bytesPerValue = double(avl.Bytes()) / kKeys;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["bytes_per_value"] = bytesPerValue;
}

void BM_Insert_map(benchmark::State& state) {
    TheKeys();
    for (auto _ : state) {
        std::map<std::string, uint32_t> map;
        uint32_t id = 0;
        for (const std::string& key : TheKeys()) map.emplace(key, ++id);
        benchmark::DoNotOptimize(map);
        state.PauseTiming();
        // Freeing the nodes happens while the clock is paused; the destructor then meets an empty
        // map.
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Lookup_avl(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static tree is filled only once and is never freed.
    static AvlStrings* avl = [] {
        auto* made = new AvlStrings;
        made->Fill();
        return made;
    }();
    LookupOrder();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const std::string* key : LookupOrder())
            sum += AvlFind<AvlStringKind>(avl->tree, key->c_str());
        // Uses the sum so that the compiler cannot drop the lookups.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Lookup_map(benchmark::State& state) {
    static std::map<std::string, uint32_t>* map = [] {
        auto* made = new std::map<std::string, uint32_t>;
        uint32_t id = 0;
        for (const std::string& key : TheKeys()) made->emplace(key, ++id);
        return made;
    }();
    LookupOrder();
    for (auto _ : state) {
        uint64_t sum = 0;
        // Dereferences the result of find without a check: every key looked up was inserted above.
        for (const std::string* key : LookupOrder()) sum += map->find(*key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// Each pair needs the same unit, since the recorded times are in the benchmark's own unit and are
// divided directly.
BENCHMARK(BM_Insert_avl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_avl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_map)->Unit(benchmark::kMillisecond);

// Keeps each run's time so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Skips aggregate rows and runs without iterations. With repetitions, the last one recorded
    // under a name replaces the earlier ones.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char* what : {"Insert", "Lookup"}) {
            auto avl = m_times.find(std::string("BM_") + what + "_avl");
            auto map = m_times.find(std::string("BM_") + what + "_map");
            // A filter on the command line can leave out one half of a pair; that ratio is then
            // skipped, as is a division by zero. With 300 ms for the tree and 600 ms for the map,
            // 0.50 is printed.
            if (avl == m_times.end() || map == m_times.end() || map->second <= 0) continue;
            printf("ratio %s avl / map = %.2f (below 1: the tree is faster)\n", what,
                   avl->second / map->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return RunBenchmarks(argc, argv, reporter, &RatioReporter::PrintRatios);
}
