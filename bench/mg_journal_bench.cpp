// The cost of a journal call: a suppressed entry must cost one comparison,
// a written entry one build on the stack plus one locked write and flush.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/mg_journal.h"

static void BM_SuppressedEntry(benchmark::State& state) {
    g_journalLevel = JL_NOR;
    int value = 0;
    for (auto _ : state) {
        JOURNAL(JL_DUM, JS_INFO, JC_TASK, "suppressed %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_SuppressedEntry);

static void BM_WrittenEntry(benchmark::State& state) {
    char pattern[] = "/tmp/mg_journal_bench_XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    if (Journal::IsInitialized()) Journal::ClassFini();
    JournalContext::sm_oSingleton.m_jdFile.Open(pattern, time(nullptr));
    Journal::ClassInit();
    int value = 0;
    for (auto _ : state) JOURNAL(JL_NOR, JS_INFO, JC_TASK, "written entry %d", ++value);
    Journal::ClassFini();
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_WrittenEntry)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
