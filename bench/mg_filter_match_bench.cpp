// Filter matching: records per second through MatchRecordConditions with a
// role filter (one field, a thousand allowed ids) and an ad-hoc filter
// (a category exclusion with rewriting), as a detail report applies them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_match.h"

namespace {

constexpr uint32_t kRecords = 100000;
constexpr uint32_t kDataFields = 3;  // cs_host, sc_filter_category, cs_username
// A record is its head followed by one 4-byte id per field, with no room for counters.
constexpr uint32_t kRecordSize = kMainRecordHeadSize + 4 * kDataFields;

void BM_MatchRecordConditions(benchmark::State& state) {
    Profile profile;
    ProfileContext context(&profile);
    // The order of these calls fixes the field indexes that the filter sets and the record words
    // below rely on: host 0, category 1, user 2.
    AddDatabaseField(&context, "cs_host", DFF_DATASET_FIELD);
    AddDatabaseField(&context, "sc_filter_category", DFF_DATASET_FIELD | DFF_CATEGORY_FIELD);
    AddDatabaseField(&context, "cs_username", DFF_DATASET_FIELD);
    context.layout.firstDataField = 0;
    context.layout.firstCounterField = kDataFields;

    FilterSetList sets(2);
    for (FilterSet& set : sets) set.fields.resize(kDataFields);
    FilterClause users;
    // Takes the odd ids 1 to 1999; users are drawn from 1 to 2000, so about half of the records
    // carry a listed one.
    for (uint32_t id = 1; id <= 2000; id += 2) users.ids.push_back(id);
    sets[0].fields[2].push_back(users);
    FilterClause categories;
    categories.type = kClauseMustNotMatch;
    categories.ids = {3, 9};
    sets[1].fields[1].push_back(categories);

    // The fixed seed gives every run the same records.
    std::mt19937 random(11);
    std::vector<uint8_t> records(size_t(kRecords) * kRecordSize);
    for (uint32_t i = 0; i < kRecords; ++i) {
        const uint32_t host = uint32_t(1 + random() % 5000);
        // Packs two category ids into one word, the first (1 to 12) in the low byte and the second
        // (0 to 11) in the next: 3 and 9 give 3 + 9 * 256 = 2307.
        const uint32_t categories = uint32_t((1 + random() % 12) | ((random() % 12) << 8));
        const uint32_t user = uint32_t(1 + random() % 2000);
        const uint32_t words[kDataFields] = {host, categories, user};
        std::memcpy(&records[size_t(i) * kRecordSize + kMainRecordHeadSize], words, sizeof words);
    }
    std::vector<uint8_t> work(records.size());
    uint64_t passed = 0;
    for (auto _ : state) {
        // Matching may rewrite a record's categories, so each iteration starts from a fresh copy;
        // the copying is part of the measured time.
        work = records;
        for (uint32_t i = 0; i < kRecords; ++i)
            passed += MatchRecordConditions(&context, sets, &work[size_t(i) * kRecordSize], false);
    }
    benchmark::DoNotOptimize(passed);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_MatchRecordConditions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
