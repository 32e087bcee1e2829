// FTP log sources (type "ftp"): a non-blocking FTP client that lists a
// directory of an FTP server (and, when set, its subdirectories), fetches
// the matching log files over passive data connections (plain or gzip) and
// post-processes each finished file on the server (rename to ".done",
// delete, or move below a move directory, creating missing directories).
//
// The dialogue. Every operation takes the source's context, sends at most
// one command per call and answers 0 (done), a wait code or a negative
// failure. Wait codes name the socket to wait on: kFtpWaitControl and
// kFtpWaitMultiLine the control connection, kFtpWaitData the data
// connection. The source's task (mg_log_source_task.cpp) receives into the
// reply buffer (control) or the hold / raw buffer (data) and calls again.
// The dialogue state is LogReaderContext::step (FtpStep); it is 0 between
// operations and every operation resumes at its step after a wait.
//
// Names sent inside commands. A name from a listing that holds CR, LF or NUL
// is skipped, and the directory, move path, host and user settings may hold
// none, so nothing the server or a setting says can end a command early and
// smuggle in another. The PASS command never reaches the journal.
//
// The data connection always goes to the address the control connection is
// connected to, with the port of the PASV reply: a server cannot make us
// connect elsewhere. An address in the reply that differs is journalled.
//
// Files: mg_log_source_ftp_client.cpp (replies, commands, connections,
// settings, failure alert), mg_log_source_ftp_list.cpp (listing, fetching,
// the get-buffer operation), mg_log_source_ftp_post.cpp (closing a file and
// post-processing it), mg_log_source_ftp_waits.cpp (which listed files are
// taken: busy files, files awaiting their post action). Everything runs on
// the source's task; nothing here locks but CloseSession and the history
// reads (under the database's LogReadersDat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <netinet/in.h>

#include "ingest/mg_log_stream.h"

class CfgNode;
struct LogReader;
struct LogReaderContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Results of the operations beside 0 and the negative failures.
constexpr int kFtpWaitControl = 1;    // wait for the control connection
constexpr int kFtpWaitMultiLine = 2;  // the same, inside a multi-line reply
constexpr int kFtpWaitData = 3;       // wait for the data connection
constexpr int kFtpFailure = -1;
constexpr int kFtpBusyOr500 = -2;     // a busy file; a "500" reply

// Reply states (FtpSession::replyState).
enum FtpReplyState : int32_t {
    FRS_COMPLETE = 0,    // the expected reply is complete
    FRS_NO_LINE = 1,     // no complete line yet
    FRS_MULTI_LINE = 2,  // inside a multi-line reply
    FRS_UNEXPECTED = -1,
    FRS_500 = -2,
};

// Server types learnt from SYST (LogReaderContext::ftpServerType), kept
// while the control connection stays open.
enum FtpServerType : int32_t {
    FST_NOT_ASKED = 0,
    FST_UNKNOWN = 1,
    FST_WINDOWS_NT = 2,
    FST_UNIX = 3,
    FST_NETWARE = 4,
};

// Steps of the dialogue: in a pair the first sends the command, the second
// reads its reply.
enum FtpStep : int32_t {
    FS_IDLE = 0,
    FS_LIST_READ = 2,  // NLST lines on the data connection
    FS_LIST_END = 3,   // "226,550"
    FS_CONNECT = 7,
    FS_GREETING = 8,  // "220"
    FS_USER = 9,      // "331"
    FS_PASS = 11,     // "230"
    FS_SYST = 13,     // "215"
    FS_PASV = 15,     // "227"
    FS_DATA_CONNECT = 17,
    FS_NLST = 19,       // "125,150" (450, 550: nothing to list)
    FS_TYPE = 21,       // "200"
    FS_RETR = 23,       // "125,150"
    FS_RNFR = 25,       // "350" (busy check first leg "350,550")
    FS_RNTO = 27,       // "250,550" (busy check second leg "250")
    FS_DELE = 29,       // "250"
    FS_SIZE = 31,       // listing "213,550,501"; rename and move "213,550"
    FS_CWD_PROBE = 33,  // "250,550"
    FS_CWD_HOME = 35,   // "250"
    FS_MKD = 37,        // "257"
    FS_QUIT = 39,       // "221"
    FS_MDTM = 41,       // "213" (202, 500, 501, 502, 504, 550: no time)
};

// The reply buffer holds kReplyBufferSize bytes (mg_logreader.h); a reply
// line that fills it without a line end is a protocol failure.
// Names of 504 characters or more from a listing are skipped.
constexpr size_t kFtpMaxListedName = 504;
// Names one run's walk takes from its listings (overlong ones included).
// Past it the walk ends with the names it holds: a listing that never ends,
// or subdirectory links that lead back up the tree, would otherwise fill
// the server's memory.
constexpr uint32_t kFtpMaxListedNames = 250000;
// A queued file must leave room for its post-processed name: renaming
// needs a name shorter than this, moving a name whose length less the
// directory plus the move path stays below kFtpMaxMoveNameLength.
constexpr size_t kFtpMaxRenameNameLength = 498;
constexpr size_t kFtpMaxMoveNameLength = 503;
// Alternate names "dup0001_" to "dup9999_" are tried when a target exists.
constexpr int32_t kFtpMaxAlternateNames = 9999;
// Re-logins after a transfer whose control connection was dropped are
// tried at most max(retry_attempts, this) times, retry_interval seconds
// apart (at least kFtpMinRetrySeconds) and never past the source's next
// run, before the file is recorded as read whole with its post action
// waiting: a server down for a few seconds must not cost the post action.
constexpr int32_t kFtpMinReconnectAttempts = 3;
constexpr int64_t kFtpMinRetrySeconds = 1;
// The busy rule: a listed file is taken only once its size and time (MDTM,
// where the server answers it) were the same at two listings at least this
// far apart. A file still being written would be fetched mid-growth, its
// post action would then rename or remove it, and the lines written after
// the transfer would be lost. A busy file waits for the next run, which
// comes kFtpStableMs (rounded up to whole seconds) plus a second later, then
// later each time while the file keeps changing (kFtpMaxBusyRecheck).
constexpr uint32_t kFtpStableMs = 2000;
// While a listed file keeps changing, the run after the next comes later
// each time, doubling up to this many seconds.
constexpr int64_t kFtpMaxBusyRecheck = 300;
// A queued file's MDTM time travels in its node's modification time (ns).
constexpr int64_t kFtpNanosecondsPerSecond = 1000000000;
// Settings text sizes (terminator included).
constexpr size_t kFtpHostSize = 512;
constexpr size_t kFtpUserSize = 256;
constexpr size_t kFtpPasswordSize = 256;
constexpr size_t kFtpNameSize = 512;
// The longest command sent ("RNTO " and a 511-byte name with CR LF fit).
constexpr size_t kFtpCommandSize = 600;

// Stages of the close-file operation (FtpSession::closeStage).
enum FtpCloseStage : int32_t {
    FCS_NONE = 0,       // not closing
    FCS_WAIT_226 = 1,   // the transfer's "226"
    FCS_RECONNECT = 2,  // a new login after a dropped control connection
    FCS_POST = 3,       // the post action
    FCS_RECORD = 4,     // history record, then done
};

// ---------------------------------------------------------------------------
// The FTP state of a context
// ---------------------------------------------------------------------------

// What an FTP source keeps beside the shared fields of its LogReaderContext
// (sockets, reply and raw buffers, step, server type, transfer-pending flag,
// failure and retry fields). Owned by the context (FreeFtpSession), made at
// open by OpenFtpLogSource; used by the source's task only.
struct FtpSession {
    // Settings (the password in its stored, encoded form).
    char host[kFtpHostSize] = "";
    int32_t port = 0;
    char user[kFtpUserSize] = "";
    char password[kFtpPasswordSize] = "";
    // The control connection's peer: the data connection goes there too.
    sockaddr_in serverAddress{};

    // The reply read last (NUL-terminated) and the reply state.
    char replyLine[1024] = "";
    int32_t replyState = FRS_COMPLETE;

    // Listing: the directory being listed (ends in '/'), the length of the
    // prefix put before bare names (0: names are full paths), the names
    // still to be sized and the subdirectories still to be listed (FIFO),
    // the names this run's walk has taken, the most it takes and whether
    // the walk was cut there.
    char listingPath[kFtpNameSize] = "";
    size_t prefixLength = 0;
    uint8_t firstLine = 0;
    uint8_t listingInProgress = 0;
    uint8_t listingCut = 0;
    uint32_t namesListed = 0;
    uint32_t maxListedNames = kFtpMaxListedNames;
    std::deque<std::string> names;
    std::deque<std::string> pendingDirectories;

    // Busy check, rename and move: the target name, the alternate counter,
    // the positions of the file-name parts (npos: not fixed yet).
    char target[kFtpNameSize] = "";
    int32_t alternateCounter = 0;
    size_t currentPart = std::string::npos;
    size_t targetPart = std::string::npos;
    size_t cut = 0;                // directory creation: where the target is cut
    uint8_t reply250 = 0;          // the last RNTO / CWD answered 250, SIZE 213
    uint8_t firstLeg = 0;          // busy check first leg; directory probing
    uint8_t createDirectories = 0;
    uint8_t reconnect = 0;         // re-login after a transfer
    int32_t opStage = 0;           // progress of the post action
    int32_t closeStage = FCS_NONE;
    int32_t reconnectAttempts = 0;
    uint8_t endLineAdded = 0;      // a last line without line end was closed
    uint8_t quitSent = 0;          // QUIT went out unanswered: the connection is ending
    // When the next re-login after a dropped control connection is due
    // (master clock seconds; 0: at once).
    int64_t reconnectAt = 0;
    // The transfer ended before the listed size arrived: a failed read, not
    // an end of file. Its lines count; the next run reads on after them.
    uint8_t shortTransfer = 0;
    // Our inactivity time-out closed the control connection.
    uint8_t controlTimedOut = 0;

    // The busy rule (kFtpStableMs): each listed file's size, time and the
    // tick it was first seen so, from the last complete listing and from
    // the one under way; 0 ms turns the rule off.
    struct Sighting {
        uint64_t size = 0;
        uint32_t time = 0;
        uint32_t tick = 0;
    };
    std::map<std::string, Sighting> sightings;
    std::map<std::string, Sighting> sightingsNow;
    uint32_t stableMs = kFtpStableMs;
    uint8_t busyFiles = 0;         // this listing saw a file that may still change
    int64_t busyRecheckSeconds = 0;  // how soon busy files are listed again
    // The name sized last: its size and compression while its MDTM is asked.
    uint64_t listedSize = 0;
    uint8_t listedCompressed = 0;

    // Files read whole whose post action failed, by name: they stay on the
    // server and are never read again while their size and time are those
    // they were read with; only their post action is tried again, every
    // retry_interval. Loaded from the history at the first listing.
    struct AwaitingPost {
        uint64_t size = 0;
        uint32_t time = 0;     // 0: unknown
        int64_t nextTry = 0;   // master clock seconds
        uint8_t listed = 0;    // seen by the listing under way
    };
    std::map<std::string, AwaitingPost> awaitingPost;
    uint8_t awaitingLoaded = 0;
    uint8_t postOnly = 0;          // the current file is only post-processed
    uint32_t fileTime = 0;         // the current file's time (0: unknown)

    // Decompression of a gzip file arriving on the data connection.
    GzStreamState gz;
};

// Frees the session (null: nothing); ends its zlib state.
void FreeFtpSession(FtpSession* session);

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Reads the source's FTP settings at open (the caller holds the
// settings-tree lock) and makes its FtpSession: 0, or 27 journalled ("Failed
// to validate configuration for log source '%s:%s:%s'"), 2 out of memory.
int OpenFtpLogSource(LogReader* reader, CfgNode* node);

// Takes the next reply from the reply buffer; `expected` holds one to three
// three-digit codes separated by commas ("213,550,501"). 0 complete (the
// line is in replyLine), 1 no complete line yet, 2 inside a multi-line
// reply, -1 unexpected reply or a full buffer without a line end, -2 "500".
int FTPGetReply(LogReaderContext* context, const char* expected);
// Gives the reply reader kFtpDosTimeoutReply as a fresh reply when a server
// stayed silent too long during a transfer: a half-received line or a begun
// multi-line reply is dropped, so it can neither leave the reply no room nor
// take it for one of its inner lines.
void FtpTakeTimeoutReply(LogReaderContext* context);
// Connects and logs in (steps 7 to 12): 0 logged in; 1, 2 wait; negative
// failure.
int FTPGetCtrlConnection(LogReaderContext* context);
// PASV and the data connection (steps 15 to 17): 0 open or being opened; 1
// wait; -1 failure.
int FTPGetDataConnection(LogReaderContext* context);
// Lists the directory tree into the context's file queue: 0 finished (or
// skipped for a pending checkpoint); 1, 2, 3 wait; negative failure.
int FTPGetLogList(LogReaderContext* context);
// Starts the transfer of the next queued file: 0 with a current file name
// (the transfer has begun), 0 with an empty one (no file left); 1, 2 wait;
// negative failure (-1 also when a pending checkpoint's file cannot be
// fetched).
int FTPGetLogFile(LogReaderContext* context);
// Busy check of Windows servers (a file still held open cannot be renamed
// there): 0 not busy; -2 busy; 1, 2 wait; -1 failure.
int FTPCheckFileBusy(LogReaderContext* context);
// The bound get-buffer operation.
void FTPGetLogBuffer(LogReaderContext* context);
// Builds the source's failure alert for `code` (a step, or -1 for a network
// failure) and sets the FTP fatal flag; codes -1, 0 and 8 are retryable.
void FTPSetFailureAlert(LogReaderContext* context, int code);

// Post-processing (mg_log_source_ftp_post.cpp).
// The bound close-file operation: 0 finished; 1, 2 wait for the control
// connection, 3 for the data connection (the socket is named in
// context->waitSocket).
int FTPCloseLogFile(LogReaderContext* context);
// Which listed files are taken (mg_log_source_ftp_waits.cpp).
// At the start of a walk: the files awaiting their post action are loaded
// from the history (once), a checkpoint the last run left is taken up, and
// the walk's marks are cleared.
void FtpBeginListing(LogReaderContext* context);
// The current name matched and fits, with its size kept and `time` its MDTM
// time (0 unknown): queued when it stood still (kFtpStableMs), or for its
// post action alone when it was read whole and that action is due; a file
// changed since it was read is a new file.
void FtpTakeListedFile(LogReaderContext* context, uint32_t time);
// At the end of a walk: the sightings are kept, files awaiting their post
// action that were not listed are forgotten, and the next run is brought
// forward for busy files and due post actions.
void FtpEndListing(LogReaderContext* context);
// The current file, read whole, failed its post action: it waits, and the
// action is tried again every retry_interval (journalled).
void FtpAwaitPostAction(LogReaderContext* context);

// A transfer that ended before the listed size arrived: a failed read
// (session end reason "error", never post-processed), journalled; the
// lines read count and the next run reads on after them.
void FtpNoteShortTransfer(LogReaderContext* context);
// RNFR current name, RNTO target (the caller sets step 25): 0 with reply250
// telling success (250) or refusal (550); 1, 2 wait; negative failure.
int FTPRenameFile(LogReaderContext* context);
// CWD to the target cut so far, then back to the log directory (the caller
// sets step 33): 0 with reply250 telling whether it exists; 1, 2 wait;
// negative failure.
int FTPProbeDirectory(LogReaderContext* context);
// The post actions (begun with opStage 0): 0 done; 1, 2, 3 wait; -1 failure.
int FTPRenameLogFile(LogReaderContext* context);
int FTPDeleteLogFile(LogReaderContext* context);
int FTPMoveLogFile(LogReaderContext* context);

// ---------------------------------------------------------------------------
// Helpers shared by the three files
// ---------------------------------------------------------------------------

// Sends one command whole on the control connection and moves to `next`:
// kFtpWaitControl, or -1 (journalled) when it cannot be sent. `secret`
// keeps the command out of the journal.
int FtpSendCommand(LogReaderContext* context, int32_t next, bool secret, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Closes the data connection (its raw buffer emptied) / the control
// connection (its reply buffer emptied). Nothing when closed.
void FtpCloseData(LogReaderContext* context);
void FtpCloseControl(LogReaderContext* context);
// True when the text holds CR, LF or NUL within `length` bytes.
bool FtpHasLineBreak(const char* text, size_t length);
// The seconds since 1970 of an MDTM reply ("213 YYYYMMDDHHMMSS", UTC, a
// fraction allowed); 0 when it holds no such time.
uint32_t FtpParseModificationTime(const char* reply);
// Seconds between tries of a waiting post action and between re-logins.
int64_t FtpRetrySeconds(const LogReaderContext* context);
// The journal's name of the source's post action ("rename", "remove",
// "move to '<move path>'").
std::string FtpPostActionText(const LogReaderContext* context);
// Plans the next run no later than `due` (master clock seconds).
void FtpRunAgainBy(LogReaderContext* context, int64_t due);
