// msmalloc/msfree of small blocks (16 to 256 bytes) in one space against
// malloc/free on the same pattern, single-threaded and with several threads
// sharing the space. Prints the ratio of the times after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/mg_memspace.h"

namespace {

constexpr int kBatch = 1000;

struct Pattern {
    std::vector<size_t> sizes;    // sizes of one batch
    std::vector<int> freeOrder;   // the order in which the batch is freed
    Pattern() {
        std::mt19937 rng(42);
        for (int i = 0; i < kBatch; ++i) sizes.push_back(16 + rng() % 241);
        for (int i = 0; i < kBatch; ++i) freeOrder.push_back(i);
        std::shuffle(freeOrder.begin(), freeOrder.end(), rng);
    }
};
const Pattern& ThePattern() {
    static Pattern pattern;
    return pattern;
}

struct MsHeap {
    mspace space;
    MsHeap() {
        msUseSystemHeap(false);  // always the allocator itself
        space = mscreate(0, 1);
    }
    ~MsHeap() { msdestroy(space); }
    void* Alloc(size_t n) { return msmalloc(space, n); }
    void Free(void* p) { msfree(space, p); }
};
MsHeap& SharedMsHeap() {
    static MsHeap heap;
    return heap;
}

struct SysHeap {
    void* Alloc(size_t n) { return malloc(n); }
    void Free(void* p) { free(p); }
};

// Allocate a batch of mixed sizes, touch each block, free them shuffled.
template <class Heap>
void Batch(benchmark::State& state, Heap& heap) {
    const Pattern& pattern = ThePattern();
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            auto* block = static_cast<char*>(heap.Alloc(pattern.sizes[i]));
            block[0] = char(i);
            blocks[i] = block;
        }
        benchmark::DoNotOptimize(blocks.data());
        for (int i : pattern.freeOrder) heap.Free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Allocate and free at once, cycling through the sizes.
template <class Heap>
void Pairs(benchmark::State& state, Heap& heap) {
    const Pattern& pattern = ThePattern();
    int i = 0;
    for (auto _ : state) {
        void* block = heap.Alloc(pattern.sizes[i]);
        benchmark::DoNotOptimize(block);
        heap.Free(block);
        i = (i + 1) % kBatch;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Batch_msmalloc(benchmark::State& state) { Batch(state, SharedMsHeap()); }
void BM_Batch_malloc(benchmark::State& state) {
    SysHeap heap;
    Batch(state, heap);
}
void BM_Pairs_msmalloc(benchmark::State& state) { Pairs(state, SharedMsHeap()); }
void BM_Pairs_malloc(benchmark::State& state) {
    SysHeap heap;
    Pairs(state, heap);
}

BENCHMARK(BM_Batch_msmalloc);
BENCHMARK(BM_Batch_malloc);
BENCHMARK(BM_Pairs_msmalloc);
BENCHMARK(BM_Pairs_malloc);
// Several threads on one space contend for its lock; malloc has per-thread
// caches. Shown for information: the target is the single-threaded pattern.
BENCHMARK(BM_Batch_msmalloc)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch_malloc)->Threads(4)->UseRealTime();

// Keeps each run's time per item so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs by name; with repetitions, their medians.
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 &&
                m_medians.count(run.run_name.str()) == 0)
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
                m_medians.insert(run.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto& [name, time] : m_times) {
            auto at = name.find("_msmalloc");
            if (at == std::string::npos) continue;
            std::string other = name.substr(0, at) + "_malloc" + name.substr(at + 9);
            auto found = m_times.find(other);
            if (found == m_times.end() || found->second <= 0) continue;
            printf("ratio %s / %s = %.2f (below 1: msmalloc is faster)\n", name.c_str(),
                   other.c_str(), time / found->second);
        }
    }

private:
    std::map<std::string, double> m_times;
    std::set<std::string> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return RunBenchmarks(argc, argv, reporter, &RatioReporter::PrintRatios);
}
