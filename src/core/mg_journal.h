// The journal: the server's own operating log. Every component writes
// through the process-wide pointer JournalCallback, always by way of the
// JOURNAL macro, which tests the level before anything is formatted.
#pragma once

#include <cstdarg>
#include <cstdint>

enum JournalLevel : int { JL_ALW = 0, JL_NOR = 1, JL_DEB = 2, JL_DUM = 3 };
enum JournalSeverity : int { JS_CRIT = 0, JS_ERRO = 1, JS_WARN = 2, JS_INFO = 3 };

// Component masks: one bit each, bit n names entry n of the component table.
using JournalComponent = uint64_t;
constexpr JournalComponent JC_UNDEF = 1ull << 0;
constexpr JournalComponent JC_ALERT = 1ull << 1;
constexpr JournalComponent JC_ARCHI = 1ull << 2;
constexpr JournalComponent JC_AUTHE = 1ull << 3;
constexpr JournalComponent JC_CONFI = 1ull << 4;
constexpr JournalComponent JC_COUNT = 1ull << 5;
constexpr JournalComponent JC_XPLAT = 1ull << 6;
constexpr JournalComponent JC_DBMGR = 1ull << 7;
constexpr JournalComponent JC_DATAB = 1ull << 8;
constexpr JournalComponent JC_DATAS = 1ull << 9;
constexpr JournalComponent JC_DIAGU = 1ull << 10;
constexpr JournalComponent JC_EMAIL = 1ull << 11;
constexpr JournalComponent JC_EXPIR = 1ull << 12;
constexpr JournalComponent JC_GLOBA = 1ull << 13;
constexpr JournalComponent JC_JOURN = 1ull << 14;
constexpr JournalComponent JC_LDAP = 1ull << 15;
constexpr JournalComponent JC_LEP = 1ull << 16;
constexpr JournalComponent JC_LOGSO = 1ull << 17;
constexpr JournalComponent JC_PDF = 1ull << 18;
constexpr JournalComponent JC_REPOR = 1ull << 19;
constexpr JournalComponent JC_SCHED = 1ull << 20;
constexpr JournalComponent JC_SESSI = 1ull << 21;
constexpr JournalComponent JC_SDCON = 1ull << 22;
constexpr JournalComponent JC_SSL = 1ull << 23;
constexpr JournalComponent JC_STBAG = 1ull << 24;
constexpr JournalComponent JC_SYSLG = 1ull << 25;
constexpr JournalComponent JC_SHUTD = 1ull << 26;
constexpr JournalComponent JC_START = 1ull << 27;
constexpr JournalComponent JC_TASK = 1ull << 28;
constexpr JournalComponent JC_THREA = 1ull << 29;
constexpr JournalComponent JC_UPGRA = 1ull << 30;
constexpr JournalComponent JC_USERX = 1ull << 31;
constexpr JournalComponent JC_UTILI = 1ull << 32;
constexpr JournalComponent JC_WEBSE = 1ull << 33;

// Flags of a call: console, journal file, and "use exactly these bits".
enum JournalFlags : unsigned { JF_CONSOLE = 0x1, JF_FILE = 0x2, JF_REPLACE = 0x10 };

typedef void (*JournalCallbackFn)(const char* file, int line, const char* function,
                                  unsigned flags, int level, int severity,
                                  JournalComponent component, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// The entry point every component writes through; initially JournalPrintf.
extern JournalCallbackFn JournalCallback;
// The current journal level (0..3); entries above it are never formatted.
extern int g_journalLevel;

void JournalPrintf(const char* file, int line, const char* function, unsigned flags, int level,
                   int severity, JournalComponent component, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
void JournalVPrintf(const char* file, int line, const char* function, unsigned flags,
                    int level, int severity, JournalComponent component, const char* format,
                    va_list args) __attribute__((format(printf, 8, 0)));

// "Class::Method" from a compiler's pretty function text (return type and
// parameters dropped). The result lives in a per-thread buffer.
const char* JournalFunctionName(const char* prettyFunction);

inline bool JournalWants(int level) { return level <= g_journalLevel; }

#define JOURNAL_F(flags, level, severity, component, ...)                                      \
    do {                                                                                       \
        if (JournalWants(level))                                                               \
            JournalCallback(__FILE__, __LINE__, JournalFunctionName(__PRETTY_FUNCTION__),      \
                            (flags), (level), (severity), (component), __VA_ARGS__);          \
    } while (0)

// JOURNAL(JL_NOR, JS_INFO, JC_START, "Loaded %d databases", n);
#define JOURNAL(level, severity, component, ...) \
    JOURNAL_F(0u, level, severity, component, __VA_ARGS__)
