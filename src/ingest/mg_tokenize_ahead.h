// Tokenizing the lines ahead of a log reader, on helper threads.
//
// One thread reads a source, and with a large log its tokenizer took half
// of that thread's time while the processor tasks waited for entries. So
// when the reader comes to a data line it has not tokenized ahead, it takes
// the complete lines of its hold buffer from that line on, up to the next
// comment line (a "#Fields: " header there may change the column map) or
// kTokenizeAheadMaxLines, copies them with the header state (the window),
// and offers them to the spread helpers (mg_run_spread.h) in chunks: each
// line is tokenized from a copy of its own into an entry copy
// (CopyLogEntry) ready to queue. The reader goes on at once: it walks the
// lines with GetLogLine as before, and each line's result stands in for
// tokenizing it there. The helpers take the chunks from the last, the
// reader from the first: it tokenizes a chunk no helper has taken when it
// comes to it, and waits only where the two meet, so helpers that are late
// or busy elsewhere never hold it up for long.
//
// Nothing of the file's state moves: the line counts, comment lines, the
// resume skip and every checkpoint stay with the reader's walk, and the
// per-line counts the tokenizer keeps (filtered lines, first and last
// entry time) are applied as each line is taken. Lines tokenized ahead
// that the walk never reaches (an error ends the file, a stop) are dropped
// with their copies (Drop), and so are the lines left when the buffer is
// filled again.
//
// A reader uses its TokenizedLines from its own task only. The helpers
// read only the window, never the hold buffer, which the walk goes on
// cutting meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mg_run_spread.h"

class ProfileContext;
struct LogColumn;
struct LogEntry;
struct LogLineContext;
typedef int (*TokenizeLineFn)(LogLineContext* context);

// Lines tokenized ahead at most at once: their copies wait for the reader's
// walk, a kilobyte or two each.
constexpr size_t kTokenizeAheadMaxLines = 4096;
// Lines one helper takes at a time.
constexpr size_t kTokenizeAheadChunkLines = 64;
// A tokenize result for a line whose entry could not be copied for lack of
// memory (the reader's queueing would have failed there too).
constexpr int kTokenizeAheadOutOfMemory = -2;

// Threads that tokenize ahead (the reader and its helpers) by default: none
// on a single processor, where the reader tokenizes each line itself.
size_t DefaultTokenizeAheadThreads();
// Sets the threads for the windows made from now on; 0 or 1 turns
// tokenizing ahead off. For tests, which compare the two ways.
void SetTokenizeAheadThreads(size_t threads);

// The header state a window is tokenized with, taken from the reader's
// context: the column map points into the reader's entry (values,
// lengths), and each thread moves it onto its own.
struct TokenizeAheadHeader {
    ProfileContext* database = nullptr;
    std::vector<LogColumn> columns;
    char** values = nullptr;
    int32_t* lengths = nullptr;
    uint32_t timeMode = 0;
    int32_t utcOffset = 0;
    uint8_t contentTypeAbsent = 0;
    uint8_t headerValid = 0;
    const char* sourceLabel = "";
    const char* fileName = "";
    TokenizeLineFn tokenize = nullptr;
};

class TokenizedLines {
public:
    TokenizedLines() = default;
    ~TokenizedLines();
    TokenizedLines(const TokenizedLines&) = delete;
    TokenizedLines& operator=(const TokenizedLines&) = delete;

    // The result of `tokenize` for the context's current line (the one
    // GetLogLine just handed out), from the window, which is made first
    // when it does not hold the line. True with *result a TokenizeResult,
    // or kTokenizeAheadOutOfMemory, and for TR_ENTRY *entry, a copy the
    // caller owns; the context's counts are updated as tokenizing the line
    // there would have. False when tokenizing ahead is off: the caller
    // tokenizes the line itself.
    bool Take(LogLineContext* c, TokenizeLineFn tokenize, int* result, LogEntry** entry);
    // Ends the window: waits for the chunks being tokenized, frees the
    // lines not taken; chunks no one took are not tokenized any more.
    void Drop();

private:
    static constexpr size_t kMaxChunks =
        (kTokenizeAheadMaxLines + kTokenizeAheadChunkLines - 1) / kTokenizeAheadChunkLines;
    struct Line {
        const char* start;  // in the hold buffer, to know the line again
        size_t offset;      // of its copy in m_text
        size_t length;      // up to its CR or LF
        int result;
        // The copy's size, for the reader's prefetch: read from the copy,
        // it would stall the reader as the copy's first read did.
        uint32_t entryBytes;
        LogEntry* entry;
        int64_t time;  // of an entry, also of one that could not be copied; else 0
    };
    enum ChunkState : uint8_t { kChunkFree = 0, kChunkTaken = 1, kChunkDone = 2 };
    bool Start(LogLineContext* c, TokenizeLineFn tokenize);
    void TokenizeChunk(size_t chunk);
    // Tokenizes the chunk if no helper took it, else waits until it is done.
    void AwaitChunk(size_t chunk);
    // A helper's work: every chunk no one took, from the last.
    void Help();
    bool ChunkDone(size_t chunk) const {
        return m_state[chunk].load(std::memory_order_acquire) == kChunkDone;
    }

    TokenizeAheadHeader m_header;
    std::vector<char> m_text;
    std::vector<Line> m_lines;
    size_t m_next = 0;
    uint64_t m_serial = 0;
    SpreadInProgress* m_spread = nullptr;
    size_t m_chunks = 0;
    std::atomic<uint8_t> m_state[kMaxChunks] = {};
};
