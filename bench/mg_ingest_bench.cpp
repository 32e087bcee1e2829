// The whole ingestion path: generated proxy log text (25 columns, Zipf
// hosts, users and clients, quoted user agents; mg_log_generator.h) cut
// into lines and tokenized on the benchmark's thread, as one log source
// does, and queued to the log entry processor, whose tasks run on the task
// engine (master thread and one worker per task) and write the shipped
// default database (its datasets, counters, string bag, user index and
// records) until its final flush. Lines per second is the items rate, for
// one and for eight processor tasks, beside the tokenizer alone on the
// same text and core. Each timed pass starts from an empty database
// directory (loading and closing it are not timed).
//
// The processors wake by the queue (the first once 64 batches are queued,
// one more for each further 64 while the queue stays long) and fall asleep as it drains, so a pass
// includes their start-up and a tail of few awake tasks. The "steady"
// counter is the rate at which the reader got its second half of the lines
// through the read gate: the queue stays full meanwhile, so this is the
// rate at which the processors take lines, the figure of a long-running
// source.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_database.h"
#include "bench_read_log.h"
#include "core/mg_root_paths.h"
#include "core/task_engine_harness.h"
#include "ingest/ingest_test_support.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_logtable.h"
#include "mg_log_generator.h"

namespace {

// Lines generated once; each timed pass reads them kPasses times (the same
// hours grow), so the processor runs long past its start-up.
constexpr uint64_t kLines = 400000;
constexpr int kPasses = 8;
// The shipped preferences.log.processing.hold_buffer_size and
// string_bag_buffer_size.
constexpr int32_t kHoldBufferSize = 1048576;
constexpr int kStringBagBufferSize = 65536;

const std::string& TheLog() {
    static const std::string text = LogGenerator().Text(kLines);
    return text;
}

void BM_Tokenize(benchmark::State& state) {
    StartBenchGlobalContext(kStringBagBufferSize);
    IngestDatabase db;
    if (db.OpenShipped() != RC_SUCCESS) {
        state.SkipWithError("cannot open the shipped default database");
        return;
    }
    LineSource source(db.context.get(), kHoldBufferSize);
    uint64_t lines = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) ReadLog(source, TheLog(), nullptr);
        lines += kLines * kPasses;
    }
    state.SetItemsProcessed(int64_t(lines));
}

// The database of one timed pass, in a directory of its own.
struct PassDatabase {
    TempDir dir{"mg_ingest_bench_"};
    IngestDatabase db;
    std::unique_ptr<LogReaderQueue> reader;

    bool Load() {
        if (db.LoadShipped(dir.path() + "/dbs") != RC_SUCCESS) return false;
        reader = std::make_unique<LogReaderQueue>();
        reader->database = db.context.get();
        DatabaseManager::AddToLoadedList(&db.profile);
        return true;
    }
    ~PassDatabase() {
        if (!reader) return;
        DatabaseManager::RemoveFromLoadedList(&db.profile);
        reader.reset();
        CloseAllLogTables(db.context.get(), true);
    }
};

void BM_Ingest(benchmark::State& state) {
    StartBenchGlobalContext(kStringBagBufferSize);
    const uint32_t tasks = uint32_t(state.range(0));
    EngineHarness engine(false);
    engine.settings.values[kSettingLogEntryProcessorTaskCount] = std::to_string(tasks);
    Ingest_RegisterTaskHooks();
    if (!DatabaseManager::ClassInit() || !LogEntryProcessor::ClassInit() ||
        !engine.Start(int(tasks))) {
        state.SkipWithError("the task engine does not start");
        return;
    }
    for (uint32_t i = 0; i < tasks; ++i) MasterThread::CreateLogEntryProcessorTask(i);
    uint64_t lines = 0, entries = 0;
    double steadySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pass = std::make_unique<PassDatabase>();
        if (!pass->Load()) {
            state.SkipWithError("cannot load the shipped default database");
            break;
        }
        LineSource source(pass->db.context.get(), kHoldBufferSize);
        state.ResumeTiming();
        std::chrono::steady_clock::time_point middle;
        for (int p = 0; p < kPasses; ++p) {
            if (p == kPasses / 2) middle = std::chrono::steady_clock::now();
            entries += ReadLog(source, TheLog(), pass->reader.get());
        }
        steadySeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - middle).count();
        ProfileContext* db = pass->db.context.get();
        while (pass->reader->inFlight.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LogEntryProcessor::QueueDatabaseFlush(db);
        while (db->newDataFlags.load() != 0 || db->workInProgress.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        lines += kLines * kPasses;
        pass.reset();
        state.ResumeTiming();
    }
    engine.Stop();
    LogEntryProcessor::ClassFini();
    DatabaseManager::ClassFini();
    state.SetItemsProcessed(int64_t(lines));
    state.counters["entries"] = benchmark::Counter(double(entries) / double(state.iterations()));
    const double steadyLines = double(state.iterations()) * kLines * (kPasses - kPasses / 2);
    state.counters["steady"] = benchmark::Counter(steadyLines / steadySeconds);
}

BENCHMARK(BM_Tokenize)->Name("TokenizeLogLine")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ingest)
    ->Name("TokenizeAndProcess/tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
