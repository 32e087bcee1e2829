/*
 * Builds and holds the process-wide values that other components read directly: the settings
 * snapshot, clock, listener data, repair state and web file list, next to the table of libcurl
 * functions. ClassInit reads the settings through the installed source under its lock, then sets
 * up libcurl, ticks the clock, settles the worker count and lists the web root, and sets its done
 * flag only when all of that worked. A source or file-list filler must therefore be installed
 * before ClassInit runs. ClassFini undoes the libcurl set-up and frees the file list, after which
 * ClassInit may run again. Snapshot values are plain statics, the two address texts share one
 * mutex, and the values that change at run time are atomics.
 */
#include "core/mg_global_context.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"

// ---------------------------------------------------------------------------
// libcurl entry points
// ---------------------------------------------------------------------------

CurlFunctionTable g_oCurlFunctionTable = {
    curl_global_init,   curl_easy_init,      curl_easy_setopt,    curl_easy_perform,
    curl_easy_getinfo,  curl_easy_strerror,  curl_easy_cleanup,   curl_global_cleanup,
    curl_slist_append,  curl_slist_free_all,
};

// Each offset is tied to its name through offsetof, so these rows stay right if the struct's
// members are reordered. The function table above is filled by position and has to follow the
// struct's order.
const CurlEntryPoint kCurlEntryPoints[10] = {
    {"curl_global_init", offsetof(CurlFunctionTable, curl_global_init)},
    {"curl_easy_init", offsetof(CurlFunctionTable, curl_easy_init)},
    {"curl_easy_setopt", offsetof(CurlFunctionTable, curl_easy_setopt)},
    {"curl_easy_perform", offsetof(CurlFunctionTable, curl_easy_perform)},
    {"curl_easy_getinfo", offsetof(CurlFunctionTable, curl_easy_getinfo)},
    {"curl_easy_strerror", offsetof(CurlFunctionTable, curl_easy_strerror)},
    {"curl_easy_cleanup", offsetof(CurlFunctionTable, curl_easy_cleanup)},
    {"curl_global_cleanup", offsetof(CurlFunctionTable, curl_global_cleanup)},
    {"curl_slist_append", offsetof(CurlFunctionTable, curl_slist_append)},
    {"curl_slist_free_all", offsetof(CurlFunctionTable, curl_slist_free_all)},
};

namespace {
// Kept apart from the table: clearing it makes ClassInit refuse to start, but the function
// pointers stay filled in.
std::atomic<bool> g_bCurlAvailable{true};
}  // namespace

bool CurlFunctionTable::IsAvailable() const { return g_bCurlAvailable.load(); }

void CurlFunctionTable_SetAvailableForTest(bool available) { g_bCurlAvailable.store(available); }

// ---------------------------------------------------------------------------
// The web file list
// ---------------------------------------------------------------------------

namespace {

// Walks one directory level and calls itself for each subdirectory. directory must end in "/",
// because names are appended to it directly; relative is the same position as seen from the root.
// With root "/web/" and relative "", the file "/web/js/a.js" is stored as "js/a.js". On failure,
// the names already inserted stay in *files.
bool AddDirectory(WebFileSet* files, const std::string& directory, const std::string& relative) {
    DirIterator* it = OpenDir(directory.c_str());
    if (!it) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failure reading directory (%s)", directory.c_str());
        return false;
    }
    bool ok = true;
    while (const char* name = ReadDir(it)) {
        // This test has to come before the directory branch: "." would make the walk enter the
        // same directory again without end, and ".." would climb above the root.
        if (name[0] == '.') continue;  // ".", ".." and hidden names
        uint32_t attributes = DirIterator_GetAttributes(it);
        // Links are never followed: a link could lead out of the web root.
        if (attributes & (MGX_FILE_ATTRIBUTE_REPARSE_POINT | MGX_FILE_ATTRIBUTE_SYSTEM)) continue;
        if (attributes & MGX_FILE_ATTRIBUTE_DIRECTORY) {
            std::string sub = directory + name + "/";
            if (!AddDirectory(files, sub, relative + name + "/")) {
                ok = false;
                // Leaves the loop instead of returning, so that this level's iterator is still
                // closed on the way out.
                break;
            }
        } else {
            files->insert(relative + name);
        }
    }
    CloseDir(it);
    return ok;
}

}  // namespace

bool WebFileList_InitDefault(WebFileSet* files, const char* directory, const char* prefix) {
    // The empty string is rejected here because back() below needs at least one character.
    if (!files || !directory || !*directory) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failure reading directory (%s)",
                directory ? directory : "");
        return false;
    }
    std::string dir = directory;
    if (dir.back() != '/') dir += '/';
    // Running out of memory becomes an ordinary false, so ClassInit handles it like an unreadable
    // directory.
    try {
        return AddDirectory(files, dir, prefix ? prefix : "");
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_CRIT, JC_WEBSE, "Out of memory listing directory (%s)", directory);
        return false;
    }
}

// ---------------------------------------------------------------------------
// The global context
// ---------------------------------------------------------------------------

bool GlobalContext::sm_bClassInitDone = false;
GlobalContextSource* GlobalContext::sm_pSource = nullptr;
// Never null: it starts with the default filler and SetWebFileListInit maps null back to it, so
// ClassInit calls it without a check.
WebFileListInitFn GlobalContext::sm_pfnWebFileListInit = WebFileList_InitDefault;

unsigned GlobalContext::sm_nProcessorCount = 0;
unsigned GlobalContext::sm_nSocketTimeout = 0;
unsigned GlobalContext::sm_nSessionTimeout = 0;
unsigned GlobalContext::sm_nSessionLimit = 0;
unsigned GlobalContext::sm_nUserSessionLimit = 0;
int GlobalContext::sm_nStringBagBufferSize = 0;
int GlobalContext::sm_nReceiveBufferSize = 0;
int GlobalContext::sm_nHoldBufferSize = 0;
int GlobalContext::sm_nFileDataSetFlushInterval = 0;
int GlobalContext::sm_nStreamDataSetFlushThreshold = 0;
int GlobalContext::sm_nStreamDataSetFlushInterval = 0;
WebFileSet GlobalContext::sm_oWebFiles;

std::atomic<unsigned> GlobalContext::sm_nWorkerCount{0};
std::atomic<int64_t> GlobalContext::sm_tMasterClock{0};
std::atomic<GlobalContext::ClockSource> GlobalContext::sm_pfnClockSource{nullptr};

void GlobalContext::SetClockSource(ClockSource source) { sm_pfnClockSource.store(source); }

// The pointer is loaded once into a local. Testing and calling the atomic separately could call
// null if another thread restored the default in between.
int64_t GlobalContext::ReadClockSource() {
    ClockSource source = sm_pfnClockSource.load();
    return source != nullptr ? source() : int64_t(time(nullptr));
}

// Returns the very reading it stored, so the caller and readers of the master clock agree even
// when the second changes during the call.
int64_t GlobalContext::TickMasterClock() {
    int64_t now = ReadClockSource();
    SetMasterClock(now);
    return now;
}
std::atomic<int64_t> GlobalContext::sm_tStartTime{0};
std::atomic<int> GlobalContext::sm_nHttpPort{0};
std::atomic<int> GlobalContext::sm_nPrimaryPort{0};
std::atomic<int> GlobalContext::sm_nHttpsPort{0};
std::atomic<int> GlobalContext::sm_nMgLinkPort{0};
std::atomic<void*> GlobalContext::sm_pTlsContext{nullptr};
std::atomic<unsigned> GlobalContext::sm_nTlsFlags{0};

std::atomic<bool> GlobalContext::sm_bRepairNeeded{false};
std::atomic<bool> GlobalContext::sm_bRepairInProgress{false};
std::atomic<bool> GlobalContext::sm_bRepairDone{false};
std::atomic<bool> GlobalContext::sm_bRepairFailed{false};
std::atomic<float> GlobalContext::sm_fRepairPercentDone{0.0f};
std::atomic<float> GlobalContext::sm_fRepairPercentStep{0.0f};

std::atomic<uint32_t> GlobalContext::sm_nReportSerial{0};
std::atomic<uint32_t> GlobalContext::sm_nReaperBusy{0};
std::atomic<int64_t> GlobalContext::sm_tLastReaping{0};
std::atomic<uint32_t> GlobalContext::sm_nDataReadGate{0};

namespace {

// Guards both address buffers below. A text cannot be swapped atomically, so an unlocked reader
// could see half of the old address and half of the new.
std::mutex g_addressMutex;
char g_szWebAddress[kGlobalAddressSize] = {};
char g_szMgLinkAddress[kGlobalAddressSize] = {};

// The default is assigned again after a failed read, so whatever the source may have left in value
// is discarded. A null source gives the default too.
unsigned ReadUnsigned(GlobalContextSource* source, const char* path, unsigned def) {
    unsigned value = def;
    if (!source || !source->ReadUnsigned(path, &value)) value = def;
    return value;
}

int ReadInt(GlobalContextSource* source, const char* path, int def) {
    int value = def;
    if (!source || !source->ReadInt(path, &value)) value = def;
    return value;
}

}  // namespace

void GlobalContext::SetWebFileListInit(WebFileListInitFn fn) {
    sm_pfnWebFileListInit = fn ? fn : WebFileList_InitDefault;
}

// Configured 6 gives 6 whatever the machine has. Configured 0 with 8 processors gives 8, and with
// 2 processors gives 4. An excessive value is not clamped: configured 100 with 128 processors also
// gives 4.
unsigned GlobalContext::WorkerCountRule(unsigned configured, unsigned processors) {
    if (configured >= 1 && configured <= kWorkerCountMax) return configured;
    if (processors >= kWorkerCountProcessorMin && processors <= kWorkerCountMax) return processors;
    return kWorkerCountDefault;
}

void GlobalContext::SetWebAddress(const char* address) {
    std::lock_guard<std::mutex> guard(g_addressMutex);
    MgxString_Copy(g_szWebAddress, sizeof g_szWebAddress, address ? address : "");
}

void GlobalContext::GetWebAddress(char* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(g_addressMutex);
    if (buffer && size) MgxString_Copy(buffer, size, g_szWebAddress);
}

void GlobalContext::SetMgLinkAddress(const char* address) {
    std::lock_guard<std::mutex> guard(g_addressMutex);
    MgxString_Copy(g_szMgLinkAddress, sizeof g_szMgLinkAddress, address ? address : "");
}

void GlobalContext::GetMgLinkAddress(char* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(g_addressMutex);
    if (buffer && size) MgxString_Copy(buffer, size, g_szMgLinkAddress);
}

// Six separate stores, not one atomic step: a thread reading meanwhile can see some values cleared
// and others not.
void GlobalContext::ClearRepairState() {
    sm_bRepairNeeded.store(false);
    sm_bRepairInProgress.store(false);
    sm_bRepairDone.store(false);
    sm_bRepairFailed.store(false);
    sm_fRepairPercentDone.store(0.0f);
    sm_fRepairPercentStep.store(0.0f);
}

// The done flag is set last, so after a failed call a further one runs the whole sequence again.
// Settings read before the failure keep their new values.
bool GlobalContext::ClassInit() {
    if (sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_GLOBA, "'sm_bClassInitDone' is already true");
        return true;
    }
    GlobalContextSource* source = sm_pSource;
    if (!source)
        JOURNAL(JL_NOR, JS_WARN, JC_GLOBA,
                "No settings source installed -- server settings take their defaults");

    if (source) source->LockSettings();
    sm_nSocketTimeout = ReadUnsigned(source, kSettingSocketTimeout, kDefaultSocketTimeout);
    // Read with default 0, so a missing setting and a configured 0 both end as 86400. The socket
    // timeout above has no such step, and a configured 0 stays 0.
    sm_nSessionTimeout = ReadUnsigned(source, kSettingSessionTimeout, 0);
    if (sm_nSessionTimeout == 0) sm_nSessionTimeout = kDefaultSessionTimeout;
    sm_nSessionLimit = ReadUnsigned(source, kSettingSessionLimit, kDefaultSessionLimit);
    sm_nUserSessionLimit = ReadUnsigned(source, kSettingUserSessionLimit, kDefaultUserSessionLimit);
    sm_nStringBagBufferSize = ReadInt(source, kSettingStringBagBufferSize, 0);
    sm_nReceiveBufferSize = ReadInt(source, kSettingReceiveBufferSize, 0);
    // With receive 65536 and hold 32768, receive is lowered to 32768. A missing hold size counts
    // as 0 and so brings a positive receive size down to 0.
    sm_nHoldBufferSize = ReadInt(source, kSettingHoldBufferSize, 0);
    // Received data is moved into the hold buffer, so it never takes more.
    if (sm_nHoldBufferSize < sm_nReceiveBufferSize) sm_nReceiveBufferSize = sm_nHoldBufferSize;
    sm_nFileDataSetFlushInterval = ReadInt(source, kSettingFileDataSetFlushInterval, 0);
    sm_nStreamDataSetFlushThreshold = ReadInt(source, kSettingStreamDataSetFlushThreshold, 0);
    sm_nStreamDataSetFlushInterval = ReadInt(source, kSettingStreamDataSetFlushInterval, 0);
    if (source) {
        source->EnsureTopLevelNode(kSettingRolesNode);
        source->UnlockSettings();
    }

    if (!g_oCurlFunctionTable.IsAvailable()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failure loading CURL library");
        return false;
    }
    // A failed set-up is not paired with curl_global_cleanup; the later failure over the web root
    // is, because by then this call has succeeded.
    int curlResult = int(g_oCurlFunctionTable.curl_global_init(kCurlGlobalInitFlags));
    if (curlResult != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failure initializing CURL (curl_global_init = %d)",
                curlResult);
        g_oCurlFunctionTable.Unload();
        return false;
    }

    // The databases, their log sources and the cloud download load before
    // the master thread's first tick and schedule themselves from this
    // clock: it must already read the time then.
    TickMasterClock();

    uint32_t processors = 0;
    // An unknown count is taken as 1, which is below the rule's minimum of 4, so without a
    // configured count the default applies.
    if (!MgxSystem_GetProcessorCount(&processors) || processors == 0) processors = 1;
    sm_nProcessorCount = processors;

    if (source) source->LockSettings();
    // 0 lies outside 1..64, so a missing setting passes the choice on to the processor count.
    unsigned configured = ReadUnsigned(source, kSettingWorkerCount, 0);
    if (source) source->UnlockSettings();
    SetWorkerCount(WorkerCountRule(configured, sm_nProcessorCount));

    // A web root that cannot be read stops the start; an empty one only
    // leaves nothing to serve.
    sm_oWebFiles.clear();
    const char* webRoot = GetRootPath(RPT_WEBCLIENT);
    if (!webRoot || !sm_pfnWebFileListInit(&sm_oWebFiles, webRoot, "")) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failure initializing web file access.");
        // Drops the names gathered before the listing failed, so GetWebFiles does not show a
        // partial list.
        sm_oWebFiles.clear();
        // Balance the set-up above, so a later attempt starts clean.
        g_oCurlFunctionTable.curl_global_cleanup();
        return false;
    }

    JOURNAL(JL_DEB, JS_INFO, JC_GLOBA, "Startup complete -- CPUs = %u", sm_nProcessorCount);
    sm_bClassInitDone = true;
    return true;
}

// The done flag guards the libcurl clean-up, so a repeated call does not run it twice. Snapshot
// values, ports and counters are left as they were.
void GlobalContext::ClassFini() {
    if (!sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_GLOBA, "'sm_bClassInitDone' is already false");
        return;
    }
    g_oCurlFunctionTable.curl_global_cleanup();
    g_oCurlFunctionTable.Unload();
    // The old contents die with the temporary at the end of this statement, so nothing may still
    // be iterating over the set returned by GetWebFiles.
    WebFileSet().swap(sm_oWebFiles);
    JOURNAL(JL_DEB, JS_INFO, JC_GLOBA, "Shutdown complete");
    sm_bClassInitDone = false;
}
