// The FTP client of FTP log sources against a scripted fake server: what a
// real server will not show. The reply reader (multi-line, split, "500",
// unexpected codes, a line that never ends); PASV replies that cannot be
// read, name another host or carry numbers out of range; a Windows_NT
// server with bare-name listings, subdirectories and the busy check; names
// with CR or LF in a listing; a control connection dropped after a
// complete transfer (a new login in binary mode, then the rename) and a new login that
// keeps failing (bounded, the file recorded as failed).
//
// The driver below serves the client's waits as the source's task does:
// it receives into the reply buffer (control connection) or the hold / raw
// buffer (data connection) and calls the operation again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// Every wait of these tests ends here instead of hanging.
constexpr int kWaitMs = 10000;

// ---------------------------------------------------------------------------
// The scripted fake server
// ---------------------------------------------------------------------------

enum class Act { Send, Expect, Pasv, Data, OpenData, CloseControl, Accept, StopListening };
// One step of a script. The meaning of text depends on act, as noted beside it; CloseControl,
// Accept and StopListening carry an empty one. Steps run strictly in the order of the vector, so a
// script is also a statement of the order in which the client must send its commands.
struct Action {
    Act act;
    std::string text;  // Send: bytes; Expect: command prefix; Pasv: "h1,h2,h3,h4"; Data: bytes
};
Action Send(const std::string& text) { return {Act::Send, text}; }
Action Expect(const std::string& prefix) { return {Act::Expect, prefix}; }
// The host is written with commas because it goes as it stands into the 227 reply. The port is not
// part of the step: it is known only when Run opens the listener for this PASV.
Action Pasv(const std::string& host = "127,0,0,1") { return {Act::Pasv, host}; }
// Closing the connection after the bytes is what ends a listing or a transfer in FTP's stream
// mode, so Data("") stands for an empty one that ended normally.
Action Data(const std::string& bytes) { return {Act::Data, bytes}; }
// Sends `bytes` and keeps the data connection open, as a listing that has
// not ended.
Action OpenData(const std::string& bytes) {
    // Run parks the socket in m_openData, and it is closed only by Join. Until then the client
    // gets no end of data, so an operation that waits for the end of the listing would run into
    // the driver's time-out.
    return {Act::OpenData, bytes};
}
// Drops the server's side of the control connection without a reply. A script that goes on with
// commands afterwards needs an Accept step first, because there is no control socket left to read
// from.
Action CloseControl() { return {Act::CloseControl, ""}; }
Action Accept() { return {Act::Accept, ""}; }
// With the listening socket closed, later connection attempts to this port are refused at once,
// which makes new logins fail without any waiting.
Action StopListening() { return {Act::StopListening, ""}; }

// Opens a listening socket on the loopback address and stores its port in *port. The zeroed
// address leaves sin_port at 0, so the kernel picks a free port and tests running side by side do
// not collide. The caller owns the returned descriptor; on failure the result is -1 and *port is
// left as it was.
int Listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The order matters: the port exists only after bind, and getsockname reads it back. Once
    // listen has succeeded, the kernel completes up to a few connections on its own, so a client
    // may connect before the script thread reaches its accept.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Waits at most kWaitMs for a client, then gives -1 instead of blocking in accept. The limit is
// what lets Join return when the client never connects. The caller owns the accepted descriptor.
int AcceptWithin(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Runs its script on its own thread against the client's connections.
class FakeFtpServer {
public:
    // The listener is opened before the thread starts, so Port() is valid as soon as the
    // constructor returns and Run finds m_listener set. The thread is started in the body, when
    // all members, the mutex included, are already constructed.
    explicit FakeFtpServer(std::vector<Action> script) : m_script(std::move(script)) {
        m_listener = Listener(&m_port);
        m_thread = std::thread([this] { Run(); });
    }
    // A std::thread destroyed while still joinable ends the whole program, so the join must also
    // happen when a failed ASSERT leaves the test early.
    ~FakeFtpServer() { Join(); }
    uint16_t Port() const { return m_port; }
    // Waits for the script to end, then closes what it left open. The order is needed because Run
    // uses these descriptors without a lock. A second call does nothing: the thread is no longer
    // joinable and the descriptors are -1. Tests call it before checking Failure(), since an empty
    // failure means success only once the script has ended.
    void Join() {
        if (m_thread.joinable()) m_thread.join();
        for (int* fd : {&m_control, &m_openData, &m_dataListener, &m_listener})
            if (*fd >= 0) close(*fd), *fd = -1;
    }
    // What went wrong ("" when the script ran through) and the commands seen.
    std::string Failure() {
        // Returns a copy taken under the lock, because a failed assertion prints the reason while
        // the script thread may still be running.
        std::lock_guard<std::mutex> hold(m_lock);
        return m_failure;
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands;
    }
    int DataConnections() const { return m_dataConnections; }

private:
    // Returns void so that Run can write "return Fail(...)": the first mismatch ends the script
    // and the steps after it are not played. The control socket stays open until Join, so a client
    // that goes on waits for a reply that does not come, and the driver reports its time-out
    // (-100).
    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_failure.empty()) m_failure = why;
    }
    // Hands out one command without its CR LF. TCP may deliver half a line or two lines in one
    // reception, so bytes are gathered in m_input and whatever follows the first line end stays
    // there for the next step. False means silence for kWaitMs, a closed connection or a receive
    // error.
    bool ReadLine(std::string* line) {
        for (;;) {
            size_t end = m_input.find("\r\n");
            if (end != std::string::npos) {
                *line = m_input.substr(0, end);
                // The extra 2 removes the CR LF as well; left in place, it would be read as an
                // empty command by the next Expect.
                m_input.erase(0, end + 2);
                return true;
            }
            // The time limit applies to each reception anew, not to the line as a whole.
            pollfd p{m_control, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) return false;
            char buffer[512];
            ssize_t n = recv(m_control, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            m_input.append(buffer, size_t(n));
        }
    }
    void Run() {
        // The first control connection is accepted before the first step, so scripts begin with
        // the greeting. An Accept step is needed only for a second connection.
        m_control = AcceptWithin(m_listener);
        if (m_control < 0) return Fail("no control connection");
        for (const Action& a : m_script) {
            switch (a.act) {
                case Act::Send:
                    // MSG_NOSIGNAL turns a write to a connection the client has already closed
                    // into an error return. Without it the SIGPIPE would end the test process.
                    send(m_control, a.text.data(), a.text.size(), MSG_NOSIGNAL);
                    break;
                case Act::Expect: {
                    std::string line;
                    if (!ReadLine(&line)) return Fail("no command, expected " + a.text);
                    {
                        std::lock_guard<std::mutex> hold(m_lock);
                        // The command is recorded before it is compared, so Commands() also shows
                        // the one that did not match.
                        m_commands.push_back(line);
                    }
                    // Only the prefix has to match. Expect("NLST /logs/") would accept "NLST
                    // /logs/sub/" too, so it is the position in the script that tells such
                    // commands apart.
                    if (line.compare(0, a.text.size(), a.text) != 0)
                        return Fail("got '" + line + "', expected " + a.text);
                    break;
                }
                case Act::Pasv: {
                    std::string line;
                    // Unlike Expect, this step wants the whole line to be "PASV". The line is not
                    // added to m_commands.
                    if (!ReadLine(&line) || line != "PASV") return Fail("expected PASV");
                    uint16_t port = 0;
                    // Each PASV gets a listener and port of its own, so the one of the previous
                    // transfer is closed first and a later Data step cannot accept a connection
                    // meant for it.
                    if (m_dataListener >= 0) close(m_dataListener);
                    // The socket must be listening before the reply goes out, because the client
                    // may connect as soon as it has read the port.
                    m_dataListener = Listener(&port);
                    // FTP sends the port as two numbers, the high and the low byte: port 5001 goes
                    // out as "19,137", since 19 * 256 + 137 = 5001.
                    std::string reply = "227 Entering Passive Mode (" + a.text + "," +
                                        std::to_string(port / 256) + "," +
                                        std::to_string(port % 256) + ").\r\n";
                    send(m_control, reply.data(), reply.size(), MSG_NOSIGNAL);
                    break;
                }
                case Act::Data:
                case Act::OpenData: {
                    // Accepts on the listener of the latest Pasv step. The client may have
                    // connected long before, already after the 227 reply; the connection waits in
                    // the listen queue, so scripts can place Expect and Send steps between Pasv
                    // and Data.
                    int data = AcceptWithin(m_dataListener);
                    if (data < 0) return Fail("no data connection");
                    ++m_dataConnections;
                    send(data, a.text.data(), a.text.size(), MSG_NOSIGNAL);
                    // For Data the close tells the client that the listing is complete. For
                    // OpenData the descriptor moves to m_openData, which Join closes.
                    if (a.act == Act::Data)
                        close(data);
                    else
                        m_openData = data;
                    break;
                }
                case Act::CloseControl:
                    close(m_control);
                    // The -1 keeps Join from closing the same descriptor number twice, and the
                    // cleared input keeps leftover bytes of the old connection from being read as
                    // a command on the next one.
                    m_control = -1;
                    m_input.clear();
                    break;
                case Act::Accept:
                    // Uses the same listening socket as the first connection, so the client comes
                    // back to the same port and may do so before this step is reached.
                    m_control = AcceptWithin(m_listener);
                    if (m_control < 0) return Fail("no second control connection");
                    break;
                case Act::StopListening:
                    close(m_listener);
                    m_listener = -1;
                    break;
            }
        }
    }

    std::vector<Action> m_script;
    // While the script runs these belong to its thread; Join touches them only after the thread
    // has ended, which is why they need no lock. A value of -1 means that nothing is open.
    int m_listener = -1, m_control = -1, m_dataListener = -1, m_openData = -1;
    uint16_t m_port = 0;
    std::string m_input;
    std::thread m_thread;
    // Guards m_failure and m_commands, the two members that a test may read while Run is still
    // writing them. The counter below is atomic instead.
    std::mutex m_lock;
    std::string m_failure;
    std::vector<std::string> m_commands;
    std::atomic<int> m_dataConnections{0};
};

// The login every script begins with.
std::vector<Action> Login(const std::string& syst = "215 UNIX Type: L8\r\n") {
    // The script goes on to SYST, but FTPGetCtrlConnection is done after the reply to PASS.
    // FTPGetLogList sends SYST itself; tests that log in through FTPGetCtrlConnection alone send
    // it by hand to stay in step with this script.
    return {Send("220 fake ready\r\n"), Expect("USER loguser"), Send("331 password\r\n"),
            Expect("PASS secret"),      Send("230 in\r\n"),     Expect("SYST"),
            Send(syst)};
}
// Joins parts of a script; the left side is taken by value and extended. C++ does not allow a
// braced list as an operand of +, hence the spelled-out std::vector<Action>{...} in the scripts.
std::vector<Action> operator+(std::vector<Action> a, const std::vector<Action>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// SIZE and MDTM of a listed file that matches the pattern.
constexpr const char* kMdtmReply = "213 20240501120000\r\n";
std::vector<Action> Sized(const std::string& name, const std::string& sizeReply,
                          const std::string& mdtmReply = kMdtmReply) {
    // The size is asked first and the time second. A name whose SIZE is refused with 550, such as
    // a subdirectory, gets no MDTM, so scripts write that single exchange out instead of using
    // this helper.
    return {Expect("SIZE " + name), Send(sizeReply), Expect("MDTM " + name), Send(mdtmReply)};
}

// ---------------------------------------------------------------------------
// A context and the driver
// ---------------------------------------------------------------------------

struct FtpFixture {
    // The order of the members matters. The directory comes first and is therefore destroyed last,
    // after the objects that point into it, and database takes the address of profile, which must
    // exist before it.
    TempDir dir{"mg_ftp_"};
    Profile profile;
    ProfileContext database{&profile};
    LogReader reader;
    LogReaderContext c;
    // A shortcut to the session that c.ftp points to. The settings test frees that session and has
    // the open make a new one, so there only c.ftp may be used, not this pointer.
    FtpSession* f = new FtpSession;

    // Sets up by hand what opening the source would leave behind, without making a connection.
    // Tests that do not touch the network pass 21 as the port; the others pass the port of their
    // fake server.
    explicit FtpFixture(uint16_t port) {
        profile.label.Set("db");
        // The path is duplicated on the heap because rootDirectory is a plain pointer and the
        // directory's string is a temporary. The destructor frees it.
        database.rootDirectory = strdup((dir.path() + "/").c_str());
        EXPECT_EQ(database.CreateLocks(), RC_SUCCESS);
        reader.database = &profile;
        reader.databaseContext = &database;
        reader.label.Set("src");
        reader.handle = "assigned_ftp";
        reader.kind = TK_FTP_SOURCE;
        reader.context = &c;
        c.owner = &reader;
        c.kind = TK_FTP_SOURCE;
        c.database = &database;
        // The labels the open copies for the context's messages.
        c.TakeLabels("db", "src");
        c.ftp = f;
        const int32_t size = 4096;
        c.holdBuffer = static_cast<char*>(malloc(size));
        // The sizes of the three buffers are one byte below what was allocated. Receive writes a
        // '\0' behind the last byte received: with 4096 bytes allocated at most 4095 are filled,
        // and the terminator still fits at index 4095.
        c.holdSize = size - 1;
        c.readPosition = c.holdBuffer;
        c.rawBuffer = static_cast<char*>(malloc(size));
        c.rawSize = size - 1;
        c.replyBuffer = static_cast<char*>(malloc(kReplyBufferSize));
        c.replySize = kReplyBufferSize - 1;
        snprintf(f->host, sizeof f->host, "127.0.0.1");
        f->port = port;
        snprintf(f->user, sizeof f->user, "loguser");
        char* encoded = EncodePassword("secret");
        // The session holds the password in its coded form, as the settings do, and the client
        // turns it back when it logs in: the fake server expects "PASS secret". EncodePassword
        // returns heap memory, which is freed here.
        snprintf(f->password, sizeof f->password, "%s", encoded);
        free(encoded);
        snprintf(c.directory, sizeof c.directory, "/logs/");
        snprintf(c.pattern, sizeof c.pattern, "*.log");
        c.postAction = LPA_RENAME;
        // Files are taken at their first listing; the busy rule has its own cases.
        f->stableMs = 0;
    }
    ~FtpFixture() {
        // Sockets are closed while the context and its session still exist. The root directory is
        // then set to an empty literal, so that the destructors of the members, which run after
        // this body, do not find a freed pointer.
        FtpCloseData(&c);
        FtpCloseControl(&c);
        free(const_cast<char*>(database.rootDirectory));
        database.rootDirectory = "";
    }

    // Receives once on `socket` as the source's task does; false on a time-out.
    bool Receive(MgxSocket socket) {
        // False stands for a time-out alone. A connection that was closed or failed still gives
        // true, because the operation has to be called again to notice it.
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1) return false;
        char* buffer;
        int32_t* fill;
        int32_t room;
        // The socket decides the buffer: control replies go to the reply buffer, data bytes to the
        // raw buffer for a compressed file and otherwise to the hold buffer.
        if (socket == c.controlSocket) {
            buffer = c.replyBuffer, fill = &c.replyFill, room = c.replySize - c.replyFill;
        } else if (c.compressed) {
            buffer = c.rawBuffer, fill = &c.rawFill, room = c.rawSize - c.rawFill;
        } else {
            // Compacting comes before the room is computed, since it may change c.fill; with the
            // old values bytes would land in the wrong place.
            CompactHoldBuffer(&c);
            buffer = c.holdBuffer, fill = &c.fill, room = c.holdSize - c.fill;
        }
        c.dataArrived = 0;
        // A full buffer counts as arrived data, so that the operation is called again and can use
        // up what is there. A recv with a length of 0 would return 0, which the code below takes
        // for a closed connection.
        if (room <= 0) {
            c.dataArrived = 1;
            return true;
        }
        ssize_t n = recv(socket, buffer + *fill, size_t(room), 0);
        if (n > 0) {
            *fill += int32_t(n);
            buffer[*fill] = '\0';
            // Counts data bytes only, not replies. The close compares this number with the listed
            // size to tell a whole transfer from a short one.
            if (socket == c.dataSocket) c.bytesReceived += uint64_t(n);
            c.dataArrived = 1;
        } else if (socket == c.controlSocket) {
            // A result of 0 or an error ends the connection. On the control side that is the
            // dropped connection that FTPCloseLogFile has to recover from; on the data side it is
            // also the ordinary end of a listing or file.
            FtpCloseControl(&c);
        } else {
            FtpCloseData(&c);
        }
        return true;
    }

    // Calls `op` until it answers 0 or a failure, serving its waits.
    int Run(const std::function<int()>& op) {
        // The limit on passes catches an operation that keeps asking for a wait without getting
        // anywhere; -101 sets that apart from the -100 of a time-out in Receive.
        for (int passes = 0; passes < 10000; ++passes) {
            // Operations answer 0 when done, a negative number on failure and a positive one for a
            // wait. Both control waits, for a single line and within a multi-line reply, are
            // served from the control socket.
            int r = op();
            MgxSocket socket = (r == kFtpWaitControl || r == kFtpWaitMultiLine) ? c.controlSocket
                               : r == kFtpWaitData                             ? c.dataSocket
                                                                               : MGX_INVALID_SOCKET;
            // A positive answer that names no known wait, or a wait on a socket that is already
            // closed, is handed back as it is. The test then fails on the value instead of
            // looping.
            if (r <= 0 || socket == MGX_INVALID_SOCKET) return r;
            if (!Receive(socket)) return -100;  // the test's own time-out
        }
        return -101;
    }
    // The close-file operation, which names its own waits.
    int RunClose() {
        for (int passes = 0; passes < 10000; ++passes) {
            // Cleared before each call so that a socket named by an earlier wait is not taken for
            // a new one.
            c.waitSocket = MGX_INVALID_SOCKET;
            int r = FTPCloseLogFile(&c);
            if (r == 0) return 0;
            // A non-zero answer without a socket is not served here. It may be a wait for a point
            // in time, given in c.closeDueTime, and the test has to move the clock itself and call
            // again.
            if (c.waitSocket == MGX_INVALID_SOCKET) return r;
            if (!Receive(c.waitSocket)) return -100;
        }
        return -101;
    }
    // Gives the queue in its own order as text, so that a single comparison checks order, name,
    // compression and size: "/logs/c.log.gz gz 40" is a compressed file of 40 bytes, "/logs/a.log
    // 12" a plain one.
    std::vector<std::string> Queued() const {
        std::vector<std::string> names;
        for (CacheNode* n = c.files.head; n; n = n->next)
            names.push_back(std::string(n->name) + (n->compressed ? " gz" : "") + " " +
                            std::to_string(n->size));
        return names;
    }
    std::vector<LogHistoryRecord> History() const {
        std::vector<LogHistoryRecord> out;
        std::string bytes;
        ReadFile(dir.file(kLogHistoryFileName), &bytes);
        // Records have a fixed size and are read in file order, so history[0] is the oldest. The
        // condition stops before an incomplete record at the end instead of decoding past the
        // bytes.
        for (size_t at = 0; at + kLogHistoryRecordSize <= bytes.size(); at += kLogHistoryRecordSize) {
            LogHistoryRecord r;
            DecodeLogHistoryRecord(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
            out.push_back(r);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// The reply reader
// ---------------------------------------------------------------------------

TEST(FTPGetReply, ReadsCompleteMultiLineAndSplitRepliesAndRefusesOthers) {
    struct Case {
        const char* what;
        std::vector<std::string> receptions;  // appended one by one
        const char* expected;
        // As the cases show: 0 is a complete reply with an expected code, 1 a line that has not
        // ended yet, 2 a multi-line reply whose last line is still to come, -1 a code that was not
        // expected and -2 the code 500.
        std::vector<int> results;             // after each reception
        int32_t state;
        const char* line;
    };
    // A multi-line reply goes on while the code is followed by "-" and ends at the line where a
    // space follows it. In "split line" the first call sees "22" and asks for more; the second
    // reception is appended behind these two bytes, and the line becomes "220 ready".
    const std::vector<Case> cases = {
        {"one line", {"220 ready\r\n"}, "220", {0}, FRS_COMPLETE, "220 ready"},
        {"code list", {"550 no\r\n"}, "213,550,501", {0}, FRS_COMPLETE, "550 no"},
        {"multi-line", {"230-Hello\r\n230-more\r\n230 in\r\n"}, "230", {0}, FRS_COMPLETE, "230 in"},
        {"multi-line inner code lines", {"230-Hello\r\n230 x\r\n"}, "230", {0}, FRS_COMPLETE, "230 x"},
        {"split line", {"22", "0 ready\r\n"}, "220", {1, 0}, FRS_COMPLETE, "220 ready"},
        {"split multi-line", {"230-Hi\r\n", "230 in\r\n"}, "230", {2, 0}, FRS_COMPLETE, "230 in"},
        {"500", {"500 what\r\n"}, "331", {-2}, FRS_500, "500 what"},
        {"unexpected", {"530 denied\r\n"}, "230", {-1}, FRS_UNEXPECTED, "530 denied"},
    };
    for (const Case& k : cases) {
        // A new fixture for each case, so that neither buffered bytes nor the reply state of the
        // previous case can influence the result.
        FtpFixture fx(21);
        JournalCapture journal;
        for (size_t i = 0; i < k.receptions.size(); ++i) {
            // Places the bytes behind those still in the buffer, as Receive does, but without a
            // socket. The test can thus choose exactly where a reply is split.
            memcpy(fx.c.replyBuffer + fx.c.replyFill, k.receptions[i].data(), k.receptions[i].size());
            fx.c.replyFill += int32_t(k.receptions[i].size());
            EXPECT_EQ(FTPGetReply(&fx.c, k.expected), k.results[i]) << k.what << " #" << i;
        }
        EXPECT_EQ(fx.f->replyState, k.state) << k.what;
        EXPECT_STREQ(fx.f->replyLine, k.line) << k.what;
        // A reply that was dealt with, accepted or refused, must be gone from the buffer. Bytes
        // left behind would be read as the answer to the next command.
        EXPECT_EQ(fx.c.replyFill, 0) << k.what;
    }
    FtpFixture fx(21);
    JournalCapture journal;
    memcpy(fx.c.replyBuffer, "530 denied\r\n", 12);
    fx.c.replyFill = 12;
    FTPGetReply(&fx.c, "230");
    EXPECT_EQ(journal.Count("Unexpected response code 530 instead of 230 for FTP log source "
                            "'db:src':\n\t'530 denied'"),
              1);
}

TEST(FTPGetReply, AFullBufferWithoutLineEndIsAFailureNotAnEndlessWait) {
    FtpFixture fx(21);
    JournalCapture journal;
    // Fills the buffer up to replySize without a line end. There is no room for another byte, so
    // an answer of "wait for more" could never be satisfied; the reader has to give up and empty
    // the buffer.
    memset(fx.c.replyBuffer, 'x', size_t(fx.c.replySize));
    fx.c.replyFill = fx.c.replySize;
    EXPECT_EQ(FTPGetReply(&fx.c, "220"), -1);
    EXPECT_EQ(fx.f->replyState, FRS_UNEXPECTED);
    EXPECT_EQ(fx.c.replyFill, 0);
    EXPECT_TRUE(journal.Has("Reply line exceeds 1023 bytes without a line end"));
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(OpenFtpLogSource, RefusesLineBreaksInTextsSentInsideCommands) {
    struct Case {
        const char* key;
        const char* value;
        int result;
    };
    // The empty key of the first row matches no setting, so the settings stay as they are and the
    // open has to succeed. The other rows each replace a single value and must be refused.
    const Case cases[] = {
        {"", "", RC_SUCCESS},
        {"dirname", "/logs\r\nDELE /x", RC_INVALID_SETTING},
        {"username", "log\nuser", RC_INVALID_SETTING},
        {"hostname", "127.0.0.1\r", RC_INVALID_SETTING},
        {"move_pathname", "/moved\n", RC_INVALID_SETTING},
        {"port", "0", RC_INVALID_SETTING},
        {"password", "", RC_INVALID_SETTING},
    };
    for (const Case& k : cases) {
        FtpFixture fx(21);
        // The fixture's session is removed first because the open creates its own; the checks
        // below read the new one through fx.c.ftp.
        FreeFtpSession(fx.c.ftp);
        fx.c.ftp = nullptr;
        fx.reader.context = &fx.c;
        CfgNode node("assigned_ftp", "");
        const std::pair<const char*, const char*> settings[] = {
            {"dirname", "/logs"},   {"filename", "*.log"},   {"hostname", "127.0.0.1"},
            {"port", "2121"},       {"username", "dom\\\\user"}, {"password", "c2VjcmV0"},
            {"post", "move"},       {"move_pathname", "/moved"}, {"retry_attempts", "2"},
            {"retry_interval", "30"}};
        for (const auto& [key, value] : settings)
            node.AddNode(key, strcmp(key, k.key) == 0 ? k.value : value);
        JournalCapture journal;
        EXPECT_EQ(OpenFtpLogSource(&fx.reader, &node), k.result) << k.key;
        if (k.result != RC_SUCCESS) continue;
        EXPECT_STREQ(fx.c.ftp->user, "dom\\user");  // a doubled backslash stands for one
        EXPECT_EQ(fx.c.ftp->port, 2121);
        // Both directories are given without a slash at the end and get one on opening: "/logs"
        // becomes "/logs/". Names can then be appended directly.
        EXPECT_STREQ(fx.c.directory, "/logs/");
        EXPECT_STREQ(fx.c.movePath, "/moved/");
        EXPECT_EQ(fx.c.retryEnabled, 1);
    }
}

// A refused login says which source and why it most likely happened: a
// password written into the settings by hand, not in its coded form.
TEST(FTPGetCtrlConnection, A530NamesTheSourceAndThePasswordsCodedForm) {
    // The script ends with the 530, but the socket stays open until Join. The failure checked
    // below therefore comes from reading the reply, not from a lost connection.
    FakeFtpServer server({Send("220 fake ready\r\n"), Expect("USER loguser"),
                          Send("331 password\r\n"), Expect("PASS secret"),
                          Send("530 Login incorrect.\r\n")});
    FtpFixture fx(server.Port());
    JournalCapture journal;
    EXPECT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), kFtpFailure);
    EXPECT_TRUE(journal.Has("Login refused (530) for user 'loguser' of FTP log source 'db:src': "
                            "the password may be wrong, or not stored in its coded form"));
    server.Join();
    EXPECT_EQ(server.Failure(), "");
}

// ---------------------------------------------------------------------------
// Connections and PASV
// ---------------------------------------------------------------------------

TEST(FTPGetDataConnection, ConnectsToTheControlPeerWhateverPasvNames) {
    // A PASV reply naming another host still leads to the server itself.
    FakeFtpServer server(Login() + std::vector<Action>{Pasv("10,1,2,3"), Data("")});
    FtpFixture fx(server.Port());
    JournalCapture journal(JL_DUM);  // every command that is journalled at all
    ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0) << server.Failure();
    // Logging in does not include SYST, yet the script expects it next. Sending it by hand and
    // reading the 215 brings client and server back in step.
    ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
    ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
    // The SYST was sent under a step of its own. Going back to FS_IDLE makes the next operation
    // start at its beginning instead of continuing from there.
    fx.c.step = FS_IDLE;
    ASSERT_EQ(fx.Run([&] { return FTPGetDataConnection(&fx.c); }), 0) << server.Failure();
    // Shows that commands do reach the journal at this level. Without this check the search for
    // the password below would also pass if nothing had been journalled.
    EXPECT_TRUE(journal.Has("Sending FTP command 'USER loguser'"));
    server.Join();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.DataConnections(), 1);
    EXPECT_TRUE(journal.Has("PASV address 10.1.2.3 differs from the FTP server 127.0.0.1"));
    // The password never reaches the journal.
    for (const std::string& m : journal.Messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST(FTPGetDataConnection, RefusesPasvRepliesItCannotReadOrThatAreOutOfRange) {
    // The first reply has a usable address but lacks the word "Entering", the second contains 300,
    // which does not fit in a byte, and the third gives port 0 * 256 + 0 = 0, which cannot be
    // connected to.
    for (const char* reply : {"227 Passive Mode (127,0,0,1,19,137)\r\n",
                              "227 Entering Passive Mode (127,0,0,1,300,1)\r\n",
                              "227 Entering Passive Mode (127,0,0,1,0,0)\r\n"}) {
        // The reply is sent as raw text after a plain Expect, because the Pasv step would build a
        // well-formed one with a real port.
        FakeFtpServer server(Login() + std::vector<Action>{Expect("PASV"), Send(reply)});
        FtpFixture fx(server.Port());
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
        ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
        ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
        fx.c.step = FS_IDLE;
        EXPECT_EQ(fx.Run([&] { return FTPGetDataConnection(&fx.c); }), -1) << reply;
        // The last two characters are the CR LF; the journal quotes the reply without them.
        std::string line(reply, strlen(reply) - 2);
        EXPECT_EQ(journal.Count("Failed to scan PASV information in '" + line +
                                "' for FTP log source 'db:src'"),
                  1);
        EXPECT_EQ(fx.c.dataSocket, MGX_INVALID_SOCKET);
        server.Join();
    }
}

// ---------------------------------------------------------------------------
// Listing and fetching
// ---------------------------------------------------------------------------

TEST(FTPGetLogList, WindowsServerBareNamesSubdirectoriesAndTheBusyCheck) {
    FakeFtpServer server(
        Login("215 Windows_NT\r\n") +
        std::vector<Action>{
            Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
            Data("a.log\r\nb.log.GZ.DONE\r\nsub\r\nbad\rname.log\r\nx.txt.done\r\nc.log.gz\r\n"),
            Send("226 done\r\n"), Expect("TYPE I"), Send("200 ok\r\n"),
        } + Sized("/logs/a.log", "213 12\r\n") + std::vector<Action>{
            Expect("SIZE /logs/sub"), Send("550 not a file\r\n"),
        } + Sized("/logs/c.log.gz", "213 40\r\n") + std::vector<Action>{
            // the subdirectory, listed after the directory
            Pasv(), Expect("NLST /logs/sub/"), Send("125 here\r\n"), Data("d.log\r\n"),
            Send("226 done\r\n"), Expect("TYPE I"), Send("200 ok\r\n"),
        } + Sized("/logs/sub/d.log", "213 7\r\n") + std::vector<Action>{
            // a.log is busy: its rename is refused
            Expect("RNFR /logs/a.log"), Send("550 in use\r\n"),
            // c.log.gz is not: renamed to "#" and back, then fetched
            Expect("RNFR /logs/c.log.gz"), Send("350 ok\r\n"),
            Expect("RNTO /logs/#c.log.gz"), Send("250 ok\r\n"),
            Expect("RNFR /logs/#c.log.gz"), Send("350 ok\r\n"),
            Expect("RNTO /logs/c.log.gz"), Send("250 ok\r\n"),
            Pasv(), Expect("RETR /logs/c.log.gz"), Send("150 sending\r\n")});
    FtpFixture fx(server.Port());
    fx.c.processSubdirectories = 1;
    JournalCapture journal;
    ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
    EXPECT_EQ(fx.c.ftpServerType, FST_WINDOWS_NT);
    // The files of the directory come first and those of the subdirectory after them. Neither
    // /logs/sub nor the name with the CR may appear.
    EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/a.log 12", "/logs/c.log.gz gz 40",
                                                     "/logs/sub/d.log 7"}));
    EXPECT_NE(fx.c.controlSocket, MGX_INVALID_SOCKET);  // kept for the transfers
    EXPECT_TRUE(journal.Has("Skipping FTP log source name with a line break 'db:src:/logs/bad'"));
    // The get operation walks the queue until a file can be taken. On this server type it tests
    // each one by renaming it to a name with "#" in front and back again: a.log is refused at RNFR
    // and skipped, c.log.gz passes and its RETR is sent.
    ASSERT_EQ(fx.Run([&] { return FTPGetLogFile(&fx.c); }), 0) << server.Failure();
    EXPECT_STREQ(fx.c.currentFile, "/logs/c.log.gz");
    EXPECT_EQ(fx.c.compressed, 1);
    // The 150 has been read but the transfer has not ended. The script sends no bytes for it,
    // since this test stops where the reading would begin.
    EXPECT_EQ(fx.c.transferPending, 1);
    EXPECT_EQ(journal.Count("Skipping busy FTP log source file 'db:src:/logs/a.log'"), 1);
    EXPECT_EQ(journal.Count("Processing FTP log source file 'db:src:/logs/c.log.gz'"), 1);
    server.Join();
    EXPECT_EQ(server.Failure(), "");
}

TEST(FTPGetLogList, AnEmptyListingEndsWithQuitAndFullPathsAreKept) {
    // A name that already carries the directory must not get it a second time: the SIZE has to ask
    // for /logs/a.txt, not /logs//logs/a.txt. The 213 shows it to be a file, but it does not match
    // *.log, so no MDTM follows, nothing is queued and the client logs out.
    FakeFtpServer server(
        Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                                      Data("/logs/a.txt\r\n"), Send("226 done\r\n"),
                                      Expect("TYPE I"), Send("200 ok\r\n"),
                                      Expect("SIZE /logs/a.txt"), Send("213 5\r\n"),
                                      Expect("QUIT"), Send("221 bye\r\n")});
    FtpFixture fx(server.Port());
    ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
    EXPECT_TRUE(fx.c.files.Empty());
    EXPECT_EQ(fx.c.controlSocket, MGX_INVALID_SOCKET);
    server.Join();
    EXPECT_EQ(server.Failure(), "");
}

// Listings whose names end in LF alone, or in a mix of line ends, name the
// same files as CR LF ones.
TEST(FTPGetLogList, NamesEndedByLfAloneOrByAMixOfLineEndsAreListed) {
    // The first listing uses LF alone. The second mixes the line ends and closes with a lone CR.
    // The third has an empty line, which must not become a name, and a last name without any line
    // end, which must not be lost.
    for (const std::string listing :
         {"a.log\nb.log\nc.log\n", "a.log\r\nb.log\nc.log\r", "a.log\n\nb.log\r\nc.log"}) {
        SCOPED_TRACE(listing);
        std::vector<Action> script = Login() + std::vector<Action>{Pasv(),
                                                                   Expect("NLST /logs/"),
                                                                   Send("150 here\r\n"),
                                                                   Data(listing),
                                                                   Send("226 done\r\n"),
                                                                   Expect("TYPE I"),
                                                                   Send("200 ok\r\n")};
        // One SIZE and MDTM pair for each of the three names, in listing order. A name cut or
        // joined wrongly would ask for another path and fail at its Expect.
        for (const char* name : {"a", "b", "c"})
            script = script + Sized(std::string("/logs/") + name + ".log", "213 7\r\n");
        FakeFtpServer server(script);
        FtpFixture fx(server.Port());
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        EXPECT_EQ(fx.Queued(),
                  (std::vector<std::string>{"/logs/a.log 7", "/logs/b.log 7", "/logs/c.log 7"}));
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
}

// An empty directory answered 450, or an empty subdirectory 550, lists no
// names and the walk goes on; a 550 for the source's own directory fails.
TEST(FTPGetLogList, ANlstAnsweredForAnEmptyDirectoryListsNothing) {
    {
        SCOPED_TRACE("450 for the source's directory");
        FakeFtpServer server(Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"),
                                                           Send("450 No files found\r\n"),
                                                           Expect("TYPE I"), Send("200 ok\r\n"),
                                                           Expect("QUIT"), Send("221 bye\r\n")});
        FtpFixture fx(server.Port());
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        EXPECT_TRUE(fx.c.files.Empty());
        EXPECT_EQ(journal.Count("No names listed in FTP log source directory 'db:src:/logs/': "
                                "'450 No files found'"),
                  1);
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
    {
        SCOPED_TRACE("550 for a subdirectory");
        FakeFtpServer server(
            Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                                          Data("a.log\r\nsub\r\n"), Send("226 done\r\n"),
                                          Expect("TYPE I"), Send("200 ok\r\n")} +
            Sized("/logs/a.log", "213 5\r\n") +
            std::vector<Action>{Expect("SIZE /logs/sub"), Send("550 no file\r\n"), Pasv(),
                                          Expect("NLST /logs/sub/"), Send("550 empty\r\n"),
                                          Expect("TYPE I"), Send("200 ok\r\n")});
        FtpFixture fx(server.Port());
        fx.c.processSubdirectories = 1;
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/a.log 5"}));
        // The PASV opened a data connection before the NLST was refused. It has to be closed
        // although no listing came over it.
        EXPECT_EQ(fx.c.dataSocket, MGX_INVALID_SOCKET);
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
    {
        SCOPED_TRACE("550 for the source's directory");
        // The same 550 that is accepted for a subdirectory is a failure here, and the script has
        // no step after it: the client must stop instead of sending TYPE I.
        FakeFtpServer server(Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"),
                                                           Send("550 no such directory\r\n")});
        FtpFixture fx(server.Port());
        EXPECT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), kFtpFailure);
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
}

TEST(FTPGetLogList, AnOverlongNameIsJournalledAloneAndABareSizeReplyHasNoSize) {
    // The skipped name's entry holds that name only, not the listing after
    // it; a "213" without a number is size 0, not what an earlier reply
    // left behind it.
    const std::string longName(600, 'n');
    // With "/logs/" in front the long name has 606 bytes, above the limit of 504, so it is
    // journalled and no SIZE is sent for it. The long size of a.log comes before the bare "213" on
    // purpose: digits left over from the earlier reply would give b.log a size other than 0.
    FakeFtpServer server(
        Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                                      Data(longName + "\r\na.log\r\nb.log\r\n"),
                                      Send("226 done\r\n"), Expect("TYPE I"), Send("200 ok\r\n"),
                                      } + Sized("/logs/a.log", "213 123456\r\n") +
        Sized("/logs/b.log", "213\r\n"));
    FtpFixture fx(server.Port());
    JournalCapture journal;
    ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
    EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/a.log 123456", "/logs/b.log 0"}));
    EXPECT_EQ(journal.Count("Skipping FTP log source pathname 'db:src:/logs/" + longName +
                            "' which exceeds 504 byte supported path length"),
              1);
    server.Join();
    EXPECT_EQ(server.Failure(), "");
}

// Dot entries would be walked as subdirectories without end, and a name
// outside the listed directory, or one that leads out of it through a "."
// or ".." on the way, would be fetched and renamed where it lies, and give
// the move a target outside the move path: none is queued (nor sized),
// whether the server lists bare names or full paths, and whatever the post
// action.
TEST(FTPGetLogList, DotEntriesAndNamesOutsideTheListedDirectoryAreSkipped) {
    struct Case {
        const char* name;
        std::string listing;
        // The names that must be journalled, spelled as the journal shows them. A bare
        // "../other/c.log" gets the directory in front, while "b/x.log" in a listing of full paths
        // is taken as it stands. Dot entries such as "." or "/logs/sub/.." are not listed here;
        // for them the test checks only that they are neither sized nor queued.
        std::vector<std::string> outside;
        int32_t post;
    };
    const Case cases[] = {
        {"bare names", "a.log\r\n.\r\n..\r\n", {}, LPA_RENAME},
        {"full paths",
         "/logs/a.log\r\n/logs/.\r\n/logs/..\r\nb/x.log\r\n/other/c.log\r\n",
         {"b/x.log", "/other/c.log"},
         LPA_RENAME},
        {"bare names through dot components",
         "../other/c.log\r\na.log\r\nsub/../../etc/x.log\r\n./b.log\r\n",
         {"/logs/../other/c.log", "/logs/sub/../../etc/x.log", "/logs/./b.log"},
         LPA_RENAME},
        {"full paths through dot components, moved",
         "/logs/../other/c.log\r\n/logs/a.log\r\n/logs/sub/./x.log\r\n/logs/sub/..\r\n",
         {"/logs/../other/c.log", "/logs/sub/./x.log"},
         LPA_MOVE},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The script answers a SIZE for a.log and nothing else. If another name were sized, no
        // reply would come, and the listing below would end with the driver's time-out instead of
        // 0.
        FakeFtpServer server(
            Login() + std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                                          Data(t.listing), Send("226 done\r\n"), Expect("TYPE I"),
                                          Send("200 ok\r\n")} +
            Sized("/logs/a.log", "213 5\r\n"));
        FtpFixture fx(server.Port());
        // Walking into subdirectories is switched on because only then could dot entries be
        // followed at all.
        fx.c.processSubdirectories = 1;
        fx.c.postAction = t.post;
        snprintf(fx.c.movePath, sizeof fx.c.movePath, "/moved/");
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/a.log 5"}));
        for (const std::string& name : t.outside)
            EXPECT_EQ(journal.Count("Skipping FTP log source name 'db:src:" + name +
                                    "' outside the listed directory '/logs/'"),
                      1);
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
}

// A listing that never ends, or subdirectory links that lead back up the
// tree, would be held name by name until memory ran out: the walk ends at
// its budget of names with the names it has, journalled once.
TEST(FTPGetLogList, AWalkPastItsNameBudgetEndsWithTheNamesItHas) {
    struct Case {
        const char* name;
        std::vector<Action> listings;  // from the first NLST to the TYPE I
        std::vector<Action> sizes;
        const char* cutListing;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {"a listing that never ends",
         {Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
          OpenData("a.log\r\nb.log\r\nsub\r\nc.log\r\nd.log\r\n"), Send("426 aborted\r\n")},
         Sized("/logs/a.log", "213 1\r\n") + Sized("/logs/b.log", "213 2\r\n") +
             std::vector<Action>{Expect("SIZE /logs/sub"), Send("550 not a file\r\n")},
         "/logs/",
         {"/logs/a.log 1", "/logs/b.log 2"}},
        {"a subdirectory that lists itself",
         std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                             Data("sub\r\na.log\r\n"), Send("226 done\r\n"), Expect("TYPE I"),
                             Send("200 ok\r\n"), Expect("SIZE /logs/sub"),
                             Send("550 not a file\r\n")} + Sized("/logs/a.log", "213 1\r\n") +
             std::vector<Action>{Pasv(), Expect("NLST /logs/sub/"), Send("150 here\r\n"),
                                 Data("sub\r\nb.log\r\n"), Send("226 done\r\n")},
         {Expect("SIZE /logs/sub/sub"), Send("550 not a file\r\n")},
         "/logs/sub/",
         {"/logs/a.log 1"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        FakeFtpServer server(Login() + t.listings +
                             std::vector<Action>{Expect("TYPE I"), Send("200 ok\r\n")} + t.sizes);
        FtpFixture fx(server.Port());
        fx.c.processSubdirectories = 1;
        // The budget covers the whole walk, not one listing. In the first case a.log, b.log and
        // sub use it up and c.log is the fourth name. In the second, sub and a.log count 2, the
        // inner sub makes 3 and b.log exceeds it. The directories found by then are sized but not
        // listed.
        fx.f->maxListedNames = 3;
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        server.Join();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(fx.Queued(), t.queued);
        EXPECT_EQ(journal.Count(std::string("FTP log source 'db:src' lists more than 3 names; the "
                                            "listing of '") +
                                t.cutListing +
                                "' and the rest of its directory tree are skipped in this run"),
                  1);
    }
}

// ---------------------------------------------------------------------------
// Closing and post-processing
// ---------------------------------------------------------------------------

// A finished transfer of `size` bytes of /logs/x.log, as the get-buffer
// operation leaves it for the close.
void Transferred(FtpFixture& fx, uint64_t size) {
    // Sets the fields by hand; no bytes are transferred. Listed size, bytes received and bytes
    // read are equal, which is what marks a whole file; a test for a short transfer lowers
    // bytesReceived afterwards. The 2 lines turn up again as totalLogLines in the history, and
    // step is reset because the tests have just sent SYST by hand.
    snprintf(fx.c.currentFile, sizeof fx.c.currentFile, "/logs/x.log");
    fx.c.fileSize = size;
    fx.c.bytesReceived = size;
    fx.c.bytesRead = size;
    fx.c.linesRead = 2;
    fx.c.headerValid = 1;
    fx.c.transferPending = 1;
    fx.c.sessionEndReason = SER_END_OF_FILE;
    fx.c.step = FS_IDLE;
}

TEST(FTPCloseLogFile, ADroppedControlConnectionAfterAWholeTransferLogsInAgainAndRenames) {
    // The connection drops where the client would wait for the reply that ends the transfer. The
    // new login goes without SYST and sends TYPE I, since a new FTP session starts in ASCII mode.
    // A 213 for x.log.done means that the name is taken, a 550 for the dup0001_ name that it is
    // free. The QUIT gets no reply, so the close must not wait for one.
    FakeFtpServer server(
        Login() + std::vector<Action>{CloseControl(), Accept(), Send("220 again\r\n"),
                                      Expect("USER loguser"), Send("331 pw\r\n"),
                                      Expect("PASS secret"), Send("230 in\r\n"),
                                      Expect("TYPE I"), Send("200 binary\r\n"),
                                      Expect("SIZE /logs/x.log.done"), Send("213 9\r\n"),
                                      Expect("SIZE /logs/dup0001_x.log.done"), Send("550 none\r\n"),
                                      Expect("RNFR /logs/x.log"), Send("350 ok\r\n"),
                                      Expect("RNTO /logs/dup0001_x.log.done"), Send("250 ok\r\n"),
                                      Expect("QUIT")});
    FtpFixture fx(server.Port());
    JournalCapture journal;
    ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
    ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
    ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
    Transferred(fx, 100);
    EXPECT_EQ(fx.RunClose(), 0) << server.Failure();
    server.Join();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_TRUE(journal.Has("Restablishing control connection started for FTP log source 'db:src'"));
    EXPECT_TRUE(journal.Has("Restablishing control connection finished for FTP log source 'db:src'"));
    EXPECT_TRUE(journal.Has("Alternate RENAME FTP log source file 'db:src:/logs/x.log' to "
                            "'/logs/dup0001_x.log.done'"));
    // A drop that was recovered from must not leave the source marked as failed.
    EXPECT_EQ(fx.c.ftpFatal.load(), 0);
    const std::vector<LogHistoryRecord> history = fx.History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].closeStatus, uint32_t(CS_RENAMED));
    EXPECT_EQ(history[0].closeReason, uint32_t(SER_END_OF_FILE));
    EXPECT_STREQ(history[0].fileName, "/logs/x.log");
}

// Re-logins after a dropped control connection come retry_interval apart
// (the close waits for that time instead of trying again at once), at most
// max(retry_attempts, 3) of them and never past the source's next run; then
// the file, read whole, waits for its post action: it is recorded so, no
// checkpoint is left, and it will not be read again.
TEST(FTPCloseLogFile, ReLoginsAreSpacedByTheRetryIntervalAndBoundedThenThePostActionWaits) {
    struct Case {
        const char* name;
        int64_t nextRunAfter;  // seconds from the start; 0: no next run
        int attempts;
    };
    // The first case makes attempts at 0, 5 and 10 seconds: max(1, 3) = 3. In the second the next
    // run is due after 7 seconds, so the attempts at 0 and 5 are made and the one at 10 is not.
    for (const Case& t : {Case{"attempts", 0, kFtpMinReconnectAttempts},
                          Case{"the next run", 7, 2}}) {
        SCOPED_TRACE(t.name);
        // The listener is closed before the control connection is dropped. In the other order the
        // client could connect again in between, and its login would hang instead of being
        // refused.
        FakeFtpServer server(Login() + std::vector<Action>{StopListening(), CloseControl()});
        FtpFixture fx(server.Port());
        fx.c.retryAttempts = 1;  // below the floor of three attempts
        fx.c.retryInterval = 5;
        const int64_t start = 1800000000;
        // The clock is set by hand, so the intervals of several seconds pass without any real
        // waiting.
        GlobalContext::SetMasterClock(start);
        fx.c.nextRunTime = t.nextRunAfter ? start + t.nextRunAfter : 0;
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
        ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
        ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
        // Joining before the close is started makes sure that the listener is gone and the
        // connection is dropped, so that the first new login already fails.
        server.Join();
        Transferred(fx, 100);
        int waits = 0;
        // RunClose comes back non-zero without a socket when the close waits for a time. The loop
        // then plays the part of the source's task: it moves the clock to closeDueTime, clears it
        // and calls again.
        for (int r = fx.RunClose(); r != 0; r = fx.RunClose(), ++waits) {
            ASSERT_LT(waits, 10);
            ASSERT_EQ(fx.c.waitSocket, MGX_INVALID_SOCKET);
            EXPECT_EQ(fx.c.closeDueTime, GlobalContext::GetMasterClock() + 5);
            GlobalContext::SetMasterClock(fx.c.closeDueTime);
            fx.c.closeDueTime = 0;
        }
        // The last failed attempt is followed by giving up, not by another wait, so there is one
        // wait fewer than there are attempts.
        EXPECT_EQ(waits, t.attempts - 1);
        EXPECT_EQ(journal.Count("Restablishing control connection failed for FTP log source 'db:src'"),
                  t.attempts);
        EXPECT_EQ(journal.Count("FTP log source file 'db:src:/logs/x.log' was read whole and waits "
                                "for its post action (rename); it is tried again every 5 s"),
                  1);
        const std::vector<LogHistoryRecord> history = fx.History();
        ASSERT_EQ(history.size(), 1u);
        // The pair of values matters: CS_FAILED together with SER_END_OF_FILE says that the file
        // was read to its end and only the post action is missing. A short read is recorded with
        // SER_ERROR instead.
        EXPECT_EQ(history[0].closeStatus, uint32_t(CS_FAILED));
        EXPECT_EQ(history[0].closeReason, uint32_t(SER_END_OF_FILE));
        EXPECT_EQ(history[0].totalLogLines, 2u);
        EXPECT_EQ(fx.f->awaitingPost.count("/logs/x.log"), 1u);
        EXPECT_FALSE(MgxFile_Exists(fx.dir.file("assigned_ftp_checkpoint.dat").c_str()));
    }
}

// A transfer that ends before the listed size is a failed read, not an end
// of file: never post-processed, its lines kept and a checkpoint left after
// them, the run ended with a retryable alert; the next run reads on from
// that checkpoint (no listing, the file queued first, fetched as an image
// over the new connection). The firewall text is
// only for our own time-out of the control connection.
TEST(FTPCloseLogFile, AShortTransferIsAFailedReadThatTheNextRunReadsOnFrom) {
    for (const bool timedOut : {false, true}) {
        SCOPED_TRACE(timedOut ? "control connection timed out" : "control connection kept");
        // After the second login the script expects only TYPE I. A PASV, NLST or SIZE in the next
        // run would fail it, which is how the test shows that the file comes from the checkpoint
        // and not from a listing.
        FakeFtpServer server(Login() + std::vector<Action>{CloseControl(), Accept()} + Login() +
                             std::vector<Action>{Expect("TYPE I"), Send("200 ok\r\n")});
        FtpFixture fx(server.Port());
        JournalCapture journal;
        ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
        ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
        ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
        Transferred(fx, 100);
        // Lowers only the received count, so 60 of 100 bytes arrived. The listed size stays, and
        // the difference is what the close has to notice.
        fx.c.bytesReceived = 60;
        fx.f->controlTimedOut = timedOut ? 1 : 0;
        // Starts from the phase in which the reading task would call the close; the check below
        // expects the close itself to move it on to RP_END_RUN.
        fx.c.readPhase = RP_CLOSE;
        EXPECT_EQ(fx.RunClose(), 0);
        EXPECT_TRUE(journal.Has("Short transfer of FTP log source file 'db:src:/logs/x.log': 60 of "
                                "100 bytes received"));
        EXPECT_EQ(journal.Has("most likely caused by the firewall"), timedOut);
        EXPECT_FALSE(journal.Has("RENAME"));
        EXPECT_EQ(fx.c.readPhase, RP_END_RUN);
        EXPECT_EQ(fx.c.controlSocket, MGX_INVALID_SOCKET);
        EXPECT_EQ(fx.c.retryableError, 1);
        const std::vector<LogHistoryRecord> history = fx.History();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].closeStatus, uint32_t(CS_FAILED));
        EXPECT_EQ(history[0].closeReason, uint32_t(SER_ERROR));
        EXPECT_EQ(history[0].totalLogLines, 2u);

        // Stands for the start of the next run on the same context. The queued entry shows the
        // listed size of 100, and the pending checkpoint carries the 2 lines already read.
        ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
        EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/x.log 100"}));
        ASSERT_NE(fx.c.pendingCheckpoint, nullptr);
        EXPECT_EQ(fx.c.pendingCheckpoint->linesRead, 2u);
        EXPECT_EQ(fx.c.resumePending, 1);
        server.Join();
        EXPECT_EQ(server.Failure(), "");
    }
}

// The busy rule: a file is taken once its size and MDTM time were the same
// at two listings at least stableMs apart. The first listing takes nothing
// and asks for the next run soon; at the second, the unchanged file is
// queued, while one that grew, one whose time changed and a new one wait,
// and the next look is asked for later than before.
TEST(FTPGetLogList, AFileIsTakenOnlyOnceItsSizeAndTimeStoodStillAcrossTwoListings) {
    const auto listing = [](const std::string& names) {
        return std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"), Data(names),
                                   Send("226 done\r\n"), Expect("TYPE I"), Send("200 ok\r\n")};
    };
    const std::string t1 = "213 20240501120000\r\n", t2 = "213 20240501120005\r\n";
    // Two complete runs, each with its own login. After the first one nothing is queued, so the
    // client logs out and the second run needs a new connection.
    FakeFtpServer server(
        Login() + listing("a.log\r\nb.log\r\nc.log\r\n") + Sized("/logs/a.log", "213 5\r\n", t1) +
        Sized("/logs/b.log", "213 7\r\n", t1) + Sized("/logs/c.log", "213 3\r\n", t1) +
        std::vector<Action>{Expect("QUIT"), Send("221 bye\r\n"), CloseControl(), Accept()} +
        Login() + listing("a.log\r\nb.log\r\nc.log\r\nd.log\r\n") +
        Sized("/logs/a.log", "213 5\r\n", t1) + Sized("/logs/b.log", "213 9\r\n", t1) +
        Sized("/logs/c.log", "213 3\r\n", t2) + Sized("/logs/d.log", "213 1\r\n", t1));
    FtpFixture fx(server.Port());
    fx.f->stableMs = kFtpStableMs;
    GlobalContext::SetMasterClock(1800000000);
    JournalCapture journal;
    ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
    EXPECT_TRUE(fx.c.files.Empty());
    EXPECT_EQ(fx.c.nextRunTime, 1800000000 + 3);  // 2 s rounded up, and a second more
    // The time between the two listings passes.
    for (auto& [name, seen] : fx.f->sightings) seen.tick -= kFtpStableMs;
    // Cleared so that the value checked at the end can only come from the second listing.
    fx.c.nextRunTime = 0;
    ASSERT_EQ(fx.Run([&] { return FTPGetLogList(&fx.c); }), 0) << server.Failure();
    // a.log is the same in size and time. b.log grew from 7 to 9, c.log kept its 3 bytes but has a
    // time 5 seconds later, and d.log was not there before, so these three have to wait.
    EXPECT_EQ(fx.Queued(), (std::vector<std::string>{"/logs/a.log 5"}));
    EXPECT_TRUE(journal.Has("FTP log source file 'db:src:/logs/b.log' is still being written "
                            "(size 9, was 7); it waits for a later run"));
    // Files still changing: the next look comes later than the first.
    EXPECT_EQ(fx.c.nextRunTime, 1800000000 + 6);
    server.Join();
    EXPECT_EQ(server.Failure(), "");
}

// A file read whole whose post action failed stays on the server but is
// never read again: the listing passes it over until retry_interval has
// gone by, then queues it for its post action alone (no RETR), whose
// success is recorded and ends the wait. Read from an older history (no
// file time), the wait holds for the same size; a file of that name with
// another size is a new file and is read.
TEST(FTPCloseLogFile, AFileReadWholeWhosePostActionFailedIsOnlyPostProcessedAgain) {
    const auto listing = [](const std::string& sizeReply) {
        return std::vector<Action>{Pasv(), Expect("NLST /logs/"), Send("150 here\r\n"),
                                   Data("x.log\r\n"), Send("226 done\r\n"), Expect("TYPE I"),
                                   Send("200 ok\r\n")} +
               Sized("/logs/x.log", sizeReply);
    };
    // The target name is free, yet the RNTO is refused. No CWD or MKD follows here, unlike in the
    // test that moves a file into a subdirectory of the move path.
    const std::vector<Action> moveRefused = {Expect("SIZE /moved/x.log"), Send("550 none\r\n"),
                                             Expect("RNFR /logs/x.log"), Send("350 ok\r\n"),
                                             Expect("RNTO /moved/x.log"), Send("550 no dir\r\n")};
    const std::vector<Action> nextRun = {CloseControl(), Accept()};
    FakeFtpServer server(
        Login() + std::vector<Action>{Send("226 done\r\n")} + moveRefused +
        std::vector<Action>{Expect("QUIT")} + nextRun +
        // too early: passed over, the run ends
        Login() + listing("213 100\r\n") + std::vector<Action>{Expect("QUIT"), Send("221 bye\r\n")} +
        nextRun +
        // due: the move alone, refused once more
        Login() + listing("213 100\r\n") + moveRefused + std::vector<Action>{Expect("QUIT")} +
        nextRun +
        // due again: made
        Login() + listing("213 100\r\n") +
        std::vector<Action>{Expect("SIZE /moved/x.log"), Send("550 none\r\n"),
                            Expect("RNFR /logs/x.log"), Send("350 ok\r\n"),
                            Expect("RNTO /moved/x.log"), Send("250 moved\r\n"), Expect("QUIT")});
    FtpFixture fx(server.Port());
    fx.c.postAction = LPA_MOVE;
    snprintf(fx.c.movePath, sizeof fx.c.movePath, "/moved/");
    fx.c.retryInterval = 30;
    const int64_t start = 1800000000;
    GlobalContext::SetMasterClock(start);
    JournalCapture journal;
    ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
    ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
    ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
    Transferred(fx, 100);
    // The time must be the one that the later listings report for the file. A different time would
    // make it look like a changed file, and it would be read again.
    fx.f->fileTime = FtpParseModificationTime(kMdtmReply);
    ASSERT_EQ(fx.RunClose(), 0) << server.Failure();
    EXPECT_TRUE(journal.Has("FTP log source file 'db:src:/logs/x.log' was read whole and waits for "
                            "its post action (move to '/moved/'); it is tried again every 30 s"));
    EXPECT_EQ(fx.c.nextRunTime, start + 30);
    FtpCloseControl(&fx.c);
    // The listings of later runs.
    const auto runOnce = [&] {
        // Plays one later run: list, then take the file and close it if one was queued. An empty
        // queue with result 0 is the run that passes the file over. For a queued file postOnly
        // must be set, and since nothing is fetched the test itself sets the end reason that the
        // close needs.
        fx.c.step = FS_IDLE;
        int r = fx.Run([&] { return FTPGetLogList(&fx.c); });
        if (r != 0 || fx.c.files.Empty()) return r;
        r = fx.Run([&] { return FTPGetLogFile(&fx.c); });
        if (r != 0) return r;
        EXPECT_EQ(fx.f->postOnly, 1);
        fx.c.sessionEndReason = SER_END_OF_FILE;
        r = fx.RunClose();
        FtpCloseControl(&fx.c);
        return r;
    };
    // Ten seconds after the failure is before start + 30, so the file is passed over. At start +
    // 30 it is due and refused once more, which puts the following attempt at start + 60.
    GlobalContext::SetMasterClock(start + 10);
    ASSERT_EQ(runOnce(), 0) << server.Failure();
    GlobalContext::SetMasterClock(start + 30);
    ASSERT_EQ(runOnce(), 0) << server.Failure();
    EXPECT_EQ(journal.Count("Trying the post action (move to '/moved/') of FTP log source file "
                            "'db:src:/logs/x.log' again"),
              1);
    GlobalContext::SetMasterClock(start + 60);
    ASSERT_EQ(runOnce(), 0) << server.Failure();
    server.Join();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_TRUE(journal.Has("Post action (move to '/moved/') of FTP log source file "
                            "'db:src:/logs/x.log' done"));
    EXPECT_TRUE(fx.f->awaitingPost.empty());
    for (const std::string& command : server.Commands())
        EXPECT_EQ(command.find("RETR"), std::string::npos);
    const std::vector<LogHistoryRecord> history = fx.History();
    // One record for the read and one for the successful move. The refused attempt in between adds
    // none, so a file that stays stuck does not fill the history.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].totalLogLines, 2u);
    EXPECT_EQ(history[0].fileTime, FtpParseModificationTime(kMdtmReply));
    EXPECT_EQ(history[1].closeStatus, uint32_t(CS_MOVED));
    EXPECT_EQ(history[1].totalLogLines, 0u);
    // The file's size is counted once, with its read.
    EXPECT_EQ(history[0].fileSize, 100u);
    EXPECT_EQ(history[1].fileSize, 0u);

    // A history of an older version: the record without its file time.
    {
        // The record has no file time, so only the size can be compared. The first listing gives
        // 100 as in the record, and the wait holds; the second gives 120, which makes it a new
        // file.
        FakeFtpServer again(Login() + listing("213 100\r\n") + nextRun + Login() +
                            listing("213 120\r\n"));
        FtpFixture old(again.Port());
        LogHistoryRecord record = history[0];
        record.fileTime = 0;
        ASSERT_TRUE(AppendLogHistoryRecord(old.database.rootDirectory, record));
        old.c.postAction = LPA_MOVE;
        ASSERT_EQ(old.Run([&] { return FTPGetLogList(&old.c); }), 0) << again.Failure();
        EXPECT_EQ(old.f->awaitingPost.count("/logs/x.log"), 1u);
        EXPECT_EQ(old.Queued(), (std::vector<std::string>{"/logs/x.log 100"}));  // its post action
        // Ends the first run by hand, since the queued entry is not processed here: the queue is
        // emptied and the connection closed, so that the second listing logs in again and starts
        // with nothing left over.
        ClearFileLists(&old.c);
        FtpCloseControl(&old.c);
        old.c.step = FS_IDLE;
        ASSERT_EQ(old.Run([&] { return FTPGetLogList(&old.c); }), 0) << again.Failure();
        EXPECT_TRUE(journal.Has("FTP log source file 'db:src:/logs/x.log' changed since it was "
                                "read (size 120, was 100); it is read as a new file"));
        EXPECT_EQ(old.Queued(), (std::vector<std::string>{"/logs/x.log 120"}));
        EXPECT_TRUE(old.f->awaitingPost.empty());
        again.Join();
        EXPECT_EQ(again.Failure(), "");
    }
}

TEST(FTPMoveLogFile, CreatesMissingDirectoriesBelowTheMovePathAndMovesOnceMore) {
    // After the refused RNTO the CWD serves as a question whether the target's directory exists.
    // The 550 says no, so the client goes back to /logs/ and creates it. The second try starts
    // again with RNFR, because FTP requires RNTO to follow directly on it.
    FakeFtpServer server(
        Login() + std::vector<Action>{
                      Send("226 done\r\n"), Expect("SIZE /moved/sub/x.log"), Send("550 no\r\n"),
                      Expect("RNFR /logs/sub/x.log"), Send("350 ok\r\n"),
                      Expect("RNTO /moved/sub/x.log"), Send("550 no such directory\r\n"),
                      Expect("CWD /moved/sub"), Send("550 missing\r\n"), Expect("CWD /logs/"),
                      Send("250 ok\r\n"), Expect("MKD /moved/sub"), Send("257 made\r\n"),
                      Expect("RNFR /logs/sub/x.log"), Send("350 ok\r\n"),
                      Expect("RNTO /moved/sub/x.log"), Send("250 ok\r\n"), Expect("QUIT")});
    FtpFixture fx(server.Port());
    JournalCapture journal;
    fx.c.postAction = LPA_MOVE;
    fx.c.processSubdirectories = 1;
    snprintf(fx.c.movePath, sizeof fx.c.movePath, "/moved/");
    ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
    ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
    ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
    Transferred(fx, 10);
    // The part below the source's directory is kept in the target: "sub/x.log" from /logs/ becomes
    // /moved/sub/x.log.
    snprintf(fx.c.currentFile, sizeof fx.c.currentFile, "/logs/sub/x.log");
    EXPECT_EQ(fx.RunClose(), 0) << server.Failure();
    server.Join();
    EXPECT_EQ(server.Failure(), "");
    ASSERT_EQ(fx.History().size(), 1u);
    EXPECT_EQ(fx.History()[0].closeStatus, uint32_t(CS_MOVED));
}

// An existing target takes the name part "dup0001_" before the file's own
// name, in the target's directory: below the move path for a move, beside
// the file for a rename, with and without subdirectories.
TEST(FTPCloseLogFile, AnExistingTargetGetsAnAlternateNameInTheTargetsDirectory) {
    struct Case {
        int32_t action;
        bool subdirectories;
        const char* file;
        const char* target;
        const char* alternate;
        const char* journal;
    };
    const Case kCases[] = {
        {LPA_MOVE, true, "/logs/sub/x.log", "/moved/sub/x.log", "/moved/sub/dup0001_x.log",
         "Alternate MOVE FTP log source file 'db:src:/logs/sub/x.log' to "
         "'/moved/sub/dup0001_x.log'"},
        {LPA_MOVE, false, "/logs/x.log", "/moved/x.log", "/moved/dup0001_x.log",
         "Alternate MOVE FTP log source file 'db:src:/logs/x.log' to '/moved/dup0001_x.log'"},
        {LPA_RENAME, true, "/logs/sub/x.log", "/logs/sub/x.log.done",
         "/logs/sub/dup0001_x.log.done",
         "Alternate RENAME FTP log source file 'db:src:/logs/sub/x.log' to "
         "'/logs/sub/dup0001_x.log.done'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.alternate);
        const std::string file = c.file;
        const std::string target = c.target;
        const std::string alternate = c.alternate;
        // The 213 for the first target says that it exists, the 550 for the alternate that it is
        // free. RNFR still names the original file; only the RNTO target changes.
        FakeFtpServer server(
            Login() + std::vector<Action>{Send("226 done\r\n"), Expect("SIZE " + target),
                                          Send("213 9\r\n"), Expect("SIZE " + alternate),
                                          Send("550 none\r\n"), Expect("RNFR " + file),
                                          Send("350 ok\r\n"), Expect("RNTO " + alternate),
                                          Send("250 ok\r\n"), Expect("QUIT")});
        FtpFixture fx(server.Port());
        JournalCapture journal;
        fx.c.postAction = c.action;
        fx.c.processSubdirectories = c.subdirectories ? 1 : 0;
        snprintf(fx.c.movePath, sizeof fx.c.movePath, "/moved/");
        ASSERT_EQ(fx.Run([&] { return FTPGetCtrlConnection(&fx.c); }), 0);
        ASSERT_EQ(FtpSendCommand(&fx.c, FS_SYST + 1, false, "SYST\r\n"), kFtpWaitControl);
        ASSERT_EQ(fx.Run([&] { return FTPGetReply(&fx.c, "215"); }), 0);
        Transferred(fx, 10);
        // Set after Transferred, which puts its own name into currentFile.
        snprintf(fx.c.currentFile, sizeof fx.c.currentFile, "%s", c.file);
        EXPECT_EQ(fx.RunClose(), 0) << server.Failure();
        server.Join();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_TRUE(journal.Has(c.journal));
        ASSERT_EQ(fx.History().size(), 1u);
        EXPECT_EQ(fx.History()[0].closeStatus,
                  uint32_t(c.action == LPA_MOVE ? CS_MOVED : CS_RENAMED));
    }
}

TEST(FTPSetFailureAlert, TextsAndRetryableCodes) {
    struct Case {
        int code;
        const char* text;
        bool retryable;
    };
    // The codes for connection problems (-1, 0 and 8) are retryable; those for a refused login, a
    // failed download, a failed post action or SIZE command and an unknown code (99) are not. Some
    // texts take the user or the current file from the context.
    const Case cases[] = {
        {-1, "Network Issue", true},
        {0, "Failed to create FTP connection to host for FTP log source", true},
        {8, "Failed to create FTP connection to host for FTP log source", true},
        {12, "Authentication failure for User : loguser", false},
        {24, "Failed to download file /logs/x.log", false},
        {30, "Failed to post process FTP log source file: /logs/x.log", false},
        {32, "Failed to execute SIZE command", false},
        {99, "Failed to communicate with FTP log source", false},
    };
    for (const Case& k : cases) {
        FtpFixture fx(21);
        snprintf(fx.c.currentFile, sizeof fx.c.currentFile, "/logs/x.log");
        FTPSetFailureAlert(&fx.c, k.code);
        EXPECT_EQ(fx.c.alertText, std::string(k.text) + ", and will unload log source db:src");
        EXPECT_EQ(fx.c.retryableError != 0, k.retryable) << k.code;
        // The source is marked as failed for retryable codes too; only retryableError tells the
        // two kinds apart.
        EXPECT_EQ(fx.c.ftpFatal.load(), 1);
    }
}

}  // namespace
