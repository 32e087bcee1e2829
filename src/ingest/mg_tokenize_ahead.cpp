// Tokenizing the lines ahead of a log reader, spread over helper threads.
#include "ingest/mg_tokenize_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/mg_prefetch.h"
#include "core/mg_run_spread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_logentry.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_profile_context.h"

namespace {

// Bytes behind a line's copy: its two NULs, and room to spare for the
// tokenizer's reads by blocks.
constexpr size_t kLinePadding = 16;
// Threads that tokenize ahead at most by default: half the processors up
// to this, as the processor tasks need the others.
constexpr size_t kMostTokenizeAheadThreads = 4;

// Lines ahead of the one taken whose entry is fetched into the reader's
// cache: each was made on another processor, and its first read stalled
// the reader for a seventh of its time.
constexpr size_t kPrefetchDistance = 4;

// The header state a thread tokenizes with: its own entry, column map and
// line copy. Kept per thread, and set from the window's header for each
// window.
struct Scratch : LogLineContext {
    std::vector<char> text;
    uint64_t window = 0;  // the window it was set for
    bool ready = false;   // and whether that worked

    bool Prepare(const TokenizeAheadHeader& header, uint64_t serial) {
        if (window != serial) {
            window = serial;
            ready = Set(header);
        }
        return ready;
    }

private:
    bool Set(const TokenizeAheadHeader& from) {
        // A fresh entry for every window: a database that went may have
        // left its address to one whose entries are larger.
        if (!AttachDatabase(from.database)) return false;
        const int32_t count = int32_t(from.columns.size());
        if (columnCapacity < count) {
            auto* grown =
                static_cast<LogColumn*>(realloc(columns, sizeof(LogColumn) * size_t(count)));
            if (grown == nullptr) return false;
            columns = grown;
            columnCapacity = count;
        }
        // The reader's map points into its own entry; this one into ours.
        const FieldLayout& layout = database->layout;
        char** const values = LogEntryValues(entry, layout);
        int32_t* const lengths = LogEntryLengths(entry, layout);
        for (int32_t i = 0; i < count; ++i) {
            LogColumn column = from.columns[size_t(i)];
            if (column.value != nullptr) column.value = values + (column.value - from.values);
            if (column.length != nullptr) column.length = lengths + (column.length - from.lengths);
            columns[i] = column;
        }
        columnCount = count;
        timeMode = from.timeMode;
        utcOffset = from.utcOffset;
        contentTypeAbsent = from.contentTypeAbsent;
        headerValid = from.headerValid;
        sourceLabel = from.sourceLabel;
        fileName = from.fileName;
        return true;
    }
};

std::atomic<uint64_t> g_windowSerial{0};
std::atomic<size_t> g_threads{DefaultTokenizeAheadThreads()};

}  // namespace

size_t DefaultTokenizeAheadThreads() {
    const size_t processors = SpreadThreadCount(2 * kMostTokenizeAheadThreads);
    return processors < 2 ? 1 : std::max<size_t>(2, processors / 2);
}

void SetTokenizeAheadThreads(size_t threads) {
    g_threads.store(threads, std::memory_order_relaxed);
}

TokenizedLines::~TokenizedLines() {
    Drop();
}

bool TokenizedLines::Take(LogLineContext* c, TokenizeLineFn tokenize, int* result,
                          LogEntry** entry) {
    if (m_next >= m_lines.size() || m_lines[m_next].start != c->currentLine) {
        Drop();
        if (!Start(c, tokenize)) return false;
    }
    AwaitChunk(m_next / kTokenizeAheadChunkLines);
    const size_t ahead = m_next + kPrefetchDistance;
    // The line records, too, were written on other processors: the one
    // whose copy is fetched below was fetched itself some lines before.
    if (ahead + kPrefetchDistance < m_lines.size())
        PrefetchLine(&m_lines[ahead + kPrefetchDistance]);
    if (ahead < m_lines.size() && ChunkDone(ahead / kTokenizeAheadChunkLines)) {
        const Line& next = m_lines[ahead];
        const char* const block = reinterpret_cast<const char*>(next.entry);
        for (size_t at = 0; at < next.entryBytes; at += kCacheLineBytes)
            PrefetchLineForWriting(block + at);
    }
    Line& line = m_lines[m_next++];
    *result = line.result;
    *entry = line.entry;
    line.entry = nullptr;
    // The counts the tokenizer kept on the tokenizing thread's context.
    if (line.result == TR_FILTERED) ++c->filteredLines;
    if (line.time != 0) {
        c->lastEntryTime = line.time;
        if (c->firstEntryTime == 0) c->firstEntryTime = line.time;
    }
    return true;
}

void TokenizedLines::Drop() {
    if (m_spread != nullptr) {
        // Chunks no one took yet are not tokenized: lines of them that the
        // walk still reaches are tokenized again in a window of their own.
        for (size_t k = 0; k < m_chunks; ++k) {
            uint8_t state = kChunkFree;
            m_state[k].compare_exchange_strong(state, kChunkTaken);
        }
        EndSpread(m_spread);
        m_spread = nullptr;
    }
    for (size_t i = m_next; i < m_lines.size(); ++i) FreeLogEntryCopy(m_lines[i].entry);
    m_lines.clear();
    m_next = 0;
}

void TokenizedLines::AwaitChunk(size_t chunk) {
    uint8_t state = m_state[chunk].load(std::memory_order_acquire);
    if (state == kChunkFree && m_state[chunk].compare_exchange_strong(state, kChunkTaken)) {
        TokenizeChunk(chunk);
        return;
    }
    while (!ChunkDone(chunk)) CpuRelax();
}

void TokenizedLines::Help() {
    for (size_t chunk = m_chunks; chunk-- > 0;) {
        uint8_t state = kChunkFree;
        if (m_state[chunk].compare_exchange_strong(state, kChunkTaken)) TokenizeChunk(chunk);
    }
}

bool TokenizedLines::Start(LogLineContext* c, TokenizeLineFn tokenize) {
    const size_t threads = g_threads.load(std::memory_order_relaxed);
    if (threads < 2 || c->currentLine == nullptr) return false;
    // The lines are read whole below, and the current line is tokenized
    // from a copy too.
    RestoreSavedChar(c);
    // The lines GetLogLine will hand out next, cut as it cuts them.
    const char* const first = c->currentLine;
    m_lines.push_back({first, 0, size_t(c->currentLineEnd - first), 0, 0, nullptr, 0});
    const char* at = c->readPosition;
    size_t fill = size_t(c->fill);
    while (m_lines.size() < kTokenizeAheadMaxLines && fill > 0 && at[0] != '#') {
        const char* lf = static_cast<const char*>(memchr(at, '\n', fill));
        if (lf == nullptr) break;
        const char* end = lf > at && lf[-1] == '\r' ? lf - 1 : lf;
        m_lines.push_back({at, size_t(at - first), size_t(end - at), 0, 0, nullptr, 0});
        fill -= size_t(lf + 1 - at);
        at = lf + 1;
    }
    m_text.assign(first, at);

    m_header.database = c->database;
    m_header.columns.assign(c->columns, c->columns + c->columnCount);
    m_header.values = LogEntryValues(c->entry, c->database->layout);
    m_header.lengths = LogEntryLengths(c->entry, c->database->layout);
    m_header.timeMode = c->timeMode;
    m_header.utcOffset = c->utcOffset;
    m_header.contentTypeAbsent = c->contentTypeAbsent;
    m_header.headerValid = c->headerValid;
    m_header.sourceLabel = c->sourceLabel;
    m_header.fileName = c->fileName;
    m_header.tokenize = tokenize;
    m_serial = ++g_windowSerial;

    m_chunks = (m_lines.size() + kTokenizeAheadChunkLines - 1) / kTokenizeAheadChunkLines;
    for (size_t k = 0; k < m_chunks; ++k) m_state[k].store(kChunkFree, std::memory_order_relaxed);
    // The helpers start from the last chunk and the reader from the first:
    // it waits only where they meet, and does alone what helpers that are
    // late or busy elsewhere leave.
    if (m_chunks > 1)
        m_spread = OfferSpreadCalls(
            threads - 1, threads,
            [](void* lines, size_t) { static_cast<TokenizedLines*>(lines)->Help(); }, this);
    return true;
}

void TokenizedLines::TokenizeChunk(size_t chunk) {
    thread_local Scratch scratch;
    const bool ready = scratch.Prepare(m_header, m_serial);
    const size_t first = chunk * kTokenizeAheadChunkLines;
    const size_t last = std::min(first + kTokenizeAheadChunkLines, m_lines.size());
    for (size_t i = first; i < last; ++i) {
        Line& line = m_lines[i];
        line.entry = nullptr;
        line.entryBytes = 0;
        line.time = 0;
        if (!ready) {
            line.result = kTokenizeAheadOutOfMemory;
            continue;
        }
        // Every line ends in two NULs, as GetLogLine leaves them.
        if (scratch.text.size() < line.length + kLinePadding)
            scratch.text.resize(line.length + kLinePadding);
        char* text = scratch.text.data();
        memcpy(text, m_text.data() + line.offset, line.length);
        memset(text + line.length, 0, kLinePadding);
        scratch.currentLine = text;
        scratch.currentLineEnd = text + line.length;
        line.result = m_header.tokenize(&scratch);
        if (line.result != TR_ENTRY) continue;
        line.time = scratch.entry->time;
        line.entry = CopyLogEntry(scratch.entry, scratch.database);
        if (line.entry == nullptr)
            line.result = kTokenizeAheadOutOfMemory;
        else
            line.entryBytes =
                uint32_t(LogEntrySize(scratch.database->layout) + line.entry->textBytes);
    }
    m_state[chunk].store(kChunkDone, std::memory_order_release);
}
