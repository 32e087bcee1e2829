// The tokenizer alone on one core: generated proxy log text (25 columns,
// see mg_log_generator.h) goes through a log source's hold buffer, line
// cutting and TokenizeLogLine into the shipped default database's log entry,
// as the log reader drives them. Lines per second is the items rate; the
// target is at least 1M lines/s per core. A second case copies every entry
// as the queue operation does, so the cost of the copy shows apart.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_read_log.h"
#include "ingest/ingest_test_support.h"
#include "mg_log_generator.h"

namespace {

constexpr uint64_t kLines = 200000;
// The shipped preferences.log.processing.hold_buffer_size.
constexpr int32_t kHoldBufferSize = 1048576;

const std::string& TheLog() {
    static const std::string text = LogGenerator().Text(kLines);
    return text;
}

IngestDatabase& TheDatabase() {
    static IngestDatabase* db = [] {
        auto* d = new IngestDatabase;
        if (d->OpenShipped() != RC_SUCCESS) {
            fprintf(stderr, "cannot open the shipped default database\n");
            exit(1);
        }
        return d;
    }();
    return *db;
}

// Reads the whole log once; returns the entries made.
template <bool kCopy>
uint64_t ReadLog(LineSource& source, const std::string& text, uint64_t* filtered, uint64_t* bad) {
    uint64_t entries = 0;
    ForEachLogLine(source, text, [&](int result) {
        if (result == TR_ENTRY) {
            ++entries;
            if (kCopy) FreeLogEntryCopy(CopyLogEntry(source.lines.entry, source.lines.database));
        } else if (result == TR_FILTERED) {
            ++*filtered;
        } else {
            ++*bad;
        }
    });
    return entries;
}

template <bool kCopy>
void BM_Tokenize(benchmark::State& state) {
    const std::string& text = TheLog();
    LineSource source(TheDatabase().context.get(), kHoldBufferSize);
    uint64_t lines = 0, entries = 0, filtered = 0, bad = 0;
    for (auto _ : state) {
        entries += ReadLog<kCopy>(source, text, &filtered, &bad);
        lines += kLines;
    }
    state.SetItemsProcessed(int64_t(lines));
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
    state.counters["entries"] = benchmark::Counter(double(entries) / double(state.iterations()));
    state.counters["filtered"] = benchmark::Counter(double(filtered) / double(state.iterations()));
    state.counters["bad"] = benchmark::Counter(double(bad) / double(state.iterations()));
}

BENCHMARK(BM_Tokenize<false>)->Name("TokenizeLogLine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize<true>)->Name("TokenizeLogLine+CopyLogEntry")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
