// The files that say a server runs: the server-running file with its start
// time, and the pid file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "frame/mg_startup_files.h"
#include "settings/mg_cfg_node.h"

namespace {

// Marks on disk that a server is running, and recognises from a mark left behind that the previous
// run did not end properly. CreateServerRunningFile tests for the old file, records the unclean
// stop in the repair state and the settings, and then writes a new file with the start time;
// DeleteServerRunningFile removes it at shutdown. These functions share one path, formed on first
// use and kept in this buffer, where an empty string means not formed yet. The pid file is handled
// separately under a fixed name.
char g_serverRunningPath[kServerRunningPathSize] = "";

// Years in struct tm count from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as
// 2024-01. The fixed widths give 19 characters for a four-digit year, and the caller's buffer
// needs one more for the terminator.
void FormatLocalTime(time_t t, char* buffer, size_t size) {
    struct tm local = {};
    localtime_r(&t, &local);
    snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(local.tm_year + 1900),
             unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour),
             unsigned(local.tm_min), unsigned(local.tm_sec));
}

}  // namespace

// The settings must be loaded before the first call, or the name is formed with port 0 and stays
// so until a reset. With port 8080 the file is "server_running_8080.txt" in the program directory.
// Because the path is kept, shutdown deletes the file that was created even if the port setting
// has changed since.
const char* GetServerRunningFilePath() {
    if (g_serverRunningPath[0]) return g_serverRunningPath;
    // Read as the master thread reads it: a value that names no port
    // counts as missing.
    unsigned port = 0;
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindPath("preferences.protocols.http.port", false))
            ParsePortNumber(node->Value().c_str(), &port);
    }
    const char* directory = GetRootPath(RPT_PROGRAM_DIRECTORY);
    snprintf(g_serverRunningPath, sizeof g_serverRunningPath, kServerRunningFileFormat,
             directory ? directory : "", port);
    return g_serverRunningPath;
}

void ResetServerRunningFilePath() { g_serverRunningPath[0] = '\0'; }

// The existence of the file alone decides the result; its text or timestamp only makes the journal
// entry more useful.
ResultCode TestServerRunningFileExistence() {
    const char* function = "TestServerRunningFileExistence";
    const char* path = GetServerRunningFilePath();
    if (!MgxFile_Exists(path)) return RC_SUCCESS;
    FILE* file = MgxFile_Fopen(path, "r");
    if (file) {
        char text[kServerRunningReadSize] = {};
        // Reads at most 99 bytes, which leaves room for the terminator set at text[n].
        size_t n = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[n] = '\0';
        // Keeps just the first line, whichever line ending it has. When the character is not
        // found, strcspn gives the full length and the write lands on the terminator already
        // there.
        text[strcspn(text, "\n")] = '\0';
        text[strcspn(text, "\r")] = '\0';
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "The previous instance of Tallyvane (started at '%s') did not shutdown properly.",
                   text);
        return RC_NOT_SHUT_DOWN;
    }
    // Reached when the file exists but cannot be opened: its modification time stands in for the
    // start time, and if that fails too the time is reported as unknown.
    time_t mtime = 0;
    struct tm local = {};
    if (MgxFile_Stat(path, nullptr, &mtime, nullptr, nullptr) && localtime_r(&mtime, &local)) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "The previous instance of Tallyvane (timestamped '%04u-%02u-%02u "
                   "%02u:%02u:%02u') did not shutdown properly.",
                   unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1),
                   unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                   unsigned(local.tm_sec));
    } else {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "The previous instance of Tallyvane (unknown start time) did not shutdown "
                   "properly.");
    }
    return RC_NOT_SHUT_DOWN;
}

ResultCode CreateServerRunningFile() {
    const char* function = "CreateServerRunningFile";
    // Clears the repair state first, so that it is set again below only when an old file is found.
    GlobalContext::ClearRepairState();
    const char* path = GetServerRunningFilePath();
    ResultCode result = RC_SUCCESS;
    if (TestServerRunningFileExistence() == RC_NOT_SHUT_DOWN) {
        GlobalContext::sm_bRepairNeeded = true;
        GlobalContext::sm_fRepairPercentDone = 0.0f;
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Encountered server-running-file (%s) at creation -- deleting before re-creating",
                   path);
        if (!MgxFile_Remove(path)) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "The timestamp file (%s) for the previous instance of Tallyvane did not "
                       "delete successfully.",
                       path);
            // Remembered, but not the end: the code still tries to open the file for writing,
            // which would overwrite the old content.
            result = RC_DELETE_FAILED;
        }
        if (CfgNode* root = CfgTree::sm_settingsTree) {
            ScopedTreeLock lock(root);
            CfgNode* count = root->FindPath(kSettingCrashCount, false);
            CfgNode* when = root->FindPath(kSettingCrashTime, false);
            // Both nodes are looked up without being created; if either is missing, the crash is
            // not recorded in the settings.
            if (count && when) {
                int64_t crashes = 0;
                // A count that cannot be read starts from 0, so this crash is stored as 1; a
                // stored 2 becomes 3.
                if (!count->GetNodeValue(crashes)) crashes = 0;
                // Saved at once: a server that crashes again before an
                // orderly stop must still have counted this one.
                bool recorded = count->SetNodeValue(crashes + 1) &&
                                when->SetNodeValue(int64_t(time(nullptr))) && count->CommitNode();
                if (!recorded)
                    JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                               "Failed to record the unclean shutdown in '%s' (%" PRId64 ")",
                               kSettingCrashCount, crashes + 1);
            }
        }
    }
    FILE* file = MgxFile_Fopen(path, "w");
    if (!file) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "The timestamp file (%s) for this instance of Tallyvane did not create "
                   "successfully.",
                   path);
        // A failed delete is reported in preference to the failed open that followed it. A failed
        // write further down does replace it.
        return result == RC_DELETE_FAILED ? RC_DELETE_FAILED : RC_OPEN_FAILED;
    }
    time_t now = time(nullptr);
    // The same moment goes into the global context and into the file, so the two agree; it is set
    // even if the write below fails.
    GlobalContext::SetStartTime(int64_t(now));
    char stamp[64];
    FormatLocalTime(now, stamp, sizeof stamp);
    // Flushing here brings out a write error while it can still be journalled and returned; fputs
    // alone may only have filled the buffer.
    if (fputs(stamp, file) < 0 || fflush(file) != 0) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "The timestamp file (%s) for this instance of Tallyvane did not write "
                   "successfully.",
                   path);
        result = RC_WRITE_FAILED;
    }
    fclose(file);
    return result;
}

ResultCode CreatePidFile() {
    const char* function = "CreatePidFile";
    // A pid file left by an earlier run is removed first, and if that fails the old file stays and
    // no new one is written.
    if (MgxFile_Exists(kPidFileName) && !MgxFile_Remove(kPidFileName)) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed deleting file '%s'", kPidFileName);
        return RC_DELETE_FAILED;
    }
    FILE* file = MgxFile_Fopen(kPidFileName, "w");
    if (!file) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed opening file '%s'", kPidFileName);
        return RC_OPEN_FAILED;
    }
    fprintf(file, "%d", int(MgxProcess_GetId()));
    fclose(file);
    return RC_SUCCESS;
}

bool DeletePidFile() {
    if (MgxFile_Remove(kPidFileName)) return true;
    JOURNAL_AT("DeletePidFile", JL_ALW, JS_ERRO, JC_SHUTD, "Failed deleting file '%s'", kPidFileName);
    return false;
}

// Relies on the path kept since the start, so it must not follow a reset with a changed port,
// which would make it look for a different file.
bool DeleteServerRunningFile() {
    const char* path = GetServerRunningFilePath();
    if (MgxFile_Remove(path)) return true;
    JOURNAL_AT("DeleteServerRunningFile", JL_ALW, JS_ERRO, JC_SHUTD,
               "The timestamp file (%s) for this instance of Tallyvane did not delete successfully.",
               path);
    return false;
}
