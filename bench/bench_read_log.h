// Shared by the tokenizer, ingestion and summary benchmarks: generated log
// text cut into lines and tokenized through a reader's line state, and
// queued to the log entry processor as a log source does. Needs the tests
// folder on the include path (LineSource).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/mg_result.h"
#include "ingest/ingest_test_support.h"
#include "ingest/mg_log_entry_processor.h"

// A reader pauses this long while the read gate is closed, leaving the
// processors the cores.
inline constexpr auto kGatePause = std::chrono::microseconds(50);

// Cuts the text into lines through the line state from its start, as a
// reader does, and tokenizes each: `onLine(result)` gets the tokenizer's
// result while the line's entry is still in the line state. An unterminated
// last line stays unread.
template <class OnLine>
void ForEachLogLine(LineSource& source, const std::string& text, OnLine&& onLine) {
    source.lines.ResetHeader();
    source.lines.fill = 0;
    source.lines.readPosition = source.lines.holdBuffer;
    size_t offset = 0;
    for (;;) {
        offset += source.Fill(text.data() + offset, text.size() - offset);
        for (;;) {
            GetLogLine(&source.lines);
            if (source.lines.currentLine == nullptr) break;
            onLine(TokenizeLogLine(&source.lines));
        }
        if (offset == text.size()) break;
    }
}

// Reads the text once through the line state: returns the entries made.
// With a reader queue, each entry is queued (pausing while the read gate is
// closed) and the reader flushed at the end.
inline uint64_t ReadLog(LineSource& source, const std::string& text, LogReaderQueue* reader) {
    uint64_t entries = 0;
    ForEachLogLine(source, text, [&](int result) {
        if (result != TR_ENTRY) return;
        ++entries;
        if (!reader) return;
        while (LogEntryProcessor::ReadGateClosed(reader->database))
            std::this_thread::sleep_for(kGatePause);
        if (LogEntryProcessor::QueueLogEntry(reader, source.lines.entry, false) != RC_SUCCESS) {
            fprintf(stderr, "queueing failed\n");
            exit(1);
        }
    });
    if (reader) LogEntryProcessor::FlushLogEntry(reader);
    return entries;
}
