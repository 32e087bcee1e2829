// Runs the real vmtstartup program: argument mode through pipes, prompt mode
// through a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_base64.h"
#include "core/mg_password.h"
#include "support/temp_dir.h"
#include "support/text_count.h"

namespace {

namespace fs = std::filesystem;

// Upper limit for one wait on the terminal. Waits return as soon as their condition holds, so a
// passing run does not spend this time.
constexpr auto kDeadline = std::chrono::seconds(20);

// Takes over a malloc'ed text, copies it and frees it. Null becomes "<null>", so a failed encode
// or decode shows up as a plain mismatch in the check.
std::string Take(char* text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

std::string Base64(const std::string& s) {
    return Take(Base64Encode(s.data(), s.size()));
}

// The names in `dir`, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
    // Directory iteration has no fixed order, hence the sort. Names that begin with a dot are
    // listed too, so a hidden leftover would be noticed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An exit code of -1 means that the pipe could not be made or that the program was ended by a
// signal.
struct RunResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// Runs vmtstartup with `args` in `dir`, stdin from /dev/null, or from a
// file "stdin.txt" there holding `input` when one is given.
RunResult RunTool(const fs::path& dir, const std::vector<std::string>& args,
                  const std::string& input = "") {
    const fs::path inputFile = dir / "stdin.txt";
    // The file stays in the directory after the run, so a test that lists the directory has to
    // expect it. An empty input selects /dev/null; to send an empty line, pass "\n".
    if (!input.empty()) WriteFile(inputFile.string(), input);
    int pipeFds[2];
    RunResult result;
    // Both pipe ends close by themselves at exec. The copies that dup2 makes on 1 and 2 do not
    // carry the flag and stay open for the program.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    // Built before the fork. The pointers refer to the strings in args, which outlive the call,
    // and execv needs the null at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("vmtstartup"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the chdir below, so a relative directory still resolves from where the
        // test runs.
        int devNull = open(input.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
        dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        // _exit keeps the child from running the test program's exit handlers and flushing its
        // buffers a second time. 126 and 127 tell a failed start apart from the exit codes the
        // tests expect of the tool.
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(VMTSTARTUP_PATH, argv.data());
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid. The other way round, a program that fills the pipe
    // would block on its write while the test waits for it to exit.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class VmtStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program inherits this environment, so a key set by the caller's shell would change
        // what it writes.
        unsetenv(kPasswordCodecKeyEnvironment);
        // Decoding happens in the test process, which therefore needs the same key the program
        // uses by default.
        ASSERT_EQ(SetPasswordCodecKey(kPasswordCodecDefaultKey), RC_SUCCESS);
    }
    // Key and environment belong to the whole process. The site key test changes both, and later
    // tests must not see that.
    void TearDown() override {
        unsetenv(kPasswordCodecKeyEnvironment);
        SetPasswordCodecKey(kPasswordCodecDefaultKey);
    }

    // Checks the credential lines of a written file and returns the rest.
    std::string CheckCredentials(const fs::path& file, const std::string& user,
                                 const std::string& password) {
        struct stat st {};
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        // The file holds credentials, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string text = ReadFile(file);
        std::string userLine = "username=\"" + Base64(user) + "\"\n";
        EXPECT_EQ(text.compare(0, userLine.size(), userLine), 0) << text;
        // Limits the start to the length of the text, since substr throws when it lies beyond the
        // end; a short file then fails in the checks below.
        std::string rest = text.substr(std::min(userLine.size(), text.size()));
        const std::string passwordStart = "password=\"";
        EXPECT_EQ(rest.compare(0, passwordStart.size(), passwordStart), 0) << text;
        size_t end = rest.find("\"\n", passwordStart.size());
        EXPECT_NE(end, std::string::npos) << text;
        // Without the closing quote there is no code to cut out, so the function stops here with
        // the failure recorded.
        if (end == std::string::npos) return "";
        std::string code = rest.substr(passwordStart.size(), end - passwordStart.size());
        EXPECT_EQ(code.find(password), std::string::npos);
        // Decodes with the key currently set in this process, so a test that gives the program
        // another key must set it here first.
        EXPECT_EQ(Take(DecodePassword(code.c_str())), password);
        // Steps over the closing quote and the line break, which leaves just the option lines.
        return rest.substr(end + 2);
    }

    // Declared before dir_, which is initialised from it.
    TempDir temp_{"vmtstartup_test_"};
    const fs::path dir_ = temp_.path();
};

// ------------------------------------------------------------ argument mode

TEST_F(VmtStartupTest, ArgumentModeWritesCredentialsAndOptions) {
    // The blank inside shows that only the blanks around a password are removed.
    const std::string password = "Pa55 word";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string expectedOptions;
    };
    // For a repeated option, the case with debug and then dump gives dump on the first line, ahead
    // of settings-root, although dump was the last argument. 510 characters is the longest root
    // accepted; the refusal test uses 511.
    const Case kCases[] = {
        {"credentials only", {}, ""},
        {"last value wins, first position kept",
         {"--journal-level=debug", "--settings-root=/srv/s", "--journal-level=dump"},
         "journal-level=\"dump\"\nsettings-root=\"/srv/s\"\n"},
        {"quotes removed, written inside the file's quotes",
         {"--settings-root=\"/a b\""},
         "settings-root=\"/a b\"\n"},
        {"no = gives an empty value; updates-root is accepted",
         {"--archive-root", "--updates-root=u"},
         "archive-root=\"\"\nupdates-root=\"u\"\n"},
        {"arguments without -- after the password are ignored",
         {"stray", "--journal-root=/j"},
         "journal-root=\"/j\"\n"},
        {"a 510-character root is accepted",
         {"--system-root=" + std::string(510, 's')},
         "system-root=\"" + std::string(510, 's') + "\"\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Old content that must vanish completely: if the program appended or overwrote only the
        // start, the stale line would show up in the rest.
        WriteFile(dir_ / "out.txt", "stale=\"1\"\n");
        // The user name is cut at the carriage return and then trimmed, so "  bob \r trailing"
        // becomes "bob". The password loses its outer blanks in the same way.
        std::vector<std::string> args = {"out.txt", "  bob \r trailing", "  " + password + " "};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult run = RunTool(dir_, args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(CheckCredentials(dir_ / "out.txt", "bob", password), c.expectedOptions);
        // Nothing else is left behind: no temporary, no journal file.
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{"out.txt"});
    }
}

TEST_F(VmtStartupTest, ArgumentModeRefusalsWriteNothing) {
    // Only the start of the usage text; the complete option list is checked in
    // UsageListsEveryOptionItAccepts.
    const std::string usage =
        "Usage: vmtstartup (-h|--help) | --prompt | --encode-password | (<FileName> "
        "<Username> <Password> [--<OtherArg>]*)\n  where <OtherArg> is one "
        "of:\n    --journal-level=(always|normal|debug|dump)  {journal level "
        "to be honored}\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        bool printsUsage;
        std::string message;  // must appear in the output
    };
    // Help on its own ends with 28, because the three positional arguments are missing, but with 0
    // once they are there. An unknown option is named without its value. The line break case would
    // otherwise smuggle a second setting, system-root, into the file.
    const Case kCases[] = {
        {"no arguments", {}, 28, true, ""},
        {"one argument other than --prompt", {"-h"}, 28, true, ""},
        {"--help alone", {"--help"}, 28, true, ""},
        {"two arguments", {"out.txt", "bob"}, 28, true, ""},
        {"help after the positionals", {"out.txt", "bob", "Secret9", "-h"}, 0, true, ""},
        {"help in any case",
         {"out.txt", "bob", "Secret9", "--journal-level=x", "--HeLp"},
         0,
         true,
         ""},
        {"unknown option",
         {"out.txt", "bob", "Secret9", "--journal-level=x", "--bogus=Secret9"},
         28,
         true,
         "Unrecognized startup option '--bogus'"},
        {"-- alone is unknown",
         {"out.txt", "bob", "Secret9", "--"},
         28,
         true,
         "Unrecognized startup option '--'"},
        {"blank user name", {"out.txt", "   ", "Secret9"}, 1, false,
         "Empty user name given -- nothing was written to 'out.txt'"},
        {"password empty before CR", {"out.txt", "bob", " \rSecret9"}, 1, false,
         "Empty password given -- nothing was written to 'out.txt'"},
        {"both empty", {"startup.txt", "", ""}, 1, false,
         "Empty user name and password given -- nothing was written to 'startup.txt'"},
        {"line break in a value",
         {"out.txt", "bob", "Secret9", "--journal-level=a\nsystem-root=b"},
         28,
         false,
         "Found invalid startup specification (line break in value) 'journal-level'"},
        {"511-character root",
         {"out.txt", "bob", "Secret9", "--journal-root=" + std::string(511, 'j')},
         1,
         false,
         "Found invalid startup specification (value too long) 'journal-root=jjj"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RunResult run = RunTool(dir_, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        // Checked in both directions: the usage must appear where it is expected and must be
        // absent everywhere else.
        EXPECT_EQ(run.output.find(usage) != std::string::npos, c.printsUsage) << run.output;
        if (!c.message.empty()) {
            EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        } else if (!c.printsUsage) {
            EXPECT_EQ(run.output, "");
        }
        // The password must not leak into any message, not even when it is the value of an unknown
        // option or stands after a carriage return.
        EXPECT_EQ(run.output.find("Secret9"), std::string::npos) << run.output;
        // The cases share one directory, so a file left by any of them would also fail the rounds
        // after it.
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{});
    }
}

// The coded form of a password for a settings file (an FTP log source's
// "password"): the first line of the standard input, never an argument,
// printed alone; nothing is written. An empty line is refused.
TEST_F(VmtStartupTest, EncodePasswordPrintsTheCodedFormOfTheFirstInputLine) {
    RunResult run = RunTool(dir_, {"--encode-password"}, "lo gpass\nnot this\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), '\n');
    const std::string code = run.output.substr(0, run.output.size() - 1);
    // Part of the password is enough here: a code that contained it would not hide the plain text.
    EXPECT_EQ(code.find("gpass"), std::string::npos);
    EXPECT_EQ(Take(DecodePassword(code.c_str())), "lo gpass");
    // The one file present is the input that RunTool wrote itself.
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"stdin.txt"});

    // The line break alone is an empty first line.
    run = RunTool(dir_, {"--encode-password"}, "\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Empty password given"), std::string::npos) << run.output;

    // The longest line the tool takes, with and without its line end, and
    // one character more, which is refused rather than coded cut short.
    const std::string longest(255, 'p');
    // 255 characters are accepted whether the line ends with nothing, LF or CR LF; the line end
    // does not count towards the length.
    for (const std::string& input : {longest, longest + "\n", longest + "\r\n"}) {
        run = RunTool(dir_, {"--encode-password"}, input);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_FALSE(run.output.empty());
        // Drops the line break the tool prints after the code, which is not part of it.
        run.output.pop_back();
        EXPECT_EQ(Take(DecodePassword(run.output.c_str())), longest);
    }
    run = RunTool(dir_, {"--encode-password"}, longest + "p\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Password longer than 255 characters given"), std::string::npos)
        << run.output;
}

TEST_F(VmtStartupTest, UsageListsEveryOptionItAccepts) {
    RunResult run = RunTool(dir_, {});
    // Each option line starts with a line break and four blanks. The --prompt and
    // --encode-password in the first usage line do not match that, so only real options are
    // counted.
    EXPECT_EQ(CountOf(run.output, "\n    --"), 10) << run.output;
    EXPECT_NE(run.output.find("    --archive-root=<pathspec>  {location of archive directory}\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("    --databases-root=<pathspec>  {default location of "
                              "newly-created databases}\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("    --updates-root=<pathspec>  {location of updates directory}\n"),
              std::string::npos);
}

TEST_F(VmtStartupTest, FileErrorsAndSiteKey) {
    // The directory "missing" does not exist, so the open fails.
    RunResult run = RunTool(dir_, {"missing/out.txt", "bob", "Secret9"});
    EXPECT_EQ(run.exitCode, 10);
    EXPECT_NE(run.output.find("Failed opening file for writing (missing/out.txt)"),
              std::string::npos)
        << run.output;

    // A site key given to both programs: what vmtstartup writes decodes
    // under that key only.
    const PasswordCodecKey kOtherKey = {25060027, 70001, 5432913};
    // The program started below inherits the variable. The test's own codec does not change
    // through this, which is why the same three numbers are also set with SetPasswordCodecKey.
    setenv(kPasswordCodecKeyEnvironment, "25060027,70001,5432913", 1);
    run = RunTool(dir_, {"out.txt", "bob", "Secret9"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(SetPasswordCodecKey(kOtherKey), RC_SUCCESS);
    CheckCredentials(dir_ / "out.txt", "bob", "Secret9");

    // A key that the program refuses. It must then stop before writing, instead of falling back to
    // the default key.
    setenv(kPasswordCodecKeyEnvironment, "1,2,3", 1);
    // Removes the file of the run before, so the last check speaks only about this run.
    fs::remove(dir_ / "out.txt");
    run = RunTool(dir_, {"out.txt", "bob", "Secret9"});
    EXPECT_EQ(run.exitCode, RC_INVALID_SETTING);
    EXPECT_NE(run.output.find("Failed loading the password codec key"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
}

// -------------------------------------------------------------- prompt mode

// vmtstartup --prompt on a pseudo-terminal of its own.
class PtySession {
public:
    // If any step up to the fork fails, pid_ stays -1 and Started returns false; tests have to ask
    // before they use the session. O_NOCTTY keeps the terminal from becoming the controlling
    // terminal of the test process.
    explicit PtySession(const fs::path& dir) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slaveName = ptsname(master_);
        // The test keeps the terminal open too, to watch its echo setting.
        slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // The child needs a session without a terminal of its own; only then does the next
            // open, made without O_NOCTTY, attach this one as its controlling terminal.
            setsid();
            int tty = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            // The cast is needed because execl takes variable arguments and expects a null of
            // pointer type at the end.
            execl(VMTSTARTUP_PATH, "vmtstartup", "--prompt", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PtySession() {
        // True when a test left early, before Finish. The program would still be waiting at its
        // prompt, so it is killed and reaped.
        if (pid_ > 0 && exitCode_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool Started() const { return pid_ > 0 && slave_ >= 0; }

    // Waits until `text` appears after what earlier waits consumed.
    bool WaitFor(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            // Searches the collected text from the cursor and not just the newest piece, so a
            // prompt that arrives in two reads is still found. Moving the cursor past the match
            // lets the next wait find the same prompt again only when it is printed anew.
            size_t at = transcript_.find(text, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            // ReadSome returns true when its 200 ms pass without data, so silence alone leads to
            // another round until the deadline.
            if (std::chrono::steady_clock::now() > until || !ReadSome(200)) return false;
        }
    }
    // Waits until the program has switched the terminal's echo off.
    bool WaitEchoOff() {
        auto until = std::chrono::steady_clock::now() + kDeadline;
        // The prompt can arrive before the echo is switched off. An answer sent in that gap would
        // be echoed and spoil the check that no password appears in the transcript.
        while (EchoOn()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool EchoOn() const {
        struct termios mode {};
        // The mode belongs to the terminal and not to one descriptor, so the test's own descriptor
        // shows what the program has set.
        return tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO);
    }
    void Send(const std::string& text) {
        // Bytes written to the master side reach the program as if they had been typed.
        ssize_t n = write(master_, text.data(), text.size());
        (void)n;
    }
    // Answers a password prompt once the echo is off.
    bool AnswerSecret(const std::string& prompt, const std::string& answer) {
        if (!WaitFor(prompt) || !WaitEchoOff()) return false;
        Send(answer + "\n");
        return true;
    }
    int Finish() {
        int status = 0;
        // Blocks until the program exits, so every answer it needs must have been sent before.
        waitpid(pid_, &status, 0);
        // Collects output still waiting in the terminal. With a timeout of 0, ReadSome returns
        // false once nothing is left, which ends the loop.
        while (ReadSome(0)) {
        }
        // 999 stands for an end by signal. It lies outside the exit codes 0 to 255, and as it is
        // not negative the destructor does not kill a process that has already been reaped.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 999;
        return exitCode_;
    }
    const std::string& Transcript() const { return transcript_; }

private:
    bool ReadSome(int timeoutMs) {
        struct pollfd p = {master_, POLLIN, 0};
        // With nothing to read the result depends on the caller: true for a real timeout, meaning
        // try again, and false for 0, meaning drained.
        if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return timeoutMs > 0;
        char buffer[1024];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        transcript_.append(buffer, size_t(n));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string transcript_;
    // Position in the transcript up to which the waits have consumed the output.
    size_t cursor_ = 0;
};

TEST_F(VmtStartupTest, PromptModeReadsPasswordsWithoutEcho) {
    PtySession session(dir_);
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor("Username [admin]: "));
    // The blanks around the name are removed: the file must hold "alice".
    session.Send("  alice  \n");
    ASSERT_TRUE(session.AnswerSecret("Password: ", "s3cret pass"));
    // The second entry has extra blanks around it and still matches, as both entries are trimmed
    // before they are compared.
    ASSERT_TRUE(session.AnswerSecret("Password (re-enter for verification): ", " s3cret pass "));
    EXPECT_EQ(session.Finish(), 0) << session.Transcript();

    // The user name was echoed (echo was on), the passwords were not, and
    // the terminal has its echo back.
    EXPECT_NE(session.Transcript().find("alice"), std::string::npos);
    EXPECT_EQ(session.Transcript().find("s3cret"), std::string::npos) << session.Transcript();
    EXPECT_TRUE(session.EchoOn());
    EXPECT_EQ(CheckCredentials(dir_ / "startup.txt", "alice", "s3cret pass"), "");
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"startup.txt"});
}

// Follows the prompts through one mismatch, one blank password and one blank repetition. A
// mismatch starts again at the first password prompt, while a blank entry repeats only the prompt
// it was given to.
TEST_F(VmtStartupTest, PromptModeAsksAgainOnMismatchAndBlankEntries) {
    PtySession session(dir_);
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor("Username [admin]: "));
    session.Send("\n");  // the default user name
    ASSERT_TRUE(session.AnswerSecret("Password: ", "first"));
    ASSERT_TRUE(session.AnswerSecret("Password (re-enter for verification): ", "second"));
    ASSERT_TRUE(
        session.WaitFor("*** Password verification failed -- please enter password again ***"));
    ASSERT_TRUE(session.AnswerSecret("Password: ", "   "));  // blank: asked again, no failure text
    ASSERT_TRUE(session.AnswerSecret("Password: ", "third"));
    ASSERT_TRUE(session.AnswerSecret("Password (re-enter for verification): ", ""));
    ASSERT_TRUE(session.AnswerSecret("Password (re-enter for verification): ", "third"));
    EXPECT_EQ(session.Finish(), 0) << session.Transcript();

    EXPECT_EQ(CountOf(session.Transcript(), "verification failed"), 1) << session.Transcript();
    // The three are the entries "first", blank and "third". The prompt for the repetition reads
    // "Password (", so it is not counted.
    EXPECT_EQ(CountOf(session.Transcript(), "Password: "), 3) << session.Transcript();
    EXPECT_EQ(session.Transcript().find("first"), std::string::npos);
    EXPECT_EQ(session.Transcript().find("third"), std::string::npos);
    EXPECT_EQ(CheckCredentials(dir_ / "startup.txt", "admin", "third"), "");
}

TEST_F(VmtStartupTest, PromptModeEndsWith26WhenThePasswordCannotBeRead) {
    {
        // End of input at the password prompt.
        PtySession session(dir_);
        ASSERT_TRUE(session.Started());
        ASSERT_TRUE(session.WaitFor("Username [admin]: "));
        session.Send("bob\n");
        // AnswerSecret is not used here because it adds a line break, and the end of file has to
        // come at the start of an empty line.
        ASSERT_TRUE(session.WaitFor("Password: "));
        ASSERT_TRUE(session.WaitEchoOff());
        session.Send("\x04");  // end of file at the start of a line
        EXPECT_EQ(session.Finish(), 26) << session.Transcript();
        // The echo must be restored on the failing way out too, or the user's shell would stay
        // silent.
        EXPECT_TRUE(session.EchoOn());
    }
    // Standard input that is not a terminal: the echo cannot be switched off.
    RunResult run = RunTool(dir_, {"--prompt"});
    // RunTool was given no input, so standard input is /dev/null, which has no terminal mode to
    // change.
    EXPECT_EQ(run.exitCode, 26);
    EXPECT_NE(run.output.find("ALW.ERRO.XPLAT"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("MgxConsole_GetPasswordFromStdInWithNoEcho"), std::string::npos);
    EXPECT_NE(run.output.find("'GetConsoleMode' failed: GetLastError() = "), std::string::npos);
    // Both runs used this directory, so this shows that neither the end of input nor the missing
    // terminal led to a written file.
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt"));
}

}  // namespace
