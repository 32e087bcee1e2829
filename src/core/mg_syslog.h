// The audit log: what users and administrators do, one RFC 5424 line per
// record ("<134>1 <time> <host> Tallyvane <pid> <msgid> <message>"), written
// to "vmtaudit.log" in the audit directory and printed on the console. The
// file is rotated through ten numbered generations (vmtaudit.0.log newest,
// vmtaudit.9.log oldest) once it passes kAuditFileSizeLimit bytes.
//
// Components write records through the process-wide pointer AuditCallback
// (initially CreateSyslogEntry_INTERNAL), always with flags 0 so that the
// audit log's own default decides: console and file while auditing is on,
// nothing while it is off.
//
// The audit directory and the on/off switch live in the settings tree,
// which belongs to a higher layer: the audit log reads them through a
// SyslogSettingsSource that the settings layer installs before
// Syslog::ClassInit (InstallSyslogSettingsSource, settings/mg_syslog_settings.h).
//
// Threads: records may come from any thread. A record is built and printed
// on the console outside the lock; the file write with its rotation,
// enabling, disabling and clearing hold the audit log's re-entrant lock.
// Class start and end run single-threaded.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Flags of a record: console, audit file, "use exactly these bits".
enum AuditFlags : unsigned { AF_CONSOLE = 0x1, AF_FILE = 0x2, AF_REPLACE = 0x10 };
// The default flags while auditing is on (off: 0).
constexpr unsigned kAuditDefaultFlags = AF_CONSOLE | AF_FILE;
// The current file is rotated once it has grown past this many bytes.
constexpr uint32_t kAuditFileSizeLimit = 10485760;
// Rotated generations kept beside the current file (0 .. 9).
constexpr int kAuditGenerations = 10;
// One record, header and message, terminator included.
constexpr size_t kAuditRecordSize = 1024;
// The audit directory text: at most 511 characters and the terminator.
constexpr size_t kAuditDirectorySize = 512;
// Rotation names are built in buffers of this size.
constexpr size_t kAuditNameBufferSize = 260;
// The host name is read into a buffer of this size.
constexpr size_t kAuditHostNameSize = 200;
// The RFC 5424 header fields.
constexpr int kAuditPriority = 134;  // facility local0, severity informational
constexpr int kAuditVersion = 1;
constexpr const char* kAuditAppName = "Tallyvane";
constexpr const char* kAuditHeaderFormat = "<%d>%d %s %s %s %d %s ";
constexpr const char* kAuditTimeFormat = "%Y-%m-%dT%H:%M:%S.0Z";
// File names: kAuditBaseName + kAuditExtension, and
// kAuditBaseName + "." + generation + kAuditExtension.
constexpr const char* kAuditBaseName = "vmtaudit";
constexpr const char* kAuditExtension = ".log";
// Replacement texts of a record.
constexpr const char* kAuditUnspecifiedFormat = "*** UNSPECIFIED FORMAT STRING ***";
constexpr const char* kAuditFormatError =
    "*** a formatting error occurred while generating this journal entry ***";
// Settings the audit log reads.
constexpr const char* kSettingAuditDirectory = "preferences.system_event_log.directory";
constexpr const char* kSettingAuditEnabled = "preferences.system_event_log.enable_audit_log";

// The message ids and their formats (every format starts with the
// structured-data field: "- " or "[%s] ").
#define AUDIT_USR001 "USR001", "- User %s ( %s ) logged in"
#define AUDIT_USR002 "USR002", "- User %s ( %s ) logged out"
#define AUDIT_USR003 "USR003", "- User %s forced log out by Admin %s ( %s )"
#define AUDIT_SVR001 "SVR001", "- Server shutdown by User %s ( %s )"
#define AUDIT_SVR002 "SVR002", "- Server restart by User %s ( %s )"
#define AUDIT_DBM001 "DBM001", "- Database %s ( %s ) added by User %s ( %s )"
#define AUDIT_DBM002 "DBM002", "- Database %s ( %s ) changed by User %s ( %s )"
#define AUDIT_DBM003 "DBM003", "- Database %s ( %s ) deleted by User %s ( %s )"
#define AUDIT_DBM004 "DBM004", "- Database %s ( %s ) loaded by User %s ( %s )"
#define AUDIT_DBM005 "DBM005", "- Database %s ( %s ) unloaded by User %s ( %s )"
#define AUDIT_DBM006 "DBM006", "- Database/log source %s ( %s ) added by User %s ( %s )"
#define AUDIT_DBM007 "DBM007", "- Database/log source %s ( %s ) changed by User %s ( %s )"
#define AUDIT_DBM008 "DBM008", "- Database/log source %s ( %s ) deleted by User %s ( %s )"
#define AUDIT_ADM001 "ADM001", "- Admin %s ( %s ) added Role %s ( %s )"
#define AUDIT_ADM002 "ADM002", "- Admin %s ( %s ) changed Role %s ( %s )"
#define AUDIT_ADM003 "ADM003", "- Admin %s ( %s ) deleted Role %s ( %s )"
#define AUDIT_ADM004 "ADM004", "- Admin %s ( %s ) added User %s ( %s )"
#define AUDIT_ADM005 "ADM005", "- Admin %s ( %s ) changed User %s ( %s )"
#define AUDIT_ADM006 "ADM006", "- Admin %s ( %s ) deleted User %s ( %s )"
#define AUDIT_ADM007 "ADM007", "- Admin %s ( %s ) cleared the Audit logs"
#define AUDIT_ADM008 "ADM008", "- Admin %s ( %s ) disabled Audit logging"
#define AUDIT_ADM009 "ADM009", "- Admin %s ( %s ) enabled Audit logging"
#define AUDIT_ADM011 "ADM011", "- Admin %s ( %s ) changed the %s directory"
#define AUDIT_ADM012 "ADM012", "- Admin %s ( %s ) changed the %s alert"
#define AUDIT_RPT001 "RPT001", "[%s] Report run by User %s ( %s )"

// AUDIT(AUDIT_USR001, displayName, userId);
#define AUDIT(...) AuditCallback(0u, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Entry point
// ---------------------------------------------------------------------------

typedef void (*AuditCallbackFn)(unsigned flags, const char* messageId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The record function every component writes through.
extern AuditCallbackFn AuditCallback;

// Writes one record (see the file comment). Flags: the default holds
// AF_REPLACE ? the default : the caller's hold AF_REPLACE ? the caller's :
// caller's | default. A null or empty message id is written as "-". Control
// characters of the formatted message are written as spaces, so a value
// taken from a user (a display name) can never start a forged line.
void CreateSyslogEntry_INTERNAL(unsigned flags, const char* messageId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Builds a record into `record` (kAuditRecordSize bytes, always
// terminated): header, then the message; a message that does not fit (or
// does not format) is replaced by kAuditFormatError, cut to fit.
void FormatSyslogLine(char* record, const char* messageId, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// ---------------------------------------------------------------------------
// What the audit log reads from the settings
// ---------------------------------------------------------------------------

// The settings tree as the audit log sees it; installed by the settings
// layer, must outlive its use. ReadOrCreate and Write are called between
// LockSettings and UnlockSettings.
class SyslogSettingsSource {
public:
    virtual ~SyslogSettingsSource() = default;
    virtual void LockSettings() = 0;
    virtual void UnlockSettings() = 0;
    // The value at the dotted path; a missing node is created holding
    // `initial` (and that is the value). False when it cannot be created.
    virtual bool ReadOrCreate(const char* path, const char* initial, std::string* value) = 0;
    // Sets the value at the dotted path (the node exists). False on failure.
    virtual bool Write(const char* path, const char* value) = 0;
};

// ---------------------------------------------------------------------------
// The file destination and the context
// ---------------------------------------------------------------------------

class SyslogDest_File {
public:
    SyslogDest_File() = default;
    ~SyslogDest_File() { Close(); }
    SyslogDest_File(const SyslogDest_File&) = delete;
    SyslogDest_File& operator=(const SyslogDest_File&) = delete;

    // Directory copy ("/" added when missing and not empty) and full path.
    bool SetFullPath(const char* directory);
    // Closes an open file, creates the directory with its parents, opens
    // directory + "vmtaudit.log" for appending. The byte count starts at the
    // file's present size, so a file continued after a restart still
    // rotates at the limit. False (journalled, names freed) on failure.
    bool Open(const char* directory);
    // Closes the stream (a failed close is journalled), clears the byte
    // count and frees the names.
    void Close();
    void FreeNames();
    // Appends record and a newline, flushes; rotates past the limit. True
    // when at least one byte was written. Takes the context's lock.
    bool Write(const char* record);
    // Renames the generations up by one (deleting the ninth) and the current
    // file to generation 0; with deleteAll deletes them all instead.
    bool CycleSyslogFiles(bool deleteAll);

    bool IsOpen() const { return m_pFile != nullptr; }
    const std::string& GetDirectory() const { return m_sDirectory; }
    const std::string& GetFullPath() const { return m_sFullPath; }
    uint32_t GetBytesWritten() const { return m_nBytes; }

private:
    std::string m_sDirectory;
    std::string m_sFullPath;
    FILE* m_pFile = nullptr;
    uint32_t m_nBytes = 0;
};

struct MgxCritSec;

class SyslogContext {
public:
    SyslogContext();
    ~SyslogContext();

    static bool ClassInit();
    static void ClassFini();
    static bool SetDirName();
    static bool ClearSyslogFiles();
    static void CloseAuditFile();

    static SyslogContext sm_oSingleton;
    static bool sm_bClassInitDone;

    MgxCritSec* m_xCritSec = nullptr;
    int m_nDefaultFlags = kAuditDefaultFlags;
    SyslogDest_File m_sdFile;
    char m_szDirectory[kAuditDirectorySize] = {};
};

// The public face of the audit log.
class Syslog {
public:
    // Start-up: audit directory from the settings, file opened (in the
    // current directory when the audit directory fails), auditing switched
    // as preferences.system_event_log.enable_audit_log says. False stops
    // the server's start-up.
    static bool ClassInit() { return SyslogContext::ClassInit(); }
    static void ClassFini() { SyslogContext::ClassFini(); }
    // Opens the file in the audit directory and switches auditing on; the
    // result is the open's (auditing is on with console output either way).
    static bool EnableAuditLog();
    // Closes the file and switches auditing off. Always true.
    static bool DisableAuditLog();
    // Deletes the current file and all generations, then opens a new one.
    static bool ClearSyslogFiles() { return SyslogContext::ClearSyslogFiles(); }
    // Takes the audit directory from the settings (call while the file is
    // closed). False for a directory text that is too long.
    static bool SetDirName() { return SyslogContext::SetDirName(); }

    // Installs what the audit log reads (null: no settings; the directory
    // is then the journal root and auditing is on). Not owned.
    static void SetSettingsSource(SyslogSettingsSource* source);
    // The clock of the record time stamps (seconds since 1970): the master
    // clock, or the system clock while the master clock has not started.
    // Tests may replace it (null restores it).
    static void SetClock(int64_t (*clock)());
    // The host name of the records, looked up once and kept. Tests may
    // forget it so that the next record looks it up again.
    static const char* GetHostName();
    static void ForgetHostNameForTest();
};
