// FTP log sources: listing a directory tree, fetching files (with the busy
// check of Windows servers) and the bound get-buffer operation.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

namespace {

bool EndsWithIgnoringCase(const std::string& name, const char* suffix, size_t minimum) {
    const size_t n = strlen(suffix);
    return name.size() >= minimum && name.size() >= n &&
           strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// One line of an NLST listing: skipped, or appended to the name list.
void TakeListedName(LogReaderContext* c, const char* line, size_t length) {
    FtpSession* f = c->ftp;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    if (f->firstLine) {
        // Bare names get the listing path before them; a server that
        // answers with full paths has '/' where the listing path ends.
        const size_t listing = strlen(f->listingPath);
        if (!(length >= listing && listing > 0 && line[listing - 1] == '/'))
            f->prefixLength = listing;
        f->firstLine = 0;
    }
    if (FtpHasLineBreak(line, length)) {
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "Skipping FTP log source name with a line break '%s:%s:%s%.*s'", db, label,
                f->listingPath, int(strcspn(line, "\r\n")), line);
        return;
    }
    std::string name = f->prefixLength != 0 ? std::string(f->listingPath) : std::string();
    name.append(line, length);
    if (name.size() >= kFtpMaxListedName) {
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "Skipping FTP log source pathname '%s:%s:%s%.*s' which exceeds %d byte "
                "supported path length",
                db, label, f->listingPath, int(length), line, int(kFtpMaxListedName));
        return;
    }
    // A renamed file, whatever the pattern: with "*" it would be read again
    // and renamed "<name>.done.done".
    if (EndsWithIgnoringCase(name, kDoneSuffix, sizeof kDoneSuffix)) return;
    for (char& ch : name)
        if (ch == '\\') ch = '/';
    // A directory's entries for itself and its parent would be listed again
    // and again, deeper each time; many servers list them: passed over
    // without a word.
    const std::string_view last = std::string_view(name).substr(name.find_last_of('/') + 1);
    if (last == "." || last == "..") return;
    // Every name lies below the listing path, with no "." or ".." on the
    // way ("/logs/../other/c.log"): it is fetched, renamed or deleted as
    // named, and the closing steps cut the source directory off its front
    // to build a move target, which must stay below the move path.
    if (!PathLiesBelow(f->listingPath, name.c_str())) {
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "Skipping FTP log source name '%s:%s:%s' outside the listed directory '%s'", db,
                label, name.c_str(), f->listingPath);
        return;
    }
    f->names.push_back(std::move(name));
}

// Counts one more listed name against the run's budget. Past the budget the
// walk is cut: the listing's data connection is closed (the server then
// answers 226 or an abort on the control connection), no further
// subdirectory is listed, and the names already taken are sized as usual.
bool TakeNameFromBudget(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (f->namesListed < f->maxListedNames) {
        ++f->namesListed;
        return true;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
            "FTP log source '%s:%s' lists more than %u names; the listing of '%s' and the "
            "rest of its directory tree are skipped in this run",
            c->databaseLabel.c_str(), c->sourceLabel, f->maxListedNames, f->listingPath);
    f->listingCut = 1;
    f->pendingDirectories.clear();
    FtpCloseData(c);
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    return false;
}

// Step 2: every complete line of the hold buffer. Names may be separated by
// LF alone as well as by CR LF: servers send listings either way, and a
// listing cut at CR LF only would be one name with line breaks. True when
// the listing has ended (the data connection is closed and no line is left).
bool ReadListing(LogReaderContext* c) {
    char* buffer = c->holdBuffer;
    int32_t start = 0;
    for (int32_t i = 0; i < c->fill; ++i) {
        if (buffer[i] != '\n') continue;
        const int32_t end = i > start && buffer[i - 1] == '\r' ? i - 1 : i;
        if (end > start) {
            if (!TakeNameFromBudget(c)) return true;
            TakeListedName(c, buffer + start, size_t(end - start));
        }
        start = i + 1;
    }
    if (start > 0) {
        memmove(buffer, buffer + start, size_t(c->fill - start));
        c->fill -= start;
    }
    c->readPosition = buffer;
    if (c->fill >= c->holdSize) {
        if (!TakeNameFromBudget(c)) return true;
        // A name longer than the whole buffer: dropped.
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "Skipping FTP log source pathname '%s:%s:%s' which exceeds %d byte supported path "
                "length",
                c->databaseLabel.c_str(), c->sourceLabel, c->ftp->listingPath,
                int(kFtpMaxListedName));
        c->fill = 0;
    }
    if (c->dataSocket != MGX_INVALID_SOCKET) return false;
    // A last line without its line end (or with its CR alone) still names a
    // file.
    if (c->fill > 0 && buffer[c->fill - 1] == '\r') --c->fill;
    if (c->fill > 0 && TakeNameFromBudget(c)) TakeListedName(c, buffer, size_t(c->fill));
    c->fill = 0;
    return true;
}

// Step 32 answered: a subdirectory is remembered; true for a file that
// matches and fits, whose time is asked next (its size and compression are
// kept meanwhile).
bool TakeSizeReply(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const std::string name = c->currentFile;
    if (f->replyLine[0] == '5') {
        if (c->processSubdirectories) f->pendingDirectories.push_back(name + "/");
        return false;
    }
    // A bare "213" has no size; the bytes past its end are an older reply's.
    const uint64_t size = strlen(f->replyLine) > 3 ? strtoull(f->replyLine + 4, nullptr, 10) : 0;
    const bool compressed = EndsWithIgnoringCase(name, kGzipSuffix, 4);
    std::string matched = GetLastPathComponent(name.c_str());
    if (compressed) matched.resize(matched.size() - (sizeof kGzipSuffix - 1));
    if (!WildcardMatch(c->pattern, matched.c_str(), false)) return false;
    const size_t directory = strlen(c->directory);
    const bool tooLong = (c->postAction == LPA_RENAME && name.size() >= kFtpMaxRenameNameLength) ||
                         (c->postAction == LPA_MOVE &&
                          name.size() + strlen(c->movePath) >= kFtpMaxMoveNameLength + directory);
    if (tooLong) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Skipping FTP log source filename '%s:%s:%s' which would exceed the configured "
                "post processing pathname length",
                c->databaseLabel.c_str(), c->sourceLabel, name.c_str());
        return false;
    }
    f->listedSize = size;
    f->listedCompressed = compressed ? 1 : 0;
    return true;
}

// Drops a pending alert of an earlier failed run: the server works again.
void DropPendingAlert(LogReaderContext* c) {
    c->ftpFatal.store(0);
    c->alertText.clear();
    c->retryCount = 0;
    int32_t fatal = UC_FATAL;
    c->unloadCause.compare_exchange_strong(fatal, UC_NONE);
}

// A failed operation ends the file and the run.
void Fail(LogReaderContext* c, int result) {
    FtpSession* f = c->ftp;
    const bool lost =
        result == kFtpWaitControl || result == kFtpWaitMultiLine || result == kFtpBusyOr500;
    FTPSetFailureAlert(c, lost ? -1 : c->step);
    FtpCloseData(c);
    if (f->replyState == FRS_UNEXPECTED || f->replyState == FRS_500) FtpCloseControl(c);
    c->rawFill = 0;
    c->sessionEndReason = SER_ERROR;
    c->step = FS_IDLE;
    c->readPhase = RP_CLOSE;
}

// Names the socket to wait on for an operation's wait code, or fails when
// that connection is closed.
void WaitOrFail(LogReaderContext* c, int result) {
    if ((result == kFtpWaitControl || result == kFtpWaitMultiLine) &&
        c->controlSocket != MGX_INVALID_SOCKET) {
        c->waitSocket = c->controlSocket;
        return;
    }
    if (result == kFtpWaitData && c->dataSocket != MGX_INVALID_SOCKET) {
        c->waitSocket = c->dataSocket;
        return;
    }
    Fail(c, result);
}

// Phase 3 answered 0 with a file: the transfer runs.
void BeginTransfer(LogReaderContext* c) {
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    c->resumedThisRun = c->pendingCheckpoint != nullptr ? 1 : 0;
    c->ftp->endLineAdded = 0;
    EndGZStream(&c->ftp->gz);
    BeginFileSession(c);
    WaitOrFail(c, kFtpWaitData);
}

// The transfer ended (the data connection is closed).
void EndTransfer(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    // A data connection that ends before the listed size arrived was cut
    // (the server's session died, a network fault): the lines received
    // count, a last line cut short does not (the next run reads it whole,
    // reading on after the lines counted).
    if (c->bytesReceived < c->fileSize) {
        FtpNoteShortTransfer(c);
        c->fill = 0;
        c->readPosition = c->holdBuffer;
        c->step = FS_IDLE;
        c->readPhase = RP_CLOSE;
        return;
    }
    // A last line without its line end is still a line.
    if (!f->endLineAdded && c->fill > 0 && c->fill < c->holdSize &&
        c->readPosition[c->fill - 1] != '\n') {
        CompactHoldBuffer(c);
        c->holdBuffer[c->fill++] = '\n';
        f->endLineAdded = 1;
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    c->sessionEndReason =
        (c->fill == 0 && f->replyState == FRS_COMPLETE) ? SER_END_OF_FILE : SER_ERROR;
    c->step = FS_IDLE;
    c->readPhase = RP_CLOSE;
}

// Phase 4 of a gzip file.
void ReadCompressed(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const bool open = c->dataSocket != MGX_INVALID_SOCKET;
    if (c->rawFill == 0) {
        if (open)
            WaitOrFail(c, kFtpWaitData);
        else if (f->gz.step == GZS_START || f->gz.step == GZS_MEMBER_HEADER)
            EndTransfer(c);
        else {
            JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                    "Unzip failed (%d) while processing log source '%s:%s:%s'", GZR_NEED_INPUT,
                    c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
            Fail(c, kFtpFailure);
        }
        return;
    }
    LogRawBuffer raw;
    raw.buffer = c->rawBuffer;
    raw.size = c->rawSize;
    raw.fill = c->rawFill;
    raw.readPosition = c->rawBuffer;
    GzStreamOwner owner;
    owner.databaseLabel = c->databaseLabel.c_str();
    owner.sourceLabel = c->sourceLabel;
    owner.fileName = c->currentFile;
    const int r = InflateGZStream(&f->gz, owner, &raw, c, open, &c->bytesRead);
    // The task appends after the fill: unread input goes to the front.
    if (raw.fill > 0 && raw.readPosition != c->rawBuffer)
        memmove(c->rawBuffer, raw.readPosition, size_t(raw.fill));
    c->rawFill = raw.fill;
    if (r == GZR_TEXT) {
        c->readPhase = RP_NEXT_LINE;
    } else if (r == GZR_NEED_HEADER || r == GZR_NEED_INPUT) {
        WaitOrFail(c, kFtpWaitData);
    } else {
        Fail(c, kFtpFailure);
    }
}

// Phase 4 of a plain file.
void ReadPlain(LogReaderContext* c) {
    c->bytesRead = c->bytesReceived;
    if (c->dataArrived) {
        c->dataArrived = 0;
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    if (c->dataSocket != MGX_INVALID_SOCKET) {
        WaitOrFail(c, kFtpWaitData);
        return;
    }
    EndTransfer(c);
}

// Ends a fetch that was refused (busy, or RETR answered otherwise).
int SkipFile(LogReaderContext* c, int result) {
    FtpSession* f = c->ftp;
    if (result == kFtpBusyOr500 && !c->pendingCheckpoint)
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO, "Skipping busy FTP log source file '%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to retrieve FTP log source file '%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    FtpCloseData(c);
    c->compressed = 0;
    c->transferPending = 0;
    f->replyState = FRS_COMPLETE;
    if (c->pendingCheckpoint) {
        c->step = FS_QUIT;
        return 1;  // go on at the end of the fetch
    }
    c->currentFile[0] = '\0';
    c->step = FS_IDLE;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

int FTPGetLogList(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    for (;;) {
        switch (c->step) {
            case FS_IDLE:
                FtpBeginListing(c);
                snprintf(f->listingPath, sizeof f->listingPath, "%s", c->directory);
                f->prefixLength = 0;
                f->firstLine = 1;
                f->listingInProgress = 1;
                f->listingCut = 0;
                f->namesListed = 0;
                f->names.clear();
                f->pendingDirectories.clear();
                // A connection that was told QUIT (a resumed file was the
                // run's last) is not used again.
                if (f->quitSent) FtpCloseControl(c);
                if (c->controlSocket != MGX_INVALID_SOCKET) {
                    c->step = FS_PASV;
                    break;
                }
                c->ftpServerType = FST_NOT_ASKED;
                c->step = FS_CONNECT;
                [[fallthrough]];
            case FS_CONNECT:
            case FS_GREETING:
            case FS_USER:
            case FS_USER + 1:
            case FS_PASS:
            case FS_PASS + 1: {
                const int r = FTPGetCtrlConnection(c);
                if (r != 0) return r;
                return FtpSendCommand(c, FS_SYST + 1, false, "SYST\r\n");
            }
            case FS_SYST + 1: {
                const int r = FTPGetReply(c, "215");
                if (r != 0) return r;
                std::string reply = f->replyLine;
                for (char& ch : reply) ch = char(tolower(static_cast<unsigned char>(ch)));
                if (reply.find(" windows_nt") != std::string::npos) {
                    c->ftpServerType = FST_WINDOWS_NT;
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                            "Windows FTP host determined from reply '%s' for FTP log source "
                            "'%s:%s'",
                            f->replyLine, db, label);
                } else if (reply.find(" unix") != std::string::npos) {
                    c->ftpServerType = FST_UNIX;
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                            "Unix FTP host determined from reply '%s' for FTP log source '%s:%s'",
                            f->replyLine, db, label);
                } else if (reply.find(" netware") != std::string::npos) {
                    c->ftpServerType = FST_NETWARE;
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                            "NetWare FTP host determined from reply '%s' for FTP log source "
                            "'%s:%s'",
                            f->replyLine, db, label);
                } else {
                    c->ftpServerType = FST_UNKNOWN;
                    JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                            "Failed to determine remote FTP host type from reply '%s' for FTP log "
                            "source '%s:%s'",
                            f->replyLine, db, label);
                }
                c->step = FS_PASV;
                break;
            }
            case FS_PASV:
                // The queue already holds the checkpoint's file. It is
                // fetched as an image like every file: a new connection
                // starts in ASCII, which would change its bytes (a gzip
                // file's beyond repair).
                if (c->pendingCheckpoint)
                    return FtpSendCommand(c, FS_TYPE + 1, false, "TYPE I\r\n");
                [[fallthrough]];
            case FS_PASV + 1:
            case FS_DATA_CONNECT: {
                const int r = FTPGetDataConnection(c);
                if (r != 0) return r;
                return FtpSendCommand(c, FS_NLST + 1, false, "NLST %s\r\n", f->listingPath);
            }
            case FS_NLST + 1: {
                // Some servers answer the listing of an empty directory with
                // 450 ("No files found"), and of an empty subdirectory with
                // 550, instead of an empty listing. A 550 for the source's
                // own directory still fails the run: that directory is most
                // likely missing or barred.
                const bool subdirectory = strcmp(f->listingPath, c->directory) != 0;
                const int r = FTPGetReply(c, subdirectory ? "125,150,450,550" : "125,150,450");
                if (r != 0) return r;
                if (f->replyLine[0] == '4' || f->replyLine[0] == '5') {
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                            "No names listed in FTP log source directory '%s:%s:%s': '%s'", db,
                            label, f->listingPath, f->replyLine);
                    FtpCloseData(c);
                    return FtpSendCommand(c, FS_TYPE + 1, false, "TYPE I\r\n");
                }
                c->step = FS_LIST_READ;
                return kFtpWaitData;
            }
            case FS_LIST_READ:
                if (!ReadListing(c)) return kFtpWaitData;
                c->step = FS_LIST_END;
                [[fallthrough]];
            case FS_LIST_END: {
                // An empty directory may answer 550; a listing cut by its
                // budget, an abort.
                const int r = FTPGetReply(c, f->listingCut ? "226,426,450,451,550" : "226,550");
                if (r != 0) return r;
                return FtpSendCommand(c, FS_TYPE + 1, false, "TYPE I\r\n");
            }
            case FS_TYPE + 1: {
                const int r = FTPGetReply(c, "200");
                if (r != 0) return r;
                if (c->pendingCheckpoint) {
                    f->listingInProgress = 0;
                    c->step = FS_IDLE;
                    return 0;
                }
                c->step = FS_SIZE;
                break;
            }
            case FS_SIZE:
                if (!f->names.empty()) {
                    snprintf(c->currentFile, sizeof c->currentFile, "%s", f->names.front().c_str());
                    f->names.pop_front();
                    return FtpSendCommand(c, FS_SIZE + 1, false, "SIZE %s\r\n", c->currentFile);
                }
                if (!f->pendingDirectories.empty() && !f->listingCut) {
                    snprintf(f->listingPath, sizeof f->listingPath, "%s",
                             f->pendingDirectories.front().c_str());
                    f->pendingDirectories.pop_front();
                    if (f->prefixLength != 0) f->prefixLength = strlen(f->listingPath);
                    c->step = FS_PASV;
                    break;
                }
                c->step = FS_QUIT;
                break;
            case FS_SIZE + 1: {
                const int r = FTPGetReply(c, "213,550,501");
                if (r != 0) return r;
                if (TakeSizeReply(c))
                    return FtpSendCommand(c, FS_MDTM + 1, false, "MDTM %s\r\n", c->currentFile);
                c->step = FS_SIZE;
                break;
            }
            case FS_MDTM + 1: {
                // Servers without MDTM refuse it: the size alone then tells.
                const int r = FTPGetReply(c, "213,202,500,501,502,504,550");
                if (r != 0) return r;
                FtpTakeListedFile(c, FtpParseModificationTime(f->replyLine));
                c->step = FS_SIZE;
                break;
            }
            case FS_QUIT:
                c->currentFile[0] = '\0';
                f->listingPath[0] = '\0';
                f->listingInProgress = 0;
                FtpEndListing(c);
                if (!c->files.Empty()) {
                    // The control connection stays for the transfers.
                    c->step = FS_IDLE;
                    return 0;
                }
                return FtpSendCommand(c, FS_QUIT + 1, false, "QUIT\r\n");
            case FS_QUIT + 1: {
                // A server that answers QUIT by closing has said goodbye too.
                const int r = c->controlSocket == MGX_INVALID_SOCKET ? 0 : FTPGetReply(c, "221");
                if (r > 0) return r;
                FtpCloseControl(c);
                c->step = FS_IDLE;
                return 0;
            }
            default:
                return kFtpFailure;
        }
    }
}

// ---------------------------------------------------------------------------
// Fetching
// ---------------------------------------------------------------------------

int FTPCheckFileBusy(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    switch (c->step) {
        case FS_RNFR: {
            // "<directory>/#<name>", or "#<name>" without a directory.
            const char* slash = strrchr(c->currentFile, '/');
            int n;
            if (slash)
                n = snprintf(f->target, sizeof f->target, "%.*s/#%s", int(slash - c->currentFile),
                             c->currentFile, slash + 1);
            else
                n = snprintf(f->target, sizeof f->target, "#%s", c->currentFile);
            if (n < 0 || size_t(n) >= sizeof f->target) return kFtpFailure;
            return FtpSendCommand(c, FS_RNFR + 1, false, "RNFR %s\r\n", c->currentFile);
        }
        case FS_RNFR + 1: {
            const int r = FTPGetReply(c, f->firstLeg ? "350,550" : "350");
            if (r != 0) return r;
            if (f->firstLeg && strncmp(f->replyLine, "550", 3) == 0) {
                c->step = FS_IDLE;
                return kFtpBusyOr500;
            }
            return FtpSendCommand(c, FS_RNTO + 1, false, "RNTO %s\r\n",
                                  f->firstLeg ? f->target : c->currentFile);
        }
        case FS_RNTO + 1: {
            const int r = FTPGetReply(c, f->firstLeg ? "250,550" : "250");
            if (r != 0) return r;
            if (!f->firstLeg) {
                c->step = FS_IDLE;
                return 0;
            }
            if (strncmp(f->replyLine, "550", 3) == 0) {
                c->step = FS_IDLE;
                return kFtpBusyOr500;
            }
            // Renamed: the second leg puts the name back.
            f->firstLeg = 0;
            return FtpSendCommand(c, FS_RNFR + 1, false, "RNFR %s\r\n", f->target);
        }
        default:
            return kFtpFailure;
    }
}

int FTPGetLogFile(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    for (;;) {
        switch (c->step) {
            case FS_IDLE:
                c->utcOffset = kNoHeaderUtcOffset;
                f->replyState = FRS_COMPLETE;
                if (c->currentFile[0] == '\0') {
                    CacheNode* node = c->files.TakeFirst();
                    c->filesQueued = c->files.count;
                    if (!node) {
                        c->step = FS_QUIT;
                        break;
                    }
                    snprintf(c->currentFile, sizeof c->currentFile, "%s", node->name);
                    c->compressed = uint8_t(node->compressed);
                    c->fileSize = node->size;
                    f->fileTime = uint32_t(node->modifiedNs / kFtpNanosecondsPerSecond);
                    delete node;
                }
                // Read whole before: only its post action is tried again.
                f->postOnly = !c->pendingCheckpoint && f->awaitingPost.count(c->currentFile) != 0;
                if (f->postOnly) {
                    c->step = FS_IDLE;
                    return 0;
                }
                f->firstLeg = 1;
                if (c->ftpServerType == FST_WINDOWS_NT) {
                    c->step = FS_RNFR;
                    break;
                }
                c->step = FS_PASV;
                [[fallthrough]];
            case FS_PASV:
                if (c->pendingCheckpoint)
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                            "Continuing checkpoint FTP log source file '%s:%s:%s'", db, label,
                            c->currentFile);
                else
                    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Processing FTP log source file '%s:%s:%s'",
                            db, label, c->currentFile);
                [[fallthrough]];
            case FS_PASV + 1:
            case FS_DATA_CONNECT: {
                const int r = FTPGetDataConnection(c);
                if (r != 0) return r;
                c->transferPending = 1;
                return FtpSendCommand(c, FS_RETR + 1, false, "RETR %s\r\n", c->currentFile);
            }
            case FS_RNFR:
            case FS_RNFR + 1:
            case FS_RNTO + 1: {
                const int r = FTPCheckFileBusy(c);
                if (r == kFtpWaitControl || r == kFtpWaitMultiLine) return r;
                if (r == kFtpBusyOr500 || (r < 0 && c->pendingCheckpoint)) {
                    if (SkipFile(c, r) != 0) break;
                    continue;
                }
                if (r < 0) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                            "Failure during busy check for FTP log source file '%s:%s:%s'", db,
                            label, c->currentFile);
                    return r;
                }
                c->step = FS_PASV;
                break;
            }
            case FS_RETR + 1: {
                const int r = FTPGetReply(c, "125,150");
                if (r == kFtpWaitControl || r == kFtpWaitMultiLine) return r;
                if (r == 0) {
                    c->step = FS_IDLE;
                    return 0;
                }
                if (SkipFile(c, r) != 0) break;
                continue;
            }
            case FS_QUIT:
                FtpCloseData(c);
                if (c->controlSocket != MGX_INVALID_SOCKET)
                    return FtpSendCommand(c, FS_QUIT + 1, false, "QUIT\r\n");
                [[fallthrough]];
            case FS_QUIT + 1: {
                const int r = c->controlSocket == MGX_INVALID_SOCKET ? 0 : FTPGetReply(c, "221");
                if (r > 0) return r;
                FtpCloseControl(c);
                c->step = FS_IDLE;
                if (c->pendingCheckpoint) return kFtpFailure;
                c->currentFile[0] = '\0';
                return 0;
            }
            default:
                return kFtpFailure;
        }
    }
}

// ---------------------------------------------------------------------------
// The get-buffer operation
// ---------------------------------------------------------------------------

void FTPGetLogBuffer(LogReaderContext* c) {
    if (c->stop.load()) {
        c->step = FS_IDLE;
        c->readPhase = RP_CLOSE;
        return;
    }
    switch (c->readPhase) {
        case RP_START:
            c->readPhase = RP_LIST;
            break;
        case RP_LIST: {
            const int r = FTPGetLogList(c);
            if (r != 0) {
                WaitOrFail(c, r);
                break;
            }
            if (c->files.Empty()) {
                DropPendingAlert(c);
                c->readPhase = RP_END_RUN;
                break;
            }
            Ingest_WakeAlertProcessor();
            c->readPhase = RP_OPEN;
            break;
        }
        case RP_OPEN: {
            const int r = FTPGetLogFile(c);
            if (r != 0) {
                WaitOrFail(c, r);
                break;
            }
            if (c->currentFile[0] == '\0') {
                c->runWaitMs += c->fileWaitMs;
                c->fileWaitMs = 0;
                DropPendingAlert(c);
                c->readPhase = RP_END_RUN;
                break;
            }
            if (c->ftp->postOnly) {
                // No transfer, no session: the close runs the post action.
                c->sessionEndReason = SER_END_OF_FILE;
                c->step = FS_IDLE;
                c->readPhase = RP_CLOSE;
                break;
            }
            BeginTransfer(c);
            break;
        }
        case RP_READ:
            if (c->compressed)
                ReadCompressed(c);
            else
                ReadPlain(c);
            break;
        default:
            break;
    }
}
