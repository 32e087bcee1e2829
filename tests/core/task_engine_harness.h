// Test support for the task engine: settings in a map, a shutdown flag the
// test controls, a clock the test moves (the global context's clock source),
// the shutdown controller on a temporary program directory, journal capture,
// and starting and stopping the master thread with its workers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "core/mg_task.h"
#include "support/temp_dir.h"

class MapSettings : public TaskSettings {
public:
    void LockTree() override { m_lock.lock(); }
    void UnlockTree() override { m_lock.unlock(); }
    bool FindValue(const char* path, std::string* value) override {
        auto it = values.find(path);
        if (it == values.end()) return false;
        *value = it->second;
        return true;
    }
    bool SetValue(const char* path, const char* value) override {
        auto it = values.find(path);
        if (it == values.end()) return false;
        it->second = value;
        return true;
    }
    std::map<std::string, std::string> values;

private:
    std::recursive_mutex m_lock;
};

// Journal capture: every entry's text, formatted, and the texts of errors.
struct JournalCapture {
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::vector<std::string>& Errors() {
        static std::vector<std::string> errors;
        return errors;
    }
    static void Capture(const char*, int, const char*, unsigned, int, int severity,
                        JournalComponent, const char* format, ...)
        __attribute__((format(printf, 8, 9))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(Lock());
        Lines().push_back(text);
        if (severity == JS_ERRO) Errors().push_back(text);
    }
    JournalCapture() {
        Clear();
        JournalCallback = &Capture;
        g_journalLevel = JL_DUM;
    }
    ~JournalCapture() {
        JournalCallback = &JournalPrintf;
        g_journalLevel = JL_NOR;
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Lock());
        Lines().clear();
        Errors().clear();
    }
    static bool IsError(const std::string& text) {
        std::lock_guard<std::mutex> lock(Lock());
        return std::find(Errors().begin(), Errors().end(), text) != Errors().end();
    }
    static bool Has(const std::string& text) { return Count(text) > 0; }
    static int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(Lock());
        int n = 0;
        for (const std::string& line : Lines()) n += line == text;
        return n;
    }
};

// The main thread's shutting-down flag as the tests drive it, and the
// shutdown controller the engine posts to, on a program directory of its
// own (so the semaphore is the test's own too).
struct TestShutdown {
    static std::atomic<bool>& Flag() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static bool IsShuttingDown() { return Flag().load(); }
    static ShutdownController& Controller() { return ShutdownController::sm_oController; }
    // The reason the engine posted last (0: none since Open).
    static int PostedReason() { return Controller().Reason(); }
};
class ScopedShutdownController {
public:
    ScopedShutdownController() : m_dir("mg_task_sd_") {
        TestShutdown::Controller().Close();
        ok = TestShutdown::Controller().SetProgramDirectory(m_dir.path().c_str()) &&
             TestShutdown::Controller().Init(nullptr, false);
    }
    ~ScopedShutdownController() { TestShutdown::Controller().Close(); }
    bool ok = false;

private:
    TempDir m_dir;
};
struct TestClock {
    static std::atomic<int64_t>& Now() {
        static std::atomic<int64_t> now{1700000000};
        return now;
    }
    static int64_t Read() { return Now().load(); }
};

// Waits up to timeoutMs for condition; true when it came.
// The bound only keeps a broken run from hanging: a sanitizer build on a
// loaded machine may take many seconds for what normally takes a few
// milliseconds.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Frees every slot and zeroes every counter (between tests; no thread runs).
inline void ResetTaskTables() {
    for (int t = 0; t < kTaskTableCount; ++t) {
        const TaskTableInfo& info = TaskTable_Get(t);
        for (int i = 0; i < info.size; ++i) VMTTask_Clear(&info.slots[i]);
        info.inUse->store(0);
        info.lastClaimed->store(0);
        if (info.waiting != nullptr) info.waiting->store(0);
    }
    TaskTable_SharedLogSourceCount().store(0);
}

// A port nobody listens on right now (bind to 0, read it, close).
inline uint16_t FindFreePort() {
    MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    MgxSocket_close(s);
    return ntohs(address.sin_port);
}

// A blocking loopback client; -1 when the connection fails.
inline MgxSocket ConnectLoopback(uint16_t port) {
    MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        MgxSocket_close(s);
        return -1;
    }
    timeval timeout{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return s;
}

// The master thread and its workers, started on loopback with the HTTP
// listener on a port that was free when the harness was made (the server
// refuses port 0: it never listens where the system would choose).
class EngineHarness {
public:
    explicit EngineHarness(bool manualClock = true) {
        ResetTaskTables();
        TestShutdown::Flag().store(false);
        TaskShutdownAccess access;
        access.isShuttingDown = &TestShutdown::IsShuttingDown;
        TaskEngine_SetShutdownAccess(access);
        if (manualClock) GlobalContext::SetClockSource(&TestClock::Read);
        GlobalContext::SetTlsContext(nullptr);
        GlobalContext::SetHttpsPort(0);
        GlobalContext::SetMgLinkPort(0);
        GlobalContext::SetMgLinkAddress("");
        settings.values = {{"preferences.protocols.http", ""},
                           {"preferences.protocols.http.ip", "127.0.0.1"},
                           {"preferences.protocols.http.port", std::to_string(FindFreePort())}};
        TaskEngine_SetSettings(&settings);
    }
    ~EngineHarness() {
        if (master != nullptr) Stop();
        TaskEngine_SetSettings(nullptr);
        GlobalContext::SetClockSource(nullptr);
        TaskEngine_SetShutdownAccess(TaskShutdownAccess{});
    }
    void EnableMGLink(uint16_t port) {
        settings.values["preferences.protocols.mgp"] = "";
        settings.values["preferences.protocols.mgp.ip"] = "127.0.0.1";
        settings.values["preferences.protocols.mgp.port"] = std::to_string(port);
    }
    bool Start(int workers) {
        GlobalContext::SetWorkerCount(unsigned(workers));
        if (!MasterThread::ClassInit()) return false;
        master = MasterThread::GetReferencedToMasterThread();
        if (!master->CreateAndStart()) return false;
        return WaitFor([&] {
            return master->IsServing() && TaskEngine_WorkersRunning() == workers;
        });
    }
    // Sets the shutting-down flag and waits for the drain, moving the clock
    // on so that timed waits end.
    void Stop() {
        TestShutdown::Flag().store(true);
        MasterThread::Signal();
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done.load()) {
                TestClock::Now().fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        master->StopAndDelete();
        done.store(true);
        ticker.join();
        master->Release();
        master = nullptr;
        MasterThread::ClassFini();
    }
    uint16_t HttpPort() const { return master->ListenerPort(BS_HTTP); }
    uint16_t MGPPort() const { return master->ListenerPort(BS_MGP); }

    ScopedShutdownController shutdown;
    MapSettings settings;
    MasterThread* master = nullptr;
};
