/*
 * Exercises server shutdown across real processes and inside the test process. A peer server runs
 * as a child with its output on a pipe; a test waits for its "ready" line, sends a request or
 * signal from outside, reads the output to its end, and checks the order of the lines and the
 * files left in the directory. The in-process tests drive the static controller and signal handler
 * directly and look for entries in a captured journal; as that state outlives a test, the fixture
 * resets it in TearDown. Semaphore names follow from the program directory, so a temporary
 * directory per test keeps tests apart, and the name is unlinked afterwards. The last group runs
 * callback lists whose callbacks change the list while it is being run.
 */
#include "core/mg_shutdown.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers: files, semaphore names
// ---------------------------------------------------------------------------

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link still counts as existing. A
    // failure of any kind reads as "does not exist".
    return lstat(path.c_str(), &st) == 0;
}

// Removes the semaphore name that servers in dir use (a killed server
// leaves it behind).
void UnlinkSemaphore(const std::string& dir) {
    // The probe is never initialized. It only works out the name from the directory, so dir must
    // be the same path that the server was given.
    ShutdownController probe;
    probe.SetProgramDirectory(dir.c_str());
    char name[kShutdownPathSize];
    if (probe.EffectiveSemaphoreName(nullptr, name, sizeof name)) MgxNamedSem_Unlink(name);
}

// ---------------------------------------------------------------------------
// A peer process (tests/core/mg_shutdown_peer.cpp) with its output on a pipe
// ---------------------------------------------------------------------------

class Peer {
public:
    // args[0] is the peer's mode and args[1] its program directory. If the pipe cannot be made,
    // pid_ and fd_ stay -1 and the first ReadUntil returns false.
    explicit Peer(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 does not copy the close-on-exec flag, so standard output survives execv while
            // both original pipe ends close there. The flag also keeps a peer started later from
            // inheriting the pipe of an earlier one.
            dup2(fds[1], STDOUT_FILENO);
            // The journal opens its start-up file in the working directory:
            // keep it in the peer's temporary program directory.
            if (args.size() > 1 && chdir(args[1].c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            static char program[] = MG_SHUTDOWN_PEER;
            argv.push_back(program);
            // execv takes pointers to non-const char but does not change the strings, hence the
            // cast. The strings belong to args, which outlives the call.
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            // _exit skips the exit handlers and stream buffers that the child copied from the test
            // process. The status 127 comes back through Finish, where a test expecting 0 fails.
            _exit(127);
        }
        // The parent has to give up its write end. While it stayed open, read would never report
        // the end of the output, even after the peer had exited.
        close(fds[1]);
        fd_ = fds[0];
    }
    // A failed ASSERT leaves the test body early, so a peer may still be running here. It is
    // killed and waited for, so that neither a process nor a zombie remains.
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    pid_t pid() const { return pid_; }

    // Reads lines until one equals line (true) or the output ends (false).
    // A peer that says nothing for 20 s has failed.
    bool ReadUntil(const std::string& line) {
        // Lines passed on the way are stored too, and the next call goes on after the match. With
        // "a\nready\nb\n" in the buffer, ReadUntil("ready") stores "a" and "ready" and leaves
        // "b\n" for later. A last line without a newline stays in buffer_ and never reaches
        // lines_.
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(l);
                if (l == line) return true;
            }
            if (!Fill()) return false;
        }
    }
    // Reads to the end and returns the exit status (-1 when not a normal exit).
    int Finish() {
        // The pipe is emptied before waitpid: a peer blocked on writing to a full pipe would never
        // exit.
        while (Fill()) {
        }
        // No peer line is expected to equal this text, so the search runs through the whole buffer
        // and ends when Fill fails again.
        ReadUntil("\x01");  // splits what is left into lines
        int status = 0;
        waitpid(pid_, &status, 0);
        // Once waited for, the pid may be given to another process, so the destructor must not
        // signal it again.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGKILL cannot be caught, so the server gets no chance to tidy up. Output that was not read
    // before stays out of lines().
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    // Index of the first line equal to text at or after from, or -1.
    int IndexOf(const std::string& text, int from = 0) const {
        // The search includes the line at from. A from of -1 turns into the largest size_t, so the
        // loop does not run and the result is -1 again; chained searches rely on this to pass a
        // miss along.
        for (size_t i = size_t(from); i < lines_.size(); ++i)
            if (lines_[i] == text) return int(i);
        return -1;
    }
    std::string All() const {
        std::string all;
        for (const std::string& l : lines_) all += l + "\n";
        return all;
    }

private:
    // Returns true only when bytes were added. Timeout, error and end of output all give false, so
    // callers cannot tell them apart. The 20 s limit starts anew with each call, so a peer that
    // keeps writing may run longer in total.
    bool Fill() {
        if (fd_ < 0) return false;
        // Only POLLIN is asked for, but poll also reports a hang-up. The read then returns what is
        // still in the pipe, and 0 once it is empty.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    // Set once waitpid has collected the child; the destructor then leaves the pid alone.
    bool reaped_ = false;
    // Bytes received but not yet split: a partial line, or whole lines that came after the last
    // match.
    std::string buffer_;
    // Complete lines in output order, without their newlines. IndexOf and All see only these.
    std::vector<std::string> lines_;
};

// Journal lines as the peer prints them.
std::string J(JournalComponent component, const std::string& text) {
    // Finds the lowest set bit of the component mask, so component must not be zero. A mask of 8
    // gives bit 3 and the line "J 3 " followed by the text.
    int bit = 0;
    while (!(component & (1ull << bit))) ++bit;
    return "J " + std::to_string(bit) + " " + text;
}

// A std::string rather than a char pointer, so that the cases can append endings such as "
// (WEB-INITIATED)" with +.
const std::string kTextRestart =
    "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF EXTERNAL REQUEST";
const std::string kTextShutdown = "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST";

// Checks the server's shutdown sequence after its wake-up: the reason line,
// the handling, the callbacks in registration order, and the end.
void ExpectOrderlyShutdown(const Peer& server, int reason, const std::string& text, bool restart) {
    int woke = server.IndexOf("woke " + std::to_string(reason));
    // In a helper, ASSERT returns from the helper alone; the calling test carries on after it.
    ASSERT_GE(woke, 0) << server.All();
    // Each search starts where the one before it matched, so the lines must come in this order. If
    // "restart 1" is missing, flag is -1, the later searches give -1 as well, and flag > said
    // fails below.
    int said = server.IndexOf(J(JC_SHUTD, "==> " + text), woke);
    int flag = server.IndexOf(std::string("restart ") + (restart ? "1" : "0"), said);
    int first = server.IndexOf("callback first", flag);
    int second = server.IndexOf("callback second", first);
    int done = server.IndexOf("done", second);
    EXPECT_TRUE(said > woke && flag > said && first > flag && second > first && done > second)
        << server.All();
}

class ShutdownPeerTest : public ::testing::Test {
protected:
    // The test body has returned by now, so its local Peer objects are gone and no server of this
    // test still waits on the semaphore when the name is removed.
    void TearDown() override { UnlinkSemaphore(dir_.path()); }
    Peer StartServer(const char* context = nullptr) {
        std::vector<std::string> args = {"server", dir_.path()};
        if (context) args.push_back(context);
        // Returned as a temporary, so the caller's object is built in place. A named local might
        // be copied instead, and its destructor would then kill the server and close the pipe that
        // the copy still refers to.
        return Peer(args);
    }
    // Runs a requester to its end and returns its exit status. The directory goes in second place,
    // where Peer expects it: {"request", "--restart"} becomes {"request", dir, "--restart"}.
    int Request(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> all = {args[0], dir_.path()};
        all.insert(all.end(), args.begin() + 1, args.end());
        Peer requester(all);
        int code = requester.Finish();
        if (output) *output = requester.All();
        return code;
    }
    // The test framework builds a new fixture object for each test, so every test gets its own
    // directory and with it its own semaphore name.
    TempDir dir_{"mg_shutdown_"};
};

// ---------------------------------------------------------------------------
// Two processes: a waiting server and a requester
// ---------------------------------------------------------------------------

TEST_F(ShutdownPeerTest, EachRequestWordGetsItsResponse) {
    struct Case {
        std::vector<std::string> request;  // peer mode and arguments after the directory
        // Passed to the server as its third argument; null starts it without a context.
        const char* serverContext;
        const char* response;  // null: no response file
        std::string text;
        bool restart;
    };
    // An empty response and a null one are different results. "--shutdown-unrecognized" expects a
    // response file of zero bytes, "--shutdown-unspecified" expects no file. The two "word" cases
    // show that an unknown word is echoed unchanged in the response.
    const Case kCases[] = {
        {{"request", "--restart"}, nullptr, "restart", kTextRestart, true},
        {{"request", "--restart", "service"}, "service", "restart-by-service",
         kTextRestart + " (SERVICE-INITIATED)", true},
        {{"request", "--restart", "web"}, "web", "restart-by-web", kTextRestart + " (WEB-INITIATED)",
         true},
        {{"request", "--shutdown"}, nullptr, "shutdown", kTextShutdown, false},
        {{"request", "--shutdown", "service"}, "service", "shutdown-by-service",
         kTextShutdown + " (SERVICE-INITIATED)", false},
        {{"request", "--shutdown", "web"}, "web", "shutdown-by-web",
         kTextShutdown + " (WEB-INITIATED)", false},
        {{"request", "--shutdown-unrecognized"}, nullptr, "",
         kTextShutdown + " (UNRECOGNIZED REASON)", false},
        {{"request", "--shutdown-unspecified"}, nullptr, nullptr,
         kTextShutdown + " (UNSPECIFIED REASON)", false},
        // Words are compared whole and with their case.
        {{"word", "restart-now"}, nullptr, "restart-now", kTextShutdown + " (UNRECOGNIZED REASON)",
         false},
        {{"word", "Shutdown"}, nullptr, "Shutdown", kTextShutdown + " (UNRECOGNIZED REASON)", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.request.back());
        std::string response = dir_.file(kShutdownResponseFileName);
        Peer server = StartServer(c.serverContext);
        // The request must wait for "ready". A starting server deletes old request files, so one
        // sent too early could be lost, or find no semaphore to open.
        ASSERT_TRUE(server.ReadUntil("ready")) << server.All();
        std::string requesterOutput;
        EXPECT_EQ(0, Request(c.request, &requesterOutput)) << requesterOutput;
        EXPECT_EQ(0, server.Finish()) << server.All();
        // Reason 0 means that the request came from another process. The word in the request file,
        // not the number, then selects the text and the restart flag.
        ExpectOrderlyShutdown(server, 0, c.text, c.restart);

        std::string content;
        if (c.response) {
            ASSERT_TRUE(ReadFile(response, &content)) << server.All();
            EXPECT_EQ(c.response, content);
            struct stat st;
            ASSERT_EQ(0, stat(response.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        } else {
            EXPECT_FALSE(Exists(response));
        }
        // The journal shows the word in parentheses, which are empty for an empty word. A null
        // response is put in as "" only to avoid building a string from null.
        std::string unrecognized = J(JC_SHUTD, std::string("Unrecognized shutdown request (") +
                                                   (c.response ? c.response : "") + ")");
        bool isUnrecognized = c.text.find("UNRECOGNIZED") != std::string::npos;
        // Comparing two booleans checks both directions: the entry must be there in the
        // unrecognized cases and must be absent in the others.
        EXPECT_EQ(isUnrecognized, server.IndexOf(unrecognized) >= 0) << server.All();
        bool unspecified = c.text.find("UNSPECIFIED") != std::string::npos;
        // In the unspecified case the server is woken but finds no request file to open, and this
        // entry is the sign of it.
        std::string failedOpen = J(JC_SDCON, "Failed opening '" + dir_.file("shutdown.req") +
                                                 "' file to read shutdown request");
        EXPECT_EQ(unspecified, server.IndexOf(failedOpen) >= 0) << server.All();
        // The next server start clears both files.
        Peer next = StartServer();
        ASSERT_TRUE(next.ReadUntil("ready"));
        EXPECT_FALSE(Exists(response));
        EXPECT_FALSE(Exists(dir_.file(kShutdownRequestFileName)));
        // Signal reasons write no response file, so ending this server with SIGTERM leaves none
        // behind for the next case.
        kill(next.pid(), SIGTERM);
        EXPECT_EQ(0, next.Finish());
    }
}

TEST_F(ShutdownPeerTest, SignalsShutTheServerDownInOrder) {
    // received is the journal entry for the signal, with its number; text is the line that
    // announces the shutdown.
    struct Case {
        int signalNumber;
        int reason;
        std::string received;
        std::string text;
    };
    // The numbers in parentheses are the Linux signal numbers. POSIX has no SIGBREAK, and the
    // server reports SIGQUIT under that name.
    const Case kCases[] = {
        {SIGINT, SR_SIGINT, "Received SIGINT signal (2)",
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGINT' SIGNAL (CTRL+C)"},
        {SIGTERM, SR_SIGTERM, "Received SIGTERM signal (15)",
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGTERM' SIGNAL (TERMINATE)"},
        {SIGQUIT, SR_SIGBREAK, "Received SIGBREAK signal (3)",
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGBREAK' SIGNAL (CTRL+BREAK)"},
        {SIGHUP, SR_SIGHUP, "Received SIGHUP signal (1)",
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGHUP' SIGNAL (HANGUP)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.received);
        Peer server = StartServer();
        ASSERT_TRUE(server.ReadUntil("ready"));
        kill(server.pid(), c.signalNumber);
        EXPECT_EQ(0, server.Finish()) << server.All();
        // The handler journals nothing itself; its entry follows the wake-up.
        int received = server.IndexOf(J(JC_SDCON, c.received));
        int woke = server.IndexOf("woke " + std::to_string(c.reason));
        // A missing entry gives -1 and fails here, as "ready" was already seen at index 0 or
        // later. A missing "woke" line gives -1 too and fails the next check.
        EXPECT_GT(received, server.IndexOf("ready")) << server.All();
        EXPECT_LT(received, woke) << server.All();
        ExpectOrderlyShutdown(server, c.reason, c.text, false);
        EXPECT_FALSE(Exists(dir_.file(kShutdownResponseFileName)));
    }
}

TEST_F(ShutdownPeerTest, CountLeftByKilledServerDoesNotStopTheNext) {
    {
        Peer killed = StartServer();
        ASSERT_TRUE(killed.ReadUntil("ready"));
        // The kill skips the server's own cleanup, which is what leaves a semaphore for the next
        // requests to raise.
        killed.Kill();  // its semaphore name stays behind
    }
    // A request to the dead server still lands in the semaphore.
    EXPECT_EQ(0, Request({"request", "--shutdown-unspecified"}));
    // The second post brings the count to 2, the number that the "Discarded" entry below must
    // show.
    EXPECT_EQ(0, Request({"request", "--shutdown-unspecified"}));

    Peer server = StartServer();
    ASSERT_TRUE(server.ReadUntil("ready")) << server.All();
    EXPECT_GE(server.IndexOf(J(JC_SDCON,
                               "Discarded 2 shutdown request(s) left in named semaphore "
                               "(ShutdownController) by a previous server")),
              0)
        << server.All();
    // Had the old counts stayed, the server would already have shut down
    // with an unspecified reason; it answers this request instead.
    EXPECT_EQ(0, Request({"request", "--shutdown"}));
    EXPECT_EQ(0, server.Finish());
    ExpectOrderlyShutdown(server, 0, kTextShutdown, false);
    std::string content;
    ASSERT_TRUE(ReadFile(dir_.file(kShutdownResponseFileName), &content));
    EXPECT_EQ("shutdown", content);
}

TEST_F(ShutdownPeerTest, RequestWithoutServerLeavesTheFileAndExitsZero) {
    std::string output;
    // No server has run in this test's new directory, so no semaphore of that name exists. The
    // failed open is only journalled; the exit status does not show it.
    EXPECT_EQ(0, Request({"request", "--restart"}, &output));
    EXPECT_NE(std::string::npos,
              output.find("'MgxNamedSem_Open' failed opening named semaphore (ShutdownController) "
                          "for triggering shutdown"))
        << output;
    std::string content;
    ASSERT_TRUE(ReadFile(dir_.file(kShutdownRequestFileName), &content));
    EXPECT_EQ("restart", content);
    struct stat st;
    ASSERT_EQ(0, stat(dir_.file(kShutdownRequestFileName).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ShutdownPeerTest, ServersInOtherDirectoriesDoNotMeet) {
    TempDir other{"mg_shutdown_"};
    Peer a = StartServer();
    // Built directly because StartServer puts in dir_; the same holds for the requester further
    // down, as Request does so too.
    Peer b({"server", other.path()});
    ASSERT_TRUE(a.ReadUntil("ready"));
    ASSERT_TRUE(b.ReadUntil("ready"));
    EXPECT_EQ(0, Request({"request", "--shutdown"}));
    EXPECT_EQ(0, a.Finish());
    ExpectOrderlyShutdown(a, 0, kTextShutdown, false);
    // b is still waiting: it takes its own request.
    {
        Peer requester({"request", other.path(), "--restart"});
        EXPECT_EQ(0, requester.Finish());
    }
    EXPECT_EQ(0, b.Finish());
    ExpectOrderlyShutdown(b, 0, kTextRestart, true);
    // TearDown unlinks only the name that belongs to dir_, so the second directory's name has to
    // be removed here.
    UnlinkSemaphore(other.path());
}

// ---------------------------------------------------------------------------
// In this process
// ---------------------------------------------------------------------------

class ShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory decides the file paths and the semaphore name, so it is set before any
        // test calls Init. If this fails, the test body is not run.
        ASSERT_TRUE(controller().SetProgramDirectory(dir_.path().c_str()));
    }
    void TearDown() override {
        // The handler is removed first, so a signal arriving during the rest of the cleanup posts
        // nothing to a controller that is being closed.
        ShutdownSignalHandler::RemoveConsoleControlEventHandler();
        ShutdownSignalHandler::SetServiceContext(false);
        // Runs even after tests that never called ClassInit or that already called ClassFini
        // themselves, so ClassFini has to accept both.
        ShutdownController::ClassFini();
        controller().Close();
        // Signals that were recorded but not yet journalled would otherwise show up in the next
        // test's journal.
        ShutdownSignalHandler::JournalPendingSignals();
        UnlinkSemaphore(dir_.path());
    }
    // The tests use the static instance because the signal handler takes no controller argument
    // and posts to this one.
    static ShutdownController& controller() { return ShutdownController::sm_oController; }
    TempDir dir_{"mg_shutdown_"};
    // Captures at JL_DEB because the entries for received signals are written at that level.
    JournalCapture journal_{JL_DEB};
};

TEST_F(ShutdownTest, ReasonTable) {
    struct Case {
        // The cases give plain numbers instead of SR_ names, so this table also pins the numeric
        // values. They appear outside the code, for example as "eReason=4" in journal entries.
        int reason;
        const char* request;
        // Decides whether reasons 1 and 2 produce a response word: reason 1 gives
        // "restart-by-web-server" when true and null when false, with restart true in both.
        bool webOrService;
        const char* response;
        bool restart;
        const char* text;
    };
    // Only the cases for reason 0 pass a request word. The values 15 and -1 lie just outside the
    // range 0 to 14 and must both come out as an unrecognized condition.
    const Case kCases[] = {
        {0, "restart", false, "restart", true,
         "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF EXTERNAL REQUEST"},
        {0, "", false, "", false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (UNRECOGNIZED REASON)"},
        {0, nullptr, true, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (UNSPECIFIED REASON)"},
        {1, nullptr, true, "restart-by-web-server", true,
         "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF A WEB SERVER REQUEST"},
        {1, nullptr, false, nullptr, true,
         "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF A WEB SERVER REQUEST"},
        {2, nullptr, true, "shutdown-by-web-server", false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A WEB SERVER REQUEST"},
        {2, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A WEB SERVER REQUEST"},
        {3, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF AN OUT-OF-MEMORY CONDITION"},
        {4, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF SOME ABNORMAL INTERNAL CONDITION"},
        {5, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGBREAK' SIGNAL (CTRL+BREAK)"},
        {6, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGHUP' SIGNAL (HANGUP)"},
        {7, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGINT' SIGNAL (CTRL+C)"},
        {8, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGTERM' SIGNAL (TERMINATE)"},
        {9, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGUSR1' SIGNAL (USER-SPECIFIC)"},
        {10, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_C_EVENT'"},
        {11, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_BREAK_EVENT'"},
        {12, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_CLOSE_EVENT'"},
        {13, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_LOGOFF_EVENT'"},
        {14, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_SHUTDOWN_EVENT'"},
        {15, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF AN UNRECOGNIZED CONDITION"},
        {-1, nullptr, false, nullptr, false,
         "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF AN UNRECOGNIZED CONDITION"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.reason);
        ShutdownOutcome o = ShutdownController::Outcome(c.reason, c.request, c.webOrService);
        EXPECT_STREQ(c.text, o.text);
        if (c.response)
            EXPECT_STREQ(c.response, o.response);
        else
            EXPECT_EQ(nullptr, o.response);
        EXPECT_EQ(c.restart, o.restart);
        // Only the stops "IMMEDIATELY" are failures of the process.
        const int code = c.reason == SR_OUT_OF_MEMORY ? VMT_EXIT_OUT_OF_MEMORY
                         : c.reason == SR_ABNORMAL || c.reason < 0 || c.reason > SR_CTRL_SHUTDOWN_EVENT
                             ? VMT_EXIT_ABNORMAL_SHUTDOWN
                             : VMT_EXIT_OK;
        // Worked out from the table: reason 3 expects the out-of-memory code, reasons 4, 15 and -1
        // the abnormal one, and 0 to 2 and 5 to 14 the normal one.
        EXPECT_EQ(o.exitCode, code);
    }
}

TEST_F(ShutdownTest, WebRestartUnderServiceWritesResponse) {
    ASSERT_TRUE(controller().Init(nullptr, false));
    controller().GenerateIntraProcess_ShutdownRequest(SR_RESTART_BY_WEB);
    int reason = controller().WaitForAnyShutdownRequest();
    EXPECT_EQ(SR_RESTART_BY_WEB, reason);
    // The second argument marks a web or service context. The result is true here and also further
    // down without that context, where only the response file is left out.
    EXPECT_TRUE(controller().HandleShutdownReason(reason, true));
    std::string content;
    ASSERT_TRUE(ReadFile(dir_.file(kShutdownResponseFileName), &content));
    EXPECT_EQ("restart-by-web-server", content);
    // Outside the web and service contexts the server restarts itself: no file.
    MgxFile_Remove(dir_.file(kShutdownResponseFileName).c_str());
    EXPECT_TRUE(controller().HandleShutdownReason(SR_RESTART_BY_WEB, false));
    EXPECT_FALSE(Exists(dir_.file(kShutdownResponseFileName)));
}

TEST_F(ShutdownTest, InitAndPostsBeforeInit) {
    // A post before Init is journalled and lost; a wait returns at once.
    controller().GenerateIntraProcess_ShutdownRequest(SR_ABNORMAL);
    EXPECT_TRUE(journal_.Find("ShutdownController not yet initialized when asked to post "
                              "semaphore (eReason=4)"));
    // With no semaphore there is nothing to block on, so the wait journals the problem and returns
    // SR_ABNORMAL.
    EXPECT_EQ(SR_ABNORMAL, controller().WaitForAnyShutdownRequest());
    EXPECT_TRUE(journal_.Find("ShutdownController not yet initialized when asked to wait on "
                              "semaphore (eReason=4)"));

    // Opening without a server fails; the server's Init deletes old files.
    EXPECT_FALSE(controller().Init(nullptr, true));
    // Both files are planted so that their absence after Init shows that it deleted them.
    WriteFile(dir_.file(kShutdownRequestFileName), "shutdown");
    WriteFile(dir_.file(kShutdownResponseFileName), "restart");
    ASSERT_TRUE(controller().Init(nullptr, false));
    EXPECT_TRUE(controller().Created());
    EXPECT_EQ(0, controller().Reason());
    EXPECT_FALSE(Exists(dir_.file(kShutdownRequestFileName)));
    EXPECT_FALSE(Exists(dir_.file(kShutdownResponseFileName)));
    // A second Init on an open controller still returns true; the journal entry is the only sign
    // of the repeat.
    EXPECT_TRUE(controller().Init(nullptr, false));
    EXPECT_TRUE(journal_.Find("'ShutdownController::m_bInitDone' is already set true"));

    // The semaphore is owner-only.
    char effective[kShutdownPathSize], systemName[300];
    ASSERT_TRUE(controller().EffectiveSemaphoreName(nullptr, effective, sizeof effective));
    ASSERT_TRUE(MgxNamedSem_SystemName(effective, systemName, sizeof systemName));
    struct stat st;
    // On Linux a POSIX semaphore named "/abc" is the file /dev/shm/sem.abc, so +1 skips the
    // leading slash of the system name.
    ASSERT_EQ(0, stat((std::string("/dev/shm/sem.") + (systemName + 1)).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    controller().Close();
    EXPECT_FALSE(controller().IsInitDone());
    EXPECT_EQ(0, controller().Reason());
}

TEST_F(ShutdownTest, LaterPostsOnlyChangeTheReason) {
    ASSERT_TRUE(controller().Init(nullptr, false));
    controller().GenerateIntraProcess_ShutdownRequest(SR_SIGINT);
    EXPECT_EQ(SR_SIGINT, controller().WaitForAnyShutdownRequest());
    // A second Ctrl+C during the shutdown.
    controller().GenerateIntraProcess_ShutdownRequest(SR_SIGTERM);
    // The reason is a single value that the newest post overwrites, while each post adds one to
    // the count. The SIGINT count was used up by the first wait, so the next wait returns on the
    // SIGTERM count instead of hanging.
    EXPECT_EQ(SR_SIGTERM, controller().Reason());
    EXPECT_EQ(SR_SIGTERM, controller().WaitForAnyShutdownRequest());  // count was raised
}

TEST_F(ShutdownTest, RequestAndResponseFiles) {
    // A separate controller that is never initialized: the file methods need only the program
    // directory, not the semaphore.
    ShutdownController c;
    ASSERT_TRUE(c.SetProgramDirectory(dir_.path().c_str()));
    std::string request = dir_.file(kShutdownRequestFileName);
    std::string response = dir_.file(kShutdownResponseFileName);

    // Missing request file.
    EXPECT_EQ(nullptr, c.RetrieveCrossProcess_ShutdownRequest());
    EXPECT_TRUE(journal_.Find("Failed opening '" + request + "' file to read shutdown request"));

    struct Case {
        std::string content;
        std::string expected;
    };
    // The string with the zero byte is built with its length, 4 + 1 + 4 = 9, because the
    // constructor without a length would stop at the zero and the case would test nothing.
    const Case kCases[] = {
        {"restart", "restart"},
        {"", ""},
        {std::string(150, 'x'), std::string(99, 'x')},  // at most 99 bytes are read
        {std::string("shut\0down", 9), "shut"},        // up to the first zero byte
        {"shutdown\r\n", "shutdown\r\n"},              // no trimming: compared whole
    };
    for (const Case& k : kCases) {
        WriteFile(request, k.content);
        char* text = c.RetrieveCrossProcess_ShutdownRequest();
        // An empty file gives an empty string; null is kept for a file that cannot be opened or is
        // refused. The caller owns the text and releases it with free.
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(k.expected, text);
        free(text);
        EXPECT_TRUE(Exists(request));  // kept
    }

    // A FIFO in its place is refused, not read (which would block).
    MgxFile_Remove(request.c_str());
    ASSERT_EQ(0, mkfifo(request.c_str(), 0600));
    EXPECT_EQ(nullptr, c.RetrieveCrossProcess_ShutdownRequest());
    MgxFile_Remove(request.c_str());

    // Responses replace an old file, are owner-only, and never follow a link.
    WriteFile(response, "old text that is longer");
    // The mode is set with chmod because the umask may cut the mode at creation. The 0600 below
    // then shows that the old file's permissions are not kept, and the exact content shows that no
    // tail of the longer text remains.
    chmod(response.c_str(), 0666);
    c.GenerateCrossProcess_ShutdownResponse("restart");
    std::string content;
    ASSERT_TRUE(ReadFile(response, &content));
    EXPECT_EQ("restart", content);
    struct stat st;
    ASSERT_EQ(0, lstat(response.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    std::string victim = dir_.file("victim");
    WriteFile(victim, "keep");
    MgxFile_Remove(response.c_str());
    ASSERT_EQ(0, symlink(victim.c_str(), response.c_str()));
    // The empty word is the sharpest test for a link: following it would cut "victim" down to
    // nothing, even though no byte is written.
    c.GenerateCrossProcess_ShutdownResponse("");
    ASSERT_TRUE(ReadFile(victim, &content));
    EXPECT_EQ("keep", content);
    ASSERT_EQ(0, lstat(response.c_str(), &st));
    // The link itself was replaced by a regular file of zero bytes.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);

    // No word: nothing is written.
    MgxFile_Remove(response.c_str());
    // Null differs from the empty word above, which does create a file.
    c.GenerateCrossProcess_ShutdownResponse(nullptr);
    EXPECT_FALSE(Exists(response));

    // A response that cannot be written is journalled.
    ASSERT_EQ(0, mkdir(response.c_str(), 0700));
    // A directory in the file's place makes the write fail even for root, whom permission bits
    // would not stop.
    c.GenerateCrossProcess_ShutdownResponse("shutdown");
    EXPECT_TRUE(journal_.Find("Failed creating shutdown response file '" + response +
                                 "' containing 'shutdown'"));
}

TEST_F(ShutdownTest, SignalHandlerPostsOnlyWhileInstalled) {
    ASSERT_TRUE(controller().Init(nullptr, false));
    // Not installed: recorded for the journal, nothing posted.
    ShutdownSignalHandler::SignalHandler(SIGINT);
    // A lost or ignored signal leaves the reason at the 0 that Init set.
    EXPECT_EQ(0, controller().Reason());

    ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();
    ASSERT_TRUE(ShutdownSignalHandler::HandlersInstalled());
    EXPECT_FALSE(journal_.Find("Received SIGINT signal (2)"));  // handler journals nothing
    // raise runs the handler in this thread before it returns, so the post has been made when the
    // wait begins.
    ASSERT_EQ(0, raise(SIGTERM));
    EXPECT_EQ(SR_SIGTERM, controller().WaitForAnyShutdownRequest());
    std::optional<CapturedEntry> term = journal_.Find("Received SIGTERM signal (15)");
    ASSERT_TRUE(term);
    EXPECT_EQ(JL_DEB, term->level);
    EXPECT_EQ(JS_INFO, term->severity);
    EXPECT_EQ(JC_SDCON, term->component);
    // The wait journals every recorded signal before it returns, so the earlier SIGINT, which was
    // never posted, appears now as well.
    EXPECT_TRUE(journal_.Find("Received SIGINT signal (2)"));

    // An unexpected signal is an abnormal condition.
    ShutdownSignalHandler::SignalHandler(SIGUSR2);
    EXPECT_EQ(SR_ABNORMAL, controller().WaitForAnyShutdownRequest());
    std::optional<CapturedEntry> unknown = journal_.Find("Received unrecognized signal (12)");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(JS_WARN, unknown->severity);

    // After removal the handler stays in place but posts nothing.
    ShutdownSignalHandler::RemoveConsoleControlEventHandler();
    // Had removal restored the default action, this SIGINT would end the test process.
    ASSERT_EQ(0, raise(SIGINT));
    // Still the reason left by SIGUSR2, which proves that the SIGINT was not posted.
    EXPECT_EQ(SR_ABNORMAL, controller().Reason());

    // Installed but the controller closed: the lost post is journalled later.
    ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();
    controller().Close();
    ShutdownSignalHandler::SignalHandler(SIGHUP);
    // The handler does not write to the journal itself, so the failed post is only noted there and
    // reported by this call. Reason 6 is SR_SIGHUP.
    ShutdownSignalHandler::JournalPendingSignals();
    EXPECT_TRUE(journal_.Find("ShutdownController not yet initialized when asked to post "
                              "semaphore (eReason=6)"));
}

TEST_F(ShutdownTest, ConsoleEvents) {
    // handled is the value the event handler returns. installed and service set the state in which
    // the event arrives.
    struct Case {
        int event;
        bool installed;
        bool service;
        bool handled;
        int reason;  // posted reason, or -1 for none
        const char* entry;
    };
    // A logoff under the service context and events without an installed handler count as handled
    // but post nothing. Event 3 is unknown and is the only one reported as not handled.
    const Case kCases[] = {
        {CCE_CTRL_C_EVENT, true, false, true, SR_CTRL_C_EVENT, "Received CTRL_C_EVENT (0)"},
        {CCE_CTRL_BREAK_EVENT, true, false, true, SR_CTRL_BREAK_EVENT,
         "Received CTRL_BREAK_EVENT (1)"},
        {CCE_CTRL_LOGOFF_EVENT, true, true, true, -1, "Received CTRL_LOGOFF_EVENT (5)"},
        {CCE_CTRL_CLOSE_EVENT, false, false, true, -1, "Received CTRL_CLOSE_EVENT (2)"},
        {CCE_CTRL_SHUTDOWN_EVENT, false, false, true, -1, "Received CTRL_SHUTDOWN_EVENT (6)"},
        {3, true, false, false, -1, "Received unrecognized event (3)"},
    };
    ASSERT_TRUE(controller().Init(nullptr, false));
    ASSERT_TRUE(ShutdownController::ClassInit());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.entry);
        if (c.installed)
            ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();
        else
            ShutdownSignalHandler::RemoveConsoleControlEventHandler();
        ShutdownSignalHandler::SetServiceContext(c.service);
        controller().GenerateIntraProcess_ShutdownRequest(99);  // a marker reason
        // This wait uses up the marker's own count. A later wait can then return only because the
        // event itself posted, and a reason still at 99 means that it did not.
        EXPECT_EQ(99, controller().WaitForAnyShutdownRequest());
        // None of these waits (the test would hang).
        EXPECT_EQ(c.handled, ShutdownSignalHandler::ConsoleControlEventHandler(c.event));
        EXPECT_TRUE(journal_.Find(c.entry));
        // For an event that posts nothing the reason is read directly, since a wait with a count
        // of zero would never return.
        if (c.reason >= 0)
            EXPECT_EQ(c.reason, controller().WaitForAnyShutdownRequest());
        else
            EXPECT_EQ(99, controller().Reason());
    }
}

TEST_F(ShutdownTest, CloseEventsWaitUntilClassFini) {
    ASSERT_TRUE(controller().Init(nullptr, false));
    ASSERT_TRUE(ShutdownController::ClassInit());
    ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();
    std::atomic<int> returned{0};
    // A close or logoff event posts its reason and then holds its caller, so each needs a thread
    // of its own.
    std::thread close([&] {
        EXPECT_TRUE(ShutdownSignalHandler::ConsoleControlEventHandler(CCE_CTRL_CLOSE_EVENT));
        returned.fetch_add(1);
    });
    std::thread logoff([&] {
        EXPECT_TRUE(ShutdownSignalHandler::ConsoleControlEventHandler(CCE_CTRL_LOGOFF_EVENT));
        returned.fetch_add(1);
    });
    while (ShutdownController::WaitingThreadCount() < 2) MgxThread_Yield();
    // The two threads post in no fixed order and the reason keeps only the latest, so either value
    // is right.
    int reason = controller().WaitForAnyShutdownRequest();
    EXPECT_TRUE(reason == SR_CTRL_CLOSE_EVENT || reason == SR_CTRL_LOGOFF_EVENT) << reason;
    EXPECT_EQ(0, returned.load());
    ShutdownController::ClassFini();  // releases both, then returns
    // No polling is needed here, as ClassFini returns only after the waiting threads have left.
    EXPECT_EQ(0, ShutdownController::WaitingThreadCount());
    close.join();
    logoff.join();
    // Checked after the joins, because a thread raises this count only after its handler call has
    // returned.
    EXPECT_EQ(2, returned.load());
    // After ClassFini a close event no longer waits.
    EXPECT_TRUE(ShutdownSignalHandler::ConsoleControlEventHandler(CCE_CTRL_SHUTDOWN_EVENT));
}

TEST_F(ShutdownTest, CloseRacingWithSignalPosts) {
    // Posts from another thread while the controller closes and opens again:
    // a post either lands before the close or is not made.
    std::atomic<bool> stop{false};
    ASSERT_TRUE(controller().Init(nullptr, false));
    std::thread poster([&] {
        while (!stop.load()) {
            // Past 100 counts posts fail without harm; the Init after each
            // Close drains what is left.
            controller().PostFromSignalHandler(SR_SIGINT);
            MgxThread_Yield();
        }
    });
    // How many posts land in a round depends on scheduling, so no reason is checked; each new Init
    // just has to succeed while posts keep coming.
    for (int i = 0; i < 50; ++i) {
        controller().Close();
        ASSERT_TRUE(controller().Init(nullptr, false));
    }
    stop.store(true);
    poster.join();
}

// ---------------------------------------------------------------------------
// The callback list
// ---------------------------------------------------------------------------

struct Recorder {
    // Borrowed, and shared by the recorders of one test, so the order of the names is the order of
    // the calls.
    std::vector<std::string>* calls;
    std::string name;
    // Needed only when victim or added is set; Record does not touch it otherwise.
    CallbackList* list = nullptr;
    Recorder* victim = nullptr;  // removed by this callback
    Recorder* added = nullptr;   // added by this callback
};

// The callback under test; context is its Recorder, and function and context together identify an
// entry in the list. A true flag would add "!" to the name, and the expected results have none. It
// changes the list during RunAll, so the list must allow Add and Remove from inside a callback.
void Record(void* context, bool flag) {
    auto* r = static_cast<Recorder*>(context);
    r->calls->push_back(r->name + (flag ? "!" : ""));
    if (r->victim) r->list->Remove(Record, r->victim);
    if (r->added) r->list->Add(Record, r->added, true);
}

TEST(CallbackListTest, RunsOnceInOrderAndSurvivesChangesDuringRun) {
    std::vector<std::string> calls;
    CallbackList list;
    Recorder a{&calls, "a"}, b{&calls, "b"}, c{&calls, "c"}, d{&calls, "d"}, e{&calls, "e"};
    a.list = b.list = &list;
    // Since a removes b before its turn, b never runs and e is never added. If b did run, both
    // names would show up in calls.
    a.victim = &b;  // a removes the node that comes next
    b.added = &e;
    // An entry without a function is refused.
    EXPECT_FALSE(list.Add(nullptr, &a, true));
    ASSERT_TRUE(list.Add(Record, &a, true));
    ASSERT_TRUE(list.Add(Record, &b, true));
    ASSERT_TRUE(list.Add(Record, &c, false));  // stays after the run
    ASSERT_TRUE(list.Add(Record, &d, true));
    list.Remove(Record, &d);
    list.Remove(Record, &d);  // absent: nothing
    a.list = &list;
    list.RunAll();
    // Here d was removed before the run and b during it, which leaves a and c. As a was added with
    // true it goes after its call, while c was added with false and stays.
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), calls);
    EXPECT_EQ(1u, list.Count());  // only c

    // A callback that adds one: the new one runs in the same pass.
    calls.clear();
    c.list = &list;
    c.added = &d;
    list.RunAll();
    // Only c was in the list at the start. Its call appends d, which runs in the same pass and is
    // then dropped, so the count is back to 1.
    EXPECT_EQ((std::vector<std::string>{"c", "d"}), calls);
    EXPECT_EQ(1u, list.Count());  // c (kept), d removed after its call
    c.added = nullptr;

    // After Destroy the list can still be called: Add returns false, and Remove and RunAll do
    // nothing.
    list.Destroy();
    EXPECT_FALSE(list.HasLock());
    EXPECT_FALSE(list.Add(Record, &a, true));
    list.Remove(Record, &c);
    list.RunAll();
    EXPECT_EQ(0u, list.Count());
}

TEST(CallbackListTest, ConcurrentAddAndRemove) {
    CallbackList list;
    std::vector<std::string> calls;
    std::vector<std::thread> threads;
    std::vector<Recorder> recorders(8, Recorder{&calls, "x"});
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread t uses only entries 2t and 2t + 1, for example 6 and 7 for t = 3, so no
                // thread removes another's entry. calls needs no lock, as nothing runs the
                // callbacks while the threads are working.
                Recorder* r = &recorders[size_t(t * 2 + i % 2)];
                EXPECT_TRUE(list.Add(Record, r, true));
                list.Remove(Record, r);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0u, list.Count());
    // A second check that nothing is left: an entry the count missed would add an "x" to calls.
    list.RunAll();
    EXPECT_TRUE(calls.empty());
}

TEST(CallbackListTest, ShutdownListExistsAtLoad) {
    // No step here sets the list up, so its lock must come from its own static initialization,
    // without ClassInit or Init.
    EXPECT_TRUE(ShutdownController::sm_cblShutdown.HasLock());
}

}  // namespace
