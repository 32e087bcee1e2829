// The cost of a journal call: a suppressed entry must cost one comparison,
// a written entry one build on the stack plus one locked write and flush.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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

// The journal is set up and finalised by the first thread only: the
// benchmark's threads meet at the start and the end of the timed loop.
static char s_benchDirectory[64];

static void BM_WrittenEntry(benchmark::State& state) {
    if (state.thread_index() == 0) {
        snprintf(s_benchDirectory, sizeof s_benchDirectory, "/tmp/mg_journal_bench_XXXXXX");
        if (!mkdtemp(s_benchDirectory)) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        if (Journal::IsInitialized()) Journal::ClassFini();
        JournalContext::sm_oSingleton.m_jdFile.Open(s_benchDirectory, time(nullptr));
        Journal::ClassInit();
    }
    int value = 0;
    for (auto _ : state) JOURNAL(JL_NOR, JS_INFO, JC_TASK, "written entry %d", ++value);
    if (state.thread_index() == 0) {
        Journal::ClassFini();
        std::filesystem::remove_all(s_benchDirectory);
    }
}
BENCHMARK(BM_WrittenEntry)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
