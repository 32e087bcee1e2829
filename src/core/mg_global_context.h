// The global context: the process-wide record of server-wide values that many
// components read without going through the settings tree (master clock,
// start time, processor and worker counts, listener addresses and ports, TLS
// context, web session limits, log-processing buffer sizes, database-repair
// state, the web root's file list, the report table's counters), and the
// table of libcurl entry points through which every libcurl call goes.
//
// GlobalContext::ClassInit takes a snapshot of the server settings once at
// start-up, on the main thread before any worker exists; later changes of
// those settings take effect at the next start. The snapshot values are then
// read without locks. Values other threads change later (clock, ports,
// worker count, repair state, report counters) are atomics with accessors.
//
// The settings tree lives in a higher layer, so the snapshot reads it
// through GlobalContextSource, which the server frame installs before
// ClassInit. The 1024 report slots belong to the report engine, which tags
// and keeps them; the context keeps only the table's shared counters.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Task workers: a configured count is used when it lies in 1..64; else the
// processor count when it lies in 4..64; else this many.
constexpr unsigned kWorkerCountMax = 64;
constexpr unsigned kWorkerCountProcessorMin = 4;
constexpr unsigned kWorkerCountDefault = 4;
// Defaults of the web session settings.
constexpr unsigned kDefaultSocketTimeout = 30;      // seconds
constexpr unsigned kDefaultSessionTimeout = 86400;  // seconds; also for a configured 0
constexpr unsigned kDefaultSessionLimit = 50;
// Sessions one user may hold; a login beyond it ends that user's least
// recently used one.
constexpr unsigned kDefaultUserSessionLimit = 10;
// Text size of the listener addresses (15 characters and a terminator).
constexpr size_t kGlobalAddressSize = 16;
// libcurl's global set-up flags (CURL_GLOBAL_ALL).
constexpr long kCurlGlobalInitFlags = 3;

// Settings paths of the snapshot.
constexpr const char* kSettingSocketTimeout = "preferences.server.socket_timeout";
constexpr const char* kSettingSessionTimeout = "preferences.server.session_timeout";
constexpr const char* kSettingSessionLimit = "preferences.server.session_limit";
constexpr const char* kSettingUserSessionLimit = "preferences.server.user_session_limit";
constexpr const char* kSettingWorkerCount = "preferences.server.task_worker_thread_count";
constexpr const char* kSettingStringBagBufferSize =
    "preferences.log.processing.string_bag_buffer_size";
constexpr const char* kSettingReceiveBufferSize = "preferences.log.processing.receive_buffer_size";
constexpr const char* kSettingHoldBufferSize = "preferences.log.processing.hold_buffer_size";
constexpr const char* kSettingFileDataSetFlushInterval =
    "preferences.log.processing.file_data_set_flush_interval";
constexpr const char* kSettingStreamDataSetFlushThreshold =
    "preferences.log.processing.stream_data_set_flush_threshold";
constexpr const char* kSettingStreamDataSetFlushInterval =
    "preferences.log.processing.stream_data_set_flush_interval";
// The top-level settings node ClassInit makes sure of.
constexpr const char* kSettingRolesNode = "roles";

// ---------------------------------------------------------------------------
// What the snapshot reads
// ---------------------------------------------------------------------------

// The settings tree as the global context sees it. The server frame installs
// one (over CfgTree::sm_settingsTree) before GlobalContext::ClassInit; it
// must outlive ClassInit.
class GlobalContextSource {
public:
    virtual ~GlobalContextSource() = default;
    // The settings tree's lock; reads and EnsureTopLevelNode happen between.
    virtual void LockSettings() = 0;
    virtual void UnlockSettings() = 0;
    // Typed reads of a dotted path. False when the node is missing or its
    // value does not read as the type; the caller then takes its default.
    virtual bool ReadUnsigned(const char* path, unsigned* value) = 0;
    virtual bool ReadInt(const char* path, int* value) = 0;
    // Creates the empty top-level node name when it is absent.
    virtual void EnsureTopLevelNode(const char* name) = 0;
};

// The servable files of the web root: paths relative to the root, ordered.
typedef std::set<std::string> WebFileSet;
// Fills *files with every file below directory (recursing, skipping names
// that begin with "."; links are not followed), each as prefix + relative
// path. False, journalled "Failure reading directory (%s)", when a directory
// cannot be listed. The web server may install its own filler.
typedef bool (*WebFileListInitFn)(WebFileSet* files, const char* directory, const char* prefix);
bool WebFileList_InitDefault(WebFileSet* files, const char* directory, const char* prefix);

// ---------------------------------------------------------------------------
// libcurl entry points
// ---------------------------------------------------------------------------

// The ten libcurl entry points every libcurl call of the server goes through,
// in this order. Filled at build time from the linked library.
struct CurlFunctionTable {
    CURLcode (*curl_global_init)(long flags);
    CURL* (*curl_easy_init)();
    CURLcode (*curl_easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*curl_easy_perform)(CURL* handle);
    CURLcode (*curl_easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*curl_easy_strerror)(CURLcode code);
    void (*curl_easy_cleanup)(CURL* handle);
    void (*curl_global_cleanup)();
    struct curl_slist* (*curl_slist_append)(struct curl_slist* list, const char* text);
    void (*curl_slist_free_all)(struct curl_slist* list);

    // True when the library can be used: always, with the linked table,
    // unless a test cleared it (CurlFunctionTable_SetAvailableForTest).
    bool IsAvailable() const;
    // Unloading the linked library does nothing.
    void Unload() {}
};

// The process's table. Tests may replace single entries (and must restore
// them).
extern CurlFunctionTable g_oCurlFunctionTable;
// One row per table slot, for loading the library by name; the server links
// it instead, so only diagnostics and tests read these rows.
struct CurlEntryPoint {
    const char* name;
    size_t offset;  // of the slot in CurlFunctionTable
};
extern const CurlEntryPoint kCurlEntryPoints[10];
// Test hook: makes IsAvailable answer available (true restores it).
void CurlFunctionTable_SetAvailableForTest(bool available);

// ---------------------------------------------------------------------------
// The global context
// ---------------------------------------------------------------------------

class GlobalContext {
public:
    // Takes the settings snapshot, sets up libcurl, counts processors and
    // workers and builds the web file list. A second call journals and
    // returns true. False (journalled) when libcurl is unavailable or fails
    // to set up, or the web root (or a directory below it) cannot be
    // listed; the start then fails with exit code 5. An empty web root is
    // no failure.
    static bool ClassInit();
    // Cleans up libcurl and frees the web file list. Tolerates a context
    // never initialised (journalled). Never fails.
    static void ClassFini();
    static bool IsInitDone() { return sm_bClassInitDone; }

    // Installs what ClassInit reads (null: no settings, every value takes
    // its default). Not owned. The web root is the root path table's
    // webclient entry.
    static void SetSource(GlobalContextSource* source) { sm_pSource = source; }
    // Replaces the web file list filler (null restores the default).
    static void SetWebFileListInit(WebFileListInitFn fn);

    // The worker-count rule (see kWorkerCountMax).
    static unsigned WorkerCountRule(unsigned configured, unsigned processors);

    // --- Snapshot, written by ClassInit only ---
    static unsigned GetProcessorCount() { return sm_nProcessorCount; }
    static unsigned GetSocketTimeout() { return sm_nSocketTimeout; }
    static unsigned GetSessionTimeout() { return sm_nSessionTimeout; }
    static unsigned GetSessionLimit() { return sm_nSessionLimit; }
    static unsigned GetUserSessionLimit() { return sm_nUserSessionLimit; }
    static int GetStringBagBufferSize() { return sm_nStringBagBufferSize; }
    static int GetReceiveBufferSize() { return sm_nReceiveBufferSize; }
    static int GetHoldBufferSize() { return sm_nHoldBufferSize; }
    // For tests that run log sources without ClassInit.
    static void SetHoldBufferSize(int size) { sm_nHoldBufferSize = size; }
    static int GetFileDataSetFlushInterval() { return sm_nFileDataSetFlushInterval; }
    static int GetStreamDataSetFlushThreshold() { return sm_nStreamDataSetFlushThreshold; }
    static int GetStreamDataSetFlushInterval() { return sm_nStreamDataSetFlushInterval; }
    // Owned by the context while it is initialised (empty otherwise).
    static const WebFileSet& GetWebFiles() { return sm_oWebFiles; }

    // --- Worker count: ClassInit, then the master thread (workers created) ---
    static unsigned GetWorkerCount() { return sm_nWorkerCount.load(std::memory_order_relaxed); }
    static void SetWorkerCount(unsigned n) { sm_nWorkerCount.store(n, std::memory_order_relaxed); }

    // --- Master clock: seconds since 1970, written by the master thread ---
    static int64_t GetMasterClock() { return sm_tMasterClock.load(std::memory_order_relaxed); }
    static void SetMasterClock(int64_t t) { sm_tMasterClock.store(t, std::memory_order_relaxed); }
    // The time source the master thread stores into the master clock
    // (seconds since 1970): time() unless a test installs its own (null
    // restores time()). Any thread may call these.
    typedef int64_t (*ClockSource)();
    static void SetClockSource(ClockSource source);
    static int64_t ReadClockSource();
    // Reads the time source, stores it as the master clock and returns it
    // (the master thread, every pass of its loop and of the drain).
    static int64_t TickMasterClock();
    // --- Start time: written when the server-running file is created ---
    static int64_t GetStartTime() { return sm_tStartTime.load(std::memory_order_relaxed); }
    static void SetStartTime(int64_t t) { sm_tStartTime.store(t, std::memory_order_relaxed); }

    // --- Listeners, written by the master thread (and ConfigureSSL) ---
    // Addresses are copied in (at most 15 characters kept) under a lock;
    // the getters copy out into buffer (size at least kGlobalAddressSize).
    static void SetWebAddress(const char* address);
    static void GetWebAddress(char* buffer, size_t size);
    static void SetMgLinkAddress(const char* address);
    static void GetMgLinkAddress(char* buffer, size_t size);
    static int GetHttpPort() { return sm_nHttpPort.load(); }
    static void SetHttpPort(int port) { sm_nHttpPort.store(port); }
    static int GetPrimaryPort() { return sm_nPrimaryPort.load(); }
    static void SetPrimaryPort(int port) { sm_nPrimaryPort.store(port); }
    static int GetHttpsPort() { return sm_nHttpsPort.load(); }
    static void SetHttpsPort(int port) { sm_nHttpsPort.store(port); }
    static int GetMgLinkPort() { return sm_nMgLinkPort.load(); }
    static void SetMgLinkPort(int port) { sm_nMgLinkPort.store(port); }
    // The TLS context (an SSL_CTX*, owned by the web layer) and its flags;
    // present only when HTTPS is configured.
    static void* GetTlsContext() { return sm_pTlsContext.load(); }
    static void SetTlsContext(void* context) { sm_pTlsContext.store(context); }
    static unsigned GetTlsFlags() { return sm_nTlsFlags.load(); }
    static void SetTlsFlags(unsigned flags) { sm_nTlsFlags.store(flags); }

    // --- Database repair after an unclean shutdown ---
    static std::atomic<bool> sm_bRepairNeeded;
    static std::atomic<bool> sm_bRepairInProgress;
    static std::atomic<bool> sm_bRepairDone;
    // Set by the hour repair at load when a database could not be repaired.
    static std::atomic<bool> sm_bRepairFailed;
    static std::atomic<float> sm_fRepairPercentDone;
    static std::atomic<float> sm_fRepairPercentStep;
    // Clears the four flags and both figures.
    static void ClearRepairState();

    // --- Report table counters (the slots belong to the report engine) ---
    static std::atomic<uint32_t> sm_nReportSerial;    // incremented per new report
    static std::atomic<uint32_t> sm_nReaperBusy;      // taken 0 -> 1 by compare-exchange
    static std::atomic<int64_t> sm_tLastReaping;      // seconds
    static std::atomic<uint32_t> sm_nDataReadGate;    // taken 0 -> 1 by compare-exchange

private:
    static bool sm_bClassInitDone;
    static GlobalContextSource* sm_pSource;
    static WebFileListInitFn sm_pfnWebFileListInit;

    static unsigned sm_nProcessorCount;
    static unsigned sm_nSocketTimeout;
    static unsigned sm_nSessionTimeout;
    static unsigned sm_nSessionLimit;
    static unsigned sm_nUserSessionLimit;
    static int sm_nStringBagBufferSize;
    static int sm_nReceiveBufferSize;
    static int sm_nHoldBufferSize;
    static int sm_nFileDataSetFlushInterval;
    static int sm_nStreamDataSetFlushThreshold;
    static int sm_nStreamDataSetFlushInterval;
    static WebFileSet sm_oWebFiles;

    static std::atomic<unsigned> sm_nWorkerCount;
    static std::atomic<int64_t> sm_tMasterClock;
    static std::atomic<ClockSource> sm_pfnClockSource;
    static std::atomic<int64_t> sm_tStartTime;
    static std::atomic<int> sm_nHttpPort;
    static std::atomic<int> sm_nPrimaryPort;
    static std::atomic<int> sm_nHttpsPort;
    static std::atomic<int> sm_nMgLinkPort;
    static std::atomic<void*> sm_pTlsContext;
    static std::atomic<unsigned> sm_nTlsFlags;
};
