// The page-view step on one core: generated proxy log text (see
// mg_log_generator.h, 10000 clients) is cut into lines, tokenized and passed
// through PageViewHook with the read cycle's periodic sweep, as a log source
// drives them; the queue operation frees what it is given, so the processors'
// cost stays out. Lines per second is the items rate; "cached" is the number
// of client groups at most during a pass, "queued" the entries handed on.
// The second case releases every entry at once (the database's use_pvc off)
// for comparison; the third reads a log of a million clients.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ingest/ingest_test_support.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view.h"
#include "mg_log_generator.h"

namespace {

constexpr uint64_t kLines = 200000;
// The shipped preferences.log.processing.hold_buffer_size.
constexpr int32_t kHoldBufferSize = 1048576;

uint64_t g_queued = 0;

int FreeQueued(LogReaderContext* /*context*/, LogEntry* entry, bool /*video*/) {
    ++g_queued;
    FreeLogEntryCopy(entry);  // the context's own buffer is left alone
    return 0;
}

const std::string& TheLog() {
    static const std::string text = LogGenerator().Text(kLines);
    return text;
}

// A busy proxy of many clients: 20,000 lines a second from a million
// clients, nearly every line within a window from a client of its own.
const std::string& TheManyClientsLog() {
    static const std::string text = [] {
        LogGeneratorOptions options;
        options.linesPerSecond = 20000;
        options.clients = 1000000;
        options.clientSkew = 0.0;
        return LogGenerator(options).Text(kLines);
    }();
    return text;
}

std::unique_ptr<IngestDatabase> OpenDatabase(bool useCache) {
    auto db = std::make_unique<IngestDatabase>();
    if (db->OpenShipped() != RC_SUCCESS) {
        fprintf(stderr, "cannot open the shipped default database\n");
        exit(1);
    }
    db->context->databaseType = DBT_V9_2;
    db->context->usePageViewCache = useCache;
    return db;
}

// A source context over the database, its queue operation FreeQueued.
std::unique_ptr<LogReaderContext> OpenSource(ProfileContext* database) {
    auto c = std::make_unique<LogReaderContext>();
    c->holdBuffer = static_cast<char*>(calloc(size_t(kHoldBufferSize) + 1, 1));
    c->holdSize = kHoldBufferSize;
    c->readPosition = c->holdBuffer;
    c->fileName = "access.log";
    if (c->holdBuffer == nullptr || !c->AttachDatabase(database) ||
        (c->pageViews = CreatePageViewCache(database)) == nullptr) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    c->queue.database = database;
    c->pageViews->queue = &FreeQueued;
    return c;
}

// One pass over the log; the largest number of client groups on the way.
int32_t ReadLog(LogReaderContext* c, const std::string& text) {
    int32_t largest = 0;
    c->ResetHeader();
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    size_t offset = 0;
    for (;;) {
        if (c->fill > 0 && c->readPosition != c->holdBuffer)
            memmove(c->holdBuffer, c->readPosition, size_t(c->fill));
        c->readPosition = c->holdBuffer;
        const size_t room = size_t(c->holdSize - c->fill);
        const size_t taken = text.size() - offset < room ? text.size() - offset : room;
        memcpy(c->holdBuffer + c->fill, text.data() + offset, taken);
        c->fill += int32_t(taken);
        offset += taken;
        for (;;) {
            GetLogLine(c);
            if (c->currentLine == nullptr) break;
            if (TokenizeLogLine(c) != TR_ENTRY || PageViewHook(c, c->entry) != 0) continue;
            const int64_t time = c->entry->time;
            if (time >= c->pageViews->lastReleaseTime + c->database->pvcMaxWaitTime)
                ReleaseAgedPageViews(c, time);
            if (c->pageViews->count > largest) largest = c->pageViews->count;
        }
        if (offset == text.size()) break;
    }
    ReleaseAgedPageViews(c, kReleaseAllPageViews);
    return largest;
}

void BM_PageViews(benchmark::State& state) {
    const std::string& text = state.range(1) != 0 ? TheManyClientsLog() : TheLog();
    auto db = OpenDatabase(state.range(0) != 0);
    auto source = OpenSource(db->context.get());
    g_queued = 0;
    int32_t cached = 0;
    for (auto _ : state) {
        cached = ReadLog(source.get(), text);
    }
    state.SetItemsProcessed(int64_t(kLines) * state.iterations());
    state.counters["queued"] = benchmark::Counter(double(g_queued) / double(state.iterations()));
    state.counters["cached"] = benchmark::Counter(double(cached));
}
BENCHMARK(BM_PageViews)
    ->ArgNames({"use_pvc", "many_clients"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
