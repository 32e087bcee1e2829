/*
 * Runs the audit log in a private temporary directory, with fake settings, host functions and
 * clock, and compares what reaches disk and console with the expected records. SetUp puts the
 * fakes in place before a test calls Syslog::ClassInit, which reads the directory setting and
 * opens the current file; AUDIT and AuditCallback then write their records there. CaptureJournal
 * collects the journal lines, which the tests search with Journalled for messages that no return
 * value shows. The syslog state is static and outlives a test, so TearDown must finalise it and
 * put back the globals.
 */
#include "core/mg_syslog.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_journalMutex;
std::vector<std::string> g_journal;

void CaptureJournal(const char*, int, const char*, unsigned, int, int, JournalComponent,
                    const char* format, ...) {
    // Longer lines are cut to 2047 characters by vsnprintf. The longest one searched for, with the
    // path that is too long, takes 32 + 511 characters and fits.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(g_journalMutex);
    g_journal.push_back(text);
}

// Looks in everything captured since SetUp cleared the list, and a match is not used up, so an
// earlier line of the same test can satisfy a later check.
bool Journalled(const std::string& fragment) {
    std::lock_guard<std::mutex> hold(g_journalMutex);
    for (const auto& line : g_journal)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

// The settings as dotted paths and texts.
class FakeSettings : public SyslogSettingsSource {
public:
    void LockSettings() override { ++depth; }
    void UnlockSettings() override { --depth; }
    bool ReadOrCreate(const char* path, const char* initial, std::string* value) override {
        // Reads and writes must come between LockSettings and UnlockSettings; the counter permits
        // nested locks.
        EXPECT_GT(depth, 0);
        if (refuseCreate && !values.count(path)) return false;
        // emplace leaves an existing entry alone, so `initial` counts just for a missing path,
        // which it also creates.
        auto it = values.emplace(path, initial).first;
        *value = it->second;
        return true;
    }
    bool Write(const char* path, const char* value) override {
        EXPECT_GT(depth, 0);
        values[path] = value;
        return true;
    }
    std::map<std::string, std::string> values;
    bool refuseCreate = false;
    int depth = 0;
};

// The host functions: a fixed name, and a count of the look-ups.
int g_hostLookups = 0;
// Zeroed, so its ai_canonname is null and the look-up offers no other name; the records are
// expected to carry "audit-host" from FakeGetHostName. As a static object it needs no release,
// hence the empty FakeFreeAddrInfo.
addrinfo g_someAddress{};
int FakeGetHostName(char* name, size_t size) {
    ++g_hostLookups;
    snprintf(name, size, "audit-host");
    return 0;
}
int FakeGetAddrInfo(const char*, const char*, const addrinfo*, addrinfo** result) {
    *result = &g_someAddress;
    return 0;
}
void FakeFreeAddrInfo(addrinfo*) {}
const HostInfoSource kFakeHost = {FakeGetHostName, FakeGetAddrInfo, FakeFreeAddrInfo, nullptr,
                                  nullptr};

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
int64_t FixedClock() { return kNow; }

// A file that cannot be opened reads as an empty string, so a test that needs the file to exist
// has to check that separately.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty line, but a newline inside a record splits it, so the line count
// shows whether a record stayed whole.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/mg_syslog_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        journalRoot_ = (dir_ / "journal").string() + "/";
        fs::create_directories(journalRoot_);
        savedRoot_ = RootPathTable[RPT_JOURNAL];
        // The table keeps just the pointer, so journalRoot_ must not change until TearDown has put
        // the old entry back.
        RootPathTable[RPT_JOURNAL] = journalRoot_.c_str();
        settings_.values[kSettingAuditDirectory] = AuditDir();
        Syslog::SetSettingsSource(&settings_);
        Syslog::SetClock(FixedClock);
        SetHostInfoSourceForTest(&kFakeHost);
        // The host name is cached across tests; without this the look-up count would depend on
        // which test ran first.
        Syslog::ForgetHostNameForTest();
        g_hostLookups = 0;
        savedCallback_ = JournalCallback;
        savedLevel_ = g_journalLevel;
        JournalCallback = CaptureJournal;
        g_journalLevel = JL_DEB;
        g_journal.clear();
    }
    void TearDown() override {
        if (SyslogContext::sm_bClassInitDone) Syslog::ClassFini();
        // The file belongs to a static object and is closed whatever the flag says, before the
        // directory is removed and the next test starts.
        SyslogContext::sm_oSingleton.m_sdFile.Close();
        Syslog::SetSettingsSource(nullptr);
        Syslog::SetClock(nullptr);
        SetHostInfoSourceForTest(nullptr);
        Syslog::ForgetHostNameForTest();
        JournalCallback = savedCallback_;
        g_journalLevel = savedLevel_;
        RootPathTable[RPT_JOURNAL] = savedRoot_;
        fs::remove_all(dir_);
    }
    std::string AuditDir() const { return (dir_ / "audit").string() + "/"; }
    // A negative generation stands for the current file, vmtaudit.log; AuditFile(0) is
    // vmtaudit.0.log, the newest of the rotated ones.
    fs::path AuditFile(int generation = -1) const {
        if (generation < 0) return dir_ / "audit" / "vmtaudit.log";
        return dir_ / "audit" / ("vmtaudit." + std::to_string(generation) + ".log");
    }

    fs::path dir_;
    std::string journalRoot_;
    const char* savedRoot_ = nullptr;
    FakeSettings settings_;
    JournalCallbackFn savedCallback_ = nullptr;
    int savedLevel_ = JL_NOR;
};

TEST_F(SyslogTest, RecordsAreRfc5424LinesInTheAuditFileAndOnTheConsole) {
    ASSERT_TRUE(Syslog::ClassInit());
    EXPECT_TRUE(Journalled("Audit log is now at: " + AuditFile().string()));

    struct Case {
        const char* id;
        std::string message;
    };
    std::vector<Case> cases;
    testing::internal::CaptureStdout();
// An AUDIT_ entry expands to the message id and the format, separated by a comma, which is why it
// can fill the array: parts[0] is the id, parts[1] the format. The expected text is formatted from
// the same entry, so the test checks the header and the path to the outputs, not the wording.
#define WRITE2(entry, a, b)                                                 \
    do {                                                                    \
        AUDIT(entry, a, b);                                                 \
        char m[256];                                                        \
        const char* parts[] = {entry};                                      \
        snprintf(m, sizeof m, parts[1], a, b);                              \
        cases.push_back({parts[0], m});                                     \
    } while (0)
#define WRITE3(entry, a, b, c)                                              \
    do {                                                                    \
        AUDIT(entry, a, b, c);                                              \
        char m[256];                                                        \
        const char* parts[] = {entry};                                      \
        snprintf(m, sizeof m, parts[1], a, b, c);                           \
        cases.push_back({parts[0], m});                                     \
    } while (0)
#define WRITE4(entry, a, b, c, d)                                           \
    do {                                                                    \
        AUDIT(entry, a, b, c, d);                                           \
        char m[256];                                                        \
        const char* parts[] = {entry};                                      \
        snprintf(m, sizeof m, parts[1], a, b, c, d);                        \
        cases.push_back({parts[0], m});                                     \
    } while (0)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    WRITE2(AUDIT_USR001, "Ann", "user_1");
    WRITE2(AUDIT_USR002, "Ann", "user_1");
    WRITE3(AUDIT_USR003, "Bob", "Root", "user_admin");
    WRITE2(AUDIT_SVR001, "Root", "user_admin");
    WRITE2(AUDIT_SVR002, "Root", "user_admin");
    WRITE4(AUDIT_DBM001, "Sales", "db_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM002, "Sales", "db_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM003, "Sales", "db_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM004, "Sales", "db_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM005, "Sales", "db_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM006, "Sales/ftp", "ls_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM007, "Sales/ftp", "ls_1", "Root", "user_admin");
    WRITE4(AUDIT_DBM008, "Sales/ftp", "ls_1", "Root", "user_admin");
    WRITE4(AUDIT_ADM001, "Root", "user_admin", "Auditors", "Auditors");
    WRITE4(AUDIT_ADM002, "Root", "user_admin", "Auditors", "Auditors");
    WRITE4(AUDIT_ADM003, "Root", "user_admin", "Auditors", "Auditors");
    WRITE4(AUDIT_ADM004, "Root", "user_admin", "Ann", "user_1");
    WRITE4(AUDIT_ADM005, "Root", "user_admin", "Ann", "user_1");
    WRITE4(AUDIT_ADM006, "Root", "user_admin", "Ann", "user_1");
    WRITE2(AUDIT_ADM007, "Root", "user_admin");
    WRITE2(AUDIT_ADM008, "Root", "user_admin");
    WRITE2(AUDIT_ADM009, "Root", "user_admin");
    WRITE3(AUDIT_ADM011, "Root", "user_admin", "journal");
    WRITE3(AUDIT_ADM012, "Root", "user_admin", "disk storage");
    WRITE3(AUDIT_RPT001, "Top sites", "Ann", "user_1");
#pragma GCC diagnostic pop
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(cases.size(), 25u);

    // The eighth group starts with the structured data, "- " for none or a bracketed element,
    // because the entries' formats carry that part themselves and the expected messages contain it
    // too.
    const std::regex line(
        R"(<(\d+)>(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.0Z) (\S+) (\S+) (\d+) ([A-Z]{3}\d{3}) ((?:- |\[[^\]]*\] ).*))");
    std::vector<std::string> lines = Lines(ReadFile(AuditFile()));
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(Lines(console), lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line));
        // In RFC 5424 this number is facility * 8 + severity: 16 * 8 + 6 = 134, local0 and
        // informational.
        EXPECT_EQ(m[1], "134");
        EXPECT_EQ(m[2], "1");
        EXPECT_EQ(m[3], "2023-11-14T22:13:20.0Z");
        EXPECT_EQ(m[4], "audit-host");
        EXPECT_EQ(m[5], "Tallyvane");
        EXPECT_EQ(m[6], std::to_string(getpid()));
        EXPECT_EQ(m[7], cases[i].id);
        EXPECT_EQ(m[8], cases[i].message);
    }
    // The host name was looked up once, not for every record.
    EXPECT_EQ(g_hostLookups, 1);
}

TEST_F(SyslogTest, OddMessagesStayOneWellFormedLine) {
    ASSERT_TRUE(Syslog::ClassInit());
    testing::internal::CaptureStdout();
    // A display name that tries to start a second record.
    AUDIT(AUDIT_USR001, "eve\n<134>1 forged", "user_9\r");
    // Too long for the record: replaced, never cut.
    std::string huge(2000, 'x');
    AUDIT(AUDIT_USR001, huge.c_str(), "user_1");
    AuditCallback(0, nullptr, nullptr);
    AuditCallback(0, "TST001", "%s", "");
    testing::internal::GetCapturedStdout();

    std::vector<std::string> lines = Lines(ReadFile(AuditFile()));
    ASSERT_EQ(lines.size(), 4u);
    // The newline and the carriage return each became a space. The second one stands before the
    // format's own " )", hence two spaces after user_9.
    EXPECT_NE(lines[0].find(" USR001 - User eve <134>1 forged ( user_9  ) logged in"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(std::string(" USR001 ") + kAuditFormatError), std::string::npos);
    EXPECT_LT(lines[1].size(), kAuditRecordSize);
    // A null id gives the "-" of an empty header field, and a null format the fixed replacement
    // text.
    EXPECT_NE(lines[2].find(std::string(" - ") + kAuditUnspecifiedFormat), std::string::npos)
        << lines[2];
    // An empty message leaves the id as the last field, followed by its separating space: 1 + 6 +
    // 1 = 8 characters.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 8), " TST001 ");
}

TEST_F(SyslogTest, DisabledAuditLogWritesNothingUntilEnabled) {
    settings_.values[kSettingAuditEnabled] = "false";
    ASSERT_TRUE(Syslog::ClassInit());
    // The file was created, then closed again.
    ASSERT_TRUE(fs::exists(AuditFile()));
    EXPECT_FALSE(SyslogContext::sm_oSingleton.m_sdFile.IsOpen());

    testing::internal::CaptureStdout();
    AUDIT(AUDIT_USR001, "Ann", "user_1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fs::file_size(AuditFile()), 0u);

    // Flags that replace the default reach the console only (no file open).
    testing::internal::CaptureStdout();
    AuditCallback(AF_REPLACE | AF_CONSOLE, "USR002", "- User %s ( %s ) logged out", "Ann",
                  "user_1");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("USR002 - User Ann"), std::string::npos);
    EXPECT_EQ(fs::file_size(AuditFile()), 0u);

    ASSERT_TRUE(Syslog::EnableAuditLog());
    testing::internal::CaptureStdout();
    AUDIT(AUDIT_ADM009, "Root", "user_admin");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ADM009"), std::string::npos);
    EXPECT_NE(ReadFile(AuditFile()).find("ADM009 - Admin Root ( user_admin ) enabled"),
              std::string::npos);

    ASSERT_TRUE(Syslog::DisableAuditLog());
    testing::internal::CaptureStdout();
    AUDIT(AUDIT_ADM009, "Root", "user_admin");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The one line is the record written between the two calls; neither the record before
    // EnableAuditLog nor the one after DisableAuditLog was stored for later.
    EXPECT_EQ(Lines(ReadFile(AuditFile())).size(), 1u);
}

TEST_F(SyslogTest, AuditDirectoryFromTheSettings) {
    // Empty: the journal root, which the setting then holds.
    settings_.values[kSettingAuditDirectory] = "";
    ASSERT_TRUE(Syslog::ClassInit());
    EXPECT_TRUE(fs::exists(fs::path(journalRoot_) / "vmtaudit.log"));
    EXPECT_EQ(settings_.values[kSettingAuditDirectory], journalRoot_);
    // Needed before the next start: a ClassInit on a running class just reports that it is already
    // initialized and returns true.
    Syslog::ClassFini();

    // Without a final "/" one is added; missing parents are created.
    std::string nested = (dir_ / "a" / "b").string();
    settings_.values[kSettingAuditDirectory] = nested;
    ASSERT_TRUE(Syslog::ClassInit());
    EXPECT_TRUE(fs::exists(fs::path(nested) / "vmtaudit.log"));
    Syslog::ClassFini();

    // 511 characters without a final "/" do not fit with it.
    std::string tooLong = "/" + std::string(510, 'd');
    settings_.values[kSettingAuditDirectory] = tooLong;
    // A failed start must leave the class uninitialized: no ClassFini follows, yet the next
    // ClassInit has to try again and fail for its own reason.
    EXPECT_FALSE(Syslog::ClassInit());
    EXPECT_TRUE(Journalled("Directory pathname is too long: " + tooLong));

    // A setting that cannot be created stops the start.
    settings_.values.clear();
    settings_.refuseCreate = true;
    EXPECT_FALSE(Syslog::ClassInit());
    EXPECT_TRUE(Journalled("Unable to create node for audit directory"));
}

TEST_F(SyslogTest, AnUnusableDirectoryFallsBackToTheCurrentOne) {
    std::ofstream(dir_ / "blocked") << "a file where the directory should be";
    settings_.values[kSettingAuditDirectory] = (dir_ / "blocked").string() + "/";
    fs::path before = fs::current_path();
    // The fallback file is created in the working directory, so that is moved into the temporary
    // directory for the call. The result is checked after the old directory is back, because a
    // failed ASSERT would otherwise leave the process in a directory that TearDown deletes.
    fs::current_path(dir_);
    bool ok = Syslog::ClassInit();
    fs::current_path(before);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(Journalled("'sm_oSingleton.m_sdFile' did not open"));
    EXPECT_TRUE(fs::exists(dir_ / "vmtaudit.log"));
}

TEST_F(SyslogTest, RotationAtTheLimitKeepsExactlyTenGenerations) {
    fs::create_directories(dir_ / "audit");
    for (int g = 0; g < kAuditGenerations; ++g)
        std::ofstream(AuditFile(g)) << "generation " << g << "\n";
    // A current file just under the limit (sparse), continued after a restart.
    {
        std::ofstream(AuditFile()) << "";
        // Ten bytes are left, less than a record's header, so the next record is sure to cross the
        // limit. ClassInit must count the bytes already in the file for this to work.
        fs::resize_file(AuditFile(), kAuditFileSizeLimit - 10);
    }
    ASSERT_TRUE(Syslog::ClassInit());
    AuditCallback(AF_REPLACE | AF_FILE, AUDIT_USR001, "Ann", "user_1");

    EXPECT_TRUE(Journalled("Cycling the current action file (" + AuditFile().string() +
                           ") -- size limit exceeded ("));
    // Each file moved up one number: vmtaudit.1.log holds "generation 0", and the text of the last
    // generation is gone.
    for (int g = 1; g < kAuditGenerations; ++g)
        EXPECT_EQ(ReadFile(AuditFile(g)), "generation " + std::to_string(g - 1) + "\n") << g;
    // The record is written first and the file rotated afterwards, so the rotated file is over the
    // limit with the whole record in it and the new one starts empty.
    EXPECT_GT(fs::file_size(AuditFile(0)), kAuditFileSizeLimit);
    EXPECT_EQ(fs::file_size(AuditFile()), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "audit"), fs::directory_iterator()),
              kAuditGenerations + 1);

    // The next record goes into the new current file.
    AuditCallback(AF_REPLACE | AF_FILE, AUDIT_USR002, "Ann", "user_1");
    EXPECT_NE(ReadFile(AuditFile()).find("USR002"), std::string::npos);
    // The byte count must restart with the new file; carried over, it would trigger a rotation at
    // the next record.
    EXPECT_EQ(SyslogContext::sm_oSingleton.m_sdFile.GetBytesWritten(),
              fs::file_size(AuditFile()));
}

TEST_F(SyslogTest, ClearingDeletesAllElevenFilesAndStartsAfresh) {
    fs::create_directories(dir_ / "audit");
    for (int g = 0; g < kAuditGenerations; ++g) std::ofstream(AuditFile(g)) << "old\n";
    ASSERT_TRUE(Syslog::ClassInit());
    AuditCallback(AF_REPLACE | AF_FILE, AUDIT_USR001, "Ann", "user_1");

    // ClearSyslogFiles also leaves the log ready for writing, so the record of the clearing itself
    // becomes the first line of a new current file.
    ASSERT_TRUE(Syslog::ClearSyslogFiles());
    AuditCallback(AF_REPLACE | AF_FILE, AUDIT_ADM007, "Root", "user_admin");
    for (int g = 0; g < kAuditGenerations; ++g) EXPECT_FALSE(fs::exists(AuditFile(g))) << g;
    std::vector<std::string> lines = Lines(ReadFile(AuditFile()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ADM007 - Admin Root ( user_admin ) cleared the Audit logs"),
              std::string::npos);
}

TEST_F(SyslogTest, ClassStartAndEndAreGuarded) {
    // Before ClassInit no record is written, and at debug level it is said.
    testing::internal::CaptureStdout();
    AUDIT(AUDIT_USR001, "Ann", "user_1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Journalled("Unable to syslog: USR001 - "));

    Syslog::ClassFini();
    EXPECT_TRUE(Journalled("'sm_bClassInitDone' is already false (already finalized)"));
    ASSERT_TRUE(Syslog::ClassInit());
    ASSERT_TRUE(Syslog::ClassInit());
    EXPECT_TRUE(Journalled("'sm_bClassInitDone' is already true (already initialized)"));
    // The calls are not counted: one ClassFini ends the class after two ClassInit calls.
    Syslog::ClassFini();
    EXPECT_FALSE(SyslogContext::sm_oSingleton.m_sdFile.IsOpen());
}

}  // namespace
