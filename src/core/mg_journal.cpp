// The journal: names, entry layout, routing, and the singleton's life.
// The file destination, the clean and the move live in mg_journal_file.cpp.
#include "core/mg_journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"

namespace {

// Wraps time() because g_journalClock points to a function without parameters, while time() takes
// one.
time_t JournalSystemClock() { return time(nullptr); }

// Indexed by level. The bounds in GetJournalLevelName and the loop in GetJournalLevelFromName are
// written out as 3 and 4, so a new level has to change them as well.
const char* const kLevelNames[] = {"ALW", "NOR", "DEB", "DUM"};
const char* const kSeverityNames[] = {"CRIT", "ERRO", "WARN", "INFO"};
// The position of a name is the bit number of its component in a JournalComponent mask, so the
// order must follow the bits. Names are padded to five characters to keep the header's columns
// aligned. Index 0 also serves for components out of range.
const char* const kComponentNames[kJournalComponentCount] = {
    "UNDEF", "ALERT", "ARCHI", "AUTHE", "CONFI", "COUNT", "XPLAT", "DBMGR", "DATAB",
    "DATAS", "DIAGU", "EMAIL", "EXPIR", "GLOBA", "JOURN", "LDAP ", "LEP  ", "LOGSO",
    "PDF  ", "REPOR", "SCHED", "SESSI", "SDCON", "SSL  ", "STBAG", "SYSLG", "SHUTD",
    "START", "TASK ", "THREA", "UPGRA", "USERX", "UTILI", "WEBSE",
};

const char kUnspecifiedFormat[] = "*** UNSPECIFIED FORMAT STRING ***";
const char kEntryFormatError[] =
    "*** a formatting error occurred while generating this journal entry ***";
const char kPlainFormatError[] =
    "*** a formatting error occurred while generating this 'plain' journal entry ***";
const char kUnavailableThread[] = "<unavailable>";

// Marks where a message too long for its entry was cut.
const char kCutMarker[] = " [...] ";

// Puts a message too long for `space` bytes (terminator included) into
// `out`: its start and its end around kCutMarker, so an entry about a long
// path or value keeps its words on both sides. Without memory for the whole
// message only its start stays (vsnprintf left it in `out`).
__attribute__((format(printf, 3, 0))) void CutMessage(char* out, size_t space, const char* format,
                                                      va_list args) {
    // The marker without its terminator, 7 characters. Below 28 bytes of space an entry keeps only
    // the start of its message.
    const size_t marker = sizeof kCutMarker - 1;
    if (space < 4 * marker) return;
    va_list again;
    va_copy(again, args);
    // The first pass only measures and uses up `args`; the second pass, which writes the text,
    // therefore needs the copy made above.
    int full = vsnprintf(nullptr, 0, format, args);
    char* whole = full > 0 ? static_cast<char*>(malloc(size_t(full) + 1)) : nullptr;
    // The lengths can differ if an argument's text changed between the two passes. The cut is then
    // skipped, because the tail is found by counting back from `full`.
    if (whole && vsnprintf(whole, size_t(full) + 1, format, again) == full) {
        // With a space of 100, room is 92, tail 30 and head 62; 62 + 7 + 30 fills 99 bytes and the
        // terminator takes the last. The caller comes here only for messages that do not fit, so
        // `full` exceeds head and tail together and the two parts cannot overlap.
        const size_t room = space - 1 - marker;
        const size_t tail = room / 3;
        const size_t head = room - tail;
        memcpy(out, whole, head);
        memcpy(out + head, kCutMarker, marker);
        memcpy(out + head + marker, whole + size_t(full) - tail, tail);
        out[space - 1] = '\0';
    }
    free(whole);
    va_end(again);
}

// A tab passes, and so do bytes from 0x80 up, which keeps UTF-8 text intact. The parameter is
// unsigned because a signed char would make those bytes negative and so count them as controls.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The indent of a message's lines: no line of a message starts in the
// first column, where every entry begins.
constexpr char kMessageIndent[] = "   ";

// Control characters in a message (a client's CR LF among them) could start
// lines that read like entries of their own. A line break stays a line
// break, indented as the message is (the server's own texts span lines);
// every other control character is written escaped ("\r", "\xNN"). The
// result is cut where the space ends. A message without any is left as it
// is.
void EscapeControls(char* message, size_t space) {
    size_t length = 0;
    bool any = false;
    for (; message[length]; ++length)
        any = any || IsControl(static_cast<unsigned char>(message[length]));
    if (!any) return;
    // The text can grow while it is escaped (one carriage return becomes two characters), so it is
    // built here and copied back, not changed in place.
    char escaped[kJournalEntryTextSize];
    if (space > sizeof escaped) space = sizeof escaped;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        // The longest pieces, a line break with its indent and a "\xNN", take 4 characters and a
        // terminator. A longer kMessageIndent needs a larger piece.
        char piece[8] = {char(c), '\0'};
        if (c == '\r') memcpy(piece, "\\r", 3);
        else if (c == '\n') snprintf(piece, sizeof piece, "\n%s", kMessageIndent);
        else if (IsControl(c)) snprintf(piece, sizeof piece, "\\x%02x", c);
        const size_t n = strlen(piece);
        // A piece goes in whole or not at all, so no escape is cut in half. One byte stays free
        // for the terminator: with a space of 10, a piece of 4 still fits at 5 but not at 6.
        if (out + n >= space) break;
        memcpy(escaped + out, piece, n);
        out += n;
    }
    escaped[out] = '\0';
    memcpy(message, escaped, out + 1);
}

// Formats the message at `offset` of `text` (`size` bytes). A message that
// does not fit with its terminator is cut (CutMessage); one that cannot be
// formatted is replaced by `errorText`, cut to the space left. Control
// characters are escaped (EscapeControls).
__attribute__((format(printf, 4, 0))) void AppendMessage(char* text, size_t offset,
                                                         size_t size, const char* format,
                                                         va_list args,
                                                         const char* errorText) {
    // At least 1, as FormatHeader returns no more than size - 1.
    size_t space = size - offset;
    va_list again;
    va_copy(again, args);
    int n = MgxString_Vsnprintf(text + offset, space, format, args);
    // -2 means the message did not fit; other negative results mean it could not be formatted.
    // CutMessage gets the copy, since the call above has used up `args`.
    if (n == -2)
        CutMessage(text + offset, space, format, again);
    else if (n < 0)
        snprintf(text + offset, space, "%s", errorText);
    va_end(again);
    text[size - 1] = '\0';
    // Escaping comes last so that it also covers text put together by CutMessage. If escapes
    // lengthen a message that already fills the space, its end is lost.
    EscapeControls(text + offset, space);
}

// Writes the three header lines; returns the message offset.
size_t FormatHeader(char* text, size_t size, const char* prefix, time_t when,
                    const char* timeText, int level, int severity, JournalComponent component,
                    const char* file, int line, const char* function, const char* threadName,
                    uint32_t threadId) {
    // The line break and three blanks at the end start the message's first line and match
    // kMessageIndent. The last two fields of the third line are always empty, but their commas
    // stay.
    int n = snprintf(text, size, "%s%s (%08x) %s.%s.%s\n   %s,%d,%s\n      %s(%u),%s,%s\n   ",
                     prefix, timeText, static_cast<uint32_t>(when), GetJournalLevelName(level),
                     GetJournalSeverityName(severity),
                     GetJournalComponentName(GetJournalComponentIndex(component)),
                     file ? file : "", line, function ? function : "", threadName, threadId,
                     "", "");
    // A header that filled the text leaves one byte: the message becomes
    // the (cut) error text and the terminator stays inside the buffer.
    if (n < 0 || static_cast<size_t>(n) >= size - 1) return size - 1;
    return static_cast<size_t>(n);
}

void PrintConsole(const char* text) {
    // One call per entry: stdio locks the stream for it, so console lines
    // of concurrent entries do not interleave.
    fprintf(stdout, "%s\n", text);
    // Without the flush, entries would sit in the stdio buffer when stdout is a pipe or a file,
    // and a crash would lose them.
    fflush(stdout);
}

}  // namespace

std::atomic<JournalEntryFn*> JournalCallback{JournalPrintf};
std::atomic<int> g_journalLevel{JL_NOR};
std::atomic<uint32_t> g_journalFileSizeLimit{kJournalFileSizeLimit};
std::atomic<uint32_t> g_journalTotalSizeLimit{kJournalTotalSizeLimit};
// Set by a constant initializer, thus before any constructor runs; the singleton's constructor
// already reads it. It is a plain pointer, so replace it only while no other thread writes
// entries.
time_t (*g_journalClock)() = JournalSystemClock;

// ------------------------------------------------------------------ names

const char* GetJournalLevelName(int level) {
    return (level >= 0 && level <= 3) ? kLevelNames[level] : kLevelNames[0];
}

// Compares exactly, case included. A null or unknown name gives 0, which a caller cannot tell from
// "ALW".
int GetJournalLevelFromName(const char* name) {
    if (!name) return 0;
    for (int i = 0; i < 4; ++i)
        if (strcmp(name, kLevelNames[i]) == 0) return i;
    return 0;
}

const char* GetJournalSeverityName(int severity) {
    return (severity >= 0 && severity <= 3) ? kSeverityNames[severity] : kSeverityNames[0];
}

const char* GetJournalComponentName(int index) {
    return (index >= 0 && index < kJournalComponentCount) ? kComponentNames[index]
                                                          : kComponentNames[0];
}

// The lowest set bit decides: a mask of 0x6 gives index 1, "ALERT". Zero is handled first because
// __builtin_ctzll is undefined for it, and bits beyond the table fall back to index 0.
int GetJournalComponentIndex(JournalComponent mask) {
    if (mask == 0) return 0;
    int index = __builtin_ctzll(mask);
    return index < kJournalComponentCount ? index : 0;
}

// Writes local time, cut to `size`. The two placeholders tell the failures apart: upper case when
// localtime_r fails, lower case when strftime does, after which `text` must not be read.
void FormatJournalTime(time_t when, char* buffer, int size) {
    if (!buffer || size < 1) return;
    struct tm parts;
    char text[kJournalTimeTextSize];
    if (!localtime_r(&when, &parts)) {
        snprintf(buffer, size_t(size), "%s", "YYYY-MM-DD HH:MM:SS");
    } else if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        snprintf(buffer, size_t(size), "%s", "yyyy-mm-dd hh:mm:ss");
    } else {
        snprintf(buffer, size_t(size), "%s", text);
    }
}

// Turns "bool JournalContext::ClassInit()" into "JournalContext::ClassInit". The result lives in a
// buffer of the calling thread and holds until that thread's next call; names are cut at 255
// characters.
const char* JournalFunctionName(const char* pretty) {
    thread_local char name[256];
    if (!pretty) return "";
    // Drop the parameter list, then everything up to the last blank before it.
    const char* open = strchr(pretty, '(');
    size_t end = open ? size_t(open - pretty) : strlen(pretty);
    size_t start = end;
    while (start > 0 && pretty[start - 1] != ' ') --start;
    size_t n = end - start < sizeof name - 1 ? end - start : sizeof name - 1;
    memcpy(name, pretty + start, n);
    name[n] = '\0';
    return name;
}

// ------------------------------------------------------------------ entry

void BuildJournalEntry(JournalEntry& entry, const char* file, int line, const char* function,
                       int level, int severity, JournalComponent component, const char* format,
                       va_list args) {
    // A thread without a context, or whose context has no thread object, still gets an entry: it
    // shows "<unavailable>" and the operating system's thread id.
    entry.m_pContext = ThreadContext::GetLocalStorage();
    entry.m_pThread = entry.m_pContext ? entry.m_pContext->m_pThread : nullptr;
    // The clock is read once per entry, so the hexadecimal and the readable time in the header
    // agree.
    entry.m_tTime = g_journalClock();
    entry.m_pszFile = file;
    entry.m_nLine = line;
    entry.m_pszFunction = function;
    entry.m_nLevel = level;
    entry.m_nSeverity = severity;
    entry.m_nComponent = component;
    entry.m_szText[0] = '\0';
    if (!format || !*format) format = kUnspecifiedFormat;

    FormatJournalTime(entry.m_tTime, entry.m_szTime, int(sizeof entry.m_szTime));
    const char* threadName = entry.m_pThread ? entry.m_pThread->GetFullName() : kUnavailableThread;
    uint32_t threadId = entry.m_pThread ? entry.m_pThread->GetThreadId() : CurrentOsThreadId();
    // Console output skips kJournalPrefixLength characters of this text, so that constant must
    // match the length of the prefix given here.
    size_t offset = FormatHeader(entry.m_szText, sizeof entry.m_szText, "VMTJ:", entry.m_tTime,
                                 entry.m_szTime, level, severity, component, file, line,
                                 function, threadName, threadId);
    AppendMessage(entry.m_szText, offset, sizeof entry.m_szText, format, args,
                  kEntryFormatError);
}

// Needs only the clock and stdout, neither the singleton nor a thread context, so it works before
// the journal is constructed and after it is closed. It prints at every level and ignores the
// flags.
void JournalPlainVEntry(const char* file, int line, const char* function, unsigned, int level,
                        int severity, JournalComponent component, const char* format,
                        va_list args) {
    char text[kJournalEntryTextSize];
    char timeText[kJournalTimeTextSize];
    time_t now = g_journalClock();
    if (!format || !*format) format = kUnspecifiedFormat;
    FormatJournalTime(now, timeText, int(sizeof timeText));
    size_t offset = FormatHeader(text, sizeof text, "", now, timeText, level, severity, component,
                                 file, line, function, kUnavailableThread, CurrentOsThreadId());
    AppendMessage(text, offset, sizeof text, format, args, kPlainFormatError);
    PrintConsole(text);
}

void JournalPlainEntry(const char* file, int line, const char* function, unsigned flags,
                       int level, int severity, JournalComponent component, const char* format,
                       ...) {
    va_list args;
    va_start(args, format);
    JournalPlainVEntry(file, line, function, flags, level, severity, component, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- routing

void JournalVPrintf(const char* file, int line, const char* function, unsigned flags, int level,
                    int severity, JournalComponent component, const char* format,
                    va_list args) {
    // Plain entries are written only while the class is not initialized and no file is open. With
    // the startup file open, entries take the normal route even before ClassInit.
    JournalContext& context = JournalContext::sm_oSingleton;
    if (!JournalContext::sm_bClassInitDone.load(std::memory_order_acquire) &&
        !context.m_jdFile.IsOpen()) {
        JournalPlainVEntry(file, line, function, flags, level, severity, component, format, args);
        return;
    }
    // JF_REPLACE in the defaults overrules the caller; in the caller's flags it overrules the
    // defaults; otherwise both sets are joined. With JF_FILE as default, JF_CONSOLE gives both
    // destinations, while JF_CONSOLE with JF_REPLACE gives the console alone.
    unsigned defaults = context.m_nDefaultFlags.load(std::memory_order_relaxed);
    unsigned effective = (defaults & JF_REPLACE) ? defaults
                         : (flags & JF_REPLACE)  ? flags
                                                 : (flags | defaults);

    JournalEntry entry;
    BuildJournalEntry(entry, file, line, function, level, severity, component, format, args);

    // Only JL_ALW entries reach the console, even when JF_CONSOLE is set.
    if ((effective & JF_CONSOLE) && level == JL_ALW)
        PrintConsole(entry.m_szText + kJournalPrefixLength);
    if (effective & JF_FILE) {
        context.m_jdFile.Write(entry);
        return;
    }
    // With neither destination chosen, a JL_ALW entry is still printed and entries of other levels
    // are dropped. JF_CONSOLE is excluded here because that case was printed above.
    if (!(effective & JF_CONSOLE) && level == JL_ALW)
        PrintConsole(entry.m_szText + kJournalPrefixLength);
}

void JournalPrintf(const char* file, int line, const char* function, unsigned flags, int level,
                   int severity, JournalComponent component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    JournalVPrintf(file, line, function, flags, level, severity, component, format, args);
    va_end(args);
}

// -------------------------------------------------------------- singleton

// Every member is zero before the constructor runs (static storage), so
// entries written by other statics' constructors earlier are plain entries.
JournalContext JournalContext::sm_oSingleton;
// Constant-initialized, so it is already false while the singleton defined before it is being
// constructed.
std::atomic<bool> JournalContext::sm_bClassInitDone{false};

// A constructor cannot report failure, so ClassInit later checks both the lock and the file.
JournalContext::JournalContext() {
    m_xCritSec = MgxCritSec_Create();
    m_nDefaultFlags.store(kJournalDefaultFlags);
    OpenStartupFile();
}

JournalContext::~JournalContext() {
    m_nDefaultFlags.store(kJournalDefaultFlags);
    Lock();
    m_jdFile.Close();
    m_jdFile.FreeNames();
    Unlock();
}

void JournalContext::Lock() { MgxCritSec_Enter(m_xCritSec); }

void JournalContext::Unlock() { MgxCritSec_Leave(m_xCritSec); }

void JournalContext::OpenStartupFile() {
    char directory[kJournalStartupDirSize];
    // One byte is held back for the slash added below: the path with its terminator leaves the
    // last byte free, and the terminator moves there.
    if (!getcwd(directory, kJournalStartupDirSize - 1)) {
        // Saved at once, as writing the entry may change errno.
        int error = errno;
        JOURNAL(JL_ALW, JS_ERRO, JC_JOURN,
                "*** 'getcwd' failed to retrieve the current working directory (errno=%d) ***",
                error);
        return;
    }
    // An empty path would also make the index length - 1 below wrap around.
    if (directory[0] == '\0') {
        JOURNAL(JL_ALW, JS_ERRO, JC_JOURN,
                "*** 'getcwd' retrieved an empty path for current working directory -- "
                "discarding ***");
        return;
    }
    NormalizePathSeparators(directory);
    size_t length = strlen(directory);
    if (directory[length - 1] != '/') {
        directory[length] = '/';
        directory[length + 1] = '\0';
    }
    time_t now = g_journalClock();
    if (!m_jdFile.Open(directory, now)) {
        // The name is built again just for the message. It is freed after the entry is written,
        // since `path` may point into it.
        m_jdFile.BuildFileName(directory, now);
        const char* path = m_jdFile.GetFullPath();
        JOURNAL(JL_ALW, JS_ERRO, JC_JOURN, "'sm_oSingleton.m_jdFile' did not open (%s)",
                path ? path : "...unknown...");
        m_jdFile.FreeNames();
    }
}

// Keeps a startup file that is already open and otherwise tries once more with an empty directory.
// After a failure the flag stays false, so the call can be repeated; a call after success only
// warns and returns true.
bool JournalContext::ClassInit() {
    JournalContext& context = sm_oSingleton;
    if (sm_bClassInitDone.load()) {
        JOURNAL(JL_NOR, JS_WARN, JC_JOURN,
                "'sm_bClassInitDone' is already true (already initialized)");
        return true;
    }
    if (!context.m_xCritSec) {
        JOURNAL(JL_ALW, JS_CRIT, JC_JOURN, "'sm_oSingleton.m_xCritSec' did not create");
        return false;
    }
    if (!context.m_jdFile.IsOpen()) {
        time_t now = g_journalClock();
        if (!context.m_jdFile.Open("", now)) {
            context.m_jdFile.BuildFileName("", now);
            const char* path = context.m_jdFile.GetFullPath();
            JOURNAL(JL_ALW, JS_CRIT, JC_JOURN, "'sm_oSingleton.m_jdFile' did not open (%s)",
                    path ? path : "...unknown...");
            context.m_jdFile.FreeNames();
            return false;
        }
    }
    context.m_nDefaultFlags.store(kJournalDefaultFlags);
    // Set last, with release order: a thread that reads true with acquire order also sees the file
    // and flags set up before it.
    sm_bClassInitDone.store(true, std::memory_order_release);
    return true;
}

// Leaves the singleton and its lock in place, so ClassInit can follow and open a file again.
void JournalContext::ClassFini() {
    JournalContext& context = sm_oSingleton;
    if (!sm_bClassInitDone.load()) {
        JOURNAL(JL_NOR, JS_WARN, JC_JOURN,
                "'sm_bClassInitDone' is already false (already finalized)");
        return;
    }
    // Cleared before the file is closed. An entry arriving in between still finds the file open
    // and goes to it; once it is closed, entries are plain.
    sm_bClassInitDone.store(false, std::memory_order_release);
    context.m_nDefaultFlags.store(kJournalDefaultFlags);
    context.Lock();
    context.m_jdFile.Close();
    context.m_jdFile.FreeNames();
    context.Unlock();
}

bool Journal::ClassInit() { return JournalContext::ClassInit(); }

void Journal::ClassFini() { JournalContext::ClassFini(); }

bool Journal::IsInitialized() { return JournalContext::sm_bClassInitDone.load(); }

// Works only before ClassInit, and returns true only if an empty file was really removed. The path
// is copied under the lock because it is used after the lock is released. The file is closed even
// if it has content and is then kept.
bool Journal::DiscardStartupFile() {
    if (JournalContext::sm_bClassInitDone.load()) return false;
    JournalContext& context = JournalContext::sm_oSingleton;
    std::string path;
    context.Lock();
    if (context.m_jdFile.IsOpen() && context.m_jdFile.GetFullPath())
        path = context.m_jdFile.GetFullPath();
    context.m_jdFile.Close();
    context.Unlock();
    uint64_t size = 0;
    return !path.empty() && MgxFile_Stat(path.c_str(), &size, nullptr, nullptr, nullptr) &&
           size == 0 && MgxFile_Remove(path.c_str());
}

// Copies the path under the lock, so the caller's text stays valid when the file changes later.
// Without an open file it is empty; a path longer than the buffer is cut.
void Journal::GetCurrentFilePath(char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    JournalContext& context = JournalContext::sm_oSingleton;
    context.Lock();
    const char* path = context.m_jdFile.IsOpen() ? context.m_jdFile.GetFullPath() : nullptr;
    snprintf(buffer, size, "%s", path ? path : "");
    context.Unlock();
}

// Returns 0 while the caller should stay silent, otherwise the number of events since the last
// report, this one included. With an interval of 60 and nothing noted before, calls at 0, 10, 30
// and 60 return 1, 0, 0 and 3. A negative m_last lets the first event through at once.
unsigned JournalThrottle::Note(int64_t clock) {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
    if (m_last >= 0 && clock - m_last < m_interval) return 0;
    const unsigned count = m_count;
    m_count = 0;
    // Moves only when a report is due, so a steady stream of events cannot put off the next
    // report.
    m_last = clock;
    return count;
}
