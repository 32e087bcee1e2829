// The log entry record: creation, reset, copies.
#include "ingest/mg_logentry.h"

#include <cstdlib>
#include <cstring>

#include "core/mg_handoff_pool.h"
#include "logdb/mg_profile_context.h"

namespace {

void FreeOwnedTexts(LogEntry* entry) {
    free(entry->searchTerm);
    free(entry->pageHost);
    free(entry->streamName);
    entry->searchTerm = entry->pageHost = entry->streamName = nullptr;
}

}  // namespace

LogEntry* CreateLogEntry(const ProfileContext* database) {
    return static_cast<LogEntry*>(calloc(1, LogEntrySize(database->layout)));
}

void DestroyLogEntry(LogEntry* entry) {
    if (entry == nullptr) return;
    FreeOwnedTexts(entry);
    if (entry->copy)
        GiveHandoffBlock(entry);
    else
        free(entry);
}

void ResetLogEntry(LogEntry* entry, size_t size) {
    FreeOwnedTexts(entry);
    memset(entry, 0, size);
}

LogEntry* CopyLogEntry(LogEntry* entry, const ProfileContext* database) {
    const FieldLayout& layout = database->layout;
    const size_t size = LogEntrySize(layout);
    // Only a tokenized entry has its line end; any other copies no text.
    char* const start = entry->lineEnd != nullptr && entry->lineStart != nullptr &&
                                entry->lineEnd >= entry->lineStart
                            ? entry->lineStart
                            : nullptr;
    const size_t lineLength = start != nullptr ? size_t(entry->lineEnd - start) : 0;
    // Copies are made by a reader and freed by the processor tasks.
    auto* copy = static_cast<LogEntry*>(TakeHandoffBlock(size + lineLength + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, entry, size);
    char* text = reinterpret_cast<char*>(copy) + size;
    if (lineLength > 0) memcpy(text, start, lineLength);
    // The line's last value may end exactly at lineEnd: its terminator.
    text[lineLength] = '\0';

    // Values inside the line move with it; a value may be the empty text at
    // lineEnd itself (an unterminated quote at the end of a line).
    // Compared as addresses: constant texts lie in no common array with the line.
    char** values = LogEntryValues(copy, layout);
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = reinterpret_cast<uintptr_t>(entry->lineEnd);
    for (uint32_t i = 0; start != nullptr && i < layout.columnCount; ++i) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(values[i]);
        if (value != 0 && value >= first && value <= last) values[i] = text + (value - first);
    }
    copy->lineStart = text;
    copy->lineEnd = text + lineLength;
    copy->copy = 1;
    copy->previous = copy->next = nullptr;
    // The owned texts now belong to the copy.
    entry->searchTerm = entry->pageHost = entry->streamName = nullptr;
    return copy;
}

void FreeLogEntryCopy(LogEntry* entry) {
    if (entry == nullptr || !entry->copy) return;
    DestroyLogEntry(entry);
}
