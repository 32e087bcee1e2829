// FTP log sources: the reply reader, commands, the control and data
// connections, the settings read at open and the failure alert.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_password.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

namespace {

// True when the line begins with one of the comma-separated codes.
bool MatchesCode(const char* line, const char* expected) {
    // Anything under three characters can't hold a reply code. Passing this test also makes
    // line[3] meaningful to FTPGetReply: for a bare "220" it is the terminator, neither ' ' nor
    // '-'.
    if (strlen(line) < 3) return false;
    // Each pass compares three characters and then jumps behind the next comma. With "125,150" and
    // the line "150 Opening", the first pass fails, strchr finds the comma, and the second pass
    // matches.
    for (const char* code = expected; *code;) {
        if (strncmp(line, code, 3) == 0) return true;
        code = strchr(code, ',');
        if (!code) break;
        ++code;
    }
    return false;
}

// Cuts the next CR LF line off the front of the reply buffer into
// replyLine. False when the buffer holds no complete line.
bool CutReplyLine(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    char* buffer = c->replyBuffer;
    // The bound i + 1 < replyFill keeps the look-ahead inside the received bytes, so a CR that
    // arrives without its LF stays in the buffer until more data comes.
    for (int32_t i = 0; i + 1 < c->replyFill; ++i) {
        if (buffer[i] != '\r' || buffer[i + 1] != '\n') continue;
        // An overlong line is cut to fit replyLine, yet the whole line still leaves the buffer, so
        // its tail can't be taken for the next reply line.
        const size_t length = size_t(i) < sizeof f->replyLine ? size_t(i) : sizeof f->replyLine - 1;
        memcpy(f->replyLine, buffer, length);
        f->replyLine[length] = '\0';
        // For "220 Hi\r\n331" replyFill is 11 and the CR sits at i = 6: six characters are copied,
        // rest is 11 - 8 = 3, and "331" moves to the front to wait for its line end. The two
        // ranges may overlap, which is why memmove is used.
        const int32_t rest = c->replyFill - (i + 2);
        memmove(buffer, buffer + i + 2, size_t(rest));
        c->replyFill = rest;
        buffer[rest] = '\0';
        return true;
    }
    return false;
}

MgxSocket NonBlockingSocket() {
    // The socket is made non-blocking before any connect, so ConnectStarted returns at once
    // instead of holding the thread until the peer answers.
    MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    if (s != MGX_INVALID_SOCKET && MgxSocket_SetNonBlocking(s, true) != 0) {
        MgxSocket_close(s);
        return MGX_INVALID_SOCKET;
    }
    return s;
}

// A connect that is under way counts as started.
bool ConnectStarted(MgxSocket s, const sockaddr_in& address) {
    if (MgxSocket_connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    const int error = MgxSocket_LastError();
    return MgxSocket_IsWouldBlock(error) || error == MGX_WSAEINPROGRESS;
}

// Copies a setting into a fixed field; false when it does not fit.
bool CopySetting(char* to, size_t size, const std::string& value) {
    // A value as long as the field is refused as well, because the copy below includes the
    // terminator: a 64-byte field takes at most 63 characters.
    if (value.size() >= size) return false;
    memcpy(to, value.c_str(), value.size() + 1);
    return true;
}

// Wipes and frees a decoded password.
void FreeSecret(char* text) {
    if (!text) return;
    // The wipe must come before free, while the text is still owned and strlen can measure it.
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
    OPENSSL_cleanse(text, strlen(text));
    free(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool FtpHasLineBreak(const char* text, size_t length) {
    // A zero byte counts as a break too: the commands are built with %s, which would stop there
    // and send a shorter text than the one configured. It can be found only when the length comes
    // from a std::string, not from strlen.
    return memchr(text, '\r', length) || memchr(text, '\n', length) || memchr(text, '\0', length);
}

uint32_t FtpParseModificationTime(const char* reply) {
    // Expects "213 YYYYMMDDHHMMSS" and returns seconds since 1970 in UTC. 0 stands for no usable
    // time, so callers can't tell a bad reply from the epoch itself.
    if (strncmp(reply, "213 ", 4) != 0) return 0;
    const char* digits = reply + 4;
    // The loop returns at the first character that isn't a digit, the terminator included, so a
    // short reply isn't read past its end. Text after the fourteen digits, such as a fraction, is
    // ignored.
    for (int i = 0; i < 14; ++i)
        if (!isdigit(static_cast<unsigned char>(digits[i]))) return 0;
    auto number = [&](int at, int width) {
        int value = 0;
        for (int i = 0; i < width; ++i) value = value * 10 + (digits[at + i] - '0');
        return value;
    };
    tm t{};
    // tm counts years from 1900 and months from 0. "213 19700102000000" gives tm_year 70, tm_mon 0
    // and tm_mday 2, which timegm turns into 86400. timegm reads the fields as UTC, so the
    // server's zone of the local machine has no effect.
    t.tm_year = number(0, 4) - 1900;
    t.tm_mon = number(4, 2) - 1;
    t.tm_mday = number(6, 2);
    t.tm_hour = number(8, 2);
    t.tm_min = number(10, 2);
    t.tm_sec = number(12, 2);
    const time_t seconds = timegm(&t);
    return seconds > 0 && seconds <= time_t(UINT32_MAX) ? uint32_t(seconds) : 0;
}

int64_t FtpRetrySeconds(const LogReaderContext* c) {
    // kFtpMinRetrySeconds is a floor: a shorter configured interval is raised to it, a longer one
    // is used as it is.
    return c->retryInterval > kFtpMinRetrySeconds ? c->retryInterval : kFtpMinRetrySeconds;
}

std::string FtpPostActionText(const LogReaderContext* c) {
    if (c->postAction == LPA_RENAME) return "rename";
    if (c->postAction == LPA_REMOVE) return "remove";
    if (c->postAction == LPA_MOVE) return std::string("move to '") + c->movePath + "'";
    return "none";
}

void FtpRunAgainBy(LogReaderContext* c, int64_t due) {
    // A nextRunTime of 0 means that no run is due yet. Otherwise the earlier time wins: with 500
    // stored, a due time of 300 replaces it and 800 leaves it alone.
    if (c->nextRunTime == 0 || due < c->nextRunTime) c->nextRunTime = due;
}

void FreeFtpSession(FtpSession* session) {
    if (!session) return;
    // The gzip stream has to be ended while the session that contains it still exists. The
    // password field is wiped over its full size before the memory is given back.
    EndGZStream(&session->gz);
    OPENSSL_cleanse(session->password, sizeof session->password);
    delete session;
}

int FtpSendCommand(LogReaderContext* c, int32_t next, bool secret, const char* format, ...) {
    char command[kFtpCommandSize];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(command, sizeof command, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would need, so a result of sizeof command or more
    // means the text was cut. Such a command would have lost its CR LF and is not sent.
    if (length <= 0 || size_t(length) >= sizeof command) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "FTP command too long for FTP log source '%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel);
        return kFtpFailure;
    }
    if (c->controlSocket == MGX_INVALID_SOCKET) return kFtpFailure;
    // The journal text drops the last two characters, so each format passed in must end with CR
    // LF. Secret commands are not written to the journal.
    if (!secret)
        JOURNAL(JL_DUM, JS_INFO, JC_LOGSO, "Sending FTP command '%.*s' for FTP log source '%s:%s'",
                length - 2, command, c->databaseLabel.c_str(), c->sourceLabel);
    const ssize_t sent = MgxSocket_send(c->controlSocket, command, size_t(length), 0);
    // The error code is fetched straight after the send, before the wipe or the journal call can
    // change it.
    const int error = MgxSocket_LastError();
    if (secret) OPENSSL_cleanse(command, sizeof command);
    // A partial send also counts as failure, since the remainder is not kept for a later try. It
    // is journalled with err 0 because the socket reported no error.
    if (sent != length) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to send FTP command (err %d) for FTP log source '%s:%s'",
                sent < 0 ? error : 0, c->databaseLabel.c_str(), c->sourceLabel);
        return kFtpFailure;
    }
    // The step moves on only once the whole command is out. By convention step X sends and X + 1
    // reads the reply, so the caller comes back with X + 1 when control data arrives.
    c->step = next;
    return kFtpWaitControl;
}

void FtpCloseData(LogReaderContext* c) {
    // Resetting the field after the close makes a second call harmless. Raw bytes not yet consumed
    // are dropped with the connection they came from.
    if (c->dataSocket != MGX_INVALID_SOCKET) {
        MasterThread::CloseSocket(c->dataSocket);
        c->dataSocket = MGX_INVALID_SOCKET;
    }
    c->rawFill = 0;
}

void FtpCloseControl(LogReaderContext* c) {
    if (c->controlSocket != MGX_INVALID_SOCKET) {
        MasterThread::CloseSocket(c->controlSocket);
        c->controlSocket = MGX_INVALID_SOCKET;
    }
    // Leftover reply bytes must go with the socket; otherwise the next connection would read them
    // as its greeting. The quit mark is cleared for the same reason, as it belongs to the closed
    // connection.
    c->replyFill = 0;
    if (c->replyBuffer) c->replyBuffer[0] = '\0';
    if (c->ftp) c->ftp->quitSent = 0;
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

int FTPGetReply(LogReaderContext* c, const char* expected) {
    // Takes lines from the buffer until a reply is complete (0), fails, or needs more data. It
    // does not read the socket itself: on a wait result the caller adds data and calls again with
    // the same codes, and replyState carries the position across calls.
    FtpSession* f = c->ftp;
    for (;;) {
        if (!CutReplyLine(c)) {
            if (c->replyFill >= c->replySize) {
                // A line longer than the buffer would never end: the server
                // does not speak FTP.
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Reply line exceeds %d bytes without a line end for FTP log source "
                        "'%s:%s'",
                        int(c->replySize), c->databaseLabel.c_str(), c->sourceLabel);
                c->replyFill = 0;
                f->replyState = FRS_UNEXPECTED;
                return kFtpFailure;
            }
            // The multi-line state must survive the wait, or the next call would check a
            // continuation line as if it were the first line of a reply. Any other state left from
            // an earlier reply becomes FRS_NO_LINE.
            if (f->replyState != FRS_MULTI_LINE) f->replyState = FRS_NO_LINE;
            const int result = f->replyState == FRS_MULTI_LINE ? kFtpWaitMultiLine : kFtpWaitControl;
            JOURNAL(JL_DEB, JS_INFO, JC_LOGSO,
                    "Insufficient control buffer for FTP log source '%s:%s', need more socket data "
                    "(rc %d)",
                    c->databaseLabel.c_str(), c->sourceLabel, result);
            return result;
        }
        const char* line = f->replyLine;
        // After "230-Welcome", lines such as "230-Rules" or free text are skipped and "230 Done"
        // ends the reply. replyLine then holds that last line, which is what callers go on to
        // parse.
        if (f->replyState == FRS_MULTI_LINE) {
            // Only a line "<code> " of the expected codes ends the reply.
            if (line[3] == ' ' && MatchesCode(line, expected)) {
                f->replyState = FRS_COMPLETE;
                return 0;
            }
            continue;
        }
        if (!MatchesCode(line, expected)) {
            JOURNAL(
                JL_ALW, JS_ERRO, JC_LOGSO,
                "Unexpected response code %.3s instead of %s for FTP log source '%s:%s':\n\t'%s'",
                line, expected, c->databaseLabel.c_str(), c->sourceLabel, line);
            // A 500 that was not among the expected codes gets its own state and result, so
            // callers can tell it from other refusals.
            if (strncmp(line, "500", 3) == 0) {
                f->replyState = FRS_500;
                return kFtpBusyOr500;
            }
            f->replyState = FRS_UNEXPECTED;
            return kFtpFailure;
        }
        // A hyphen after the code opens a multi-line reply. Anything else there, including the
        // terminator of a bare code, completes it on this line.
        if (line[3] == '-') {
            f->replyState = FRS_MULTI_LINE;
            continue;
        }
        f->replyState = FRS_COMPLETE;
        return 0;
    }
}

void FtpTakeTimeoutReply(LogReaderContext* c) {
    const int32_t length = int32_t(sizeof kFtpDosTimeoutReply - 1);
    if (!c->replyBuffer || c->replySize < length) return;
    // Puts a prepared reply in place of whatever the buffer held, so the next FTPGetReply handles
    // it like one from the server. The copy includes the terminator, which replyFill leaves out.
    // Resetting replyState keeps the text from being skipped as part of a half-read multi-line
    // reply.
    memcpy(c->replyBuffer, kFtpDosTimeoutReply, size_t(length) + 1);
    c->replyFill = length;
    if (c->ftp) c->ftp->replyState = FRS_NO_LINE;
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

int FTPGetCtrlConnection(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    // Logs in one step per call: connect, 220, USER, 331, PASS, 230. A wait result asks the caller
    // to return when control data is there; 0 means the login is done and the step is back at
    // FS_IDLE.
    switch (c->step) {
        case FS_IDLE:
        case FS_CONNECT: {
            c->step = FS_CONNECT;
            MgxSocket s = NonBlockingSocket();
            if (s == MGX_INVALID_SOCKET) {
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to create control socket (err %d) for FTP log source '%s:%s'",
                        MgxSocket_LastError(), db, label);
                return kFtpFailure;
            }
            c->replyFill = 0;
            f->replyState = FRS_COMPLETE;
            f->controlTimedOut = 0;
            // Names are looked up on the task's thread (a blocking look-up).
            if (!MgxSocket_ResolveIPv4(f->host, uint16_t(f->port), &f->serverAddress) ||
                !ConnectStarted(s, f->serverAddress)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to connect control socket (err %d) for FTP log source '%s:%s'",
                        MgxSocket_LastError(), db, label);
                MgxSocket_close(s);
                return kFtpFailure;
            }
            // The context takes the socket only after the connect has started; until then the
            // error paths close the local one. serverAddress stays in the session, as
            // FTPGetDataConnection connects to the same host.
            c->controlSocket = s;
            c->step = FS_GREETING;
            return kFtpWaitControl;
        }
        case FS_GREETING: {
            const int r = FTPGetReply(c, "220");
            if (r != 0) {
                // A wait on an open socket is normal and stays silent. The message is for a
                // connection that was closed before its greeting was complete.
                if (c->controlSocket == MGX_INVALID_SOCKET)
                    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                            "Failed to create FTP connection to host %s:%d for FTP log source "
                            "'%s:%s'",
                            f->host, int(f->port), db, label);
                return r;
            }
            return FtpSendCommand(c, FS_USER + 1, false, "USER %s\r\n", f->user);
        }
        case FS_USER:
            return FtpSendCommand(c, FS_USER + 1, false, "USER %s\r\n", f->user);
        case FS_USER + 1: {
            // Only 331 leads on to the password. Any other code, even a 230 that needs no
            // password, returns here.
            const int r = FTPGetReply(c, "331");
            if (r != 0) return r;
            c->step = FS_PASS;
        }
            [[fallthrough]];
        case FS_PASS: {
            char* plain = DecodePassword(f->password);
            // A decoded text with a line break would end the command early.
            if (!plain || FtpHasLineBreak(plain, strlen(plain))) {
                FreeSecret(plain);
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to decrypt password for FTP log source '%s:%s'", db, label);
                return FtpSendCommand(c, FS_PASS + 1, false, "PASS #\r\n");
            }
            const int r = FtpSendCommand(c, FS_PASS + 1, true, "PASS %s\r\n", plain);
            FreeSecret(plain);
            return r;
        }
        case FS_PASS + 1: {
            const int r = FTPGetReply(c, "230");
            // The settings keep the password in its coded form: one written
            // there by hand decodes to other text, and the server's 530 is
            // the only sign of it.
            if (r < 0 && strncmp(f->replyLine, "530", 3) == 0)
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Login refused (530) for user '%s' of FTP log source '%s:%s': the "
                        "password may be wrong, or not stored in its coded form (vmtstartup "
                        "--encode-password prints that form)",
                        f->user, db, label);
            if (r != 0) return r;
            c->step = FS_IDLE;
            return 0;
        }
        default:
            return kFtpFailure;
    }
}

int FTPGetDataConnection(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    switch (c->step) {
        case FS_IDLE:
        case FS_PASV:
            // Text and raw bytes left from an earlier transfer are discarded before the new one,
            // so the two can't run together.
            c->fill = 0;
            c->readPosition = c->holdBuffer;
            c->rawFill = 0;
            return FtpSendCommand(c, FS_PASV + 1, false, "PASV\r\n");
        case FS_PASV + 1: {
            const int r = FTPGetReply(c, "227");
            if (r != 0) return r;
            c->step = FS_DATA_CONNECT;
        }
            [[fallthrough]];
        case FS_DATA_CONNECT: {
            // Each %32s needs 33 bytes with its terminator. The format fits "227 Entering Passive
            // Mode (10,0,0,5,195,80)": exactly four words, then the bracket. Other wordings yield
            // fewer than ten fields and are refused.
            char words[4][33];
            int n[6];
            const int fields = sscanf(f->replyLine, "%32s %32s %32s %32s (%d,%d,%d,%d,%d,%d)",
                                      words[0], words[1], words[2], words[3], &n[0], &n[1], &n[2],
                                      &n[3], &n[4], &n[5]);
            // The numbers are looked at only when all ten fields were read, since sscanf leaves
            // the rest unset. The last two form the port, high byte first: 195 and 80 give 195 *
            // 256 + 80 = 50000.
            bool inRange = fields == 10;
            for (int i = 0; inRange && i < 6; ++i) inRange = n[i] >= 0 && n[i] <= 255;
            const int port = inRange ? n[4] * 256 + n[5] : 0;
            if (!inRange || port == 0) {
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to scan PASV information in '%s' for FTP log source '%s:%s'",
                        f->replyLine, db, label);
                return kFtpFailure;
            }
            // Always the control connection's peer: the reply's address is
            // only compared.
            char named[32], peer[INET_ADDRSTRLEN] = "";
            snprintf(named, sizeof named, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
            inet_ntop(AF_INET, &f->serverAddress.sin_addr, peer, sizeof peer);
            // A difference is no more than a warning, because servers behind address translation
            // often name their internal address.
            if (strcmp(named, peer) != 0)
                JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                        "PASV address %s differs from the FTP server %s; the data connection goes "
                        "to the server for FTP log source '%s:%s'",
                        named, peer, db, label);
            sockaddr_in address = f->serverAddress;
            address.sin_port = htons(uint16_t(port));
            MgxSocket s = NonBlockingSocket();
            if (s == MGX_INVALID_SOCKET) {
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to create data socket (err %d) for FTP log source '%s:%s'",
                        MgxSocket_LastError(), db, label);
                return kFtpFailure;
            }
            if (!ConnectStarted(s, address)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to connect data socket (err %d) for FTP log source '%s:%s'",
                        MgxSocket_LastError(), db, label);
                MgxSocket_close(s);
                return kFtpFailure;
            }
            // 0 is returned while the connect may still be under way. The byte count starts anew
            // for each data connection, and FS_IDLE leaves the caller free to set the step of its
            // transfer command.
            c->dataSocket = s;
            c->bytesReceived = 0;
            c->step = FS_IDLE;
            return 0;
        }
        default:
            return kFtpFailure;
    }
}

// ---------------------------------------------------------------------------
// The failure alert
// ---------------------------------------------------------------------------

void FTPSetFailureAlert(LogReaderContext* c, int code) {
    std::string text;
    // The code is the step that failed, mostly an X + 1 step where a reply was read, or -1 for a
    // network fault. The two login cases read c->ftp, so a session must exist for them.
    switch (code) {
        case -1:
            text = "Network Issue";
            break;
        case 0:
        case FS_GREETING:
            text = "Failed to create FTP connection to host for FTP log source";
            break;
        case FS_LIST_END:
            text = "Failed to close the data connection";
            break;
        case FS_USER + 1:
            text = std::string("Permission denied to connect FTP log source for user :") +
                   c->ftp->user;
            break;
        case FS_PASS + 1:
            text = std::string("Authentication failure for User : ") + c->ftp->user;
            break;
        case FS_SYST + 1:
            text = "Failed to query the operating system the ftp server is using";
            break;
        case FS_PASV + 1:
            text = "Failed to enter in passive mode";
            break;
        case FS_NLST + 1:
            text = "Failed to get directory listing";
            break;
        case FS_TYPE + 1:
            text = "Failed to switch into binary mode";
            break;
        case FS_RETR + 1:
            text = std::string("Failed to download file ") + c->currentFile;
            break;
        case FS_RNFR + 1:
        case FS_RNTO + 1:
        case FS_DELE + 1:
        case FS_CWD_PROBE + 1:
        case FS_CWD_HOME + 1:
        case FS_MKD + 1:
            text = std::string("Failed to post process FTP log source file: ") + c->currentFile;
            break;
        case FS_SIZE + 1:
            text = "Failed to execute SIZE command";
            break;
        default:
            text = "Failed to communicate with FTP log source";
            break;
    }
    text += ", and will unload log source ";
    text += c->databaseLabel;
    text += ":";
    text += c->sourceLabel;
    // Only failures to reach the server are marked retryable. A refused login or command is not.
    c->retryableError = (code == -1 || code == 0 || code == FS_GREETING) ? 1 : 0;
    c->alertText = text;
    // The flag is set last, so that a thread which sees it set also finds the finished text and
    // the retry mark.
    c->ftpFatal.store(1);
}

void RecordFtpCommunicationAlert(LogReaderContext* c) {
    // Without a session nothing is recorded. Code -1 makes the alert retryable.
    if (c->ftp) FTPSetFailureAlert(c, -1);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int OpenFtpLogSource(LogReader* r, CfgNode* node) {
    LogReaderContext* c = r->context;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    const char* handle = r->handle.c_str();
    // Directory, pattern, subdirectories and the post action as for a
    // local directory source.
    int result = OpenLocalLogSource(r, node);
    // This call has to come first, because the directory and move path it sets are checked for
    // line breaks below.
    if (result != RC_SUCCESS) return result;
    std::string host, user, password;
    node->GetChildValue(host, "hostname", "");
    node->GetChildValue(user, "username", "");
    node->GetChildValue(password, "password", "");
    int32_t port = 0, attempts = 0, interval = 0;
    node->GetChildValue(port, "port", 0);
    node->GetChildValue(attempts, "retry_attempts", 0);
    node->GetChildValue(interval, "retry_interval", 0);
    // A doubled backslash of a stored domain user name stands for one.
    for (size_t at = user.find("\\\\"); at != std::string::npos; at = user.find("\\\\", at + 1))
        user.erase(at, 1);
    auto* f = new (std::nothrow) FtpSession;
    if (!f) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate buffers for log source '%s:%s'", db,
                label);
        return RC_OUT_OF_MEMORY;
    }
    // The context holds the session from here on, so the refusal below returns without freeing it;
    // FreeFtpSession is what releases it.
    c->ftp = f;
    // Texts sent inside commands may hold no line break.
    const bool breaks = FtpHasLineBreak(host.data(), host.size()) ||
                        FtpHasLineBreak(user.data(), user.size()) ||
                        FtpHasLineBreak(c->directory, strlen(c->directory)) ||
                        FtpHasLineBreak(c->movePath, strlen(c->movePath));
    // The copies run last, after the cheaper checks, and an oversized value is refused rather than
    // cut. The password is not searched for line breaks here because it is still coded; FS_PASS
    // checks the decoded text.
    if (breaks || host.empty() || user.empty() || password.empty() || port <= 0 || port > 65535 ||
        !CopySetting(f->host, sizeof f->host, host) || !CopySetting(f->user, sizeof f->user, user) ||
        !CopySetting(f->password, sizeof f->password, password)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to validate configuration for log source '%s:%s:%s'", db, label, handle);
        return RC_INVALID_SETTING;
    }
    f->port = port;
    c->retryAttempts = attempts;
    c->retryInterval = interval;
    // Retrying needs both values above zero: 5 attempts with an interval of 0 leave it off. The
    // interval is stored as given, and FtpRetrySeconds applies the minimum when it is used.
    c->retryEnabled = attempts > 0 && interval > 0 ? 1 : 0;
    c->retryCount = 0;
    return RC_SUCCESS;
}
