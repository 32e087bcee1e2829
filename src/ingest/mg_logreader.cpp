// Log source records: loading, the context of a loaded source, unload
// requests and deletion. The read cycle, checkpoints, file lists and the
// history are mg_log_read_cycle.cpp and mg_log_session.cpp; local directories
// mg_log_source_local*.cpp; FTP sources mg_log_source_ftp*.cpp; MG link
// sources mg_mgp*.cpp.
#include "ingest/mg_logreader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

namespace {

// The checkpoint file of a source: "%s%s_checkpoint.dat" (database
// directory, handle). False when the name does not fit kLogSourcePathSize.
bool CheckpointPath(const LogReader* reader, char* path) {
    const int n = snprintf(path, kLogSourcePathSize, "%s%s_checkpoint.dat",
                           reader->database->rootDirectory.c_str(), reader->handle.c_str());
    // snprintf returns the length the whole name needs without its NUL, so a result equal to
    // kLogSourcePathSize already means the name was cut off, and a negative one an output error.
    // Both count as no name, and the callers then leave the file alone.
    return n > 0 && size_t(n) < kLogSourcePathSize;
}

// Makes the task due now and, when it sleeps, ready, so that it sees a stop
// request without waiting for the next timer pass.
void WakeTask(LogReaderContext* context) {
    // The context gets its task only near the end of Load, so a wake before that does nothing.
    if (!context->task) return;
    TaskEngine_WakeNow(context->task);
    MasterThread::Signal();
}

// The stop request of RequestUnload and Fini: a pending FTP alert is
// dropped, the cause becomes "requested", the task runs now.
void RequestStop(LogReaderContext* context) {
    // The alert is read and cleared in one atomic step. The cause changes only if it is exactly
    // UC_FATAL at that moment; any other cause stays.
    if (context->ftpFatal.exchange(0)) {
        int32_t fatal = UC_FATAL;
        context->unloadCause.compare_exchange_strong(fatal, UC_REQUESTED);
    }
    // Sets the cause only where none is recorded yet, so an earlier one survives. After the branch
    // above has turned UC_FATAL into UC_REQUESTED, this exchange finds UC_REQUESTED and changes
    // nothing.
    int32_t none = UC_NONE;
    context->unloadCause.compare_exchange_strong(none, UC_REQUESTED);
    // The cause is stored before the stop flag, so a task that sees the flag also finds a cause.
    // The wake comes last, so the run it triggers sees both.
    context->stop.store(1);
    WakeTask(context);
}

// log_sources.assigned.<handle>, or null. The caller holds the settings-tree
// lock.
CfgNode* FindSourceNode(const std::string& handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* assigned = root ? root->FindPath(kLogSourcesAssignedPath, false) : nullptr;
    return assigned ? assigned->FindChild(handle) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

LogReader::LogReader() {
    memcpy(tag, kLogReaderTag, sizeof(tag));
}

LogReader::~LogReader() {
    tag[0] = '!';
}

LogReaderContext::LogReaderContext() {
    memcpy(tag, kLogReaderContextTag, sizeof(tag));
}

// Frees whatever the context has got so far; free and delete accept null, so a context whose
// opening stopped halfway can be destroyed too. The buffers come from malloc and need free.
// Sockets and the use of the database are not released here: CloseLogReaderContext does that
// around the delete.
LogReaderContext::~LogReaderContext() {
    delete frequency;
    delete pendingCheckpoint;
    FreePageViewCache(pageViews);
    FreeFtpSession(ftp);
    FreeMGPStream(mgp);
    free(holdBuffer);
    free(replyBuffer);
    free(rawBuffer);
    tag[0] = '!';
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

int LogReader::Load(LogReader* reader, bool enable, MGP_CONFIG* mgp) {
    // Loading goes in a fixed order: reservation, context, opening the context, task. A step that
    // fails gives back what the earlier ones took, and the run state becomes LRS_LOADED only after
    // all of them succeeded.
    if (!reader || !reader->database) return RC_INVALID_ARGUMENT;
    if (reader->kind == TK_MG_LINK && !mgp) return RC_DISABLED;
    const Profile* db = reader->database;
    const bool mgLink = reader->kind == TK_MG_LINK;
    // A disabled source passes only with `enable`, a deleted one not at all. The run state is
    // judged by kind: a file source is refused only while it unloads, whereas an MG link source
    // must be fully unloaded. A second load of a loaded file source therefore answers RC_SUCCESS
    // below, but of a loaded MG link source RC_WRONG_STATE.
    if ((reader->configState == LCS_DISABLED && !enable) || reader->configState == LCS_DELETED ||
        (!mgLink && reader->runState == LRS_UNLOADING) ||
        (mgLink && reader->runState != LRS_UNLOADED) || db->configState != PCS_ENABLE ||
        db->runState == PRS_UNLOADED || db->runState == PRS_UNLOADING)
        return RC_WRONG_STATE;
    if (reader->runState == LRS_LOADING || reader->runState == LRS_LOADED) return RC_SUCCESS;
    // The labels are copied into local strings because the plain pointers taken from them are used
    // in messages down to the end of the function.
    const std::string dbLabelCopy = db->label.Get();
    const char* dbLabel = dbLabelCopy.c_str();
    const std::string labelCopy = reader->label.Get();
    const char* label = labelCopy.c_str();

    int result = Ingest_AcquireLogSourceReservation(reader->kind, &reader->reservation);
    // Stored on success as well, which replaces the reason left by an earlier failure or unload.
    reader->reason = result;
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "System resource limitation (%s) prevented load for log source '%s:%s'",
                Ingest_ResourceLimitationText(result), dbLabel, label);
        Ingest_ReleaseLogSourceReservation(&reader->reservation);
        return result;
    }
    reader->context = new (std::nothrow) LogReaderContext;
    if (!reader->context) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate context for log source '%s:%s'",
                dbLabel, label);
        Ingest_ReleaseLogSourceReservation(&reader->reservation);
        reader->reason = RC_OUT_OF_MEMORY;
        return RC_OUT_OF_MEMORY;
    }
    reader->context->owner = reader;
    result = OpenLogReaderContext(reader, mgp);
    // The task is created only for a context that opened without error; otherwise the first
    // failure's result is kept and goes to the common cleanup below.
    if (result == RC_SUCCESS && !CreateLogSourceTask(reader)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to create load task for log source '%s:%s'",
                dbLabel, label);
        result = RC_FAILURE;
    }
    if (result != RC_SUCCESS) {
        // Left unloaded, with the failure as its reason.
        CloseLogReaderContext(reader);
        Ingest_ReleaseLogSourceReservation(&reader->reservation);
        reader->reason = result;
        TouchStatusVersion(reader);
        return result;
    }
    // From here on WakeTask can reach the task through the context.
    reader->context->task = reader->task;
    // The reader and the context now name the same socket. CloseLogReaderContext closes it through
    // the context and then clears the reader's value too.
    if (mgLink) reader->context->dataSocket = reader->socket;
    reader->runState = LRS_LOADED;
    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Loaded log source '%s:%s:%s'", dbLabel, label,
            reader->handle.c_str());
    // The new state is also written to the settings. A failure there is only journalled: the
    // source stays loaded and enabled in memory, and Load still succeeds. The tree lock ends with
    // this block, before TouchStatusVersion takes it again.
    if (enable && reader->configState == LCS_DISABLED) {
        reader->configState = LCS_ENABLED;
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock tree(root);
        CfgNode* node = FindSourceNode(reader->handle);
        if (!node)
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to find node for log source '%s:%s:%s'",
                    dbLabel, label, reader->handle.c_str());
        else if (!node->AddNode("state", "enable"))
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to modify node for log source '%s:%s:%s'",
                    dbLabel, label, reader->handle.c_str());
        else if (!node->CommitNode())
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to commit node for log source '%s:%s:%s'",
                    dbLabel, label, reader->handle.c_str());
    }
    TouchStatusVersion(reader);
    // A file source's first run is due now: it starts at once rather than
    // at the next timer pass. (An MG link source runs on in its connection's
    // phase.)
    if (!mgLink) TaskEngine_MakeReady(reader->task);
    return RC_SUCCESS;
}

// Fills the context step by step and returns at the first failure without undoing anything; Load
// then calls CloseLogReaderContext, which copes with a partly filled context. The database context
// has to be acquired before the steps that depend on its layout or its roamlet flag.
int LogReader::OpenLogReaderContext(LogReader* reader, MGP_CONFIG* mgp) {
    LogReaderContext* c = reader->context;
    c->TakeLabels(reader->database->label.Get(), reader->label.Get());
    const char* dbLabel = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    const char* handle = reader->handle.c_str();
    c->openTime = GlobalContext::GetMasterClock();
    c->kind = reader->kind;
    c->fileName = c->currentFile;
    // Only file sources read their settings node here; an MG link source gets its configuration
    // through `mgp` further down.
    if (c->kind == TK_FTP_SOURCE || c->kind == TK_DIRECTORY_SOURCE) {
        CfgNode* root = CfgTree::sm_settingsTree;
        // Held until the end of this block, because the open functions work on `node` while they
        // read the settings.
        ScopedTreeLock tree(root);
        CfgNode* node = FindSourceNode(reader->handle);
        if (!node) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to find node for log source '%s:%s:%s'",
                    dbLabel, label, handle);
            return RC_INVALID_SETTING;
        }
        std::string type;
        node->GetChildValue(type, "type", "");
        if (type == "mgp") {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Unexpected node 'type=%s' for log source '%s:%s:%s'", type.c_str(), dbLabel,
                    label, handle);
            return RC_INVALID_SETTING;
        }
        // The kind kept in the record must agree with the type in the settings, since the kind
        // alone selects the buffers and read functions below.
        if (LogSourceKindOfType(type) != c->kind) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Failed to validate node 'type=%s' for log source '%s:%s:%s'", type.c_str(),
                    dbLabel, label, handle);
            return RC_INVALID_SETTING;
        }
        const int read = c->kind == TK_DIRECTORY_SOURCE ? OpenLocalLogSource(reader, node)
                                                         : OpenFtpLogSource(reader, node);
        if (read != RC_SUCCESS) return read;
    }
    // The hold buffer keeps one byte for a terminating NUL.
    int32_t size = GlobalContext::GetHoldBufferSize();
    if (size < kMinHoldBufferSize) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Hold buffer size %d is below %d bytes; log source '%s:%s' uses %d bytes", size,
                kMinHoldBufferSize, dbLabel, label, kMinHoldBufferSize);
        size = kMinHoldBufferSize;
    }
    // `buffers` collects the outcome of all allocations. After one failure the && skips the later
    // ones, and a single check below reports it; the destructor frees what was obtained.
    bool buffers = (c->holdBuffer = static_cast<char*>(malloc(size_t(size)))) != nullptr;
    // With 65536 bytes allocated, holdSize is 65535 and the byte at index 65535 stays spare for
    // the NUL.
    c->holdSize = size - 1;
    c->readPosition = c->holdBuffer;
    // Data that arrives over a connection may be compressed and is collected here before it is
    // inflated into the hold buffer. A directory source needs no raw buffer.
    if (c->kind == TK_FTP_SOURCE || c->kind == TK_MG_LINK) {
        buffers = buffers && (c->rawBuffer = static_cast<char*>(malloc(size_t(size)))) != nullptr;
        c->rawSize = size - 1;
    }
    if (c->kind == TK_FTP_SOURCE) {
        buffers =
            buffers && (c->replyBuffer = static_cast<char*>(malloc(kReplyBufferSize))) != nullptr;
        c->replySize = kReplyBufferSize - 1;
    }
    if (!buffers) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate buffers for log source '%s:%s'",
                dbLabel, label);
        return RC_OUT_OF_MEMORY;
    }
    int result = DatabaseManager::AcquireLogSourceContext(reader);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to find database for log source '%s:%s:%s'",
                dbLabel, label, handle);
        return result;
    }
    c->queue.database = reader->databaseContext;
    if (!c->AttachDatabase(reader->databaseContext)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate buffers for log source '%s:%s'",
                dbLabel, label);
        return RC_OUT_OF_MEMORY;
    }
    // Roamlet databases have their own tokenizer and, as set below, queue their entries directly;
    // for other databases each entry goes through the page-view hook first.
    c->tokenizeLine = reader->databaseContext->roamlet ? &TokenizeRoamletLogLine : &TokenizeLogLine;
    c->pageViews = CreatePageViewCache(reader->databaseContext);
    if (!c->pageViews) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate buffers for log source '%s:%s'",
                dbLabel, label);
        return RC_OUT_OF_MEMORY;
    }
    c->handleEntry = reader->databaseContext->roamlet ? &QueueLogEntryDirect : &PageViewHook;
    // The file source functions are chosen once, by kind, and called through these pointers. For
    // an MG link source OpenMGPLogSource takes over the configuration that Load required to be
    // present.
    if (c->kind == TK_DIRECTORY_SOURCE) {
        c->getBuffer = &HFPGetLogBuffer;
        c->closeFile = &HFPCloseLogFile;
    } else if (c->kind == TK_FTP_SOURCE) {
        c->getBuffer = &FTPGetLogBuffer;
        c->closeFile = &FTPCloseLogFile;
    } else if (c->kind == TK_MG_LINK) {
        const int taken = OpenMGPLogSource(c, mgp);
        if (taken != RC_SUCCESS) return taken;
    } else {
        return RC_FAILURE;  // no other kind of source has a reader
    }
    {
        // One lock covers reading the checkpoint and the totals. Any checkpoint failure is
        // reported as RC_FAILURE, whatever its cause.
        ScopedMutexLock stats(reader->databaseContext->logReadersDat);
        if (ReadCheckpointFile(reader) != RC_SUCCESS) return RC_FAILURE;
        LoadLogSourceTotals(reader);
    }
    return result;
}

// Undoes OpenLogReaderContext, complete or not. It clears reader->context, so a second call
// returns at once.
void LogReader::CloseLogReaderContext(LogReader* reader) {
    LogReaderContext* c = reader->context;
    if (!c) return;
    // A source deleted while it was loaded loses its checkpoint file here, because Fini returns
    // before its own removal in that case.
    if (reader->databaseContext && reader->configState == LCS_DELETED) {
        char path[kLogSourcePathSize];
        if (CheckpointPath(reader, path)) remove(path);
    }
    for (MgxSocket* socket : {&c->controlSocket, &c->dataSocket}) {
        if (*socket == MGX_INVALID_SOCKET) continue;
        MasterThread::CloseSocket(*socket);
        // Compared before the context's socket is cleared; afterwards the two values would no
        // longer match and the reader would keep a closed socket.
        if (*socket == reader->socket) reader->socket = MGX_INVALID_SOCKET;
        *socket = MGX_INVALID_SOCKET;
    }
    // A file left without its close no longer holds resume points back.
    if (c->inResumeFile && c->database) LeaveResumeFile(c->database);
    // The context goes before the database use it holds.
    reader->context = nullptr;
    delete c;
    DatabaseManager::ReleaseLogSourceContext(reader);
    reader->task = nullptr;
}

// ---------------------------------------------------------------------------
// Unloading and deleting
// ---------------------------------------------------------------------------

void LogReader::RequestUnload(LogReader* reader, int reason) {
    // A repeated request changes nothing, so the reason of the first one stays.
    if (reader->runState == LRS_UNLOADED || reader->runState == LRS_UNLOADING) return;
    reader->runState = LRS_UNLOADING;
    reader->reason = reason;
    // This only asks for the stop; the context still exists when the function returns.
    if (reader->context) RequestStop(reader->context);
    TouchStatusVersion(reader);
}

// Deleting a source that is not unloaded takes two calls. The first marks it deleted, requests the
// stop and answers RC_DISABLED; a call made once the run state is LRS_UNLOADED removes the
// checkpoint file and the settings node and answers RC_SUCCESS.
int LogReader::Fini(LogReader* reader) {
    const std::string dbLabelCopy = reader->database->label.Get();
    const char* dbLabel = dbLabelCopy.c_str();
    const std::string labelCopy = reader->label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = reader->handle.c_str();
    if (reader->runState != LRS_UNLOADED) {
        // Already marked by an earlier call, and the unload is still going on.
        if (reader->configState == LCS_DELETED) return RC_DISABLED;
        reader->configState = LCS_DELETED;
        // An unload is already under way with its stop requested, so the deleted mark set above is
        // all that is added.
        if (reader->runState == LRS_UNLOADING) return RC_DISABLED;
        reader->runState = LRS_UNLOADING;
        reader->reason = 0;
        if (reader->context) RequestStop(reader->context);
        TouchStatusVersion(reader);
        return RC_DISABLED;
    }
    char path[kLogSourcePathSize];
    if (CheckpointPath(reader, path)) remove(path);
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock tree(root);
    CfgNode* node = FindSourceNode(reader->handle);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to find node for deleted log source '%s:%s:%s'",
                dbLabel, label, handle);
        // With no node left to remove, the deletion counts as done.
        return RC_SUCCESS;
    }
    // The parent is fetched first because `node` is gone after the delete, and it is the parent
    // that gets committed.
    CfgNode* assigned = node->GetParent();
    delete node;
    if (!assigned->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to commit node for deleted log source '%s:%s:%s'", dbLabel, label, handle);
    return RC_SUCCESS;
}

void LogReader::OnDatabaseFrequencyChanged(LogReader* reader) {
    LogReaderContext* c = reader->context;
    // A source with a frequency of its own does not follow the database's, and an unloaded one has
    // no task to tell.
    if (!c || c->ownFrequency.load()) return;
    // Set before the wake, so that the run it causes already sees the change.
    c->frequencyChanged.store(1);
    WakeTask(c);
}

// Takes the settings-tree lock itself, and the callers here call it after their own lock on the
// tree has ended. Without a settings tree the version stays as it was.
void LogReader::TouchStatusVersion(LogReader* reader) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock tree(root);
    reader->statusVersion.store(root->TouchChildVersion(kLogSourcesAssignedPath));
}

