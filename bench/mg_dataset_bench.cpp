// A string dataset against std::unordered_map<std::string, uint32_t> on the
// same 10^6 distinct keys (host and path texts), in the same run: interning
// them all into an empty dictionary (ids 1, 2, 3 ... in order of first
// use), then 10^7 look-ups in shuffled order (each key ten times). After
// the table it prints both rates, the ratios of the times (below 1: the
// dataset is faster) and the bytes per value of each: the dataset's node
// pages, string pages and page tables; the map's heap growth while it was
// filled (nodes, buckets and the keys' own heap blocks).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_profile_context.h"

namespace {

constexpr int kKeys = 1000000;
constexpr int kLookupRounds = 10;

const std::vector<std::string>& TheKeys() {
    static const std::vector<std::string> keys = [] {
        std::mt19937_64 rng(42);
        std::set<std::string> unique;
        char text[96];
        while (unique.size() < size_t(kKeys)) {
            snprintf(text, sizeof text, "www%u.host%u.example/p/%llx", unsigned(rng() % 50),
                     unsigned(rng() % 20000), static_cast<unsigned long long>(rng() % 100000));
            unique.insert(text);
        }
        std::vector<std::string> shuffled(unique.begin(), unique.end());
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        return shuffled;
    }();
    return keys;
}

const std::vector<const std::string*>& LookupOrder() {
    static const std::vector<const std::string*> order = [] {
        std::vector<const std::string*> o;
        for (int round = 0; round < kLookupRounds; ++round)
            for (const std::string& key : TheKeys()) o.push_back(&key);
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
        return o;
    }();
    return order;
}

// The context a dataset belongs to (no files: the dataset is temporary).
ProfileContext* Context() {
    static Profile* profile = new Profile;
    static ProfileContext* context = new ProfileContext(profile);
    return context;
}

DataSet* FilledDataSet() {
    DataSet* dataSet = nullptr;
    CreateTempDataSet(Context(), DST_STRING, 0, -1, -1, &dataSet);
    for (const std::string& key : TheKeys())
        StringToId(dataSet, key.c_str(), int32_t(key.size()));
    return dataSet;
}

size_t DataSetBytes(const DataSet* dataSet) {
    const PagedAvlTree& tree = dataSet->tree;
    return size_t(tree.pageCount) * kAvlPageNodes * sizeof(AvlStringNode) +
           size_t(tree.pageTableCapacity) * sizeof(void*) +
           size_t(tree.strings.pageCount) * kAvlStringPageBytes +
           size_t(tree.strings.tableCapacity) * sizeof(AvlStringPage);
}

using HashMap = std::unordered_map<std::string, uint32_t>;

void FillMap(HashMap& map) {
    uint32_t next = 1;
    for (const std::string& key : TheKeys())
        if (map.try_emplace(key, next).second) ++next;
}

double g_dataSetBytesPerValue = 0;
double g_mapBytesPerValue = 0;

void BM_Intern_dataset(benchmark::State& state) {
    TheKeys();
    for (auto _ : state) {
        DataSet* dataSet = FilledDataSet();
        state.PauseTiming();
        g_dataSetBytesPerValue = double(DataSetBytes(dataSet)) / kKeys;
        FreeDataSet(dataSet);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["bytes_per_value"] = g_dataSetBytesPerValue;
}

void BM_Intern_map(benchmark::State& state) {
    TheKeys();
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        auto* map = new HashMap;
        FillMap(*map);
        benchmark::DoNotOptimize(map);
        state.PauseTiming();
        g_mapBytesPerValue = double(mallinfo2().uordblks - before) / kKeys;
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["bytes_per_value"] = g_mapBytesPerValue;
}

void BM_Lookup_dataset(benchmark::State& state) {
    static DataSet* dataSet = FilledDataSet();
    LookupOrder();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const std::string* key : LookupOrder())
            sum += LookupStringId(Context(), dataSet, -1, key->c_str());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(LookupOrder().size()));
}

void BM_Lookup_map(benchmark::State& state) {
    static HashMap* map = [] {
        auto* made = new HashMap;
        FillMap(*made);
        return made;
    }();
    LookupOrder();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const std::string* key : LookupOrder()) sum += map->find(*key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(LookupOrder().size()));
}

BENCHMARK(BM_Intern_dataset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Intern_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_dataset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_map)->Unit(benchmark::kMillisecond);

// Keeps each run's time and rate so that they can be set side by side.
class ComparisonReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
            m_times[run.run_name.str()] = run.GetAdjustedRealTime();
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) m_rates[run.run_name.str()] = rate->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintComparison() const {
        for (const char* what : {"Intern", "Lookup"}) {
            const std::string dataSet = std::string("BM_") + what + "_dataset";
            const std::string map = std::string("BM_") + what + "_map";
            if (!m_times.count(dataSet) || !m_times.count(map) || m_times.at(map) <= 0) continue;
            printf("%s: dataset %.2f M/s, unordered_map %.2f M/s, ratio of times dataset / map = "
                   "%.2f (below 1: the dataset is faster)\n",
                   what, Rate(dataSet) / 1e6, Rate(map) / 1e6, m_times.at(dataSet) / m_times.at(map));
        }
        if (g_dataSetBytesPerValue > 0 && g_mapBytesPerValue > 0)
            printf("bytes per value: dataset %.1f, unordered_map %.1f, ratio %.2f\n",
                   g_dataSetBytesPerValue, g_mapBytesPerValue,
                   g_dataSetBytesPerValue / g_mapBytesPerValue);
    }

private:
    double Rate(const std::string& name) const {
        auto it = m_rates.find(name);
        return it == m_rates.end() ? 0 : it->second;
    }
    std::map<std::string, double> m_times;
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ComparisonReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintComparison();
    benchmark::Shutdown();
    return 0;
}
