// The log entry record: creation, reset, copies.
#include "ingest/mg_logentry.h"

#include <cstdlib>
#include <cstring>

#include "core/mg_handoff_pool.h"
#include "logdb/mg_profile_context.h"

namespace {

thread_local LogEntry* t_lentEntry = nullptr;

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
    // Behind the record: the line, whose last value may end exactly at
    // lineEnd (so with a terminator), then each owned text with its own. A
    // copy's line is followed by the texts it carries, which move with it.
    const size_t lineBytes = entry->copy && start != nullptr ? entry->textBytes : lineLength + 1;
    struct Owned {
        const char* from;
        size_t length;
        char* to;
    };
    Owned owned[3];
    int ownedCount = 0;
    size_t textBytes = lineBytes;
    for (const char* text : {entry->searchTerm, entry->pageHost, entry->streamName}) {
        if (text == nullptr) continue;
        owned[ownedCount] = {text, strlen(text), nullptr};
        textBytes += owned[ownedCount++].length + 1;
    }
    // Copies are made by a reader and freed by the processor tasks.
    auto* copy = static_cast<LogEntry*>(TakeHandoffBlock(size + textBytes));
    if (copy == nullptr) return nullptr;
    memcpy(copy, entry, size);
    char* const line = reinterpret_cast<char*>(copy) + size;
    if (start != nullptr) memcpy(line, start, lineBytes - 1);
    line[lineBytes - 1] = '\0';
    char* at = line + lineBytes;
    for (int k = 0; k < ownedCount; ++k) {
        memcpy(at, owned[k].from, owned[k].length + 1);
        owned[k].to = at;
        at += owned[k].length + 1;
    }

    // Values inside the line or an owned text move with it; a value may be
    // the empty text at the very end of either (an unterminated quote at
    // the end of a line). Compared as addresses: constant texts lie in no
    // common array with them.
    char** values = LogEntryValues(copy, layout);
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = first + lineBytes - 1;
    for (uint32_t i = 0; i < layout.columnCount; ++i) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(values[i]);
        if (value == 0) continue;
        if (start != nullptr && value >= first && value <= last) {
            values[i] = line + (value - first);
            continue;
        }
        for (int k = 0; k < ownedCount; ++k) {
            const uintptr_t from = reinterpret_cast<uintptr_t>(owned[k].from);
            if (value >= from && value <= from + owned[k].length) {
                values[i] = owned[k].to + (value - from);
                break;
            }
        }
    }
    copy->lineStart = line;
    copy->lineEnd = line + lineLength;
    copy->copy = 1;
    copy->textBytes = uint32_t(textBytes);
    copy->previous = copy->next = nullptr;
    copy->searchTerm = copy->pageHost = copy->streamName = nullptr;
    return copy;
}

void FreeLogEntryCopy(LogEntry* entry) {
    if (entry == nullptr || !entry->copy) return;
    DestroyLogEntry(entry);
}

void LendLogEntry(LogEntry* copy) {
    t_lentEntry = copy;
}

bool TakeLentLogEntry(const LogEntry* entry) {
    if (entry == nullptr || entry != t_lentEntry) return false;
    t_lentEntry = nullptr;
    return true;
}

LogEntry* TakeLogEntry(LogEntry* entry, const ProfileContext* database) {
    return TakeLentLogEntry(entry) ? entry : CopyLogEntry(entry, database);
}

LogEntry* EndLogEntryLoan() {
    LogEntry* entry = t_lentEntry;
    t_lentEntry = nullptr;
    return entry;
}
