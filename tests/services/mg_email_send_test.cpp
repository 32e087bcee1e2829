// The SMTP dialogue of Email::Send against a scripted server on a thread
// of the test: replies split over reads or running past a line, the AUTH
// flag, AUTH PLAIN then LOGIN, the backup server, EHLO refused, refused
// and empty recipients, silence and over-long lines, connect failures and
// time-outs, addresses that would inject commands, credentials kept off
// connections without TLS. In every case the done callback runs once.
// Also Email::Create against the SMTP settings.
#include "services/mg_email.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/mg_password.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "services/mg_smtp_socket.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/slapd_server.h"
#include "support/smtp_script_server.h"

namespace {

// Replies of a server that accepts everything; `changes` replace the reply
// to commands that begin with their key ("" the greeting, "DATA:" the
// message).
ScriptedSmtpServer::Script Replies(std::map<std::string, std::string> changes = {}) {
    // The keys are prefixes of what the client sends, so one entry answers a whole family of
    // commands, such as "RCPT TO" for each recipient. The default EHLO reply offers AUTH but no
    // STARTTLS, so a test stays on plain text unless it changes that entry.
    std::map<std::string, std::string> replies = {
        {"", "220 test ESMTP\r\n"},
        {"EHLO", "250-test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"},
        {"HELO", "250 test\r\n"},
        {"AUTH PLAIN", "235 ok\r\n"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {"YW5u", "334 UGFzc3dvcmQ6\r\n"},  // "ann"
        {"c2VjcmV0", "235 ok\r\n"},         // "secret"
        {"MAIL FROM", "250 ok\r\n"},
        {"RCPT TO", "250 ok\r\n"},
        {"DATA", "354 go ahead\r\n"},
        {"DATA:", "250 queued\r\n"},
        {"QUIT", "221 bye\r\n"},
    };
    // A change either replaces a default or adds a more specific key beside it: "RCPT TO:<b@"
    // leaves the "RCPT TO" entry in place for the other recipients.
    for (auto& change : changes) replies[change.first] = change.second;
    // The map is captured by value because the returned script is called long after this function
    // has ended. The second argument is ignored, so the same event gets the same reply each time
    // it comes.
    return [replies](const std::string& event, int) {
        // The greeting needs its own lookup: the empty key is a prefix of every event, so the loop
        // below leaves it out.
        if (event.empty()) return replies.at("");
        const std::string* reply = nullptr;
        size_t best = 0;
        // The longest matching key wins. An event that begins with "DATA:" matches both "DATA" (4
        // characters) and "DATA:" (5) and takes the second, so the message text gets 250 and not
        // 354. In the same way "RCPT TO:<b@" beats "RCPT TO".
        for (const auto& r : replies)
            if (!r.first.empty() && event.rfind(r.first, 0) == 0 && r.first.size() > best) {
                best = r.first.size();
                reply = &r.second;
            }
        // A command without an entry is answered 500, so a test that wants another command
        // accepted, such as STARTTLS, has to add it.
        return reply ? *reply : std::string("500 unknown\r\n");
    };
}

// The commands of the events (message texts left out).
std::vector<std::string> Commands(const ScriptedSmtpServer& server) {
    // The list runs over all connections of the server in order, so after a reconnect the commands
    // of the second connection follow those of the first.
    std::vector<std::string> commands;
    for (const std::string& e : server.Events())
        if (!e.empty() && e.rfind("DATA:", 0) != 0) commands.push_back(e);
    return commands;
}

// What one mail reported. The values of -1 mark fields not yet set; `calls` starts at 0 so that
// both a missing and a repeated callback show up. Tests that call Email directly leave `result`
// unset and look at the other fields.
struct Outcome {
    int result = -1;
    int calls = 0;
    int calledWith = -1;
};

// `context` is the Outcome pointer handed to Email::Create. It is written through without a check,
// so the Outcome has to live until the mail has finished.
void Done(void* context, int result) {
    Outcome* outcome = static_cast<Outcome*>(context);
    ++outcome->calls;
    outcome->calledWith = result;
}

// Each test gets fresh settings, a journal capture and short socket time-outs. Most tests go
// through Send(), which ties the return value of Email::Send to the callback; tests that need
// several recipient lists, an attachment or hosts from the settings call Create themselves.
class EmailSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        MgxSocket_StartupNetworking();
        // With 400 ms for both time-outs, the cases in which the server stays silent end quickly.
        Socket::SetTimeoutsForTest(kShortMs, kShortMs);
        // Create takes the password in its encoded form, while the tests look for the base64 of
        // "secret" on the wire, so Email has to decode it. The encoded buffer belongs to the
        // caller and is freed once the string has copied it.
        char* encoded = EncodePassword("secret");
        password = encoded;
        free(encoded);
        settings.Settings()->SetChildValue("preferences.smtp_server.from", "vmtally@example.com");
        // Create falls back to these two nodes when it gets no user or password, and fails if a
        // node is missing. They must therefore exist even for mails without credentials.
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.username", "");
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.password", "");
    }
    // The time-outs are set by a static call, not on a socket of this fixture, so they have to be
    // reset here or later tests in the same process would run with the short ones.
    void TearDown() override { Socket::SetTimeoutsForTest(0, 0); }

    // Creates the mail for `host` (with user "ann" and the password unless
    // told otherwise), sends it, checks the done callback ran once.
    Outcome Send(const std::string& host, const char* to = "a@example.com", bool credentials = true,
                 bool allowPlain = true) {
        // Declared before the Email so that it is destroyed after it: the mail holds a pointer to
        // it as the callback's context.
        Outcome outcome;
        Email email;
        EXPECT_EQ(email.Create(to, nullptr, nullptr, "Subject: s\n\nbody\n", nullptr, nullptr, &Done,
                               &outcome, nullptr, host.c_str(), credentials ? "ann" : nullptr,
                               credentials ? password.c_str() : nullptr),
                  RC_SUCCESS);
        // Set after Create, because Create fills this field from the allow_plain_auth setting and
        // would overwrite an earlier value.
        email.allowPlainAuth = allowPlain;
        outcome.result = email.Send();
        EXPECT_EQ(outcome.calls, 1);
        // The caller of Send and the callback must be told the same result, on success and on
        // failure alike.
        EXPECT_EQ(outcome.calledWith, outcome.result);
        return outcome;
    }
    static std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // Used for both socket time-outs and as the unit of the upper bound in ConnectTimesOut, so
    // changing it moves both together.
    static constexpr int kShortMs = 400;
    SettingsRoot settings;
    JournalCapture journal{3};
    // Holds the encoded password, not "secret" itself.
    std::string password;
};

TEST_F(EmailSendTest, WholeDialogueWithAuthPlain) {
    ScriptedSmtpServer server(Replies());
    // Without a port the script server is not listening, and the checks below would only report
    // confusing connect errors.
    ASSERT_NE(server.Port(), 0);
    EXPECT_EQ(Send(Host(server.Port()), "a@example.com,b@example.com").result, RC_SUCCESS);
    const std::vector<std::string> commands = Commands(server);
    // Seven commands: EHLO, AUTH PLAIN, MAIL FROM, two RCPT TO, DATA and QUIT. This has to be an
    // ASSERT because the lines below index the list.
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(commands[1], "AUTH PLAIN YW5uAGFubgBzZWNyZXQ=");  // ann\0ann\0secret
    EXPECT_EQ(commands[2], "MAIL FROM:<vmtally@example.com>");
    EXPECT_EQ(commands[3], "RCPT TO:<a@example.com>");
    EXPECT_EQ(commands[4], "RCPT TO:<b@example.com>");
    EXPECT_EQ(commands[5], "DATA");
    EXPECT_EQ(commands[6], "QUIT");
    // The message and its end reached the server as one DATA text.
    EXPECT_NE(server.Wire().find("\r\nbody\r\n\r\n\r\n.\r\nQUIT\r\n"), std::string::npos);
}

// How replies arrive must not matter: split over reads, several lines in
// one read, bytes of the next reply in the same read, lines up to the cap.
TEST_F(EmailSendTest, RepliesSplitJoinedAndLong) {
    // `authSent` tells whether AUTH PLAIN must have reached the server, which shows how far the
    // dialogue got before it ended.
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;
        int result;
        bool authSent;
    };
    // With "220-" in front the line is 4 bytes under the cap, or 2 under it with its CR LF. The
    // x's added in the "over the cap" case take it past the limit, and two copies without a line
    // end exceed it as well.
    const std::string longLine(kSmtpMaxReplyLine - 8, 'x');
    // The byte \x01 marks where a reply is split. The literals are broken after it because a hex
    // escape takes in all hex digits that follow: "\x010" would be read as one escape. In the
    // second case the HELO reply travels with the greeting and the HELO command itself gets
    // nothing, so the mail succeeds only if surplus bytes are kept for the next reply.
    const Case kCases[] = {
        {"split inside lines", {{"EHLO", "25\x01" "0-test\r\n250-AUTH PL\x01" "AIN\r\n250 ok\x01\r\n"}},
         RC_SUCCESS, true},
        {"next reply in the same read",
         {{"", "220 hi\r\n250 helo-ok\r\n"}, {"HELO", ""}}, RC_SUCCESS, false},
        {"a long line under the cap", {{"", "220-" + longLine + "\r\n220 ok\r\n"}}, RC_SUCCESS, true},
        {"a line over the cap", {{"", "220-" + longLine + "xxxxxxxxx\r\n220 ok\r\n"}}, RC_FAILURE, false},
        {"a line that never ends", {{"", "220-" + longLine + longLine}}, RC_FAILURE, false},
        {"the peer closes", {{"MAIL FROM", kCloseConnection}}, RC_FAILURE, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ScriptedSmtpServer server(Replies(c.changes));
        // A mail without credentials opens with HELO, which is what the case with the early HELO
        // reply needs. With credentials it would send EHLO and meet the wrong reply.
        const bool helo = c.changes.count("HELO") > 0;
        EXPECT_EQ(Send(Host(server.Port()), "a@example.com", !helo).result, c.result);
        const std::string wire = server.Wire();
        EXPECT_EQ(wire.find("AUTH PLAIN") != std::string::npos, c.authSent) << wire;
        if (c.result == RC_SUCCESS) {
            EXPECT_NE(wire.find("\r\n.\r\nQUIT\r\n"), std::string::npos) << wire;
        }
    }
    // The journal is not cleared between these cases, so the count covers the whole table: one
    // entry for the line over the cap and one for the line that never ends.
    EXPECT_EQ(journal.Count("SMTP reply line longer than 65536 bytes refused"), 2);
}

TEST_F(EmailSendTest, AuthFlagFromTheEhloReply) {
    struct Case {
        const char* ehlo;
        bool auth;
    };
    // The flag depends on how the capability begins, not on a whole word: "AUTHX", "AUTH=LOGIN"
    // and a bare "AUTH" all set it, also on the last line of the reply. "X AUTH" does not, as the
    // text has to stand right after the code.
    const Case kCases[] = {
        {"250-test\r\n250-AUTH LOGIN PLAIN\r\n250 ok\r\n", true},
        {"250-test\r\n250-AUTHX\r\n250 ok\r\n", true},
        {"250-test\r\n250 AUTH=LOGIN\r\n", true},
        {"250-test\r\n250-AUTH\r\n250 ok\r\n", true},
        {"250-test\r\n250-X AUTH\r\n250 ok\r\n", false},
        {"250 test\r\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ehlo);
        journal.Clear();
        ScriptedSmtpServer server(Replies({{"EHLO", c.ehlo}}));
        EXPECT_EQ(Send(Host(server.Port())).result, RC_SUCCESS);
        const std::vector<std::string> commands = Commands(server);
        ASSERT_GE(commands.size(), 2u);
        // Without the flag the dialogue goes straight on to the envelope. The mail still succeeds,
        // but the journal tells that authentication was skipped.
        EXPECT_EQ(commands[1].rfind("AUTH PLAIN ", 0) == 0, c.auth) << commands[1];
        EXPECT_EQ(journal.Count("Email: Authentication is not enabled for SMTP server"), c.auth ? 0 : 1);
    }
}

// A refused authentication does not end the mail: the server's answer to
// the envelope decides.
TEST_F(EmailSendTest, RefusedAuthPlainFallsBackToLoginAndGoesOn) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;
        std::vector<std::string> commands;  // from the AUTH PLAIN on
        int result;
    };
    // AUTH LOGIN sends user and password as separate base64 lines, each after a 334. When AUTH
    // LOGIN itself gets 504, neither line may be sent. The last case shows that the failure comes
    // from the 530 to MAIL FROM, not from the refused logins before it.
    const Case kCases[] = {
        {"LOGIN accepted",
         {{"AUTH PLAIN", "535 no\r\n"}, {"c2VjcmV0", "235 ok\r\n"}},
         {"AUTH PLAIN YW5uAGFubgBzZWNyZXQ=", "AUTH LOGIN", "YW5u", "c2VjcmV0", "MAIL FROM:<vmtally@example.com>"},
         RC_SUCCESS},
        {"LOGIN refused too",
         {{"AUTH PLAIN", "535 no\r\n"}, {"AUTH LOGIN", "504 no\r\n"}},
         {"AUTH PLAIN YW5uAGFubgBzZWNyZXQ=", "AUTH LOGIN", "MAIL FROM:<vmtally@example.com>"},
         RC_SUCCESS},
        {"envelope refused",
         {{"AUTH PLAIN", "535 no\r\n"}, {"c2VjcmV0", "535 no\r\n"}, {"MAIL FROM", "530 auth first\r\n"}},
         {"AUTH PLAIN YW5uAGFubgBzZWNyZXQ=", "AUTH LOGIN", "YW5u", "c2VjcmV0", "MAIL FROM:<vmtally@example.com>"},
         RC_FAILURE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ScriptedSmtpServer server(Replies(c.changes));
        EXPECT_EQ(Send(Host(server.Port())).result, c.result);
        std::vector<std::string> commands = Commands(server);
        commands.erase(commands.begin());  // EHLO
        // Only the start of the dialogue is compared. Taking the smaller size cuts off later
        // commands but never pads the list, so a dialogue that stopped too early still shows as a
        // difference.
        commands.resize(std::min(commands.size(), c.commands.size()));
        EXPECT_EQ(commands, c.commands);
    }
}

TEST_F(EmailSendTest, BackupServerOnlyWhenThePrimaryRefusesTheConnection) {
    ScriptedSmtpServer backup(Replies());
    RefusingLoopbackPort refusing;
    ScriptedSmtpServer busy(Replies({{"", "421 busy\r\n"}}));
    struct Case {
        const char* what;
        uint16_t primary;
        int result;
        // A running total, not a count per case: both cases share one backup server. It stays at 1
        // in the second case because a primary that accepts the connection and then answers 421
        // does not lead to the backup.
        int backupConnections;
    };
    const Case kCases[] = {
        {"refused primary", refusing.Port(), RC_SUCCESS, 1},
        {"primary answers 421", busy.Port(), RC_FAILURE, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.hostname", Host(c.primary).c_str());
        settings.Settings()->SetChildValue("preferences.smtp_server.backup.hostname",
                                           Host(backup.Port()).c_str());
        Outcome outcome;
        Email email;
        // No host is passed, so Create takes both servers from the settings. A host given as an
        // argument would leave the backup empty, and Send() of the fixture could not test this.
        ASSERT_EQ(email.Create("a@example.com", nullptr, nullptr, "b", nullptr, nullptr, &Done, &outcome,
                               nullptr, nullptr, nullptr, nullptr),
                  RC_SUCCESS);
        EXPECT_EQ(email.Send(), c.result);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(backup.Connections(), c.backupConnections);
    }
    EXPECT_EQ(journal.Count("Email: connect response 220 failed (0, 421)"), 1);
}

TEST_F(EmailSendTest, RefusedEhloReconnectsWithHelo) {
    ScriptedSmtpServer server(Replies({{"EHLO", "502 unknown\r\n"}}));
    EXPECT_EQ(Send(Host(server.Port())).result, RC_SUCCESS);
    // The first connection ends with the refused EHLO and HELO goes out on a second one. As the
    // command list spans both, entry 1 is already the HELO, with no QUIT in between.
    EXPECT_EQ(server.Connections(), 2);
    const std::vector<std::string> commands = Commands(server);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(commands[1].rfind("HELO ", 0), 0u);
    // The reply to HELO lists no capabilities, so the credentials given to this mail stay unsent
    // and it goes out without authentication.
    EXPECT_EQ(server.Wire().find("AUTH"), std::string::npos);
}

// Without credentials: HELO, never EHLO or AUTH. With credentials and no
// TLS: AUTH only when allowed, with a warning each time.
TEST_F(EmailSendTest, CredentialsOnlyWhereAllowed) {
    struct Case {
        const char* what;
        bool credentials, allowPlain;
        const char* first;
        bool auth;
        const char* warning;
    };
    // Holding back the credentials does not fail the mail: all three cases expect success, and
    // they differ in the opening command, the AUTH and the warning.
    const Case kCases[] = {
        {"no credentials", false, false, "HELO ", false, nullptr},
        {"plain AUTH not allowed", true, false, "EHLO ", false,
         "Email: credentials for '127.0.0.1' not sent: the server offers no STARTTLS and "
         "preferences.smtp_server.allow_plain_auth is not \"true\""},
        {"plain AUTH allowed", true, true, "EHLO ", true,
         "Email: sending credentials to '127.0.0.1' without TLS "
         "(preferences.smtp_server.allow_plain_auth is \"true\")"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        ScriptedSmtpServer server(Replies());
        EXPECT_EQ(Send(Host(server.Port()), "a@example.com", c.credentials, c.allowPlain).result,
                  RC_SUCCESS);
        const std::string wire = server.Wire();
        EXPECT_EQ(wire.rfind(c.first, 0), 0u) << wire;
        EXPECT_EQ(wire.find("AUTH") != std::string::npos, c.auth) << wire;
        // Both encodings have to be searched for. In the AUTH PLAIN text "secret" starts at byte
        // 8, which is no multiple of 3, so its base64 differs from the "c2VjcmV0" that AUTH LOGIN
        // would send.
        EXPECT_EQ(wire.find("c2VjcmV0") != std::string::npos || wire.find("YW5uAGFubgBzZWNyZXQ=") != std::string::npos,
                  c.auth);
        if (c.warning) {
            EXPECT_EQ(journal.Count(c.warning), 1) << journal.All();
        }
    }
}

// A server that offers STARTTLS gets it; when TLS cannot be had the mail
// fails and nothing, credentials least of all, goes on in the clear.
TEST_F(EmailSendTest, StartTlsFailuresNeverFallBackToTheClear) {
    // AUTH is offered beside STARTTLS, and Send() allows plain AUTH by default, so each case would
    // have every other ground to send the credentials in the clear.
    const std::string ehlo = "250-test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
    struct Case {
        const char* what;
        const char* reply;
        const char* message;
    };
    // In the second case an extra reply follows the 220 in plain text. Were it kept in the buffer,
    // it could be taken after the handshake for an answer from the encrypted side, so surplus
    // bytes at this point end the mail.
    const Case kCases[] = {
        {"STARTTLS refused", "454 not now\r\n", "Email: STARTTLS response 220 failed (0, 454)"},
        {"a reply smuggled in before TLS", "220 go\r\n250 smuggled\r\n",
         "Email: STARTTLS refused: the server sent more than its reply"},
        {"no handshake (silence)", "220 go\r\n", "Email: TLS handshake with '127.0.0.1' failed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        ScriptedSmtpServer server(Replies({{"EHLO", ehlo}, {"STARTTLS", c.reply}}));
        EXPECT_EQ(Send(Host(server.Port())).result, RC_FAILURE);
        const std::string wire = server.Wire();
        EXPECT_NE(wire.find("STARTTLS\r\n"), std::string::npos) << wire;
        // "YW5u" begins both the user line of AUTH LOGIN and the AUTH PLAIN text, so this one
        // string covers both ways of sending the user name.
        for (const char* never : {"AUTH", "YW5u", "MAIL FROM"})
            EXPECT_EQ(wire.find(never), std::string::npos) << never;
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
}

TEST_F(EmailSendTest, RecipientsOnePerPieceRefusalsGoOn) {
    // Only the recipient that begins with "b@" is refused; the others still match the shorter
    // "RCPT TO" entry.
    ScriptedSmtpServer server(Replies({{"RCPT TO:<b@", "550 no such user\r\n"}}));
    Outcome outcome;
    Email email;
    // The three lists are To, CC and BC. The empty piece between the two commas still gives a
    // command of its own, and ";" separates addresses just like ",".
    ASSERT_EQ(email.Create("a@example.com,,b@example.com", "c@example.com", "d@example.com;e@example.com",
                           "b", nullptr, nullptr, &Done, &outcome, nullptr, Host(server.Port()).c_str(),
                           nullptr, nullptr),
              RC_SUCCESS);
    // One refused recipient out of six does not fail the mail; it only leaves a journal entry.
    EXPECT_EQ(email.Send(), RC_SUCCESS);
    EXPECT_EQ(outcome.calls, 1);
    std::vector<std::string> rcpts;
    for (const std::string& c : Commands(server))
        if (c.rfind("RCPT", 0) == 0) rcpts.push_back(c);
    EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO:<a@example.com>", "RCPT TO:<>", "RCPT TO:<b@example.com>",
                                               "RCPT TO:<c@example.com>", "RCPT TO:<d@example.com>",
                                               "RCPT TO:<e@example.com>"}));
    EXPECT_EQ(journal.Count("Email: RCPT TO:<b@example.com> response != 250/251 (0, 550), continuing"), 1);
}

// An address with CR, LF, "<" or ">" is skipped: none of its text reaches
// a command or a header. The attachment name loses its line breaks.
TEST_F(EmailSendTest, InjectedAddressesAndNamesNeverReachTheWire) {
    TempDir dir;
    const std::string file = dir.file("r.csv");
    WriteFile(file, "a,b\n");
    ScriptedSmtpServer server(Replies());
    Outcome outcome;
    Email email;
    // Put into a command unchanged, the second recipient would become two lines: "RCPT
    // TO:<evil1@x>" and "RCPT TO:<evil2@x>". The attachment name tries the same with a header
    // line.
    ASSERT_EQ(email.Create("a@example.com,evil1@x>\r\nRCPT TO:<evil2@x", "<evil3@x>",
                           "b@example.com\r\nDATA", "b", file.c_str(), "r.csv\r\nX-Evil4: 1", &Done,
                           &outcome, nullptr, Host(server.Port()).c_str(), nullptr, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(email.Send(), RC_SUCCESS);
    EXPECT_EQ(outcome.calls, 1);
    const std::string wire = server.Wire();
    // X-Evil4 is searched for together with a line break because its text may stay inside the file
    // name, where it is harmless; only a header line of its own would be wrong.
    for (const char* evil : {"evil1", "evil2", "evil3", "\r\nX-Evil4", "DATA\r\nDATA"})
        EXPECT_EQ(wire.find(evil), std::string::npos) << evil << "\n" << wire;
    EXPECT_NE(wire.find("RCPT TO:<a@example.com>\r\n"), std::string::npos);
    EXPECT_NE(wire.find(" filename=\"r.csvX-Evil4: 1\"\r\n"), std::string::npos) << wire;
    // The journal numbers recipients from 1 within each list, so the second piece of To is 2 while
    // CC and BC both report 1.
    EXPECT_EQ(journal.Count("Email: recipient 2 skipped: the address holds CR, LF, NUL, \"<\" or \">\""), 1);
    EXPECT_EQ(journal.Count("Email: CC recipient 1 skipped: the address holds CR, LF, NUL, \"<\" or \">\""), 1);
    EXPECT_EQ(journal.Count("Email: BC recipient 1 skipped: the address holds CR, LF, NUL, \"<\" or \">\""), 1);

    // A sender like that stops the mail before anything is sent.
    Outcome refused;
    Email bad;
    ASSERT_EQ(bad.Create("a@example.com", nullptr, nullptr, "b", nullptr, nullptr, &Done, &refused,
                         "s@x>\r\nRCPT TO:<evil5@x", Host(server.Port()).c_str(), nullptr, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(bad.Send(), RC_FAILURE);
    EXPECT_EQ(refused.calls, 1);
    // Still the one connection of the first mail: the bad sender was refused before connecting,
    // yet the callback ran.
    EXPECT_EQ(server.Connections(), 1);
}

// Failures of the dialogue: each gives 1 and its journal entry, and the
// done callback runs once.
TEST_F(EmailSendTest, FailuresEndTheMail) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;
        const char* message;
    };
    // The pair in the messages is a status and the reply code: (0, 554) when the server answered,
    // (-1, 0) when no reply came. An empty reply in the script means that the server sends
    // nothing.
    const Case kCases[] = {
        {"silence", {{"", ""}}, "Timed-out calling 'MgxSocket_select' (iSecs=0)"},
        {"greeting refused", {{"", "554 go away\r\n"}}, "Email: connect response 220 failed (0, 554)"},
        {"MAIL FROM refused", {{"MAIL FROM", "550 no\r\n"}},
         "Email: MAIL FROM:<vmtally@example.com> response != 250, email failed (0, 550)"},
        {"DATA refused", {{"DATA", "554 no valid recipients\r\n"}},
         "Email: DATA response != 354, email failed (0, 554)"},
        {"message refused", {{"DATA:", "552 too big\r\n"}}, "Email: body response != 250, email failed (0, 552)"},
        {"silence after the message", {{"DATA:", ""}}, "Email: get body response 250 failed (-1, 0)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        ScriptedSmtpServer server(Replies(c.changes));
        EXPECT_EQ(Send(Host(server.Port())).result, RC_FAILURE);
        // Exactly one entry is expected, so a failure that is journalled twice on its way out also
        // fails the test.
        EXPECT_EQ(journal.Count(c.message), 1) << journal.All();
    }
    // The reply to QUIT changes nothing.
    ScriptedSmtpServer server(Replies({{"QUIT", "500 what\r\n"}}));
    EXPECT_EQ(Send(Host(server.Port())).result, RC_SUCCESS);
}

TEST_F(EmailSendTest, ConnectFailures) {
    struct Case {
        const char* what;
        std::string host;
        const char* message;
    };
    RefusingLoopbackPort refusing;
    // A host without a port gets 25, as the first message shows. Port 70000 has to reach the
    // connect whole and be refused there: cut to 16 bits it would be 4464 (70000 - 65536), a valid
    // port of some other service. The ".invalid" domain is reserved and does not resolve.
    const Case kCases[] = {
        // A name that begins with a digit is looked up, not read as an address.
        {"name beginning with a digit", "1smtp.invalid",
         "Failed calling 'getaddrinfo' -- using address '1smtp.invalid:25'"},
        {"bare colon: port 0", "127.0.0.1:", "Failed calling 'MgxSocket_connect' -- using address '127.0.0.1:0'"},
        {"port out of range", "127.0.0.1:70000",
         "Failed calling 'MgxSocket_connect' -- using address '127.0.0.1:70000' (errno=22)"},
        {"refused", Host(refusing.Port()), "Failed calling 'MgxSocket_connect' -- using address"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        EXPECT_EQ(Send(c.host).result, RC_FAILURE);
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        // A host given as an argument has no backup, so there is one attempt and one entry.
        EXPECT_EQ(journal.Count("Email: connect failed (-1)"), 1);
        EXPECT_FALSE(journal.Has("inet_addr"));
    }
}

// A server whose queue of pending connections is full never completes the
// handshake: the connect gives up after its time-out.
TEST_F(EmailSendTest, ConnectTimesOut) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The port was left at 0 for bind, so the system picks a free one; getsockname below reads it
    // back into `address`, which the fillers and the mail then use.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fill the queue: connections the listener never accepts.
    std::vector<int> fillers;
    // Even with a backlog of 0 the system queues a connection or so, hence several fillers. They
    // are non-blocking because those that find the queue full would otherwise hang here; their
    // connect results are not needed.
    for (int i = 0; i < 4; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr*>(&address), length);
        fillers.push_back(s);
    }
    // The bound checked below is 20 * 400 = 8000 ms, wide enough for a slow machine but far below
    // the system's own limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(Host(ntohs(address.sin_port))).result, RC_FAILURE);
    // The system's own limit would be minutes of SYN retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20 * kShortMs));
    EXPECT_TRUE(journal.Has("' (errno=110)")) << journal.All();  // ETIMEDOUT
    // The fillers stay open until the mail has given up: closing them earlier could make room in
    // the queue and let the connect through.
    for (int s : fillers) close(s);
    close(listener);
}

TEST_F(EmailSendTest, CreateFromArgumentsAndSettings) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;  // "-" removes the node
        const char* host;
        const char* to;
        const char* message;
        int result;
        const char* journalled;
    };
    // Keys are relative to "preferences.smtp_server.". Each case starts from this complete set and
    // changes what it tests.
    const std::map<std::string, std::string> base = {
        {"primary.hostname", "mail.example.com:2525"}, {"backup.hostname", "backup.example.com"},
        {"primary.username", "u"}, {"primary.password", "p"}, {"from", "f@example.com"}};
    // A missing host node gives RC_INVALID_SETTING, while the other failures, an empty host among
    // them, give RC_FAILURE. A host passed as an argument makes the host node unnecessary.
    const Case kCases[] = {
        {"from settings", {}, nullptr, "a@example.com", "b", RC_SUCCESS, nullptr},
        {"no host node", {{"primary.hostname", "-"}}, nullptr, "a", "b", RC_INVALID_SETTING,
         "Email: failed with missing hostname cfg node"},
        {"no host node, host given", {{"primary.hostname", "-"}}, "h", "a", "b", RC_SUCCESS, nullptr},
        {"empty host", {{"primary.hostname", ""}}, nullptr, "a", "b", RC_FAILURE,
         "Email: failed with empty hostname"},
        {"no user node", {{"primary.username", "-"}}, nullptr, "a", "b", RC_FAILURE,
         "Email: failed with missing username cfg node"},
        {"no password node", {{"primary.password", "-"}}, nullptr, "a", "b", RC_FAILURE,
         "Email: failed with missing password cfg node"},
        {"no from node", {{"from", "-"}}, nullptr, "a", "b", RC_FAILURE, "Email: failed with missing from cfg node"},
        {"no recipients", {}, nullptr, "", "b", RC_FAILURE, "Email: failed with no designated recipients"},
        {"no text", {}, nullptr, "a", "", RC_FAILURE, "Email: failed with no message content"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        // All nodes of SetUp and of the case before are dropped first. A "-" merely skips the node
        // when the values are written, so a leftover one would still be found.
        settings.Settings()->FindPath("preferences", true)->DeleteChildren();
        std::map<std::string, std::string> values = base;
        for (const auto& s : c.settings) values[s.first] = s.second;
        for (const auto& v : values)
            if (v.second != "-")
                settings.Settings()->SetChildValue(("preferences.smtp_server." + v.first).c_str(), v.second.c_str());
        Email email;
        EXPECT_EQ(email.Create(c.to, nullptr, nullptr, c.message, nullptr, nullptr, nullptr, nullptr,
                               nullptr, c.host, nullptr, nullptr),
                  c.result);
        if (c.journalled) {
            EXPECT_EQ(journal.Count(c.journalled), 1) << journal.All();
        }
    }
    // Ports, separators, the attachment's name and the TLS settings.
    settings.Settings()->SetChildValue("preferences.smtp_server.ca_file", "/etc/ca.pem");
    settings.Settings()->SetChildValue("preferences.smtp_server.allow_plain_auth", "true");
    // This Create reads the settings left by the last case of the table, which must therefore be
    // one without changes of its own, plus the two nodes added above.
    Email email;
    ASSERT_EQ(email.Create("a;b", "c;d", "e", "t", "/tmp/x.csv", nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(email.servers[0].hostName, "mail.example.com");
    EXPECT_EQ(email.servers[0].port, 2525);
    EXPECT_EQ(email.servers[1].hostName, "backup.example.com");
    EXPECT_EQ(email.servers[1].port, 25);
    EXPECT_EQ(email.to, "a,b");
    EXPECT_EQ(email.cc, "c,d");
    // Without a name of its own the attachment is called by its full path as given.
    EXPECT_EQ(email.attachmentName, "/tmp/x.csv");
    EXPECT_EQ(email.caFile, "/etc/ca.pem");
    EXPECT_TRUE(email.allowPlainAuth);
    Email given;
    ASSERT_EQ(given.Create("a", nullptr, nullptr, "t", nullptr, nullptr, nullptr, nullptr, "s@x",
                           "h:x", "user", "pw"),
              RC_SUCCESS);
    // Text that is no number after the colon gives port 0, not the default of 25.
    EXPECT_EQ(given.servers[0].port, 0);
    EXPECT_EQ(given.servers[0].userName, "user");
    // The settings still hold backup.example.com, but a host given as an argument stands alone and
    // takes no backup from them.
    EXPECT_EQ(given.servers[1].hostName, "");
    EXPECT_EQ(given.sender, "s@x");
}

}  // namespace
