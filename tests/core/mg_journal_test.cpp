/*
 * Checks the journal from the text of a single entry up to the life of its files: opening at
 * start-up, rotation, cleaning, moving, reloading and closing. Most tests use a fixture that gives
 * them an empty current directory, a clock they set themselves and the default limits. They open a
 * start-up file, usually call Journal::ClassInit, write through the JOURNAL macros and then
 * compare what landed in the file or on standard output. The journal under test is one object for
 * the whole process, so the fixture closes it both before and after each test.
 */
#include "core/mg_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_root_paths.h"
#include "core/mg_thread.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "support/text_count.h"

namespace fs = std::filesystem;

namespace {

constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC, 0x6553f100
// The digits are kNow as year, month, day, hour, minute and second, so this name and kNow have to
// change together.
const char kNowName[] = "journal_20231114221320.txt";
// Tests look for this text to show that it is absent: a message that is merely too long is cut,
// not reported as a formatting error.
const char kFormatError[] =
    "*** a formatting error occurred while generating this journal entry ***";

// Atomic because the concurrent writers move the clock while other threads read it through
// FakeClock.
std::atomic<time_t> s_now{kNow};
time_t FakeClock() { return s_now.load(); }

// Gives an empty string when the journal has no file open, which several tests use as their check
// for that state.
std::string CurrentPath() {
    char path[1100];
    Journal::GetCurrentFilePath(path, sizeof path);
    return path;
}

// Sends standard output to a file while it lives.
class StdoutCapture {
public:
    // Flushing first keeps text buffered before the capture out of the captured file. After dup2,
    // descriptor 1 refers to the file by itself, so fd can be closed at once. O_TRUNC lets
    // captures that follow one another share a path, each starting empty.
    explicit StdoutCapture(const std::string& path) : m_path(path) {
        fflush(stdout);
        m_saved = dup(1);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() { Stop(); }
    // The flush must come before descriptor 1 is restored, or text still buffered would go to the
    // real output and be missing from the result. Setting m_saved to -1 makes a further call, such
    // as the destructor's, read the file without touching the descriptors again.
    std::string Stop() {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, 1);
            close(m_saved);
            m_saved = -1;
        }
        return ReadFile(m_path);
    }

private:
    std::string m_path;
    // A duplicate of the original standard output, owned by this object; -1 once it has been
    // restored and closed.
    int m_saved = -1;
};

// Builds an entry as JournalVPrintf does and returns its text.
std::string Build(const char* file, const char* function, int level, int severity,
                  JournalComponent component, const char* format, ...) {
    // The line number is fixed at 7, which the test for an absent file and function expects in its
    // header. strnlen returns the full size when it finds no terminator, so the strict comparison
    // shows that the text is terminated inside its buffer.
    JournalEntry entry;
    va_list args;
    va_start(args, format);
    BuildJournalEntry(entry, file, 7, function, level, severity, component, format, args);
    va_end(args);
    EXPECT_LT(strnlen(entry.m_szText, sizeof entry.m_szText), sizeof entry.m_szText);
    return entry.m_szText;
}

// Closes whatever file the journal has open and leaves it finalised.
void CloseJournal() {
    // A start-up file can be open before ClassInit has run. Initialising first lets the same
    // ClassFini call close it; with no file open and nothing initialised, neither step runs.
    if (JournalContext::sm_oSingleton.m_jdFile.IsOpen() && !Journal::IsInitialized())
        Journal::ClassInit();
    if (Journal::IsInitialized()) Journal::ClassFini();
}

// Resets the process-wide journal settings around each test. The order in SetUp matters: the old
// file is closed first, then the directory, clock and limits are replaced, so nothing of an
// earlier test's file is left open under the new settings.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloseJournal();  // also the start-up file opened at process start
        // The expected times are written in UTC, so the machine's own zone must not show; tzset
        // makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        m_savedCwd = fs::current_path();
        // Resolves symbolic links, so that paths built from m_dir equal those derived from the
        // current directory even when the temporary directory is reached through a link.
        m_dir = fs::canonical(m_temp.path()).string();
        fs::current_path(m_dir);
        s_now = kNow;
        g_journalClock = FakeClock;
        g_journalLevel = JL_NOR;
        g_journalFileSizeLimit = kJournalFileSizeLimit;
        g_journalTotalSizeLimit = kJournalTotalSizeLimit;
        RootPathTable[RPT_JOURNAL] = nullptr;
    }
    void TearDown() override {
        CloseJournal();
        // The table holds a pointer into m_root, which dies with the fixture, so the pointer is
        // cleared here.
        RootPathTable[RPT_JOURNAL] = nullptr;
        // Tests shrink these limits, and a failed move doubles the file limit, so both go back to
        // their defaults.
        g_journalFileSizeLimit = kJournalFileSizeLimit;
        g_journalTotalSizeLimit = kJournalTotalSizeLimit;
        g_journalLevel = JL_NOR;
        // Leaves the test directory before m_temp is destroyed with the fixture; the next SetUp
        // asks for the current directory again.
        fs::current_path(m_savedCwd);
    }
    // Opens the start-up file in the test directory, as at process start.
    std::string StartJournal() {
        JournalContext::sm_oSingleton.OpenStartupFile();
        return CurrentPath();
    }
    void SetJournalRoot(const std::string& root) {
        // The table stores a bare pointer, so the string is kept in a member that outlives the
        // call. The pointer is taken after the assignment because assigning may move the
        // characters.
        m_root = root;
        RootPathTable[RPT_JOURNAL] = m_root.c_str();
    }

    fs::path m_savedCwd;
    TempDir m_temp{"mg_journal_test_"};
    std::string m_dir;
    std::string m_root;
};

// Writes an entry from its own Thread so that the entry names the thread.
class EntryWriter : public Thread {
public:
    EntryWriter() { SetBaseName("entry_writer"); }
    // Set after JOURNAL has returned, so a test that sees it true can read the complete entry from
    // the file.
    std::atomic<bool> written{false};

protected:
    void Run() override {
        JOURNAL(JL_NOR, JS_WARN, JC_TASK, "from a thread");
        written = true;
    }
};

}  // namespace

TEST_F(JournalTest, FileEntryMatchesTheHeaderLayout) {
    std::string path = StartJournal();
    EXPECT_EQ(path, m_dir + "/" + kNowName);
    ASSERT_TRUE(Journal::ClassInit());
    // The entry must report the line of the JOURNAL call, so that call has to stay directly below
    // this one.
    int line = __LINE__ + 1;
    JOURNAL(JL_NOR, JS_INFO, JC_START, "Loaded %d databases", 3);

    // The pattern has to match the whole file, so it also shows that ClassInit added no entry of
    // its own. The test's main thread is not a Thread object, hence "<unavailable>" in place of a
    // thread name, followed by the system's thread id.
    std::regex layout("VMTJ:2023-11-14 22:13:20 \\(6553f100\\) NOR\\.INFO\\.START\n"
                      "   [^\n]*tests/core/mg_journal_test\\.cpp," +
                      std::to_string(line) +
                      ",JournalTest_FileEntryMatchesTheHeaderLayout_Test::TestBody\n"
                      "      <unavailable>\\(" +
                      std::to_string(CurrentOsThreadId()) +
                      "\\),,\n"
                      "   Loaded 3 databases\n");
    std::string text = ReadFile(path);
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(JournalTest, EntryOfAThreadCarriesItsNameAndId) {
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    auto* writer = new EntryWriter();
    ASSERT_TRUE(Thread::CreateAndStart(writer));
    while (!writer->written) std::this_thread::yield();
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("NOR.WARN.TASK \n"), std::string::npos) << text;
    char third[128];
    // The same id appears twice: as eight hexadecimal digits behind the base name, and in decimal
    // between the brackets.
    snprintf(third, sizeof third, "\n      entry_writer_%08x(%u),,\n   from a thread\n",
             writer->GetThreadId(), writer->GetThreadId());
    EXPECT_NE(text.find(third), std::string::npos) << text;
    EXPECT_TRUE(Thread::StopAndDelete(writer));
    writer->Release();
}

TEST_F(JournalTest, HeaderNamesLevelSeverityAndComponent) {
    struct Case {
        int level;
        int severity;
        JournalComponent component;
        const char* names;
    };
    // Levels and severities out of range fall back to ALW and CRIT. Of two components one is
    // named, here LDAP rather than SSL. An unknown bit gives UNDEF when it stands alone, but does
    // not hide a known component set beside it, as with WEBSE.
    const Case kCases[] = {
        {7, 9, 0, "ALW.CRIT.UNDEF"},
        {-1, -1, JC_UNDEF, "ALW.CRIT.UNDEF"},
        {1, 2, JC_LDAP | JC_SSL, "NOR.WARN.LDAP "},
        {2, 3, 1ull << 34, "DEB.INFO.UNDEF"},
        {3, 0, JC_WEBSE | (1ull << 40), "DUM.CRIT.WEBSE"},
        {0, 1, JC_LEP, "ALW.ERRO.LEP  "},
    };
    for (const auto& c : kCases) {
        std::string text = Build("f.cpp", "F::G", c.level, c.severity, c.component, "m");
        // The first ") " ends the time. The names behind it take 14 characters: 3 for the level, 4
        // for the severity, 5 for the padded component and 2 dots.
        EXPECT_EQ(text.substr(text.find(") ") + 2, 14), c.names) << text;
    }
}

TEST_F(JournalTest, MessageEdgeCases) {
    const std::string unspecified = "*** UNSPECIFIED FORMAT STRING ***";
    EXPECT_EQ(Build("f", "g", 1, 3, JC_UTILI, nullptr).substr(0, 5), "VMTJ:");
    // The cast gives both list elements one type; a plain nullptr beside a string literal would
    // not let the loop's list type be deduced.
    for (const char* format : {static_cast<const char*>(nullptr), ""}) {
        std::string text = Build("f", "g", 1, 3, JC_UTILI, format);
        EXPECT_EQ(text.substr(text.size() - unspecified.size()), unspecified);
    }
    // Absent file and function print empty.
    EXPECT_NE(Build(nullptr, nullptr, 1, 3, JC_UTILI, "x").find("\n   ,7,\n"), std::string::npos);

    // A message fits exactly when it leaves room for the terminator.
    size_t offset = Build("f", "g", 1, 3, JC_UTILI, "%s", "").size();
    // offset is the length of the header alone, since "%s" with an empty argument adds nothing.
    // What remains of the buffer, less one byte for the terminator, is the longest message that
    // stays uncut.
    std::string fits(kJournalEntryTextSize - 1 - offset, 'm');
    EXPECT_EQ(Build("f", "g", 1, 3, JC_UTILI, "%s", fits.c_str()).substr(offset), fits);
    // A longer one is cut in its middle and the entry kept: the start and
    // the end of a long value stay, and the words after it.
    std::string tooLong(fits.size() + 1, 'm');
    // One character too many is enough to trigger the cut. The result, marker included, fills the
    // same room as the longest uncut message, so its size equals that of fits.
    std::string cut = Build("f", "g", 1, 3, JC_UTILI, "%s", tooLong.c_str()).substr(offset);
    EXPECT_EQ(cut.size(), fits.size());
    EXPECT_EQ(CountOf(cut, " [...] "), 1) << cut;
    const std::string path = "/var/" + std::string(3000, 'd') + "/file.cfg";
    cut = Build("f", "g", 1, 3, JC_UTILI, "Failed to open (%s) error %d", path.c_str(), 13)
              .substr(offset);
    EXPECT_EQ(cut.size(), fits.size());
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". The other tests use the same form.
    EXPECT_EQ(cut.rfind("Failed to open (/var/ddd", 0), 0u) << cut;
    const std::string end = "ddd/file.cfg) error 13";
    EXPECT_EQ(cut.substr(cut.size() - end.size()), end) << cut;
    EXPECT_EQ(CountOf(cut, " [...] "), 1);
    EXPECT_EQ(cut.find(kFormatError), std::string::npos);

    // A header that fills the whole text leaves a cut, terminated text.
    std::string longFile(1100, 'f');
    std::string text = Build(longFile.c_str(), "g", 1, 3, JC_UTILI, "message");
    EXPECT_EQ(text.size(), kJournalEntryTextSize - 1);
    EXPECT_EQ(text.find("message"), std::string::npos);
}

// A client's CR LF cannot start a line of its own that reads like an
// entry: control characters of a message are written escaped (a tab stays),
// and an escaped message is still cut to its entry.
TEST_F(JournalTest, ControlCharactersInAMessageAreEscaped) {
    const size_t offset = Build("f", "g", 1, 3, JC_WEBSE, "%s", "").size();
    std::string text = Build("f", "g", 1, 3, JC_WEBSE, "Invalid method (%s)", "GET\r\nVMTJ:forged\x1b\x7f\tend");
    // The carriage return becomes a backslash and an r, while the line feed stays a line break
    // followed by three spaces, so the rest of the message is indented. The bytes 0x1b and 0x7f
    // turn into \x1b and \x7f.
    EXPECT_EQ(text.substr(offset), "Invalid method (GET\\r\n   VMTJ:forged\\x1b\\x7f\tend)");
    // Each line feed grows to four characters, so 2000 of them need 8000 and must be cut. The
    // bound below allows the text to end three characters short of the longest possible,
    // kJournalEntryTextSize - 1, which is less than one such group.
    text = Build("f", "g", 1, 3, JC_WEBSE, "%s", std::string(2000, '\n').c_str());
    EXPECT_GE(text.size(), kJournalEntryTextSize - 4);
    EXPECT_EQ(text.substr(offset, 8), "\n   \n   ");

    // In the file, no line of a message starts where entries start.
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "user %s", "x\r\nVMTJ:2023-11-14 22:13:20 (6553f100) ALW.CRIT.WEBSE");
    const std::string file = ReadFile(path);
    // The real entry opens the file and so has no line feed before it. The forged one is found by
    // the next check, which counts two, but behind three spaces, so it does not count here.
    EXPECT_EQ(CountOf(file, "\nVMTJ:"), 0) << file;
    EXPECT_EQ(CountOf(file, "VMTJ:"), 2) << file;
    EXPECT_EQ(file.rfind("VMTJ:", 0), 0u) << file;
}

TEST(JournalNames, LookupsAndTheirFallbacks) {
    EXPECT_STREQ(GetJournalLevelName(0), "ALW");
    EXPECT_STREQ(GetJournalLevelName(3), "DUM");
    EXPECT_STREQ(GetJournalLevelName(7), "ALW");
    EXPECT_EQ(GetJournalLevelFromName("DEB"), 2);
    EXPECT_EQ(GetJournalLevelFromName("DUM"), 3);
    // The lookup is case-sensitive; an unknown or null name gives level 0, the same as ALW.
    EXPECT_EQ(GetJournalLevelFromName("deb"), 0);
    EXPECT_EQ(GetJournalLevelFromName(nullptr), 0);
    EXPECT_STREQ(GetJournalSeverityName(2), "WARN");
    EXPECT_STREQ(GetJournalSeverityName(9), "CRIT");
    EXPECT_STREQ(GetJournalComponentName(14), "JOURN");
    EXPECT_STREQ(GetJournalComponentName(33), "WEBSE");
    EXPECT_STREQ(GetJournalComponentName(34), "UNDEF");
    EXPECT_STREQ(GetJournalComponentName(-1), "UNDEF");
    EXPECT_EQ(GetJournalComponentIndex(0), 0);
    EXPECT_EQ(GetJournalComponentIndex(JC_JOURN), 14);
    // With several bits set the lower index wins: THREA is 29 and WEBSE 33.
    EXPECT_EQ(GetJournalComponentIndex(JC_WEBSE | JC_THREA), 29);
    EXPECT_EQ(GetJournalComponentIndex(1ull << 40), 0);
    // Names are padded to five characters, which gives the first line of every entry the same
    // width.
    for (int i = 0; i < kJournalComponentCount; ++i)
        EXPECT_EQ(strlen(GetJournalComponentName(i)), 5u) << i;

    struct Case {
        const char* pretty;
        const char* name;
    };
    // The return type, the arguments and a trailing const must go. The third case has a comma and
    // a space inside its return type, which must not be taken for the start of the name.
    const Case kCases[] = {
        {"static bool Journal::ReloadJournalFile()", "Journal::ReloadJournalFile"},
        {"JournalContext::JournalContext()", "JournalContext::JournalContext"},
        {"std::map<int, int> Store::Get(int) const", "Store::Get"},
        {"int main(int, char**)", "main"},
    };
    for (const auto& c : kCases) EXPECT_STREQ(JournalFunctionName(c.pretty), c.name);
}

namespace {
// Swallows entries, so that the writer thread in the next test leaves no trace while no capture is
// in place.
void DropEntry(const char*, int, const char*, unsigned, int, int, JournalComponent, const char*, ...) {}
}  // namespace

// A test's capture may come and go while other threads still write entries
// (a server that has not stopped yet): the callback is swapped atomically,
// so each entry goes whole to the capture or to the callback before it.
TEST(JournalCallbackSwap, ACaptureMayComeAndGoWhileOtherThreadsWrite) {
    JournalEntryFn* const before = JournalCallback;
    JournalCallback = &DropEntry;
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        while (!stop.load()) JOURNAL(JL_ALW, JS_INFO, JC_UTILI, "from the writer");
    });
    for (int round = 0; round < 200; ++round) {
        // Each round installs a capture, waits until the running writer has reached it at least
        // once, and removes it at the end of the scope. That puts both swaps in the middle of the
        // other thread's writing.
        JournalCapture capture;
        while (capture.Empty()) std::this_thread::yield();
        EXPECT_EQ(capture.Messages().front(), "from the writer");
    }
    EXPECT_EQ(JournalCallback.load(), &DropEntry);
    // The writer is stopped and joined before the earlier callback returns, so none of its entries
    // can reach that callback.
    stop.store(true);
    writer.join();
    JournalCallback = before;
}

TEST_F(JournalTest, FormatJournalTimeAndFileNames) {
    char buffer[64];
    FormatJournalTime(kNow, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "2023-11-14 22:13:20");
    // Five bytes hold four characters and the terminator, so the time is cut to its year. With
    // size 0 not even a terminator may be written, which the untouched buffer shows next.
    FormatJournalTime(kNow, buffer, 5);
    EXPECT_STREQ(buffer, "2023");
    strcpy(buffer, "untouched");
    FormatJournalTime(kNow, buffer, 0);
    EXPECT_STREQ(buffer, "untouched");
    // The year of the largest time_t does not fit the C library's broken-down time, so the
    // conversion fails and the placeholder is printed.
    FormatJournalTime(std::numeric_limits<time_t>::max(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "YYYY-MM-DD HH:MM:SS");

    struct Case {
        const char* directory;
        time_t time;
        const char* path;
    };
    // A null directory counts as an empty one, and a slash is added when the directory lacks it. A
    // time before 1970 is named as the epoch itself. One that cannot be converted gets a
    // hexadecimal name, here ffffffff, which equals the low 32 bits of the largest time_t.
    const Case kCases[] = {
        {"", kNow, "journal_20231114221320.txt"},
        {nullptr, kNow, "journal_20231114221320.txt"},
        {"/var/j", kNow, "/var/j/journal_20231114221320.txt"},
        {"/var/j/", kNow, "/var/j/journal_20231114221320.txt"},
        {"d", -5, "d/journal_19700101000000.txt"},
        {"d/", std::numeric_limits<time_t>::max(), "d/journal_0xffffffff.txt"},
    };
    JournalDest_File file;
    for (const auto& c : kCases) {
        const char* path = file.BuildFileName(c.directory, c.time);
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
    }
    // The built paths belong to file, so the loop frees none of them and this single call ends
    // their use.
    file.FreeNames();
}

TEST_F(JournalTest, RoutesByLevelAndFlags) {
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    struct Case {
        int level;
        unsigned flags;
        bool console;
        bool file;
    };
    // Without flags a NOR entry goes to the file and an ALW entry to both places. With 0x10 the
    // ALW entry misses the file, with 0x12 it misses the console, and a NOR entry with 0x11
    // reaches neither. JF_CONSOLE alone does not bring a NOR entry to the console.
    const Case kCases[] = {
        {JL_NOR, 0, false, true},     {JL_ALW, 0, true, true},
        {JL_ALW, 0x10, true, false},  {JL_ALW, 0x12, false, true},
        {JL_ALW, 0x11, true, false},  {JL_NOR, 0x11, false, false},
        {JL_DEB, 0x2, false, true},   {JL_NOR, JF_CONSOLE, false, true},
    };
    // Raised from the fixture's JL_NOR so that the JL_DEB case is not held back by its level.
    g_journalLevel = JL_DEB;
    int index = 0;
    for (const auto& c : kCases) {
        // All cases share one growing journal file. The number in each message, ended by the line
        // feed in the searches below, keeps a case from counting another's entry.
        std::string message = "routing case " + std::to_string(index++);
        StdoutCapture capture(m_dir + "/stdout.txt");
        JOURNAL_F(c.flags, c.level, JS_INFO, JC_WEBSE, "%s", message.c_str());
        std::string console = capture.Stop();
        std::string file = ReadFile(path);
        EXPECT_EQ(CountOf(console, message + "\n"), c.console ? 1 : 0) << message;
        EXPECT_EQ(CountOf(file, message + "\n"), c.file ? 1 : 0) << message;
        if (c.console) {
            // The console line starts with the local time, without "VMTJ:".
            EXPECT_EQ(console.rfind("2023-11-14 22:13:20 (6553f100) ALW.INFO.WEBSE\n", 0), 0u)
                << console;
        }
    }
    std::string file = ReadFile(path);
    EXPECT_EQ(file.rfind("VMTJ:2023-11-14 22:13:20 (6553f100) ", 0), 0u);
}

TEST_F(JournalTest, StartupFileBeforeClassInitPlainEntriesAfterClassFini) {
    std::string path = StartJournal();
    ASSERT_FALSE(Journal::IsInitialized());
    JOURNAL(JL_NOR, JS_INFO, JC_START, "before class init");
    EXPECT_EQ(CountOf(ReadFile(path), "   before class init\n"), 1);

    ASSERT_TRUE(Journal::ClassInit());
    Journal::ClassFini();
    StdoutCapture capture(m_dir + "/stdout.txt");
    JOURNAL(JL_NOR, JS_INFO, JC_START, "after class fini");
    JournalPlainEntry("f.cpp", 3, "F::G", 0, JL_DUM, JS_WARN, JC_SSL, "%s",
                      std::string(1100, 'p').c_str());
    std::string console = capture.Stop();
    EXPECT_EQ(console.rfind("2023-11-14 22:13:20 (6553f100) NOR.INFO.START\n", 0), 0u) << console;
    EXPECT_NE(console.find("      <unavailable>(" + std::to_string(CurrentOsThreadId()) +
                           "),,\n   after class fini\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("DUM.WARN.SSL  \n   f.cpp,3,F::G\n"), std::string::npos);
    // The direct call cuts a long message in its middle too, just as an entry for the file is cut.
    EXPECT_NE(console.find("ppp [...] ppp"), std::string::npos) << console;
    EXPECT_EQ(CountOf(ReadFile(path), "after class fini"), 0);
}

TEST_F(JournalTest, RotatesPastTheLimitIntoANewFile) {
    g_journalFileSizeLimit = 2000;
    std::string first = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    std::string padding(200, 'p');
    int written = 0;
    // The bound of 50 ends the loop if no rotation comes; the ASSERT_NE behind it then fails. With
    // more than 200 bytes an entry and a limit of 2000, about ten entries at the latest are
    // enough.
    while (CurrentPath() == first && written < 50) {
        // Moves the clock one second per entry, so that the new file gets a name different from
        // the first.
        s_now = kNow + written;
        JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "entry %d %s", written, padding.c_str());
        ++written;
    }
    std::string second = CurrentPath();
    ASSERT_NE(second, first);
    // written was raised after the entry that caused the rotation, so the clock stood at kNow +
    // written - 1 then. If that was the seventh entry, for example, the name ends in 20 + 7 - 1 =
    // 26 seconds.
    EXPECT_EQ(second, m_dir + "/journal_202311142213" + std::to_string(20 + written - 1) + ".txt");

    std::string old = ReadFile(first);
    std::smatch match;
    std::regex closing("\n   Closing current journal file \\(" + first +
                       "\\) -- size limit exceeded \\((\\d+) > 2000\\) -- journaling will "
                       "continue in new file\n$");
    ASSERT_TRUE(std::regex_search(old, match, closing)) << old;
    // The reported size is the old file's size before the closing entry.
    EXPECT_EQ(std::stoul(match[1]), old.rfind("VMTJ:"));
    // The entry that passes the limit is still written to the old file, and the closing entry
    // follows it, which makes one more than the test wrote.
    EXPECT_EQ(CountOf(old, "VMTJ:"), written + 1);

    JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "after rotation");
    EXPECT_EQ(CountOf(ReadFile(second), "   after rotation\n"), 1);
}

TEST_F(JournalTest, RotationWithinOneSecondAppendsToTheSameName) {
    g_journalFileSizeLimit = 100;
    // The clock stands still in this test, so each rotation builds the same name again and goes on
    // at the end of the same file.
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    std::string padding(200, 'p');
    // One entry larger than the limit alone never rotates a fresh file.
    JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "big %s", std::string(150, 'b').c_str());
    EXPECT_EQ(CountOf(ReadFile(path), "Closing current journal file"), 0);
    for (int i = 0; i < 30; ++i) JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "entry %d %s", i, padding.c_str());
    std::string text = ReadFile(path);
    EXPECT_EQ(CurrentPath(), path);
    EXPECT_GE(CountOf(text, "Closing current journal file (" + path + ")"), 2);
    EXPECT_EQ(CountOf(text, "   entry 29 "), 1);
    // Thirty entries with 200 characters of padding put more than 6000 bytes into the file. A
    // count below 4000 therefore shows that counting starts anew at a rotation and does not follow
    // the file's full size.
    EXPECT_LT(JournalContext::sm_oSingleton.m_jdFile.GetBytesWritten(), 4000u);
}

TEST_F(JournalTest, CleanKeepsTheNewestFilesWithinTheTotalLimit) {
    std::string root = m_dir + "/journals/";
    fs::create_directories(root);
    auto makeFile = [](const std::string& path, off_t size) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: the size counts, not the blocks
        close(fd);
    };
    // Sixteen files of 10485760 bytes make 167772160 in all. Together with the small open file
    // that passes the total limit, and removing the oldest, the one ending in 00, is enough to get
    // below it.
    for (int i = 0; i < 16; ++i) {
        char name[64];
        snprintf(name, sizeof name, "journal_202301010000%02d.txt", i);
        makeFile(root + name, 10485760);
    }
    // These lack the prefix or the ending of a journal file, and the third is a directory. They
    // must neither be deleted nor count towards the total: if the two large ones counted, more
    // than one journal file would have to go.
    makeFile(root + "journal_old.log", 10485760);
    makeFile(root + "other.txt", 10485760);
    fs::create_directory(root + "journal_dir.txt");
    SetJournalRoot(root);

    // Opened in the test directory while the root lies elsewhere, so the call below moves this
    // file before cleaning; the last two checks look for it in its new place and not in the old.
    std::string startup = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    EXPECT_TRUE(JournalMoveAndClean());
    EXPECT_FALSE(fs::exists(root + "journal_20230101000000.txt"));
    for (int i = 1; i < 16; ++i) {
        char name[64];
        snprintf(name, sizeof name, "journal_202301010000%02d.txt", i);
        EXPECT_TRUE(fs::exists(root + name)) << name;
    }
    EXPECT_TRUE(fs::exists(root + "journal_old.log"));
    EXPECT_TRUE(fs::exists(root + "other.txt"));
    EXPECT_TRUE(fs::is_directory(root + "journal_dir.txt"));
    EXPECT_TRUE(fs::exists(root + kNowName));
    EXPECT_FALSE(fs::exists(startup));
}

TEST_F(JournalTest, CleanNeverDeletesTheOpenFile) {
    g_journalTotalSizeLimit = 1000;
    // By its name this is the newest file, and it is larger than the whole limit. It has to go
    // while the open file, older by name, stays.
    WriteFile(m_dir + "/journal_20991231000000.txt", std::string(2000, 'x'));
    SetJournalRoot(m_dir + "/");
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    JOURNAL(JL_NOR, JS_INFO, JC_START, "%s", std::string(600, 'k').c_str());
    EXPECT_TRUE(JournalMoveAndClean());
    EXPECT_FALSE(fs::exists(m_dir + "/journal_20991231000000.txt"));
    std::string text = ReadFile(path);
    EXPECT_EQ(CountOf(text, std::string(600, 'k')), 1);
    // Already in the journal root: not moved, start-up goes on.
    EXPECT_EQ(CountOf(text, "The startup journal file (" + path +
                                ") already properly resides in the journal directory -- nothing "
                                "to be moved"),
              1);
}

TEST_F(JournalTest, MoveIntoAMissingRootKeepsNameAndByteCount) {
    std::string startup = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    JOURNAL(JL_NOR, JS_INFO, JC_START, "before move");
    uint32_t before = JournalContext::sm_oSingleton.m_jdFile.GetBytesWritten();
    SetJournalRoot(m_dir + "/a/b/");
    s_now = kNow + 60;  // the file keeps the name of its opening time

    EXPECT_TRUE(JournalMoveAndClean());
    std::string target = m_dir + "/a/b/" + kNowName;
    EXPECT_EQ(CurrentPath(), target);
    EXPECT_FALSE(fs::exists(startup));
    std::string text = ReadFile(target);
    EXPECT_EQ(text.rfind("VMTJ:", 0), 0u);
    EXPECT_LT(text.find("   before move\n"), text.find("successfully moved"));
    EXPECT_EQ(CountOf(text,
                      "The startup journal file has successfully moved to the journal "
                      "directory (" +
                          target + ")"),
              1);
    // The count must go on from the bytes already in the moved file, as later rotation depends on
    // it; starting at zero would leave it smaller than the file.
    EXPECT_EQ(JournalContext::sm_oSingleton.m_jdFile.GetBytesWritten(), text.size());
    EXPECT_GT(JournalContext::sm_oSingleton.m_jdFile.GetBytesWritten(), before);
}

TEST_F(JournalTest, MoveOntoAnExistingFileKeepsItsEntries) {
    fs::create_directories(m_dir + "/j");
    std::string target = m_dir + "/j/" + kNowName;
    // The clock has not moved, so the start-up file has this very name and the move meets an
    // existing file. Its text must stay in front, with the moved entries behind it.
    WriteFile(target, "EARLIER ENTRY\n");
    std::string startup = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    JOURNAL(JL_NOR, JS_INFO, JC_START, "before move");
    SetJournalRoot(m_dir + "/j/");
    EXPECT_TRUE(JournalMoveAndClean());
    std::string text = ReadFile(target);
    EXPECT_EQ(text.rfind("EARLIER ENTRY\nVMTJ:", 0), 0u) << text;
    EXPECT_EQ(CountOf(text, "   before move\n"), 1);
    EXPECT_FALSE(fs::exists(startup));
}

TEST_F(JournalTest, FailedMoveKeepsTheStartupFileAndDoublesTheLimit) {
    // A regular file stands where the path needs a directory, so the journal directory cannot be
    // created and the move fails.
    WriteFile(m_dir + "/blocker", "a file where a directory should be");
    std::string startup = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    JOURNAL(JL_NOR, JS_INFO, JC_START, "before move");
    SetJournalRoot(m_dir + "/blocker/journal/");

    StdoutCapture capture(m_dir + "/stdout.txt");
    EXPECT_FALSE(JournalMoveAndClean());
    capture.Stop();
    EXPECT_EQ(CurrentPath(), startup);
    // Journaling goes on in the start-up file, which now has twice the room before it rotates.
    EXPECT_EQ(g_journalFileSizeLimit.load(), 2 * kJournalFileSizeLimit);
    std::string text = ReadFile(startup);
    EXPECT_EQ(CountOf(text, "   before move\n"), 1);
    EXPECT_EQ(CountOf(text, "Failed to move startup journal file (" + startup +
                                ") to journal directory (" + m_dir + "/blocker/journal/" +
                                kNowName + ")"),
              1)
        << text;
}

TEST_F(JournalTest, MoveWithoutAStartupFileFails) {
    // No start-up file was opened and the fixture closed any earlier one, so the complaint has no
    // file to go to and appears on standard output.
    SetJournalRoot(m_dir + "/j/");
    StdoutCapture capture(m_dir + "/stdout.txt");
    EXPECT_FALSE(JournalMoveAndClean());
    EXPECT_NE(capture.Stop().find("Cannot move the startup journal file to the journal "
                                  "directory -- no startup journal file exists"),
              std::string::npos);
}

TEST_F(JournalTest, ReloadOpensANewFileInTheNewRoot) {
    std::string old = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    std::string root = m_dir + "/new/";
    SetJournalRoot(root);
    s_now = kNow + 5;
    EXPECT_TRUE(Journal::ReloadJournalFile());
    // Unlike a move, which keeps the name of the opening time, a reload starts a new file named by
    // the current clock: second 20 plus 5 gives 25.
    std::string current = root + "journal_20231114221325.txt";
    EXPECT_EQ(CurrentPath(), current);
    EXPECT_EQ(CountOf(ReadFile(old),
                      "Closing the journal file to re-open it in the new journal "
                      "directory (" +
                          root + ")"),
              1);
    EXPECT_EQ(CountOf(ReadFile(current),
                      "Successfully re-opened the journal file in the new "
                      "journal directory (" +
                          root + ")"),
              1);

    WriteFile(m_dir + "/blocker", "x");
    SetJournalRoot(m_dir + "/blocker/j/");
    StdoutCapture capture(m_dir + "/stdout.txt");
    EXPECT_FALSE(Journal::ReloadJournalFile());
    EXPECT_NE(capture.Stop().find("Failed re-opening the journal file in the new journal "
                                  "directory (" + m_dir + "/blocker/j/)"),
              std::string::npos);
    // The old file is closed before the new one is opened, so a failed reload leaves no file open,
    // and its message went to standard output.
    EXPECT_EQ(CurrentPath(), "");
}

TEST_F(JournalTest, ClassInitAndFiniWarnWhenRepeated) {
    std::string path = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    // A repeated call still returns true and leaves the open file in use; the warning is written
    // there. After ClassFini no file is open, so the second ClassFini warns on standard output.
    EXPECT_TRUE(Journal::ClassInit());
    EXPECT_EQ(CountOf(ReadFile(path), "'sm_bClassInitDone' is already true (already initialized)"),
              1);
    Journal::ClassFini();
    StdoutCapture capture(m_dir + "/stdout.txt");
    g_journalLevel = JL_NOR;
    Journal::ClassFini();
    EXPECT_NE(capture.Stop().find("'sm_bClassInitDone' is already false (already finalized)"),
              std::string::npos);
    // Without a start-up file, ClassInit opens one in the current directory.
    ASSERT_TRUE(Journal::ClassInit());
    // The path is the bare name, relative to the current directory, whereas StartJournal yields an
    // absolute one.
    EXPECT_EQ(CurrentPath(), kNowName);
}

TEST_F(JournalTest, DiscardStartupFileClosesItAndRemovesItOnlyWhenEmpty) {
    // Nothing written: closed and removed; later entries go to stdout.
    std::string empty = StartJournal();
    ASSERT_TRUE(fs::exists(empty));
    EXPECT_TRUE(Journal::DiscardStartupFile());
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(CurrentPath(), "");
    {
        StdoutCapture capture(m_dir + "/stdout.txt");
        JOURNAL(JL_NOR, JS_INFO, JC_START, "after the discard");
        EXPECT_NE(capture.Stop().find("   after the discard\n"), std::string::npos);
    }
    EXPECT_FALSE(Journal::DiscardStartupFile());  // nothing open any more

    // Entries written: closed, but kept with its entries.
    s_now = kNow + 1;
    std::string written = StartJournal();
    JOURNAL(JL_NOR, JS_INFO, JC_START, "kept entry");
    // The result tells whether the file was removed, not whether it was closed: here it is false
    // although the file is closed, as the empty path below shows.
    EXPECT_FALSE(Journal::DiscardStartupFile());
    EXPECT_EQ(CurrentPath(), "");
    EXPECT_EQ(CountOf(ReadFile(written), "   kept entry\n"), 1);

    // Once the journal is initialised its file is left alone.
    s_now = kNow + 2;
    std::string own = StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    EXPECT_FALSE(Journal::DiscardStartupFile());
    EXPECT_EQ(CurrentPath(), own);
    EXPECT_TRUE(fs::exists(own));
}

TEST_F(JournalTest, ConcurrentWritersNeverInterleave) {
    constexpr int kWriters = 8;
    constexpr int kEntries = 300;
    g_journalFileSizeLimit = 64 * 1024;
    StartJournal();
    ASSERT_TRUE(Journal::ClassInit());
    const std::string padding(120, 'p');

    struct Writer : Thread {
        int id = 0;
        // A local class cannot use the function's ordinary variables, so the text is passed by
        // pointer; kEntries works because it is a constant. The string outlives the writers, which
        // are all finished before the function ends.
        const std::string* padding = nullptr;
        void Run() override {
            for (int e = 0; e < kEntries; ++e) {
                // The ids used here are 1, 3, 5 and 7, so the offset runs from 300 / 500 = 0 to
                // 2399 / 500 = 4 seconds. Threads at different points set the clock back and
                // forth, and a rotation may return to a name used before.
                s_now = kNow + (id * kEntries + e) / 500;  // rotations change names now and then
                JOURNAL(JL_NOR, JS_INFO, JC_TASK, "writer %d entry %d %s", id, e, padding->c_str());
            }
        }
    };
    std::vector<Writer*> objects;
    std::vector<std::thread> plain;
    for (int w = 0; w < kWriters; ++w) {
        // Odd numbers write from Thread objects and even ones from plain std::thread, so that
        // named and unnamed threads compete; the check of the third line below relies on this
        // split.
        if (w % 2) {
            auto* writer = new Writer();
            writer->id = w;
            writer->padding = &padding;
            ASSERT_TRUE(Thread::CreateAndStart(writer));
            objects.push_back(writer);
        } else {
            plain.emplace_back([w, &padding] {
                for (int e = 0; e < kEntries; ++e)
                    JOURNAL(JL_NOR, JS_INFO, JC_TASK, "writer %d entry %d %s", w, e,
                            padding.c_str());
            });
        }
    }
    for (auto& t : plain) t.join();
    for (auto* writer : objects) {
        EXPECT_TRUE(Thread::StopAndDelete(writer));
        writer->Release();
    }
    // Closes the last file before the directory is read, so that the files no longer change while
    // they are checked.
    CloseJournal();

    // Every file is a sequence of whole four-line entries.
    std::map<int, std::vector<int>> seen;
    int files = 0;
    std::regex first("VMTJ:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\([0-9a-f]{8}\\) "
                     "(NOR\\.INFO\\.TASK |NOR\\.INFO\\.JOURN)");
    std::regex third("      (<unavailable>|thread_[0-9a-f]{8})\\(\\d+\\),,");
    // The padding must be matched to its full length, so an entry torn apart or mixed with another
    // fails here.
    std::regex message("   writer (\\d) entry (\\d+) p{120}");
    for (const auto& item : fs::directory_iterator(m_dir)) {
        if (item.path().filename().string().rfind("journal_", 0) != 0) continue;
        ++files;
        std::istringstream in(ReadFile(item.path()));
        std::string lines[4];
        while (std::getline(in, lines[0])) {
            for (int i = 1; i < 4; ++i) ASSERT_TRUE(std::getline(in, lines[i]));
            ASSERT_TRUE(std::regex_match(lines[0], first)) << lines[0];
            ASSERT_EQ(lines[1].rfind("   ", 0), 0u);
            ASSERT_TRUE(std::regex_match(lines[2], third)) << lines[2];
            std::smatch m;
            // A rotation's closing entry comes from the journal itself and has no writer number,
            // so it is checked by its start and left out of the tally.
            if (lines[0].find("JOURN") != std::string::npos) {
                ASSERT_EQ(lines[3].rfind("   Closing current journal file", 0), 0u);
                continue;
            }
            ASSERT_TRUE(std::regex_match(lines[3], m, message)) << lines[3];
            int w = std::stoi(m[1]);
            // Entries of Thread objects carry the thread's name.
            EXPECT_EQ(lines[2].find("<unavailable>") == std::string::npos, w % 2 == 1);
            seen[w].push_back(std::stoi(m[2]));
        }
    }
    // More than one file shows that rotation really took place while the threads were writing.
    EXPECT_GT(files, 1);
    for (int w = 0; w < kWriters; ++w) {
        std::vector<int>& entries = seen[w];
        // Files are visited in no fixed order, so the numbers are sorted first. Exactly 300 of
        // them, running from 0 to 299, means that no entry was lost or written twice.
        std::sort(entries.begin(), entries.end());
        ASSERT_EQ(entries.size(), size_t(kEntries)) << w;
        for (int e = 0; e < kEntries; ++e) EXPECT_EQ(entries[e], e);
    }
}
