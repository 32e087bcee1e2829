// Shared by the ingestion and summary benchmarks: generated log text read
// through a reader's line state and queued to the log entry processor as a
// log source does. Needs the tests folder on the include path (LineSource).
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

// Reads the text once through the line state: returns the entries made.
// With a reader queue, each entry is queued (pausing while the read gate is
// closed) and the reader flushed at the end.
inline uint64_t ReadLog(LineSource& source, const std::string& text, LogReaderQueue* reader) {
    source.lines.ResetHeader();
    source.lines.fill = 0;
    source.lines.readPosition = source.lines.holdBuffer;
    size_t offset = 0;
    uint64_t entries = 0;
    for (;;) {
        offset += source.Fill(text.data() + offset, text.size() - offset);
        for (;;) {
            GetLogLine(&source.lines);
            if (source.lines.currentLine == nullptr) break;
            if (TokenizeLogLine(&source.lines) != TR_ENTRY) continue;
            ++entries;
            if (!reader) continue;
            while (LogEntryProcessor::ReadGateClosed(reader->database))
                std::this_thread::sleep_for(kGatePause);
            if (LogEntryProcessor::QueueLogEntry(reader, source.lines.entry, false) != RC_SUCCESS) {
                fprintf(stderr, "queueing failed\n");
                exit(1);
            }
        }
        if (offset == text.size()) break;
    }
    if (reader) LogEntryProcessor::FlushLogEntry(reader);
    return entries;
}
