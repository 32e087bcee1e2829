// Datasets against std::unordered_map on the same keys, in the same run.
//
// Strings (the subject of the target): 10^6 distinct host and path texts
// interned into an empty dataset (ids 1, 2, 3 ... in order of first use),
// then 10^7 look-ups in shuffled order (each key ten times), side by side
// with std::unordered_map<std::string, uint32_t>. New values are linked
// into the dataset's tree order only when an ordered operation needs it, so
// a third pair of figures times interning followed by the first ordered
// walk (which links all 10^6 values) against the map's interning alone.
//
// Integer kinds: 10^6 distinct addresses (IPv4 dataset) and pairs of ids
// (pair dataset), interning and 10^7 look-ups, against
// std::unordered_map<uint32_t, uint32_t> and <uint64_t, uint32_t>.
//
// After the table it prints for each subject both rates and the ratio of
// the times (medians of the repetitions; below 1: the dataset is faster),
// and the bytes per value: the
// dataset's node pages, string pages, page tables and hash index; the map's
// heap growth while it was filled (nodes, buckets and the keys' own heap
// blocks).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_profile_context.h"

namespace {

constexpr int kKeys = 1000000;
constexpr int kLookupRounds = 10;

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

const std::vector<std::string>& TheKeys() {
    static const std::vector<std::string> keys = ShuffledHostPathKeys(kKeys);
    return keys;
}

// 10^6 distinct addresses, in random order.
const std::vector<uint64_t>& TheAddresses() {
    static const std::vector<uint64_t> addresses = [] {
        std::mt19937_64 rng(11);
        std::unordered_set<uint64_t> seen;
        std::vector<uint64_t> out;
        while (out.size() < size_t(kKeys)) {
            const uint64_t n = rng() & 0xFFFFFFFFull;
            if (seen.insert(n).second) out.push_back(n);
        }
        return out;
    }();
    return addresses;
}
// 10^6 distinct pairs as the ids of two fields (first id in the high half):
// a first id among 50000, a second among 2000.
const std::vector<uint64_t>& ThePairs() {
    static const std::vector<uint64_t> pairs = [] {
        std::mt19937_64 rng(13);
        std::unordered_set<uint64_t> seen;
        std::vector<uint64_t> out;
        while (out.size() < size_t(kKeys)) {
            const uint64_t n = (1 + rng() % 50000) << 32 | (1 + rng() % 2000);
            if (seen.insert(n).second) out.push_back(n);
        }
        return out;
    }();
    return pairs;
}

// Positions into the keys for the look-ups: each key ten times, shuffled.
const std::vector<uint32_t>& LookupOrder() {
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> o;
        for (int round = 0; round < kLookupRounds; ++round)
            for (uint32_t i = 0; i < uint32_t(kKeys); ++i) o.push_back(i);
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
        return o;
    }();
    return order;
}

// ---------------------------------------------------------------------------
// Datasets and maps
// ---------------------------------------------------------------------------

// The context a dataset belongs to (no files: the dataset is temporary).
ProfileContext* Context() {
    static Profile* profile = new Profile;
    static ProfileContext* context = new ProfileContext(profile);
    return context;
}

DataSet* NewDataSet(int type) {
    DataSet* dataSet = nullptr;
    CreateTempDataSet(Context(), type, 0, type == DST_PAIR ? 1 : -1, -1, &dataSet);
    return dataSet;
}

void FillStrings(DataSet* dataSet) {
    for (const std::string& key : TheKeys()) StringToId(dataSet, key.c_str(), int32_t(key.size()));
}
void FillAddresses(DataSet* dataSet) {
    for (uint64_t address : TheAddresses()) IpToId(dataSet, uint32_t(address));
}
void FillPairs(DataSet* dataSet) {
    for (uint64_t pair : ThePairs()) PairToId(dataSet, uint32_t(pair >> 32), uint32_t(pair));
}

size_t DataSetBytes(const DataSet* dataSet, size_t nodeBytes) {
    const PagedAvlTree& tree = dataSet->tree;
    return size_t(tree.pageCount) * kAvlPageNodes * nodeBytes +
           size_t(tree.pageTableCapacity) * sizeof(void*) +
           size_t(tree.strings.pageCount) * kAvlStringPageBytes +
           size_t(tree.strings.tableCapacity) * sizeof(AvlStringPage) +
           DataSetIndexBytes(dataSet->index);
}

using StringMap = std::unordered_map<std::string, uint32_t>;
using AddressMap = std::unordered_map<uint32_t, uint32_t>;
using PairMap = std::unordered_map<uint64_t, uint32_t>;

template <class Map, class Keys>
void FillMap(Map& map, const Keys& keys) {
    uint32_t next = 1;
    for (const auto& key : keys)
        if (map.try_emplace(typename Map::key_type(key), next).second) ++next;
}

// Bytes per value of each subject, as measured by the interning runs.
std::map<std::string, double> g_bytesPerValue;

// ---------------------------------------------------------------------------
// Interning
// ---------------------------------------------------------------------------

template <int Type, void (*Fill)(DataSet*), size_t NodeBytes>
void InternDataSet(benchmark::State& state, const char* subject) {
    TheKeys();
    TheAddresses();
    ThePairs();
    for (auto _ : state) {
        DataSet* dataSet = NewDataSet(Type);
        Fill(dataSet);
        state.PauseTiming();
        g_bytesPerValue[std::string(subject) + "_dataset"] =
            double(DataSetBytes(dataSet, NodeBytes)) / kKeys;
        FreeDataSet(dataSet);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

template <class Map, class Keys>
void InternMap(benchmark::State& state, const char* subject, const Keys& keys) {
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        auto* map = new Map;
        FillMap(*map, keys);
        benchmark::DoNotOptimize(map);
        state.PauseTiming();
        g_bytesPerValue[std::string(subject) + "_map"] =
            double(mallinfo2().uordblks - before) / kKeys;
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Intern_dataset(benchmark::State& state) {
    InternDataSet<DST_STRING, FillStrings, sizeof(AvlStringNode)>(state, "Intern");
}
void BM_Intern_map(benchmark::State& state) {
    InternMap<StringMap>(state, "Intern", TheKeys());
}

int NoText(void*, const char*) {
    return 0;
}

// Interning, then the first ordered walk, which links every new value.
void BM_InternAndWalk_dataset(benchmark::State& state) {
    TheKeys();
    for (auto _ : state) {
        DataSet* dataSet = NewDataSet(DST_STRING);
        FillStrings(dataSet);
        EnumerateDataSetValues(dataSet, NoText, nullptr, nullptr, "cs_host", false);
        state.PauseTiming();
        FreeDataSet(dataSet);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
void BM_InternAndWalk_map(benchmark::State& state) {
    BM_Intern_map(state);
}

void BM_InternIpv4_dataset(benchmark::State& state) {
    InternDataSet<DST_IPV4, FillAddresses, sizeof(AvlIpv4Node)>(state, "InternIpv4");
}
void BM_InternIpv4_map(benchmark::State& state) {
    InternMap<AddressMap>(state, "InternIpv4", TheAddresses());
}

void BM_InternPair_dataset(benchmark::State& state) {
    InternDataSet<DST_PAIR, FillPairs, sizeof(AvlPairKeysNode)>(state, "InternPair");
}
void BM_InternPair_map(benchmark::State& state) {
    InternMap<PairMap>(state, "InternPair", ThePairs());
}

// ---------------------------------------------------------------------------
// Look-ups of known values
// ---------------------------------------------------------------------------

template <int Type, void (*Fill)(DataSet*)>
DataSet* FilledOnce() {
    static DataSet* dataSet = [] {
        DataSet* made = NewDataSet(Type);
        Fill(made);
        return made;
    }();
    return dataSet;
}

template <class Find>
void RunLookups(benchmark::State& state, Find&& find) {
    LookupOrder();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t at : LookupOrder()) sum += find(at);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(LookupOrder().size()));
}

template <class Map, class Keys>
const Map& MapOnce(const Keys& keys) {
    static const Map* map = [&keys] {
        auto* made = new Map;
        FillMap(*made, keys);
        return made;
    }();
    return *map;
}

void BM_Lookup_dataset(benchmark::State& state) {
    DataSet* dataSet = FilledOnce<DST_STRING, FillStrings>();
    const std::vector<std::string>& keys = TheKeys();
    RunLookups(state, [&](uint32_t at) {
        return LookupStringId(Context(), dataSet, -1, keys[at].c_str());
    });
}
void BM_Lookup_map(benchmark::State& state) {
    const StringMap& map = MapOnce<StringMap>(TheKeys());
    const std::vector<std::string>& keys = TheKeys();
    RunLookups(state, [&](uint32_t at) { return map.find(keys[at])->second; });
}

// Look-ups of known addresses through IpToId: the interning path every log
// line takes (LookupStringId takes an address only as dotted text).
void BM_LookupIpv4_dataset(benchmark::State& state) {
    DataSet* dataSet = FilledOnce<DST_IPV4, FillAddresses>();
    const std::vector<uint64_t>& keys = TheAddresses();
    RunLookups(state, [&](uint32_t at) { return IpToId(dataSet, uint32_t(keys[at])); });
}
void BM_LookupIpv4_map(benchmark::State& state) {
    const AddressMap& map = MapOnce<AddressMap>(TheAddresses());
    const std::vector<uint64_t>& keys = TheAddresses();
    RunLookups(state, [&](uint32_t at) { return map.find(uint32_t(keys[at]))->second; });
}

void BM_LookupPair_dataset(benchmark::State& state) {
    DataSet* dataSet = FilledOnce<DST_PAIR, FillPairs>();
    const std::vector<uint64_t>& keys = ThePairs();
    RunLookups(state, [&](uint32_t at) {
        return LookupPairId(Context(), dataSet, -1, uint32_t(keys[at] >> 32), uint32_t(keys[at]));
    });
}
void BM_LookupPair_map(benchmark::State& state) {
    const PairMap& map = MapOnce<PairMap>(ThePairs());
    const std::vector<uint64_t>& keys = ThePairs();
    RunLookups(state, [&](uint32_t at) { return map.find(keys[at])->second; });
}

// Each subject runs kRepetitions times; the comparison takes the medians,
// which a neighbour's burst on a shared machine moves least.
constexpr int kRepetitions = 3;
#define MG_DATASET_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)

MG_DATASET_BENCH(BM_Intern_dataset);
MG_DATASET_BENCH(BM_Intern_map);
MG_DATASET_BENCH(BM_Lookup_dataset);
MG_DATASET_BENCH(BM_Lookup_map);
MG_DATASET_BENCH(BM_InternAndWalk_dataset);
MG_DATASET_BENCH(BM_InternAndWalk_map);
MG_DATASET_BENCH(BM_InternIpv4_dataset);
MG_DATASET_BENCH(BM_InternIpv4_map);
MG_DATASET_BENCH(BM_LookupIpv4_dataset);
MG_DATASET_BENCH(BM_LookupIpv4_map);
MG_DATASET_BENCH(BM_InternPair_dataset);
MG_DATASET_BENCH(BM_InternPair_map);
MG_DATASET_BENCH(BM_LookupPair_dataset);
MG_DATASET_BENCH(BM_LookupPair_map);

// Keeps each run's time and rate so that they can be set side by side.
class ComparisonReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations <= 0) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            // The median follows its repetitions and replaces them.
            m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) m_rates[run.run_name.function_name] = rate->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintComparison() const {
        for (const char* what : {"Intern", "Lookup", "InternAndWalk", "InternIpv4", "LookupIpv4",
                                 "InternPair", "LookupPair"}) {
            const std::string dataSet = std::string("BM_") + what + "_dataset";
            const std::string map = std::string("BM_") + what + "_map";
            if (!m_times.count(dataSet) || !m_times.count(map) || m_times.at(map) <= 0) continue;
            printf(
                "%-14s dataset %6.2f M/s, unordered_map %6.2f M/s, ratio of times dataset / "
                "map = %.2f (below 1: the dataset is faster)\n",
                what, Rate(dataSet) / 1e6, Rate(map) / 1e6, m_times.at(dataSet) / m_times.at(map));
        }
        for (const char* what : {"Intern", "InternIpv4", "InternPair"}) {
            const auto dataSet = g_bytesPerValue.find(std::string(what) + "_dataset");
            const auto map = g_bytesPerValue.find(std::string(what) + "_map");
            if (dataSet == g_bytesPerValue.end() || map == g_bytesPerValue.end() ||
                map->second <= 0)
                continue;
            printf("bytes per value (%s): dataset %.1f, unordered_map %.1f, ratio %.2f\n", what,
                   dataSet->second, map->second, dataSet->second / map->second);
        }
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
    ComparisonReporter reporter;
    return RunBenchmarks(argc, argv, reporter, &ComparisonReporter::PrintComparison);
}
