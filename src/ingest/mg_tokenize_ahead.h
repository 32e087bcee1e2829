// Tokenizing the lines ahead of a log reader, spread over helper threads.
//
// One thread reads a source, and with a large log its tokenizer took half
// of that thread's time while the processor tasks waited for entries. So
// when the reader comes to a data line it has not tokenized ahead, it takes
// the complete lines of its hold buffer from that line on, up to the next
// comment line (a "#Fields: " header there may change the column map) or
// kTokenizeAheadMaxLines, and tokenizes them together with the spread
// helpers (mg_run_spread.h): each line from a copy of its own, into an
// entry copy (CopyLogEntry) ready to queue. Then the reader walks the lines
// with GetLogLine as before, and each line's result stands in for
// tokenizing it there.
//
// Nothing of the file's state moves: the line counts, comment lines, the
// resume skip and every checkpoint stay with the reader's walk, and the
// per-line counts the tokenizer keeps (filtered lines, first and last
// entry time) are applied as each line is taken. Lines tokenized ahead
// that the walk never reaches (an error ends the file, a stop) are dropped
// with their copies (Drop), and so are the lines left when the buffer is
// filled again.
//
// A reader uses its TokenizedLines from its own task only. The buffer is
// read, not written, while the lines are tokenized; the spread ends before
// Take returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
// Sets the threads for readers that start tokenizing ahead from now on; 0
// or 1 turns tokenizing ahead off. For tests, which compare the two ways.
void SetTokenizeAheadThreads(size_t threads);

class TokenizedLines {
public:
    TokenizedLines() = default;
    ~TokenizedLines() { Drop(); }
    TokenizedLines(const TokenizedLines&) = delete;
    TokenizedLines& operator=(const TokenizedLines&) = delete;

    // The result of `tokenize` for the context's current line (the one
    // GetLogLine just handed out), tokenized ahead with the lines after it
    // when needed. True with *result a TokenizeResult, or
    // kTokenizeAheadOutOfMemory, and for TR_ENTRY *entry, a copy the caller
    // owns; the context's counts are updated as tokenizing the line there
    // would have. False when tokenizing ahead is off: the caller tokenizes
    // the line itself.
    bool Take(LogLineContext* c, TokenizeLineFn tokenize, int* result, LogEntry** entry);
    // Frees the lines tokenized ahead and not taken.
    void Drop();

private:
    struct Line {
        const char* start;
        const char* end;  // its CR or LF
        int result;
        LogEntry* entry;
        int64_t time;  // of an entry, also of one that could not be copied
    };
    bool Tokenize(LogLineContext* c, TokenizeLineFn tokenize);

    std::vector<Line> m_lines;
    size_t m_next = 0;
};
