// The report row list: 10^6 merged rows over 10^5 distinct keys, added and
// sorted as the merge and sort phases do (rows per second), and the key
// map's merge pattern on an ordered map and on a hash map (the list keeps
// the faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "reports/mg_rptrowlist.h"
#include "reports/rptrowlist_test_support.h"

namespace {

constexpr uint32_t kAddedRows = 1000000;

struct MergeInput {
    uint64_t key;
    uint32_t d1, d2;
    uint64_t counters[5];
};

// `adds` counter rows over `distinct` keys; a key packs its two value ids
// as the merge phase's keys do, so equal keys carry equal dimensions.
std::vector<MergeInput> MakeInput(uint32_t adds, uint32_t distinct) {
    std::mt19937_64 random(7);
    std::vector<MergeInput> input(adds);
    for (MergeInput& in : input) {
        const uint32_t n = uint32_t(random() % distinct);
        in.d1 = 1 + n % 997;
        in.d2 = 1 + n / 997;
        in.key = (uint64_t(in.d1) << 32) | in.d2;
        for (uint64_t& c : in.counters) c = random() % 50;
        in.counters[0] += 1;
    }
    return input;
}

// The report of the sorted rows: type 1 by counter 0, descending (the usual
// "top values by hits"), or type 2 by the value texts of both columns.
FakeRowReport MakeReport(int32_t type) {
    FakeRowReport report;
    report.type = type;
    report.ascending = type != RPT_ONE_LEVEL_SUMMARY;
    report.sortColumn = type == RPT_ONE_LEVEL_SUMMARY ? 5 : 2;
    for (int32_t field : {2, 3}) {
        auto& texts = report.fieldTexts[field];
        texts.assign(1, "");
        for (uint32_t id = 1; id <= 1000; ++id)
            texts.push_back("host-" + std::to_string((id * 7919u) % 1000) + ".example");
    }
    report.itemTexts = report.fieldTexts[2];
    report.firstTotals.assign(998 * 5, 1);  // totals are not read by a text sort
    return report;
}

void BM_AddAndSortRows(benchmark::State& state) {
    const std::vector<MergeInput> input = MakeInput(kAddedRows, uint32_t(state.range(1)));
    const FakeRowReport report = MakeReport(int32_t(state.range(0)));
    size_t rows = 0;
    for (auto _ : state) {
        RPTRowList list;
        for (const MergeInput& in : input)
            list.AddRow(in.key, 0, in.counters, 5, in.d1, in.d2, 0, nullptr);
        list.SelectRowComparator(&report);
        SortAllRows(list);
        rows = list.GetRowCount();
        benchmark::DoNotOptimize(list.GetSortedRowNumber(0));
    }
    state.counters["distinct_rows"] = double(rows);
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kAddedRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AddAndSortRows)
    ->ArgNames({"type", "keys"})
    ->Args({RPT_ONE_LEVEL_SUMMARY, 100000})
    ->Args({RPT_TWO_LEVEL_SUMMARY, 100000})
    ->Unit(benchmark::kMillisecond);

// The merge alone: the share of the add in the figures above.
void BM_AddRows(benchmark::State& state) {
    const std::vector<MergeInput> input = MakeInput(kAddedRows, uint32_t(state.range(0)));
    for (auto _ : state) {
        RPTRowList list;
        for (const MergeInput& in : input)
            list.AddRow(in.key, 0, in.counters, 5, in.d1, in.d2, 0, nullptr);
        benchmark::DoNotOptimize(list.GetRowCount());
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kAddedRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AddRows)->ArgName("keys")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The key map's merge pattern alone: find the key, else insert it with the
// next row number.
template <typename Map>
void BM_KeyMapMerge(benchmark::State& state) {
    const std::vector<MergeInput> input = MakeInput(kAddedRows, uint32_t(state.range(0)));
    for (auto _ : state) {
        Map map;
        uint64_t next = 0;
        for (const MergeInput& in : input) {
            auto [entry, inserted] = map.try_emplace(in.key, next);
            next += inserted;
            benchmark::DoNotOptimize(entry->second);
        }
    }
    state.counters["adds_per_second"] =
        benchmark::Counter(double(kAddedRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(BM_KeyMapMerge, std::map<uint64_t, uint64_t>)
    ->ArgName("keys")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KeyMapMerge, std::unordered_map<uint64_t, uint64_t>)
    ->ArgName("keys")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
