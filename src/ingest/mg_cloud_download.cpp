// The cloud download task: its settings, its start and its phases.
#include "ingest/mg_cloud_download.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "core/mg_zip.h"
#include "ingest/mg_cloud_download_transfer.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

namespace {

// The context while the task exists; guarded by the settings-tree lock.
CloudDownloadContext* g_cloud = nullptr;

// How one pass of the task went.
enum PassOutcome {
    PASS_DONE,    // the step is complete (also: nothing was due)
    PASS_MORE,    // a list with items arrived: download at once
    PASS_FAILED,  // a network, HTTP or archive failure: retried
    PASS_FATAL,   // the task ends
};

CfgNode* SettingsRoot() { return CfgTree::sm_settingsTree; }

int64_t Now() { return GlobalContext::GetMasterClock(); }

// Everything but the task slot and the reservation back to the defaults.
void ResetContext(CloudDownloadContext* c) {
    if (c->archive) fclose(c->archive);
    c->archive = nullptr;
    CloudListText_Free(&c->list);
    c->listCursor = 0;
    c->retryCount = 0;
    c->itemsLeft = 0;
    c->archiveBytes = 0;
    c->phase.store(CLOUD_PHASE_WAIT);
    c->reload.store(false);
    c->listLimit = kCloudDefaultListLimit;
    c->retryLimit = kCloudDefaultRetryLimit;
    c->retryDelay = kCloudDefaultRetryDelay;
    c->lastLogHour = 0;
    c->nextRunTime = 0;
    c->verifyHost = true;
    c->verifyPeer = true;
    OPENSSL_cleanse(c->password, sizeof c->password);
    snprintf(c->hostname, sizeof c->hostname, "%s", kCloudDefaultHostname);
    c->username[0] = '\0';
    c->directory[0] = '\0';
}

void FreeContext(CloudDownloadContext* c) {
    if (c == nullptr) return;
    ResetContext(c);
    {
        // The release adjusts the databases' log tables under the resource
        // manager's locks, which come after the database manager's.
        DatabaseManagerLock manager;
        Ingest_ReleaseLogSourceReservation(&c->reservation);
    }
    delete c;
}

// Copies a text setting of at most kCloudTextSize - 1 characters; false
// when it is longer (a cut password or host name would only fail later).
bool ReadText(CfgNode* node, const char* key, const char* def, char* out) {
    std::string value;
    node->GetChildValue(value, key, def);
    bool fits = value.size() < kCloudTextSize;
    snprintf(out, kCloudTextSize, "%s", fits ? value.c_str() : "");
    OPENSSL_cleanse(value.data(), value.size());
    return fits;
}

// Reads preferences.cloud_download into the context; true when valid.
bool ReadSettings(CfgNode* node, CloudDownloadContext* c) {
    bool valid = ReadText(node, "hostname", kCloudDefaultHostname, c->hostname);
    valid = ReadText(node, "username", "", c->username) && valid;
    valid = ReadText(node, "password", "", c->password) && valid;
    int value = 0;
    node->GetChildValue(value, "list_limit", kCloudDefaultListLimit);
    c->listLimit = value;
    node->GetChildValue(value, "retry_limit", kCloudDefaultRetryLimit);
    c->retryLimit = value;
    node->GetChildValue(value, "retry_delay", kCloudDefaultRetryDelay);
    c->retryDelay = value;
    node->GetChildValue(c->verifyHost, "verify_host", true);
    node->GetChildValue(c->verifyPeer, "verify_peer", true);
    int64_t lastHour = 0;
    node->GetChildValue(lastHour, "last_log_hour", int64_t(0));
    c->lastLogHour = lastHour > 0 ? uint64_t(lastHour) : 0;
    std::string directory;
    node->GetChildValue(directory, "directory", "");
    c->nextRunTime = Ingest_GetNextRunTime(node, Now());

    valid = valid && c->hostname[0] && c->username[0] && c->password[0] && c->listLimit > 0 &&
            c->retryLimit > 0 && c->retryDelay > 0 && !directory.empty() &&
            directory.size() <= kCloudDirectoryMax && c->nextRunTime > 0;
    if (!valid) return false;
    for (char& ch : directory)
        if (ch == '\\') ch = '/';
    if (directory.back() != '/') directory += '/';
    snprintf(c->directory, sizeof c->directory, "%s", directory.c_str());
    return true;
}

// Ends the task: frees the context (journalling a fatal error first).
PhaseResult EndTask(CloudDownloadContext* cloud, bool fatal) {
    if (fatal) JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Fatal error unloaded cloud download task");
    if (CfgNode* root = SettingsRoot()) {
        ScopedTreeLock lock(root);
        if (g_cloud == cloud) g_cloud = nullptr;
    } else if (g_cloud == cloud) {
        g_cloud = nullptr;
    }
    FreeContext(cloud);
    return PR_DONE;
}

// Journals a request that did not end with HTTP 200; true when it did. A
// transfer this process aborted because it is shutting down is not news.
bool CheckAnswer(const CloudDownloadContext* c, const CloudAnswer& answer) {
    switch (CloudClassifyAnswer(answer)) {
    case CLOUD_ANSWER_OK:
        return true;
    case CLOUD_ANSWER_HOST_UNRESOLVED:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) to resolve host %s",
                answer.curlCode, answer.httpStatus, c->hostname);
        return false;
    case CLOUD_ANSWER_AUTH_REFUSED:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) to authenticate user %s",
                answer.curlCode, answer.httpStatus, c->username);
        return false;
    case CLOUD_ANSWER_FAILED:
        if (!TaskEngine_IsShuttingDown())
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) processing request",
                    answer.curlCode, answer.httpStatus);
        return false;
    }
    return false;
}

CloudRequest MakeRequest(CloudDownloadContext* c, CloudRequestKind kind) {
    CloudRequest r;
    r.kind = kind;
    r.hostname = c->hostname;
    r.username = c->username;
    r.encodedPassword = c->password;
    r.verifyHost = c->verifyHost;
    r.verifyPeer = c->verifyPeer;
    return r;
}

std::string TempDirectory(const CloudDownloadContext* c) {
    return std::string(c->directory) + kCloudTempDirectoryName;
}

// Deletes every entry of the working directory. False at the first entry
// that cannot go (*failed names it, errno tells why), or when the directory
// cannot be listed (*failed empty). A symbolic link in its place is never
// followed: the files it points at are not ours.
bool EmptyDirectory(const std::string& path, std::string* failed) {
    failed->clear();
    bool isDirectory = false;
    bool isLink = false;
    if (!MgxFile_Lstat(path.c_str(), nullptr, nullptr, &isDirectory, &isLink)) return false;
    if (isLink || !isDirectory) {
        errno = ENOTDIR;
        return false;
    }
    DirIterator* it = OpenDir(path.c_str());
    if (it == nullptr) return false;
    bool ok = true;
    while (const char* name = ReadDir(it)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string entry = path + "/" + name;
        if (!MgxFile_Remove(entry.c_str())) {
            *failed = entry;
            ok = false;
            break;
        }
    }
    int saved = errno;
    CloseDir(it);
    errno = saved;
    return ok;
}

// An empty working directory, made with its parents when missing.
bool PrepareTempDirectory(const std::string& temp) {
    if (MgxFile_Exists(temp.c_str())) {
        std::string failed;
        if (EmptyDirectory(temp, &failed)) return true;
        if (failed.empty())
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed (%d) to open existing temporary directory '%s'", errno, temp.c_str());
        else
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to remove temporary file '%s'", errno,
                    failed.c_str());
        return false;
    }
    if (MgxDir_CreatePath(temp.c_str())) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to create temporary working directory '%s'",
            errno, temp.c_str());
    return false;
}

// End of every pass: the archive closed, the working directory gone.
void CleanUpPass(CloudDownloadContext* c) {
    if (c->archive) fclose(c->archive);
    c->archive = nullptr;
    c->archiveBytes = 0;
    if (c->directory[0] == '\0') return;
    std::string temp = TempDirectory(c);
    bool isDirectory = false;
    bool isLink = false;
    if (!MgxFile_Lstat(temp.c_str(), nullptr, nullptr, &isDirectory, &isLink) || isLink ||
        !isDirectory)
        return;
    std::string failed;
    if (!EmptyDirectory(temp, &failed)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to remove temporary file '%s'", errno,
                failed.empty() ? temp.c_str() : failed.c_str());
        return;
    }
    if (!MgxDir_Remove(temp.c_str()))
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to remove temporary directory '%s'", errno,
                temp.c_str());
}

// Phase 1: lists the completed hours after the last one fetched.
PassOutcome ListHours(CloudDownloadContext* c) {
    CloudListText_Free(&c->list);
    c->listCursor = 0;
    CloudRequest request = MakeRequest(c, CLOUD_REQUEST_LIST);
    request.limit = c->listLimit;
    request.startDate = (c->lastLogHour + 3600) * 1000;
    request.endDate = uint64_t(Now() / 3600) * 3600000ULL;
    request.writer = &DatabaseManager::HourListCB;
    request.writerData = &c->list;
    CloudAnswer answer;
    if (CloudSendRequest(request, &answer) != RC_SUCCESS) return PASS_FATAL;
    if (!CheckAnswer(c, answer)) return PASS_FAILED;
    uint64_t total = 0;
    switch (CloudScanTotal(c->list.text, &total)) {
    case CLOUD_SCAN_OK:
        break;
    case CLOUD_SCAN_MISSING:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find 'total' entry in response");
        return PASS_FAILED;
    case CLOUD_SCAN_UNREADABLE:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to scan 'total' value in response");
        return PASS_FAILED;
    }
    if (total == 0) return PASS_DONE;
    c->itemsLeft = total < uint64_t(c->listLimit) ? int32_t(total) : c->listLimit;
    c->phase.store(CLOUD_PHASE_DOWNLOAD);
    return PASS_MORE;
}

// Writes last_log_hour into the settings and commits it. False (fatal) when
// the node cannot be found or changed; a failed commit is journalled and the
// value still holds in memory (the settings are saved again at shutdown).
bool RecordLastLogHour(CloudDownloadContext* c, uint64_t hour) {
    CfgNode* root = SettingsRoot();
    if (root == nullptr) return false;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kCloudDownloadNodePath, false);
    if (node == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node preferences.cloud_download");
        return false;
    }
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, hour);
    if (node->AddNode("last_log_hour", text) == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to add node preferences.cloud_download.last_log_hour = \"%s\"", text);
        return false;
    }
    if (!node->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node preferences.cloud_download");
    c->lastLogHour = hour;
    return true;
}

// Moves the unpacked log file into the target directory unless the
// directory already has it (plain, or read and renamed to ".done").
bool MoveLogFileIn(const CloudDownloadContext* c, const std::string& temp, const char* name) {
    std::string unpacked = temp + "/" + name;
    if (!MgxFile_Exists(unpacked.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find expected unzipped log file '%s'",
                unpacked.c_str());
        return false;
    }
    std::string target = std::string(c->directory) + name;
    std::string done = target + kCloudDoneSuffix;
    if (MgxFile_Exists(target.c_str()) || MgxFile_Exists(done.c_str())) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR, "Preserving unexpected existing log file '%s'",
                target.c_str());
        return true;
    }
    // On disk before the hour is recorded as downloaded: a log lost in a
    // power cut after that would never be fetched again.
    if (!MgxFile_SyncPath(unpacked.c_str()) ||
        !MgxFile_RenameDurably(unpacked.c_str(), target.c_str(), false)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to move temporary log file '%s'", errno,
                unpacked.c_str());
        return false;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Downloaded log file '%s'", target.c_str());
    return true;
}

// Phase 2: downloads, unpacks and moves in the next listed hour.
PassOutcome DownloadNextHour(CloudDownloadContext* c) {
    uint64_t date = 0;
    size_t next = 0;
    switch (CloudScanDate(c->list.text, c->listCursor, &date, &next)) {
    case CLOUD_SCAN_OK:
        break;
    case CLOUD_SCAN_MISSING:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find date in %d expected list items",
                c->itemsLeft);
        return PASS_FATAL;
    case CLOUD_SCAN_UNREADABLE:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to scan date in %d expected list items",
                c->itemsLeft);
        return PASS_FATAL;
    }
    std::string temp = TempDirectory(c);
    if (!PrepareTempDirectory(temp)) return PASS_FATAL;
    c->archiveBytes = 0;
    std::string archive = temp + "/" + kCloudArchiveName;
    c->archive = MgxFile_Fopen(archive.c_str(), "wb", 0600);
    if (c->archive == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to open download target file '%s'",
                errno, archive.c_str());
        return PASS_FATAL;
    }
    CloudRequest request = MakeRequest(c, CLOUD_REQUEST_DOWNLOAD);
    request.item = date;
    request.writer = &DatabaseManager::ZipDownCB;
    request.writerData = c;
    CloudAnswer answer;
    if (CloudSendRequest(request, &answer) != RC_SUCCESS) return PASS_FATAL;
    bool flushed = fclose(c->archive) == 0;
    c->archive = nullptr;
    if (!CheckAnswer(c, answer)) return PASS_FAILED;  // the same hour is tried again
    if (!flushed) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to write zip file", errno);
        return PASS_FAILED;
    }

    uint64_t hour = date / 1000;
    if (c->archiveBytes == 0) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Successful download (CURL:%d HTTP:%d) produced unexpected zero byte archive "
                "file for hour %" PRIu64,
                answer.curlCode, answer.httpStatus, hour);
    } else {
        ZipExtractRecord record;
        ZipExtractInit(&record);
        char name[kZipNameLimit] = "";
        int extracted = ZipExtractStored(&record, archive.c_str(), temp.c_str(), name, sizeof name);
        // The name becomes a path in the target directory: the extractor
        // refuses unsafe names already, and it is checked again here.
        bool safe = extracted == 0 && ZipIsSafeEntryName(name, strlen(name));
        if (!safe) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Extract failed with msg: %s",
                    extracted != 0 ? ZipExtractMessage(&record) : "unsafe entry name");
            ZipExtractRelease(&record);
            // Retried like a failed transfer; an archive that never unpacks
            // is skipped so that it cannot hold back every later hour.
            if (c->retryCount < c->retryLimit) return PASS_FAILED;
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Skipped cloud log hour %" PRIu64 " after %d failed extractions", hour,
                    c->retryCount + 1);
        } else {
            ZipExtractRelease(&record);
            if (!MoveLogFileIn(c, temp, name)) return PASS_FATAL;
        }
    }
    c->listCursor = next;
    --c->itemsLeft;
    return RecordLastLogHour(c, hour) ? PASS_DONE : PASS_FATAL;
}

// The schedule's next run once a run has ended at `now`. A frequency that
// starts "now" (start "1") names the current time for as long as no next run
// time is stored, and this node stores none: the run that just ended stands
// in for the stored time, so the next one comes an interval later instead of
// at once, pass after pass. The caller holds the settings-tree lock.
int64_t NextRunAfterRun(CfgNode* node, int64_t now) {
    const int64_t next = Ingest_GetNextRunTime(node, now);
    if (next <= 0 || next > now) return next;
    CfgNode* frequency = node->FindChild(kSourceFrequencyKey);
    if (frequency == nullptr) return 0;
    CfgNode event(node->Name(), "");
    if (frequency->CloneNodeIntoTree(&event, kSourceFrequencyKey) == nullptr ||
        event.AddNode(kNextRunTimeKey, now) == nullptr)
        return 0;
    return Ingest_GetNextRunTime(&event, now);
}

PassOutcome RunPass(CloudDownloadContext* c) {
    if (c->phase.load() == CLOUD_PHASE_WAIT) {
        if (Now() + 1 < c->nextRunTime) return PASS_DONE;
        c->phase.store(CLOUD_PHASE_LIST);
    }
    if (c->phase.load() == CLOUD_PHASE_LIST) return ListHours(c);
    return DownloadNextHour(c);
}

}  // namespace

const CloudDownloadContext* CloudDownload_Context() { return g_cloud; }

void CloudDownload_Fini() {
    CfgNode* root = SettingsRoot();
    if (root) root->LockTree();
    CloudDownloadContext* cloud = g_cloud;
    g_cloud = nullptr;
    if (root) root->UnlockTree();
    FreeContext(cloud);
}

int DatabaseManager::GetCloudDownloadConfig() {
    CfgNode* root = SettingsRoot();
    if (root == nullptr) return RC_DISABLED;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kCloudDownloadNodePath, false);
    CfgNode* enable = node ? node->FindChild("enable") : nullptr;
    if (enable == nullptr || enable->Value() != "true") return RC_DISABLED;
    if (g_cloud == nullptr) {
        g_cloud = new (std::nothrow) CloudDownloadContext();
        if (g_cloud == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate cloud download context");
            return RC_OUT_OF_MEMORY;
        }
    }
    ResetContext(g_cloud);
    if (!ReadSettings(node, g_cloud)) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR, "Disabled cloud download due to invalid configuration");
        return RC_INVALID_SETTING;
    }
    if (!g_cloud->verifyHost)
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cloud download configuration set to skip certificate hostname validation");
    if (!g_cloud->verifyPeer)
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cloud download configuration set to skip certificate authority validation");
    if (g_cloud->lastLogHour == 0)
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Cloud download configuration set to request all cloud log files");
    return RC_SUCCESS;
}

int DatabaseManager::LoadCloudDownloadTask() {
    CfgNode* root = SettingsRoot();
    if (root == nullptr) return RC_DISABLED;
    // The reservation takes the resource manager's locks, which come after
    // the database manager's and the settings tree's, in that order.
    DatabaseManagerLock manager;
    ScopedTreeLock lock(root);
    if (g_cloud != nullptr) {
        g_cloud->reload.store(true);
        if (g_cloud->phase.load() == CLOUD_PHASE_WAIT && g_cloud->task != nullptr) {
            g_cloud->task->dueTime.store(Now());
            MasterThread::Signal();
        }
        return RC_SUCCESS;
    }
    int result = GetCloudDownloadConfig();
    if (result == RC_SUCCESS) {
        result = Ingest_AcquireCloudDownloadReservation(&g_cloud->reservation);
        if (result != RC_SUCCESS)
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "System resource limitation (%s) prevented load for download task",
                    Ingest_ResourceLimitationText(result));
    }
    if (result == RC_SUCCESS) {
        VMTTask* slot = nullptr;
        if (CreateCloudDownloadTask(&slot)) {
            g_cloud->task = slot;
            return RC_SUCCESS;
        }
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create cloud download task");
        result = RC_FAILURE;
    }
    FreeContext(g_cloud);
    g_cloud = nullptr;
    return result;
}

PhaseResult DatabaseManager::PhasedCloudDownloadHandler(VMTTask* task) {
    CfgNode* root = SettingsRoot();
    CloudDownloadContext* cloud = nullptr;
    if (root != nullptr) {
        ScopedTreeLock lock(root);
        cloud = g_cloud;
    }
    if (cloud == nullptr) return PR_DONE;  // a slot without a download to run
    if (TaskEngine_IsShuttingDown()) return EndTask(cloud, false);

    PassOutcome outcome = RunPass(cloud);
    CleanUpPass(cloud);
    if (outcome == PASS_FATAL || TaskEngine_IsShuttingDown())
        return EndTask(cloud, outcome == PASS_FATAL);

    ScopedTreeLock lock(root);
    if (cloud->reload.load()) {
        // The settings changed meanwhile: what this pass found no longer
        // counts; start over from the new settings at their next run.
        CloudListText_Free(&cloud->list);
        int result = GetCloudDownloadConfig();
        if (result == RC_SUCCESS) {
            task->dueTime.store(cloud->nextRunTime);
            return PR_TIMED_WAIT;
        }
        lock.Unlock();
        return EndTask(cloud, result != RC_DISABLED);
    }
    int32_t phase = cloud->phase.load();
    if (phase == CLOUD_PHASE_LIST) CloudListText_Free(&cloud->list);
    switch (outcome) {
    case PASS_MORE:
        return PR_YIELD;
    case PASS_DONE:
        cloud->retryCount = 0;
        if (phase == CLOUD_PHASE_DOWNLOAD) {
            if (cloud->itemsLeft <= 0) {
                CloudListText_Free(&cloud->list);
                cloud->phase.store(CLOUD_PHASE_LIST);  // list again after the new last hour
            }
            return PR_YIELD;
        }
        break;
    case PASS_FAILED:
        if (cloud->retryCount < cloud->retryLimit) {
            ++cloud->retryCount;
            JOURNAL(JL_NOR, JS_WARN, JC_DBMGR, "Retrying failed cloud download in %d seconds",
                    cloud->retryDelay);
            task->dueTime.store(Now() + cloud->retryDelay);
            return PR_TIMED_WAIT;  // the same phase runs again
        }
        cloud->retryCount = 0;
        break;
    case PASS_FATAL:
        break;
    }
    // This run is over: sleep until the schedule's next run.
    CloudListText_Free(&cloud->list);
    CfgNode* node = root->FindPath(kCloudDownloadNodePath, false);
    int64_t next = node ? NextRunAfterRun(node, Now()) : 0;
    if (next <= 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to establish next run time");
        lock.Unlock();
        return EndTask(cloud, true);
    }
    cloud->nextRunTime = next;
    cloud->phase.store(CLOUD_PHASE_WAIT);
    task->dueTime.store(next);
    return PR_TIMED_WAIT;
}
