// Tokenizing the lines ahead of a log reader, spread over helper threads.
#include "ingest/mg_tokenize_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/mg_run_spread.h"
#include "ingest/mg_logentry.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_profile_context.h"

namespace {

// Bytes behind a line's copy: its two NULs, and room to spare for the
// tokenizer's reads by blocks.
constexpr size_t kLinePadding = 16;
// Threads from this many processors on: half of them, as the processor
// tasks need the others.
constexpr size_t kMostTokenizeAheadThreads = 4;

// Lines ahead of the one taken whose entry is fetched into the reader's
// cache: each was made on another processor, and its first read stalled
// the reader for a seventh of its time.
constexpr size_t kPrefetchDistance = 4;
constexpr size_t kCacheLine = 64;

constexpr size_t kThreadsUnset = ~size_t(0);
std::atomic<size_t> g_threads{kThreadsUnset};

size_t Threads() {
    size_t threads = g_threads.load(std::memory_order_relaxed);
    if (threads == kThreadsUnset) {
        threads = DefaultTokenizeAheadThreads();
        g_threads.store(threads, std::memory_order_relaxed);
    }
    return threads;
}

// The header state a thread tokenizes with: its own entry, column map and
// line copy. Kept per thread, and set from the reader's context for each
// spread.
struct Scratch : LogLineContext {
    std::vector<char> text;
    uint64_t spread = 0;  // the spread it was set for
    bool ready = false;   // and whether that worked

    bool Prepare(const LogLineContext* from, uint64_t serial) {
        if (spread != serial) {
            spread = serial;
            ready = Set(from);
        }
        return ready;
    }

private:
    bool Set(const LogLineContext* from) {
        if (database != from->database || entry == nullptr) {
            if (!AttachDatabase(from->database)) return false;
        }
        if (columnCapacity < from->columnCount) {
            auto* grown = static_cast<LogColumn*>(
                realloc(columns, sizeof(LogColumn) * size_t(from->columnCount)));
            if (grown == nullptr) return false;
            columns = grown;
            columnCapacity = from->columnCount;
        }
        // The reader's map points into its own entry; this one into ours.
        const FieldLayout& layout = database->layout;
        char** const theirValues = LogEntryValues(from->entry, layout);
        int32_t* const theirLengths = LogEntryLengths(from->entry, layout);
        char** const values = LogEntryValues(entry, layout);
        int32_t* const lengths = LogEntryLengths(entry, layout);
        for (int32_t i = 0; i < from->columnCount; ++i) {
            LogColumn column = from->columns[i];
            if (column.value != nullptr) column.value = values + (column.value - theirValues);
            if (column.length != nullptr) column.length = lengths + (column.length - theirLengths);
            columns[i] = column;
        }
        columnCount = from->columnCount;
        timeMode = from->timeMode;
        utcOffset = from->utcOffset;
        contentTypeAbsent = from->contentTypeAbsent;
        headerValid = from->headerValid;
        sourceLabel = from->sourceLabel;
        fileName = from->fileName;
        return true;
    }
};

std::atomic<uint64_t> g_spreadSerial{0};

}  // namespace

size_t DefaultTokenizeAheadThreads() {
    const size_t processors = SpreadThreadCount(2 * kMostTokenizeAheadThreads);
    return processors < 2 ? 1 : std::max<size_t>(2, processors / 2);
}

void SetTokenizeAheadThreads(size_t threads) {
    g_threads.store(threads, std::memory_order_relaxed);
}

bool TokenizedLines::Take(LogLineContext* c, TokenizeLineFn tokenize, int* result,
                          LogEntry** entry) {
    if (m_next >= m_lines.size() || m_lines[m_next].start != c->currentLine) {
        Drop();
        if (!Tokenize(c, tokenize)) return false;
    }
    if (m_next + kPrefetchDistance < m_lines.size()) {
        if (const LogEntry* ahead = m_lines[m_next + kPrefetchDistance].entry) {
            const char* const block = reinterpret_cast<const char*>(ahead);
            const size_t bytes = LogEntrySize(c->database->layout) + ahead->textBytes;
            for (size_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(block + at, 1);
        }
    }
    Line& line = m_lines[m_next++];
    *result = line.result;
    *entry = line.entry;
    line.entry = nullptr;
    if (line.result == TR_FILTERED) {
        ++c->filteredLines;
    } else if (line.result == TR_ENTRY || line.result == kTokenizeAheadOutOfMemory) {
        c->lastEntryTime = line.time;
        if (c->firstEntryTime == 0) c->firstEntryTime = line.time;
    }
    return true;
}

void TokenizedLines::Drop() {
    for (size_t i = m_next; i < m_lines.size(); ++i) FreeLogEntryCopy(m_lines[i].entry);
    m_lines.clear();
    m_next = 0;
}

bool TokenizedLines::Tokenize(LogLineContext* c, TokenizeLineFn tokenize) {
    const size_t threads = Threads();
    if (threads < 2 || c->currentLine == nullptr) return false;
    // The byte that GetLogLine's second NUL took goes back: the lines are
    // read whole below, and the current line is tokenized from a copy too.
    if (c->savedChar != 0) {
        *c->readPosition = char(c->savedChar);
        c->savedChar = 0;
    }
    // The lines GetLogLine will hand out next, cut as it cuts them.
    m_lines.push_back({c->currentLine, c->currentLineEnd, 0, nullptr, 0});
    const char* at = c->readPosition;
    size_t fill = size_t(c->fill);
    while (m_lines.size() < kTokenizeAheadMaxLines && fill > 0 && at[0] != '#') {
        const char* lf = static_cast<const char*>(memchr(at, '\n', fill));
        if (lf == nullptr) break;
        m_lines.push_back({at, lf > at && lf[-1] == '\r' ? lf - 1 : lf, 0, nullptr, 0});
        fill -= size_t(lf + 1 - at);
        at = lf + 1;
    }

    const uint64_t serial = ++g_spreadSerial;
    const size_t chunks =
        (m_lines.size() + kTokenizeAheadChunkLines - 1) / kTokenizeAheadChunkLines;
    RunSpread(chunks, threads, [this, c, tokenize, serial](size_t chunk) {
        thread_local Scratch scratch;
        const bool ready = scratch.Prepare(c, serial);
        const size_t first = chunk * kTokenizeAheadChunkLines;
        const size_t last = std::min(first + kTokenizeAheadChunkLines, m_lines.size());
        for (size_t i = first; i < last; ++i) {
            Line& line = m_lines[i];
            line.entry = nullptr;
            line.time = 0;
            const size_t length = size_t(line.end - line.start);
            if (!ready) {
                line.result = kTokenizeAheadOutOfMemory;
                continue;
            }
            // Every line ends in two NULs, as GetLogLine leaves them.
            if (scratch.text.size() < length + kLinePadding)
                scratch.text.resize(length + kLinePadding);
            char* text = scratch.text.data();
            memcpy(text, line.start, length);
            memset(text + length, 0, kLinePadding);
            scratch.currentLine = text;
            scratch.currentLineEnd = text + length;
            line.result = tokenize(&scratch);
            if (line.result != TR_ENTRY) continue;
            line.time = scratch.entry->time;
            line.entry = CopyLogEntry(scratch.entry, scratch.database);
            if (line.entry == nullptr) line.result = kTokenizeAheadOutOfMemory;
        }
    });
    return true;
}
