// The journal: the server's own operating log. Every component writes
// through the process-wide pointer JournalCallback, always by way of the
// JOURNAL macro, which tests the level before anything is formatted.
//
// Entries go to the journal file ("journal_%Y%m%d%H%M%S.txt") and, for
// level 0, also to standard output. The start-up file is opened in the
// initial working directory while the process initialises its statics and
// is moved into the journal root by JournalMoveAndClean.
//
// Any thread may write entries at any time. An entry is built on the
// writer's stack (no heap allocation) and written to the file with one
// locked write followed by a flush, so entries never interleave.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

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

// Number of named components (bits 0..33).
constexpr int kJournalComponentCount = 34;
// Size of an entry's text, header and message, terminator included.
constexpr size_t kJournalEntryTextSize = 1024;
// Size of the buffer for the local time of an entry.
constexpr size_t kJournalTimeTextSize = 64;
// A journal file is replaced by a new one once it passes this many bytes.
constexpr uint32_t kJournalFileSizeLimit = 10485760;
// At the start-up clean, the oldest journal files are deleted until the
// journal root holds at most this many bytes of them.
constexpr uint32_t kJournalTotalSizeLimit = 157286400;
// The default flags of the journal (console and file).
constexpr unsigned kJournalDefaultFlags = JF_CONSOLE | JF_FILE;
// Size of the buffer for the start-up directory (510 characters, the
// added "/" and the terminator).
constexpr size_t kJournalStartupDirSize = 512;
// Length of the "VMTJ:" prefix of a file entry, left out on the console.
constexpr size_t kJournalPrefixLength = 5;

using JournalEntryFn = void(const char* file, int line, const char* function, unsigned flags,
                            int level, int severity, JournalComponent component,
                            const char* format, ...);
// Calls through this type have their format checked.
typedef JournalEntryFn* JournalCallbackFn __attribute__((format(printf, 8, 9)));

// The entry point every component writes through; initially JournalPrintf.
// Atomic because it may be replaced (by tests) while other threads write;
// it holds the plain type, as a template argument drops the attribute.
extern std::atomic<JournalEntryFn*> JournalCallback;
// The current journal level (0..3); entries above it are never formatted.
// Any thread may read it; start-up and the journal-level request set it.
extern std::atomic<int> g_journalLevel;
// The per-file size limit (initially kJournalFileSizeLimit; doubled when
// the start-up file cannot be moved). Tests may lower it.
extern std::atomic<uint32_t> g_journalFileSizeLimit;
// The total size limit of the journal root (kJournalTotalSizeLimit).
extern std::atomic<uint32_t> g_journalTotalSizeLimit;
// The clock of the journal: entry times and file names. time(nullptr)
// unless a test replaces it (before any thread writes entries).
extern time_t (*g_journalClock)();

// Writes one entry. Every entry it is given is written: the caller has
// tested the level already (the JOURNAL macro does). Routing:
//   - before Journal::ClassInit with no file open: a plain entry on stdout;
//   - flags: the default (3) holds JF_REPLACE ? default : the caller's hold
//     JF_REPLACE ? the caller's : caller's | default;
//   - JF_CONSOLE and level 0: to stdout without the "VMTJ:" prefix;
//   - JF_FILE: to the journal file;
//   - neither console nor file bit and level 0: to stdout all the same.
void JournalPrintf(const char* file, int line, const char* function, unsigned flags, int level,
                   int severity, JournalComponent component, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
void JournalVPrintf(const char* file, int line, const char* function, unsigned flags,
                    int level, int severity, JournalComponent component, const char* format,
                    va_list args) __attribute__((format(printf, 8, 0)));

// Writes an entry in the journal's layout without the "VMTJ:" prefix, with
// "<unavailable>" and the OS thread id, to stdout, whatever the flags and
// level. Used before the journal exists and by programs without one.
void JournalPlainEntry(const char* file, int line, const char* function, unsigned flags,
                       int level, int severity, JournalComponent component, const char* format,
                       ...) __attribute__((format(printf, 8, 9)));
void JournalPlainVEntry(const char* file, int line, const char* function, unsigned flags,
                        int level, int severity, JournalComponent component, const char* format,
                        va_list args) __attribute__((format(printf, 8, 0)));

// "Class::Method" from a compiler's pretty function text (return type and
// parameters dropped). The result lives in a per-thread buffer.
const char* JournalFunctionName(const char* prettyFunction);

// The callback in force.
inline JournalCallbackFn JournalSink() {
    return JournalCallback.load(std::memory_order_relaxed);
}

// The one comparison a suppressed entry costs.
inline bool JournalWants(int level) {
    return level <= g_journalLevel.load(std::memory_order_relaxed);
}

#define JOURNAL_F(flags, level, severity, component, ...)                                      \
    do {                                                                                       \
        if (JournalWants(level))                                                               \
            JournalSink()(__FILE__, __LINE__, JournalFunctionName(__PRETTY_FUNCTION__),        \
                          (flags), (level), (severity), (component), __VA_ARGS__);             \
    } while (0)

// JOURNAL(JL_NOR, JS_INFO, JC_START, "Loaded %d databases", n);
#define JOURNAL(level, severity, component, ...) \
    JOURNAL_F(0u, level, severity, component, __VA_ARGS__)

// As JOURNAL, with the function name given by the caller (for a helper
// that writes on behalf of another function).
#define JOURNAL_AT(function, level, severity, component, ...)                                  \
    do {                                                                                       \
        if (JournalWants(level))                                                               \
            JournalSink()(__FILE__, __LINE__, (function), 0u, (level), (severity),             \
                          (component), __VA_ARGS__);                                           \
    } while (0)

// A recurring event (a peer that holds a slot, a full table) journalled at
// most once per interval: Note counts each event and, once the interval
// since the last entry has passed, hands back the count to journal (events
// since the last entry, this one included); 0 means "counted, stay quiet".
// The first event is always journalled. Any thread; `clock` is the caller's
// clock in seconds.
class JournalThrottle {
public:
    explicit JournalThrottle(int64_t intervalSeconds) : m_interval(intervalSeconds) {}
    JournalThrottle(const JournalThrottle&) = delete;
    JournalThrottle& operator=(const JournalThrottle&) = delete;
    unsigned Note(int64_t clock);

private:
    const int64_t m_interval;
    std::mutex m_lock;
    unsigned m_count = 0;
    int64_t m_last = -1;  // clock of the last entry; -1: none yet
};

// ------------------------------------------------------------------ names

// "ALW", "NOR", "DEB", "DUM"; "ALW" outside 0..3.
const char* GetJournalLevelName(int level);
// Index of an exact match among the level names; 0 when none matches.
int GetJournalLevelFromName(const char* name);
// "CRIT", "ERRO", "WARN", "INFO"; "CRIT" outside 0..3.
const char* GetJournalSeverityName(int severity);
// The five-character name of component bit `index`; "UNDEF" outside 0..33.
const char* GetJournalComponentName(int index);
// Number of the lowest set bit; 0 for an empty mask or a bit of 34 or more.
int GetJournalComponentIndex(JournalComponent mask);
// The local time of `time` as "%Y-%m-%d %H:%M:%S" into `buffer` (always
// NUL-terminated); "YYYY-MM-DD HH:MM:SS" when the time cannot be broken
// down, "yyyy-mm-dd hh:mm:ss" when it cannot be formatted, cut to `size`.
// A size below 1 writes nothing.
void FormatJournalTime(time_t time, char* buffer, int size);

// ------------------------------------------------------------------ entry

class Thread;
struct ThreadContext;
struct MgxCritSec;

// One entry while it is built; lives on the writer's stack.
struct JournalEntry {
    Thread* m_pThread;
    ThreadContext* m_pContext;
    time_t m_tTime;
    char m_szTime[kJournalTimeTextSize];
    const char* m_pszFile;
    int m_nLine;
    const char* m_pszFunction;
    int m_nLevel;
    int m_nSeverity;
    JournalComponent m_nComponent;
    char m_szText[kJournalEntryTextSize];  // always NUL-terminated
};

// Fills `entry`: header "VMTJ:<time> (<hex time>) LVL.SEV.COMPO\n
// <file>,<line>,<function>\n      <thread>(<id>),,\n   " then the message.
// A message that does not fit is replaced by the formatting-error text.
void BuildJournalEntry(JournalEntry& entry, const char* file, int line, const char* function,
                       int level, int severity, JournalComponent component, const char* format,
                       va_list args) __attribute__((format(printf, 8, 0)));

// --------------------------------------------------------- the journal file

// The file destination. All members are used under the journal lock.
class JournalDest_File {
public:
    // Sets the names for `directory` ("" or null: the current directory)
    // and `time`; returns the full path (owned here) or null.
    const char* BuildFileName(const char* directory, time_t time);
    // Closes any open file and opens (appending) the file for `directory`
    // and `time`, creating missing directories.
    bool Open(const char* directory, time_t time);
    void Close();
    void FreeNames();
    // Writes the entry and a newline, flushes, and rotates past the limit.
    bool Write(const JournalEntry& entry);
    // Moves the open start-up file into the journal root and reopens it.
    bool MoveJournalFile();

    bool IsOpen() const { return m_pStream.load(std::memory_order_acquire) != nullptr; }
    const char* GetDirectory() const { return m_pszDirectory; }
    const char* GetFullPath() const { return m_pszFullPath; }
    time_t GetNamingTime() const { return m_tNamingTime; }
    uint32_t GetBytesWritten() const { return m_nBytesWritten; }

private:
    char* m_pszDirectory = nullptr;  // ends in "/" unless empty
    time_t m_tNamingTime = 0;
    char m_szSuffix[16] = {};  // "_%Y%m%d%H%M%S" or "_0x%x"
    char* m_pszFullPath = nullptr;
    // Written under the lock; read without it by the routing's check.
    std::atomic<FILE*> m_pStream{nullptr};
    uint32_t m_nBytesWritten = 0;
};

// The journal's singleton: its lock, default flags and file.
class JournalContext {
public:
    // Runs while the process initialises its statics: opens the start-up
    // file in the current working directory.
    JournalContext();
    ~JournalContext();

    static bool ClassInit();
    static void ClassFini();

    // The body of the constructor: reads the current working directory and
    // opens a file there with the current time. Public so that tests can
    // start over in a fresh directory (the journal must be finalised).
    void OpenStartupFile();

    static JournalContext sm_oSingleton;
    static std::atomic<bool> sm_bClassInitDone;

    void Lock();
    void Unlock();

    // The re-entrant lock; null when it did not create (lock operations
    // are then skipped). It is never destroyed, so that a thread still
    // writing while the process ends never meets a destroyed lock.
    MgxCritSec* m_xCritSec;
    std::atomic<unsigned> m_nDefaultFlags;
    JournalDest_File m_jdFile;
};

class Journal {
public:
    static bool ClassInit();
    static void ClassFini();
    static bool IsInitialized();
    // Closes the file and opens a new one in the journal root (the old file
    // stays where it is).
    static bool ReloadJournalFile();
    // Copies the current file's path into `buffer` ("" when none is open).
    static void GetCurrentFilePath(char* buffer, size_t size);
    // For programs that journal elsewhere: closes the start-up file opened
    // while the statics initialised and removes it when it is empty. Does
    // nothing once ClassInit has run (the file is then the journal's own).
    // True when a file was removed.
    static bool DiscardStartupFile();
};

// Under the journal lock: deletes the oldest journal files of the journal
// root beyond g_journalTotalSizeLimit (never the open file).
void JournalCleanDirectory();
// Cleans the journal root, then moves the start-up file there. The result
// is the move's; start-up stops when it is false.
bool JournalMoveAndClean();
// Moves `source` to `target`: rename (never over an existing file), else
// append a copy to the target and delete the source. When the source
// cannot be deleted the target is put back as it was.
bool RenameOrCopyFile(const char* source, const char* target);
