// User index: one hour of a million records from 5000 users arriving in
// bursts (one search per record), and saving and loading the result.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "logdb/mg_indexes.h"

namespace {

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kUsers = 5000;

// The user of each record: a user stays for a burst of 1 to 20 records.
std::vector<uint32_t> Users() {
    std::mt19937 random(11);
    std::vector<uint32_t> users;
    while (users.size() < kRecords) {
        const uint32_t user = random() % kUsers + 1;
        for (uint32_t n = random() % 20 + 1; n > 0 && users.size() < kRecords; --n)
            users.push_back(user);
    }
    return users;
}

UserIndex* Build(const std::vector<uint32_t>& users) {
    UserIndex* index = AllocateUserIndex();
    UserIndexInit(index, kUserIndexInitialNodes, kUserIndexInitialRanges);
    for (uint32_t record = 0; record < users.size(); ++record)
        UserIndexAddRecord(index, users[record], record);
    UserIndexCloseRanges(index);
    return index;
}

}  // namespace

static void BM_UserIndexAddRecord(benchmark::State& state) {
    const std::vector<uint32_t> users = Users();
    for (auto _ : state) UserIndexFree(Build(users));
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_UserIndexAddRecord)->Unit(benchmark::kMillisecond);

static void BM_UserIndexSaveAndLoad(benchmark::State& state) {
    UserIndex* index = Build(Users());
    UserIndex* loaded = AllocateUserIndex();
    for (auto _ : state) {
        FILE* file = tmpfile();
        UserIndexSave(index, file);
        rewind(file);
        if (UserIndexLoad(loaded, file) != 0) state.SkipWithError("UserIndexLoad failed");
        fclose(file);
    }
    state.counters["ranges"] = double(index->rangesUsed);
    UserIndexFree(loaded);
    UserIndexFree(index);
}
BENCHMARK(BM_UserIndexSaveAndLoad)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
