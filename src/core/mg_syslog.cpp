/*
 * Builds one-line audit records and sends them to stdout, to an audit file or to both, rotating
 * the file by size. CreateSyslogEntry_INTERNAL merges the call's flags with the context's
 * defaults, has FormatSyslogLine fill a stack buffer and passes it to SyslogDest_File::Write,
 * which appends, flushes and, past the limit, cycles the files. SyslogContext::ClassInit comes
 * first: it picks the directory, opens the file and applies the enabled setting. One critical
 * section in the singleton serialises work on the file; the cached host name has its own mutex.
 */
#include "core/mg_syslog.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"

AuditCallbackFn AuditCallback = CreateSyslogEntry_INTERNAL;

// Built during static initialisation, when a failure to create the critical section cannot be
// returned; ClassInit checks for it instead.
SyslogContext SyslogContext::sm_oSingleton;
bool SyslogContext::sm_bClassInitDone = false;

namespace {

constexpr const char* kUnknownPath = "...unknown...";
// Audit files hold user names and actions: readable by the server's account
// and its group only.
constexpr mode_t kAuditFileMode = 0640;

// Borrowed, never freed here. While null, the directory comes from GetRootPath and auditing counts
// as enabled. ClassInit reads it, so it has to be set before that call to have an effect.
SyslogSettingsSource* g_settingsSource = nullptr;

// Seconds since the epoch; the system time stands in while the master clock is not above 0.
int64_t DefaultClock() {
    int64_t master = GlobalContext::GetMasterClock();
    return master > 0 ? master : int64_t(time(nullptr));
}
int64_t (*g_clock)() = DefaultClock;

// Guards the two host name variables below.
std::mutex g_hostMutex;
bool g_hostKnown = false;
char g_hostName[kAuditHostNameSize];

// The result may point into `path` itself, so the string must stay alive and unchanged while it is
// used.
const char* PathOrUnknown(const std::string& path) {
    return path.empty() ? kUnknownPath : path.c_str();
}

// Holds the singleton's critical section for one scope, so that early returns release it too.
// Copying is deleted because a second destructor would leave the section twice.
class ContextLock {
public:
    ContextLock() { MgxCritSec_Enter(SyslogContext::sm_oSingleton.m_xCritSec); }
    ~ContextLock() { MgxCritSec_Leave(SyslogContext::sm_oSingleton.m_xCritSec); }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
};

// No separator is inserted: `directory` must be empty or end in '/'. `buffer` must hold
// kAuditNameBufferSize bytes.
void GenerationName(char* buffer, const char* directory, int generation) {
    MgxString_Snprintf(buffer, kAuditNameBufferSize, "%s%s.%d%s", directory, kAuditBaseName,
                       generation, kAuditExtension);
}

void CurrentName(char* buffer, const char* directory) {
    MgxString_Snprintf(buffer, kAuditNameBufferSize, "%s%s%s", directory, kAuditBaseName,
                       kAuditExtension);
}

bool Exists(const char* path) { return MgxFile_Stat(path, nullptr, nullptr, nullptr, nullptr); }

// Rotation over the files of `directory` (see SyslogDest_File::CycleSyslogFiles).
bool CycleFiles(const char* directory, bool deleteAll) {
    char from[kAuditNameBufferSize];
    char to[kAuditNameBufferSize];
    bool ok = true;
    // Runs from the oldest generation down, so that each target name is already vacated: 1 moves
    // to 2 before 0 moves to 1, and the current file takes 0 last. Upwards, 0 would land on a 1
    // not yet moved. Gaps in the numbering are skipped.
    for (int generation = kAuditGenerations - 1; generation >= 0; --generation) {
        GenerationName(from, directory, generation);
        if (!Exists(from)) continue;
        if (deleteAll || generation == kAuditGenerations - 1) {
            if (!MgxFile_Remove(from)) {
                JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "Cycling logs failure: couldn't delete %s",
                        from);
                // Ends the loop but not the call: with deleteAll the current file is still tried,
                // and the result stays false.
                ok = false;
                break;
            }
            continue;
        }
        GenerationName(to, directory, generation + 1);
        if (!MgxFile_Rename(from, to)) {
            JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "Cycling logs failure: couldn't move %s to %s",
                    from, to);
            return false;
        }
    }
    CurrentName(from, directory);
    if (deleteAll) {
        if (Exists(from) && !MgxFile_Remove(from)) {
            JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "Cycling logs failure: couldn't delete %s", from);
            return false;
        }
        return ok;
    }
    // The oldest generation could not be removed, so nothing has been shifted and the current file
    // keeps its name.
    if (!ok) return false;
    if (Exists(from)) {
        GenerationName(to, directory, 0);
        if (!MgxFile_Rename(from, to)) {
            JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "Cycling logs failure: couldn't move %s to %s",
                    from, to);
            return false;
        }
    }
    return true;
}

// Control characters of a message become spaces: one record, one line.
void FlattenMessage(char* text) {
    // Read as unsigned, so bytes from 0x80 up, such as those of UTF-8 text, are kept. As a signed
    // char they would be negative, pass the test below 0x20 and turn into spaces.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) *p = ' ';
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void FormatSyslogLine(char* record, const char* messageId, const char* format, va_list args) {
    memset(record, 0, kAuditRecordSize);
    if (!format || !*format) format = kAuditUnspecifiedFormat;
    if (!messageId || !*messageId) messageId = "-";

    char stamp[64] = "";
    time_t now = time_t(g_clock());
    struct tm utc;
    if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, kAuditTimeFormat, &utc);
    int header = snprintf(record, kAuditRecordSize, kAuditHeaderFormat, kAuditPriority,
                          kAuditVersion, stamp, Syslog::GetHostName(), kAuditAppName,
                          int(MgxProcess_GetId()), messageId);
    // snprintf returns the length it wanted, which can exceed the buffer. A header that fails or
    // fills the record leaves the offset on the last byte, so room is 1 and the message is not
    // formatted at all.
    size_t offset = (header < 0 || size_t(header) >= kAuditRecordSize) ? kAuditRecordSize - 1
                                                                       : size_t(header);
    char* message = record + offset;
    size_t room = kAuditRecordSize - offset;
    va_list copy;
    // Formatting reads the copy, so the caller's list is still unread when this returns.
    va_copy(copy, args);
    int written = room > 1 ? MgxString_Vsnprintf(message, room, format, copy) : -2;
    va_end(copy);
    if (written < 0) {
        // Also when the message did not fit: a cut record could lose the
        // user or the object it names.
        MgxString_Copy(message, room, kAuditFormatError);
    }
    FlattenMessage(message);
    record[kAuditRecordSize - 1] = '\0';
}

void CreateSyslogEntry_INTERNAL(unsigned flags, const char* messageId, const char* format, ...) {
    SyslogContext& context = SyslogContext::sm_oSingleton;
    int defaults;
    {
        ContextLock lock;
        // Either condition is enough to go on: a disabled log has its file closed but may still
        // write to the console, and during ClassInit entries are accepted once the file is open.
        if (!SyslogContext::sm_bClassInitDone && !context.m_sdFile.IsOpen()) {
            JOURNAL(JL_DEB, JS_WARN, JC_SYSLG, "Unable to syslog: %s - ",
                    messageId ? messageId : "-");
            return;
        }
        defaults = context.m_nDefaultFlags;
    }
    unsigned effective;
    // AF_REPLACE makes one side win outright, and the defaults are asked first. Without it the
    // sets are joined: a call with AF_CONSOLE under defaults of AF_FILE writes to both.
    if (unsigned(defaults) & AF_REPLACE)
        effective = unsigned(defaults);
    else if (flags & AF_REPLACE)
        effective = flags;
    else
        effective = flags | unsigned(defaults);
    // No destination, no formatting. This is where a call that names none ends after
    // CloseAuditFile has set the defaults to 0.
    if (!(effective & (AF_CONSOLE | AF_FILE))) return;

    char record[kAuditRecordSize];
    va_list args;
    va_start(args, format);
    FormatSyslogLine(record, messageId, format, args);
    va_end(args);

    if (effective & AF_CONSOLE) {
        fprintf(stdout, "%s\n", record);
        fflush(stdout);
    }
    // Write takes the context lock itself and rejects the record if the file has been closed since
    // the check above.
    if (effective & AF_FILE) context.m_sdFile.Write(record);
}

// ---------------------------------------------------------------------------
// File destination
// ---------------------------------------------------------------------------

bool SyslogDest_File::SetFullPath(const char* directory) {
    // Adds the '/' that the name helpers rely on. An empty directory stays empty, which makes the
    // path relative to the working directory.
    m_sDirectory = directory ? directory : "";
    if (!m_sDirectory.empty() && m_sDirectory.back() != '/') m_sDirectory += '/';
    m_sFullPath = m_sDirectory + kAuditBaseName + kAuditExtension;
    return true;
}

void SyslogDest_File::FreeNames() {
    // Swapping with a temporary gives the storage back; clear() may keep it.
    std::string().swap(m_sDirectory);
    std::string().swap(m_sFullPath);
}

bool SyslogDest_File::Open(const char* directory) {
    Close();
    SetFullPath(directory);
    if (!m_sDirectory.empty() && !Exists(m_sDirectory.c_str())) {
        // The audit file is for the server's group too (kAuditFileMode).
        MgxDir_CreatePath(m_sDirectory.c_str(), kMgxGroupDirectoryMode);
    }
    // Opens for appending, so records from an earlier run are kept.
    m_pFile = MgxFile_Fopen(m_sFullPath.c_str(), "a+", kAuditFileMode);
    if (!m_pFile) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SYSLG, "'fopen(\"%s\")' errno = %d",
                PathOrUnknown(m_sFullPath), errno);
        FreeNames();
        return false;
    }
    // Counting starts at the size already on disk, so the limit covers the whole file and not just
    // this run's records. Close has set the count to 0, which stands if the size cannot be read.
    uint64_t size = 0;
    if (MgxFile_Stat(m_sFullPath.c_str(), &size, nullptr, nullptr, nullptr)) {
        m_nBytes = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    }
    return true;
}

void SyslogDest_File::Close() {
    if (m_pFile) {
        if (fclose(m_pFile) != 0) {
            JOURNAL(JL_DEB, JS_ERRO, JC_SYSLG, "'fclose(\"%s\")' errno = %d",
                    PathOrUnknown(m_sFullPath), errno);
        }
        // The stream is gone even when fclose reports an error, so the pointer must not be used
        // again.
        m_pFile = nullptr;
    }
    m_nBytes = 0;
    // Comes last because the message above still needs the path.
    FreeNames();
}

bool SyslogDest_File::CycleSyslogFiles(bool deleteAll) {
    return CycleFiles(m_sDirectory.c_str(), deleteAll);
}

// Returns false when no file is open or not a byte was written; a partly written record counts as
// true.
bool SyslogDest_File::Write(const char* record) {
    ContextLock lock;
    if (!m_pFile || !record) return false;
    size_t length = strlen(record);
    size_t written = fwrite(record, 1, length, m_pFile);
    if (written == length) written += fwrite("\n", 1, 1, m_pFile);
    fflush(m_pFile);
    if (written == 0) return false;
    // Summed in 64 bits and capped: in 32 bits, 4294967290 + 10 would wrap to 4 and the limit
    // would seem far away.
    uint64_t total = uint64_t(m_nBytes) + written;
    m_nBytes = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
    // The record that crosses the limit stays in the old file. The second test means the file held
    // something before this record, so a single oversized record in an empty file does not cause a
    // rotation.
    if (m_nBytes > kAuditFileSizeLimit && m_nBytes > written) {
        uint32_t before = m_nBytes;
        m_nBytes = 0;
        JOURNAL(JL_NOR, JS_INFO, JC_SYSLG,
                "Cycling the current action file (%s) -- size limit exceeded (%u > %u) -- "
                "journaling will continue in new file",
                PathOrUnknown(m_sFullPath), before, kAuditFileSizeLimit);
        // Close empties m_sDirectory, so the name is copied first. It is the directory in use,
        // which differs from the configured one after ClassInit's fallback.
        std::string directory = m_sDirectory;
        Close();
        // If a move fails, the current file keeps its name; Open then appends to it and reads its
        // size again, so the next record tries the rotation once more.
        CycleFiles(directory.c_str(), false);
        Open(directory.c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

SyslogContext::SyslogContext() {
    m_xCritSec = MgxCritSec_Create();
    m_nDefaultFlags = kAuditDefaultFlags;
}

SyslogContext::~SyslogContext() {
    m_nDefaultFlags = kAuditDefaultFlags;
    m_sdFile.Close();
    MgxCritSec_Destroy(&m_xCritSec);
}

bool SyslogContext::SetDirName() {
    SyslogContext& context = sm_oSingleton;
    SyslogSettingsSource* source = g_settingsSource;
    std::string value;
    if (source) {
        // Held from the read to the write-back of the default below; each way out has to release
        // it.
        source->LockSettings();
        if (!source->ReadOrCreate(kSettingAuditDirectory, "", &value)) {
            source->UnlockSettings();
            JOURNAL(JL_ALW, JS_CRIT, JC_SYSLG, "Unable to create node for audit directory");
            return false;
        }
    }
    bool ok = true;
    if (!value.empty()) {
        size_t limit = kAuditDirectorySize - 1;
        // Leaves space for the added '/' and the terminator. With a size of 256, 254 characters
        // fit either way, but 255 only when the last one is already '/'.
        if (value.size() > limit || (value.size() == limit && value.back() != '/')) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SYSLG, "Directory pathname is too long: %s",
                    value.c_str());
            ok = false;
        } else {
            if (value.back() != '/') value += '/';
            MgxString_Copy(context.m_szDirectory, sizeof context.m_szDirectory, value.c_str());
        }
    } else {
        const char* root = GetRootPath(RPT_JOURNAL);
        MgxString_Copy(context.m_szDirectory, sizeof context.m_szDirectory, root ? root : "");
        // Stores the default, so the setting shows the directory in use.
        if (source) source->Write(kSettingAuditDirectory, context.m_szDirectory);
    }
    if (source) source->UnlockSettings();
    return ok;
}

// Takes the lock itself. Clearing the defaults as well stops entries that rely on them for their
// destination.
void SyslogContext::CloseAuditFile() {
    ContextLock lock;
    sm_oSingleton.m_sdFile.Close();
    sm_oSingleton.m_nDefaultFlags = 0;
}

bool SyslogContext::ClassInit() {
    SyslogContext& context = sm_oSingleton;
    if (sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_SYSLG,
                "'sm_bClassInitDone' is already true (already initialized)");
        return true;
    }
    if (!context.m_xCritSec) {
        JOURNAL(JL_ALW, JS_CRIT, JC_SYSLG, "'sm_oSingleton.m_xCritSec' did not create");
        return false;
    }
    Syslog::GetHostName();  // looked up once, here, not for every record
    if (!context.m_sdFile.IsOpen()) {
        if (!SetDirName()) return false;
        ContextLock lock;
        if (!context.m_sdFile.Open(context.m_szDirectory)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SYSLG, "'sm_oSingleton.m_sdFile' did not open (%s)",
                    context.m_szDirectory);
            // Second try in the working directory; m_szDirectory keeps the configured name.
            if (!context.m_sdFile.Open("")) {
                JOURNAL(JL_ALW, JS_CRIT, JC_SYSLG, "'sm_oSingleton.m_sdFile' did not open (%s)",
                        context.m_szDirectory);
                return false;
            }
        }
        JOURNAL(JL_ALW, JS_WARN, JC_SYSLG, "Audit log is now at: %s",
                context.m_sdFile.GetFullPath().c_str());
    }
    context.m_nDefaultFlags = kAuditDefaultFlags;

    bool enabled = true;
    if (SyslogSettingsSource* source = g_settingsSource) {
        std::string value;
        source->LockSettings();
        bool found = source->ReadOrCreate(kSettingAuditEnabled, "true", &value);
        source->UnlockSettings();
        if (!found) {
            JOURNAL(JL_ALW, JS_CRIT, JC_SYSLG, "Unable to create node for audit enabled");
            return false;
        }
        const char* p = value.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        // Leading blanks are skipped and case is ignored for the word: "  False" and "0" disable
        // the log, while other values such as "no" leave it on.
        enabled = !(strncasecmp(p, "false", 5) == 0 || strcmp(p, "0") == 0);
    }
    // Closed only now, after the directory has been settled, so that EnableAuditLog can open the
    // file later without the settings.
    if (!enabled) CloseAuditFile();
    sm_bClassInitDone = true;
    return true;
}

void SyslogContext::ClassFini() {
    if (!sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_SYSLG,
                "'sm_bClassInitDone' is already false (already finalized)");
        return;
    }
    ContextLock lock;
    // With this false and the file closed, later entries are dropped until the next ClassInit or
    // an Open.
    sm_bClassInitDone = false;
    sm_oSingleton.m_nDefaultFlags = kAuditDefaultFlags;
    sm_oSingleton.m_sdFile.Close();
}

bool SyslogContext::ClearSyslogFiles() {
    SyslogContext& context = sm_oSingleton;
    ContextLock lock;
    context.m_sdFile.Close();
    // Passes m_szDirectory straight to CycleFiles, as Close has just emptied the name that
    // CycleSyslogFiles would use. If a delete fails, the file stays closed.
    if (!CycleFiles(context.m_szDirectory, true)) {
        JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "ClearSyslogFiles unable to 'cycle' logs");
        return false;
    }
    if (!context.m_sdFile.Open(context.m_szDirectory)) {
        JOURNAL(JL_NOR, JS_WARN, JC_SYSLG, "ClearSyslogFiles unable to 're-open' log");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Syslog
// ---------------------------------------------------------------------------

bool Syslog::EnableAuditLog() {
    SyslogContext& context = SyslogContext::sm_oSingleton;
    ContextLock lock;
    // Needs the directory ClassInit stored. Open closes a file that is already open, so repeated
    // calls do no harm. The defaults come back even if opening fails; Write then returns false.
    bool opened = context.m_sdFile.Open(context.m_szDirectory);
    context.m_nDefaultFlags = kAuditDefaultFlags;
    return opened;
}

bool Syslog::DisableAuditLog() {
    SyslogContext::CloseAuditFile();
    return true;
}

void Syslog::SetSettingsSource(SyslogSettingsSource* source) { g_settingsSource = source; }

void Syslog::SetClock(int64_t (*clock)()) { g_clock = clock ? clock : DefaultClock; }

const char* Syslog::GetHostName() {
    std::lock_guard<std::mutex> guard(g_hostMutex);
    if (!g_hostKnown) {
        GetLocalHostname(g_hostName, sizeof g_hostName);
        g_hostKnown = true;
    }
    // The pointer is to the static buffer, so it stays valid after the mutex is released; the text
    // changes only if a lookup follows ForgetHostNameForTest.
    return g_hostName;
}

void Syslog::ForgetHostNameForTest() {
    std::lock_guard<std::mutex> guard(g_hostMutex);
    g_hostKnown = false;
}
