// What every fuzz harness shares: a check that aborts (libFuzzer and the
// replay both report an abort as a failed input), journal and audit sinks
// that format every entry and keep none, commits that reach no disk, and
// a fixed master clock, so an input does the same on every run.
// Include it first: the audit log's flag names would meet the socket
// headers' AF_FILE macro if those came before.
#pragma once

#include "core/mg_syslog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"
#include "settings/settings_trees.h"

// A property the code under test promises for every input.
#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

namespace fuzz {

// The master clock of every input: 2024-05-01 10:00:00 UTC.
constexpr int64_t kNow = 1714557600;

__attribute__((format(printf, 1, 0))) inline void FormatAndDrop(const char* format, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
}

__attribute__((format(printf, 8, 9))) inline void DropJournalEntry(const char*, int, const char*, unsigned, int, int, JournalComponent,
                             const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndDrop(format, args);
    va_end(args);
}

__attribute__((format(printf, 3, 4))) inline void DropAuditRecord(unsigned, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatAndDrop(format, args);
    va_end(args);
}

inline bool DropCommit(CfgNode*, const std::string&) { return true; }

// Once per process, before the first input. Every journal level is
// formatted: request texts reach debug entries too.
inline void Quiet() {
    JournalCallback = &DropJournalEntry;
    g_journalLevel = JL_DUM;
    AuditCallback = &DropAuditRecord;
    CfgNode::SetCommitHandler(&DropCommit);
    GlobalContext::SetMasterClock(kNow);
}

}  // namespace fuzz
