// Starting and polling the diagnostics tool, with a stand-in tool.
#include "services/mg_diag_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "services/mg_diag_command.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 20000;

class DiagUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_.path() + "/";
        databases_ = dir_.path() + "/db/";
        journal_ = dir_.path() + "/journal/";
        // The table holds bare pointers, so the old ones are saved first, and the member strings
        // behind the new ones must live until TearDown.
        for (int i : {RPT_PROGRAM_DIRECTORY, RPT_DATABASES, RPT_JOURNAL}) saved_[i] = RootPathTable[i];
        RootPathTable[RPT_PROGRAM_DIRECTORY] = program_.c_str();
        RootPathTable[RPT_DATABASES] = databases_.c_str();
        RootPathTable[RPT_JOURNAL] = journal_.c_str();
        fs::copy_file(FAKE_DIAG_TOOL, program_ + kDiagToolName);
        // A value inherited from the environment of the test run would otherwise change what the
        // tool reports.
        unsetenv("FAKE_DIAG_STATUS");
    }
    void TearDown() override {
        Release();  // no tool outlives its case: each is polled to its end (and reaped)
        // The SR number 0 will do here, as only the end of the process matters. A tool that was
        // already polled to its end answers -1, which stops the wait at once.
        for (uint32_t pid : started_)
            WaitFor([&] { return diagUpload::PollDiags("0", pid) != 31; }, kWaitMs);
        for (int i : {RPT_PROGRAM_DIRECTORY, RPT_DATABASES, RPT_JOURNAL}) RootPathTable[i] = saved_[i];
        unsetenv("FAKE_DIAG_STATUS");
    }

    // Starts the tool; its pid (0 when refused), remembered for clean-up.
    int Start(const char* sr, uint32_t* pid) {
        *pid = 0;
        // With a nonzero pid on entry UploadDiags polls instead of starting, hence the 0 above. A
        // refused SR number also returns 1, so the pid, not the result, tells whether a tool was
        // started.
        int result = diagUpload::UploadDiags(sr, pid);
        if (*pid != 0) started_.push_back(*pid);
        return result;
    }
    void Release() { WriteWholeFile(program_ + "go", ""); }
    // Polls until the tool is no longer running; its last answer.
    int PollToEnd(const char* sr, uint32_t pid) {
        // The answer is kept from inside the wait: asking once more afterwards would give -1, as
        // the pid is no longer known.
        int result = 0;
        EXPECT_TRUE(WaitFor([&] { return (result = diagUpload::PollDiags(sr, pid)) != 31; }, kWaitMs));
        return result;
    }
    std::string StatusFile(const char* sr, uint32_t pid) const {
        return program_ + "DiagUpload_Status_" + sr + "_" + std::to_string(pid) + ".txt";
    }
    // The tool's arguments (after its path) and its descriptor line.
    std::vector<std::string> Arguments(uint32_t pid) const {
        std::vector<std::string> lines;
        std::istringstream in(ReadWholeFile(program_ + "args_" + std::to_string(pid) + ".txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }
    // Tools that recorded their arguments so far.
    int ToolsRun() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            n += e.path().filename().string().rfind("args_", 0) == 0;
        return n;
    }
    static bool WriteWholeFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        return bool(out);
    }
    static std::string ReadWholeFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    SettingsRoot root_;
    TempDir dir_{"mg_diag_"};
    std::string program_, databases_, journal_;
    const char* saved_[kRootPathCount] = {};
    std::vector<uint32_t> started_;
};

TEST_F(DiagUploadTest, AStartedToolIsPolledUntilItsStatusFileIsReadAndDeleted) {
    // A descriptor without close-on-exec must not reach the tool.
    const int leaked = open("/dev/null", O_RDONLY);
    // A descriptor of 3 or more lies outside the standard three, so a leak would show up in the
    // recorded fds line.
    ASSERT_GE(leaked, 3);
    uint32_t pid = 0;
    const int started = Start("123-45", &pid);
    close(leaked);
    ASSERT_EQ(started, 1);
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(diagUpload::UploadDiags("123-45", &pid), 31) << "still running";
    EXPECT_EQ(diagUpload::PollDiags("123-45", pid), 31);
    Release();
    EXPECT_EQ(PollToEnd("123-45", pid), 0);
    EXPECT_FALSE(fs::exists(StatusFile("123-45", pid))) << "read, then deleted";
    EXPECT_EQ(diagUpload::PollDiags("123-45", pid), -1) << "finished: no longer ours to poll";

    const std::vector<std::string> expected = {
        "--SR=123-45", "--databases-root=" + databases_,
        "--settings-root=" + CfgNode::sm_settingsDirectory, "--journal-root=" + journal_,
        "fds: 0 1 2"};
    EXPECT_EQ(Arguments(pid), expected) << "no proxy option while the proxy is off";
}

TEST_F(DiagUploadTest, AnyStatusButZeroAndAMissingStatusFileAreFailures) {
    for (const char* status : {"1", "", "none"}) {
        SCOPED_TRACE(status);
        // Set before the start, because a process gets its environment when it is started.
        setenv("FAKE_DIAG_STATUS", status, 1);
        uint32_t pid = 0;
        ASSERT_EQ(Start("", &pid), 1) << "the empty SR number is accepted";
        Release();
        EXPECT_EQ(PollToEnd("", pid), -1);
        EXPECT_FALSE(fs::exists(StatusFile("", pid)));
        // A go file left behind would let the next case's tool finish without waiting for Release.
        fs::remove(program_ + "go");
    }
}

TEST_F(DiagUploadTest, RefusalsStartNothing) {
    JournalCapture journal;
    uint32_t pid = 0;
    // The SR number becomes part of the status file's name, so path characters must not get
    // through. Digits and hyphens pass, as 123-45 shows; letters and blanks are refused as well.
    for (const char* sr : {"12a", "1 2", "../x", "1/2"}) {
        SCOPED_TRACE(sr);
        EXPECT_EQ(Start(sr, &pid), 1);
        EXPECT_EQ(pid, 0u) << "refused";
    }
    EXPECT_EQ(diagUpload::UploadDiags(nullptr, &pid), 28);
    EXPECT_EQ(diagUpload::UploadDiags("1", nullptr), 28);

    // Polls: a path-like SR number, a pid this server did not start, pid 0.
    ASSERT_EQ(Start("77", &pid), 1);
    // The planted file says 0, which would read as success. A poll that went by the file name
    // alone would answer 0 for pid 1 and delete the file.
    WriteWholeFile(program_ + "DiagUpload_Status_77_1.txt", "0");
    EXPECT_EQ(diagUpload::PollDiags("../x", pid), -1);
    EXPECT_EQ(diagUpload::PollDiags("77", 1), -1) << "not a tool of ours";
    EXPECT_EQ(diagUpload::PollDiags("77", uint32_t(getpid())), -1);
    EXPECT_EQ(diagUpload::PollDiags("77", 0), -1) << "the poll-only entry never starts";
    EXPECT_TRUE(fs::exists(program_ + "DiagUpload_Status_77_1.txt")) << "left alone";
    EXPECT_EQ(diagUpload::PollDiags("77", pid), 31) << "the started tool is still ours";
    // The tool records its arguments some time after the start returns, so the count is awaited
    // first and then checked for extra runs.
    EXPECT_TRUE(WaitFor([&] { return ToolsRun() == 1; }, kWaitMs));
    EXPECT_EQ(ToolsRun(), 1) << "only the one start ran a tool";

    fs::remove(program_ + kDiagToolName);
    uint32_t none = 0;
    EXPECT_EQ(Start("5", &none), 20) << "no tool";
    EXPECT_EQ(none, 0u);
}

class DiagProxyTest : public DiagUploadTest {
protected:
    // The password is stored encoded, since the upload decodes it before handing it on. An ASSERT
    // that fails in here leaves only this helper; the calling test goes on.
    void EnableProxy(const char* ip, const char* port, const char* password) {
        CfgNode* http = root_.Settings()->FindPath("preferences.explicit_proxy.http", true);
        ASSERT_TRUE(http->SetChildValue("enabled", "true"));
        ASSERT_TRUE(http->SetChildValue("ip", ip));
        ASSERT_TRUE(http->SetChildValue("port", port));
        ASSERT_TRUE(http->SetChildValue("username", "proxy user"));
        char* encoded = EncodePassword(password);
        ASSERT_NE(encoded, nullptr);
        ASSERT_TRUE(http->SetChildValue("password", encoded));
        free(encoded);
    }
};

TEST_F(DiagProxyTest, TheProxyOptionsComeFirstWithTheResolvedHostAndDecodedPassword) {
    // A colon, a blank, a percent sign and a quote in the password show that it reaches the tool
    // as one argument, neither split nor escaped.
    EnableProxy("localhost", "3128", "pa:ss %w\"d");
    JournalCapture journal;
    uint32_t pid = 0;
    ASSERT_EQ(Start("9", &pid), 1);
    Release();
    EXPECT_EQ(PollToEnd("9", pid), 0);
    std::vector<std::string> arguments = Arguments(pid);
    // Checked first, as resize would fill a shorter list with empty strings. The cut keeps the
    // four proxy options and the SR number; the first test covers the roots.
    ASSERT_GE(arguments.size(), 5u);
    arguments.resize(5);
    const std::vector<std::string> expected = {"--proxyip=127.0.0.1", "--proxyport=3128",
                                               "--proxyuser=proxy user",
                                               "--proxypass=pa:ss %w\"d", "--SR=9"};
    EXPECT_EQ(arguments, expected);
}

TEST_F(DiagProxyTest, AnEmptyProxySettingStartsNothing) {
    // Only the port is empty: one missing value is enough to refuse the start.
    EnableProxy("10.0.0.1", "", "pw");
    uint32_t pid = 0;
    EXPECT_EQ(Start("9", &pid), 27);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(ToolsRun(), 0);
}

// The command line is limited as the tool's was (2,559 characters); the
// line journalled for an overflow never shows the proxy password.
TEST_F(DiagProxyTest, AnOverflowingCommandLineIsJournalledWithThePasswordHidden) {
    const std::string password = "Secret-Proxy-Word";
    EnableProxy("10.0.0.1", "3128", password.c_str());
    // The 2600 letters alone exceed the limit, whatever the length of the temporary path.
    const std::string longRoot = dir_.path() + "/" + std::string(2600, 'j') + "/";
    RootPathTable[RPT_JOURNAL] = longRoot.c_str();
    JournalCapture journal;
    uint32_t pid = 0;
    EXPECT_EQ(Start("9", &pid), -1);
    EXPECT_EQ(pid, 0u);
    std::string line;
    for (const std::string& m : journal.Messages()) {
        EXPECT_EQ(m.find(password), std::string::npos) << m;
        if (m.rfind("Insufficient internal buffer to hold command line name '", 0) == 0) line = m;
    }
    // The journalled line puts values in quotes; the arguments the tool receives have none.
    EXPECT_NE(line.find("--proxypass=\"*****\" --SR=\"9\""), std::string::npos) << line;
    EXPECT_EQ(ToolsRun(), 0);
}

TEST(DiagCommandLine, CountsTheTextWithQuotesAndStopsAtTheLimit) {
    DiagCommandLine line;
    EXPECT_FALSE(line.SetProgram(""));
    EXPECT_FALSE(line.SetProgram(std::string(kDiagCommandLineMax + 1, 'p')));
    ASSERT_TRUE(line.SetProgram(std::string(kDiagCommandLineMax - 16, 'p')));
    // ' --SR="12"' is 10 characters: fits; ' --x="y"' (8) then does not.
    EXPECT_TRUE(line.Add("SR", "12"));
    // With a limit of 2559 the program takes 2543 and the SR option 10, together 2553. Another 8
    // would make 2561, so the option is refused whole; the 6 after it land on 2559 exactly.
    EXPECT_FALSE(line.Add("x", "y"));
    EXPECT_TRUE(line.Add("", ""));  // ' --=""': 6, exactly the last room
    // The program, SR and the nameless option: the refused one left nothing behind.
    EXPECT_EQ(line.Arguments().size(), 3u);
    EXPECT_EQ(line.Arguments()[1], "--SR=12");
    EXPECT_EQ(line.Shown().size(), kDiagCommandLineMax);
}

}  // namespace
