// Cloud log download: appliances that log to the cloud portal leave one zip
// archive per log hour there; one task fetches them over HTTPS, unpacks each
// into a local directory and records the last hour fetched, so that a
// local-directory log source watching that directory reads them like any
// other log file.
//
// The task (kind 12, phase DatabaseManager::PhasedCloudDownloadHandler) runs
// in three phases: 0 waits for the next run of the schedule under
// preferences.cloud_download, 1 lists the completed hours after the last one
// fetched (at most list_limit per list), 2 downloads the listed hours one per
// pass, in list order. A run lists again after each list it worked through
// and ends when a list is empty; the next run is the schedule's next slot
// after the end of this one, never the same moment again (a frequency whose
// start is "1", now, would otherwise be due at once after every run). One
// hour:
//   1. "_TempVMTCloud_" below the target directory is emptied (or made), the
//      archive is written there as "download.zip" and unpacked with
//      ZipExtractStored; the first entry's name is the log file's name.
//   2. The log file moves into the target directory unless that directory
//      already holds the name, or the name followed by ".done" (read and
//      post-processed by the directory source): then the download is dropped.
//   3. last_log_hour becomes the hour and is committed; the next list starts
//      one hour after it. A crash before the commit fetches the hour again,
//      and step 2 keeps the file the directory already has.
// Network and HTTP failures, and archives that do not unpack, are retried
// after retry_delay seconds up to retry_limit times; a network failure then
// waits for the next scheduled run, an archive that never unpacks is skipped
// (journalled as an error) so that it cannot hold back every later hour.
// Local file-system failures, password decoding failures and unreadable list
// items end the task; the next settings change starts it again.
//
// Transfers block their worker, but never for long: every request has a
// connect time-out and a low-speed limit, and a transfer is aborted at once
// when the server begins to shut down. The API password travels in the
// query string (the portal's protocol), so no URL is ever journalled and
// libcurl's verbose mode stays off; decoded passwords, the URL and the
// encoded copies are overwritten with zeros when the request is done.
// Certificates are always verified against the CA file of the server's
// outgoing requests (ingest/mg_outbound_transfer.h); the settings
// verify_peer and verify_host can turn checks off, which the configuration
// read journals as a warning.
//
// Locks: the one context belongs to the task while it runs; the settings-tree
// lock (CfgTree::sm_settingsTree) guards its creation and release, the
// reload flag and the due time that LoadCloudDownloadTask touches, and every
// settings read and write of the task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/mg_task.h"

struct ResourceReservation;

// ---------------------------------------------------------------------------
// Settings and limits
// ---------------------------------------------------------------------------

constexpr const char* kCloudDownloadNodePath = "preferences.cloud_download";
// The portal's host when the settings name none (a deployment's own value).
constexpr const char* kCloudDefaultHostname = "logs.cloud-portal.example";
// Host name, API user name and encoded password: at most 127 characters.
constexpr size_t kCloudTextSize = 128;
// The target directory is at most this long, so that 64 more characters
// for a file name still fit kCloudDirectorySize.
constexpr size_t kCloudDirectoryMax = 192;
constexpr size_t kCloudDirectorySize = 256;
constexpr int32_t kCloudDefaultListLimit = 24;
constexpr int32_t kCloudDefaultRetryLimit = 5;
constexpr int32_t kCloudDefaultRetryDelay = 10;  // seconds
// A list answer that grows past this many bytes is refused: a portal that
// never ends its answer cannot take the server's memory. An answer of the
// default 24 hours is a few kilobytes.
constexpr size_t kCloudMaxListBytes = 64 * 1024 * 1024;

// The working directory below the target directory, and the archive in it.
constexpr const char* kCloudTempDirectoryName = "_TempVMTCloud_";
constexpr const char* kCloudArchiveName = "download.zip";
// A log file that a directory source has read and post-processed.
constexpr const char* kCloudDoneSuffix = ".done";

// The requests (host, URL-encoded user name and password, then the figures;
// dates in milliseconds since 1970).
constexpr const char* kCloudListRequest =
    "https://%s/reportpod/logs/list?apiUsername=%s&apiPassword=%s&type=hour&start=0&limit=%d"
    "&startDate=%llu&endDate=%llu";
constexpr const char* kCloudDownloadRequest =
    "https://%s/reportpod/logs/download?apiUsername=%s&apiPassword=%s&type=hour&items=%llu";
constexpr const char* kCloudCheckRequest =
    "https://%s/reportpod/logs/list?apiUsername=%s&apiPassword=%s&type=hour&start=0&limit=1"
    "&startDate=%llu&endDate=%llu";
// Room for a request URL: the host and two fully escaped texts fit.
constexpr size_t kCloudUrlSize = 1024;
// Room for one URL-encoded text of kCloudTextSize - 1 characters.
constexpr size_t kCloudEncodedSize = 3 * kCloudTextSize + 8;

// ---------------------------------------------------------------------------
// The context
// ---------------------------------------------------------------------------

enum CloudDownloadPhase : int32_t {
    CLOUD_PHASE_WAIT = 0,      // timed wait until the next run time
    CLOUD_PHASE_LIST = 1,
    CLOUD_PHASE_DOWNLOAD = 2,
};

// The answer of a list request, grown by DatabaseManager::HourListCB and
// always NUL-terminated while text is not null. Owned by whoever made the
// request; freed with CloudListText_Free.
struct CloudListText {
    char* text = nullptr;
    size_t length = 0;
};
void CloudListText_Free(CloudListText* list);

// The one cloud download context of the process. Created by
// GetCloudDownloadConfig, freed when the task ends.
struct CloudDownloadContext {
    VMTTask* task;                      // kept when the settings are read again
    FILE* archive;                      // the open "download.zip" while downloading
    CloudListText list;                 // the answer of the last list request
    size_t listCursor;                  // offset in list.text of the next item
    ResourceReservation* reservation;   // kept when the settings are read again
    int32_t retryCount;                 // failed attempts so far
    int32_t itemsLeft;                  // archives still to fetch from the list
    uint64_t archiveBytes;              // written to the archive by ZipDownCB
    std::atomic<int32_t> phase;         // CloudDownloadPhase
    std::atomic<bool> reload;           // the settings changed; read them again
    int32_t listLimit;
    int32_t retryLimit;
    int32_t retryDelay;                 // seconds
    uint64_t lastLogHour;               // seconds since 1970; 0: everything
    int64_t nextRunTime;                // seconds since 1970
    bool verifyHost;
    bool verifyPeer;
    char hostname[kCloudTextSize];
    char username[kCloudTextSize];
    char password[kCloudTextSize];      // encoded, as stored
    char directory[kCloudDirectorySize];  // "/" separators and a final "/"
};

// The context while the task exists, else null. Read and use it only under
// the settings-tree lock (for diagnostics and tests).
const CloudDownloadContext* CloudDownload_Context();

// Frees a context the task left behind because it never ran (the master
// thread stopped first): its list, reservation and memory. Called by
// DatabaseManager::ClassFini once no worker runs.
void CloudDownload_Fini();

// The operations themselves are members of DatabaseManager (mg_profile.h):
// LoadCloudDownloadTask, GetCloudDownloadConfig, PhasedCloudDownloadHandler,
// HourListCB, ZipDownCB and ValidateCloudAuth.
