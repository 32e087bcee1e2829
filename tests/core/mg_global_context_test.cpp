/*
 * Checks the start and stop of the server-wide context: settings are read from a source under its
 * lock, adjusted and kept as a snapshot, CURL is initialised, and the files below the web root are
 * listed. The fixture supplies a fake settings source, a temporary web root and a journal capture,
 * then drives ClassInit, the getters and ClassFini in that order. The context, the root path table
 * and the CURL function table are process-wide, so tests must undo what they change. The closing
 * tests cover the worker count rule, the CURL table, shared addresses and counters, and the
 * replaceable clock.
 */
#include "core/mg_global_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"

namespace {

// Settings as a flat map of dotted paths to texts, read the way the settings
// tree's typed reads do: a value that is not a whole number does not read.
class FakeSource : public GlobalContextSource {
public:
    // A counter stands in for the lock: reads check that it is above 0, and tests check that it is
    // back at 0 after a start.
    void LockSettings() override { ++depth; }
    void UnlockSettings() override { --depth; }
    bool ReadUnsigned(const char* path, unsigned* value) override {
        EXPECT_GT(depth, 0) << path;
        auto it = values.find(path);
        // The minus sign is refused by hand because strtoul accepts it and wraps, turning "-5"
        // into a huge value instead of an unreadable one.
        if (it == values.end() || it->second.empty() || it->second[0] == '-') return false;
        char* end = nullptr;
        unsigned long v = strtoul(it->second.c_str(), &end, 10);
        // Parsing must have reached the end of the text: "ten" stops at its first letter, so the
        // read fails and leaves *value untouched.
        if (*end) return false;
        *value = unsigned(v);
        return true;
    }
    // Unlike the unsigned read, a leading minus is accepted here.
    bool ReadInt(const char* path, int* value) override {
        EXPECT_GT(depth, 0) << path;
        auto it = values.find(path);
        if (it == values.end() || it->second.empty()) return false;
        char* end = nullptr;
        long v = strtol(it->second.c_str(), &end, 10);
        if (*end) return false;
        *value = int(v);
        return true;
    }
    // Records the request and creates nothing, so a test can compare exactly which names were
    // asked for.
    void EnsureTopLevelNode(const char* name) override {
        EXPECT_GT(depth, 0);
        ensured.push_back(name);
    }

    int depth = 0;
    std::map<std::string, std::string> values;
    std::vector<std::string> ensured;
};

// Sets up everything ClassInit needs and restores the process-wide state afterwards. A test may
// replace the source, the web root or the file list filler before it calls ClassInit.
class GlobalContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before SetWebRoot overwrites the entry, so that TearDown can put the original
        // pointer back.
        savedWebRoot_ = RootPathTable[RPT_WEBCLIENT];
        SetWebRoot(dir_ + "/web/");
        MgxDir_Create((dir_ + "/web").c_str());
        Write("web/index.html");
        GlobalContext::SetSource(&source_);
    }
    void TearDown() override {
        // Runs even when the test has stopped the context already; a second ClassFini just
        // journals. It also covers tests that end early on a failed ASSERT.
        GlobalContext::ClassFini();
        // source_ is destroyed with the fixture, so the context must not keep a pointer to it.
        GlobalContext::SetSource(nullptr);
        GlobalContext::SetWebFileListInit(nullptr);
        CurlFunctionTable_SetAvailableForTest(true);
        // The entry still points into webRoot_, which goes away with the fixture.
        RootPathTable[RPT_WEBCLIENT] = savedWebRoot_;
    }
    // Whether some entry's message is exactly `text`.
    bool Journalled(const std::string& text) const { return journal_.Find(text).has_value(); }
    // The webclient root entry ("" leaves it unfilled).
    void SetWebRoot(const std::string& root) {
        // The table holds a bare pointer, so the text is kept in a member first and the pointer
        // taken after each assignment, which may move the buffer.
        webRoot_ = root;
        RootPathTable[RPT_WEBCLIENT] = webRoot_.empty() ? nullptr : webRoot_.c_str();
    }
    void Write(const std::string& relative) { WriteFile(temp_.file(relative), "x"); }
    TempDir temp_{"mg_globalctx_"};
    JournalCapture journal_{JL_DEB};
    // Depends on temp_ being declared, and therefore constructed, before it.
    std::string dir_ = temp_.path();
    std::string webRoot_;
    const char* savedWebRoot_ = nullptr;
    FakeSource source_;
};

// A configured count from 1 to 64 is taken as it is. For 0 or anything above 64 the processor
// count decides, if it lies between 4 and 64; otherwise the result is 4. So 65 configured with 8
// processors gives 8, and 0 with 65 processors gives 4.
TEST(GlobalContextRuleTest, WorkerCount) {
    struct Case {
        unsigned configured;
        unsigned processors;
        unsigned expected;
    };
    const Case kCases[] = {
        {0, 2, 4},    {0, 8, 8},    {0, 128, 4}, {64, 2, 64}, {65, 8, 8}, {65, 2, 4},
        {1, 128, 1},  {0, 4, 4},    {0, 3, 4},   {0, 64, 64}, {0, 65, 4}, {0, 1, 4},
        {4294967295u, 16, 16},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(c.expected, GlobalContext::WorkerCountRule(c.configured, c.processors))
            << c.configured << " configured, " << c.processors << " processors";
}

TEST_F(GlobalContextTest, SnapshotOfTheSettings) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        unsigned socketTimeout, sessionTimeout, sessionLimit;
        int receive, hold;
        // Rows that leave this out expect the default limit of 10; the session timeout 0 row sets
        // it to 2.
        unsigned userSessionLimit = 10;
    };
    // The receive size may not exceed the hold size: 65536 against 4096 becomes 4096, and 1024
    // against an unset hold of 0 becomes 0. A session timeout of 0 is replaced by the default
    // 86400, just as an unreadable one is.
    const Case kCases[] = {
        {"defaults", {}, 30, 86400, 50, 0, 0},
        {"session timeout 0",
         {{kSettingSessionTimeout, "0"}, {kSettingSocketTimeout, "7"}, {kSettingSessionLimit, "3"},
          {kSettingUserSessionLimit, "2"}},
         7, 86400, 3, 0, 0, 2},
        {"unreadable values take defaults",
         {{kSettingSessionTimeout, "ten"}, {kSettingSocketTimeout, "-5"}, {kSettingHoldBufferSize, "x"},
          {kSettingUserSessionLimit, "many"}},
         30, 86400, 50, 0, 0},
        {"receive above hold is lowered",
         {{kSettingReceiveBufferSize, "65536"}, {kSettingHoldBufferSize, "4096"},
          {kSettingSessionTimeout, "600"}},
         30, 600, 50, 4096, 4096},
        {"receive below hold stays",
         {{kSettingReceiveBufferSize, "1024"}, {kSettingHoldBufferSize, "4096"}}, 30, 86400, 50,
         1024, 4096},
        {"receive without hold becomes 0", {{kSettingReceiveBufferSize, "1024"}}, 30, 86400, 50,
         0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        source_.values = c.values;
        // The fake appends on each start, so without clearing, the second row would see "roles"
        // twice.
        source_.ensured.clear();
        ASSERT_TRUE(GlobalContext::ClassInit());
        EXPECT_EQ(0, source_.depth);  // every lock released
        EXPECT_EQ(c.socketTimeout, GlobalContext::GetSocketTimeout());
        EXPECT_EQ(c.sessionTimeout, GlobalContext::GetSessionTimeout());
        EXPECT_EQ(c.sessionLimit, GlobalContext::GetSessionLimit());
        EXPECT_EQ(c.userSessionLimit, GlobalContext::GetUserSessionLimit());
        EXPECT_EQ(c.receive, GlobalContext::GetReceiveBufferSize());
        EXPECT_EQ(c.hold, GlobalContext::GetHoldBufferSize());
        EXPECT_EQ(std::vector<std::string>{"roles"}, source_.ensured);
        // Needed inside the loop: while the context is started, another ClassInit would keep the
        // old snapshot and the next row would be compared with stale values.
        GlobalContext::ClassFini();
    }

    // A different number for each remaining setting, so a getter wired to the wrong one shows up.
    source_.values = {{kSettingStringBagBufferSize, "8192"},
                      {kSettingFileDataSetFlushInterval, "60"},
                      {kSettingStreamDataSetFlushThreshold, "1000"},
                      {kSettingStreamDataSetFlushInterval, "30"},
                      {kSettingWorkerCount, "12"}};
    ASSERT_TRUE(GlobalContext::ClassInit());
    EXPECT_EQ(8192, GlobalContext::GetStringBagBufferSize());
    EXPECT_EQ(60, GlobalContext::GetFileDataSetFlushInterval());
    EXPECT_EQ(1000, GlobalContext::GetStreamDataSetFlushThreshold());
    EXPECT_EQ(30, GlobalContext::GetStreamDataSetFlushInterval());
    EXPECT_EQ(12u, GlobalContext::GetWorkerCount());
    // The count depends on the machine, so the expected value comes from the platform call instead
    // of a constant.
    uint32_t processors = 0;
    MgxSystem_GetProcessorCount(&processors);
    EXPECT_EQ(processors, GlobalContext::GetProcessorCount());
    EXPECT_TRUE(Journalled("Startup complete -- CPUs = " + std::to_string(processors)));

    // A second ClassInit only journals.
    source_.values[kSettingWorkerCount] = "3";
    EXPECT_TRUE(GlobalContext::ClassInit());
    EXPECT_TRUE(Journalled("'sm_bClassInitDone' is already true"));
    // Still 12 and not the 3 just stored: settings are not read again until the context has been
    // stopped.
    EXPECT_EQ(12u, GlobalContext::GetWorkerCount());

    GlobalContext::ClassFini();
    EXPECT_TRUE(Journalled("Shutdown complete"));
    EXPECT_FALSE(GlobalContext::IsInitDone());
    // Stopping twice is allowed and leaves a journal entry.
    GlobalContext::ClassFini();
    EXPECT_TRUE(Journalled("'sm_bClassInitDone' is already false"));
}

TEST_F(GlobalContextTest, WebFileList) {
    MgxDir_Create((dir_ + "/web/js").c_str());
    MgxDir_Create((dir_ + "/web/.git").c_str());
    Write("web/js/app.js");
    Write("web/.hidden");
    Write("web/.git/config");
    Write("outside.txt");
    ASSERT_EQ(0, symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/web/link.txt").c_str()));
    // This link leads back to the directory that contains web, so a walk that followed it would
    // meet the same tree again and also pick up outside.txt.
    ASSERT_EQ(0, symlink(dir_.c_str(), (dir_ + "/web/up").c_str()));
    ASSERT_TRUE(GlobalContext::ClassInit());
    // Names are relative to the web root with their subdirectory kept. Dot files, everything under
    // dot directories and symbolic links are left out.
    EXPECT_EQ((WebFileSet{"index.html", "js/app.js"}), GlobalContext::GetWebFiles());
    GlobalContext::ClassFini();
    EXPECT_TRUE(GlobalContext::GetWebFiles().empty());
}

TEST_F(GlobalContextTest, StartFailures) {
    struct Case {
        const char* name;
        std::string webRoot;  // relative to the temp dir; "" for none
        bool curlAvailable;
        bool curlInitFails;
        std::vector<std::string> entries;
    };
    // Each row breaks one step of the start. DIR stands for the temporary directory, whose name is
    // known at run time and is filled in below.
    const Case kCases[] = {
        {"library missing", "web/", false, false, {"Failure loading CURL library"}},
        {"curl_global_init fails", "web/", true, true,
         {"Failure initializing CURL (curl_global_init = 2)"}},
        {"missing web root", "absent/", true, false,
         {"Failure reading directory (DIR/absent/)", "Failure initializing web file access."}},
        {"no web root", "", true, false, {"Failure initializing web file access."}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Two rows expect the same web file access message, so entries from an earlier row must
        // not remain.
        journal_.Clear();
        SetWebRoot(c.webRoot.empty() ? "" : dir_ + "/" + c.webRoot);
        CurlFunctionTable_SetAvailableForTest(c.curlAvailable);
        // The table entry is a plain function pointer, so the real one can be swapped for a stub
        // that fails. CURLE_FAILED_INIT is 2, the number in the expected message.
        auto savedInit = g_oCurlFunctionTable.curl_global_init;
        if (c.curlInitFails) g_oCurlFunctionTable.curl_global_init = [](long) {
            return CURLE_FAILED_INIT;
        };
        EXPECT_FALSE(GlobalContext::ClassInit());
        // Put back right after the call, before the checks, so the next row and the final start
        // use the real function.
        g_oCurlFunctionTable.curl_global_init = savedInit;
        CurlFunctionTable_SetAvailableForTest(true);
        EXPECT_FALSE(GlobalContext::IsInitDone());
        // A failed start must release its locks as well.
        EXPECT_EQ(0, source_.depth);
        // Taken by value because the placeholder is replaced in the copy; kCases is const.
        for (std::string e : c.entries) {
            size_t at = e.find("DIR");
            if (at != std::string::npos) e.replace(at, 3, dir_);
            EXPECT_TRUE(Journalled(e)) << e;
        }
    }
    // The context starts normally afterwards.
    SetWebRoot(dir_ + "/web");
    // None of the failures may leave state behind that blocks a later start. The root has no
    // trailing slash this time, unlike in SetUp.
    EXPECT_TRUE(GlobalContext::ClassInit());
}

// An empty web root is readable: the start goes on with nothing to serve.
TEST_F(GlobalContextTest, EmptyWebRootStartsWithNothingToServe) {
    MgxDir_Create((dir_ + "/empty").c_str());
    SetWebRoot(dir_ + "/empty/");
    ASSERT_TRUE(GlobalContext::ClassInit());
    EXPECT_TRUE(GlobalContext::GetWebFiles().empty());
}

TEST_F(GlobalContextTest, WithoutSourceSettingsTakeDefaults) {
    // Removes the fake that SetUp installed, before the context reads anything.
    GlobalContext::SetSource(nullptr);
    ASSERT_TRUE(GlobalContext::ClassInit());
    EXPECT_TRUE(Journalled("No settings source installed -- server settings take their defaults"));
    EXPECT_EQ(30u, GlobalContext::GetSocketTimeout());
    EXPECT_EQ(86400u, GlobalContext::GetSessionTimeout());
    EXPECT_EQ(50u, GlobalContext::GetSessionLimit());
    // The context must be stopped first, as a ClassInit on a running one would not call the new
    // filler.
    GlobalContext::ClassFini();

    // The web layer can install its own filler.
    GlobalContext::SetWebFileListInit([](WebFileSet* files, const char*, const char*) {
        // The lambda captures nothing and ignores both path arguments, so the list depends on this
        // insert alone.
        files->insert("served.html");
        return true;
    });
    ASSERT_TRUE(GlobalContext::ClassInit());
    // The index.html written by SetUp is absent, so an installed filler replaces the directory
    // listing and does not add to it.
    EXPECT_EQ(WebFileSet{"served.html"}, GlobalContext::GetWebFiles());
}

TEST(CurlFunctionTableTest, LinkedEntryPointsInOrder) {
    const char* const kNames[] = {"curl_global_init",    "curl_easy_init",     "curl_easy_setopt",
                                  "curl_easy_perform",   "curl_easy_getinfo",  "curl_easy_strerror",
                                  "curl_easy_cleanup",   "curl_global_cleanup", "curl_slist_append",
                                  "curl_slist_free_all"};
    // Offsets must follow the order of the names with no gaps: with 8-byte pointers,
    // curl_easy_setopt at index 2 sits at offset 16.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_STREQ(kNames[i], kCurlEntryPoints[i].name);
        EXPECT_EQ(i * sizeof(void*), kCurlEntryPoints[i].offset);
        void* slot = nullptr;
        // Reads the pointer by its byte offset, as code that works from the entry point list
        // would, so a wrong offset cannot hide behind a member name.
        memcpy(&slot, reinterpret_cast<const char*>(&g_oCurlFunctionTable) +
                          kCurlEntryPoints[i].offset,
               sizeof slot);
        EXPECT_NE(nullptr, slot) << kNames[i];
    }
    EXPECT_TRUE(g_oCurlFunctionTable.IsAvailable());
    // The flag belongs to the shared table, so it is switched back on before the table is used
    // again.
    CurlFunctionTable_SetAvailableForTest(false);
    EXPECT_FALSE(g_oCurlFunctionTable.IsAvailable());
    CurlFunctionTable_SetAvailableForTest(true);
    EXPECT_STREQ("No error", g_oCurlFunctionTable.curl_easy_strerror(CURLE_OK));
}

TEST(GlobalContextSharedTest, AddressesAndCounters) {
    GlobalContext::SetWebAddress("192.168.100.200.extra");
    char address[kGlobalAddressSize];
    GlobalContext::GetWebAddress(address, sizeof address);
    EXPECT_STREQ("192.168.100.200", address);  // at most 15 characters
    GlobalContext::SetMgLinkAddress("10.0.0.1");
    GlobalContext::GetMgLinkAddress(address, sizeof address);
    EXPECT_STREQ("10.0.0.1", address);
    // 2 to the power of 40 does not fit in 32 bits, so a narrowed clock value would fail the
    // comparison.
    GlobalContext::SetMasterClock(int64_t(1) << 40);
    EXPECT_EQ(int64_t(1) << 40, GlobalContext::GetMasterClock());
    // Both values are moved away from their cleared state first; otherwise ClearRepairState could
    // do nothing and still pass.
    GlobalContext::sm_bRepairNeeded = true;
    GlobalContext::sm_fRepairPercentDone = 42.5f;
    GlobalContext::ClearRepairState();
    EXPECT_FALSE(GlobalContext::sm_bRepairNeeded.load());
    EXPECT_EQ(0.0f, GlobalContext::sm_fRepairPercentDone.load());
}

}  // namespace

namespace {
// A constant result lets the returned and the stored clock be compared exactly.
int64_t FixedClock() { return 1234567; }
}  // namespace

TEST(GlobalContextClockTest, TickStoresTheClockSource) {
    GlobalContext::SetClockSource(&FixedClock);
    EXPECT_EQ(GlobalContext::TickMasterClock(), 1234567);
    EXPECT_EQ(GlobalContext::GetMasterClock(), 1234567);
    GlobalContext::SetClockSource(nullptr);  // back to time()
    // The real time is read before and after the tick, since a second may pass in between; the
    // tick has to fall within these bounds.
    const int64_t before = int64_t(time(nullptr));
    const int64_t now = GlobalContext::TickMasterClock();
    EXPECT_GE(now, before);
    EXPECT_LE(now, int64_t(time(nullptr)));
    // The returned value is also the stored one, so a caller need not read the clock again.
    EXPECT_EQ(GlobalContext::GetMasterClock(), now);
}
