// Email::Send: the SMTP dialogue of one mail.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_result.h"
#include "services/mg_email.h"
#include "services/mg_email_address.h"
#include "services/mg_email_message.h"
#include "services/mg_smtp_socket.h"

// Every entry of the dialogue is one of Email::Send.
#define SEND_JOURNAL(level, severity, ...) \
    JOURNAL_AT("Email::Send", level, severity, JC_EMAIL, __VA_ARGS__)

namespace {

// Journalled in place of the address itself, whose line breaks would otherwise land in the
// journal.
constexpr char kRefusedAddress[] = "holds CR, LF, NUL, \"<\" or \">\"";

// A credential that is wiped before its memory is given back.
class SecretText {
public:
    SecretText() = default;
    ~SecretText() { Wipe(); }
    // Not copyable, so that a credential does not gain a second owner by accident.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string& text() { return m_text; }
    // The bytes are overwritten before clear(), which sets the size to 0 and would leave nothing
    // to overwrite. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
    // that is not read again. A second call finds size 0 and does nothing.
    void Wipe() {
        OPENSSL_cleanse(m_text.data(), m_text.size());
        m_text.clear();
    }

private:
    std::string m_text;
};

// A malloc'ed text from the codecs, wiped and freed; false when null.
bool TakeSecret(char* text, SecretText& into) {
    // Takes over the text: after the copy the malloc'ed original is wiped and then freed, in that
    // order, and the caller must not touch it again. On null, into stays as it was.
    if (!text) return false;
    into.text().assign(text);
    OPENSSL_cleanse(text, strlen(text));
    free(text);
    return true;
}

// Writes the command and its CR LF; the write's result.
int WriteCommand(Socket& socket, const std::string& command) {
    return socket.WriteString(command + "\r\n");
}

// Carries one mail over one server's connection. Run picks the server and calls the steps in
// protocol order: greeting, HELO or EHLO with optional STARTTLS and AUTH, envelope, data, QUIT.
// Each step writes a command, waits for its reply and returns an RC_ value, and the first result
// other than RC_SUCCESS ends the dialogue. Ehlo alone also returns -1, which its callers must turn
// into something else. The Email is held by reference and must outlive the object.
class SmtpDialogue {
public:
    explicit SmtpDialogue(const Email& email) : m_email(email) {}
    int Run();

private:
    int ConnectAndGreet(const EmailServer& server);
    int Greeting();
    int Helo();
    // 0 on a 250 (features noted), 1 failure, -1 a refusal to EHLO.
    int Ehlo();
    int StartTls();
    int Authenticate();
    int AuthLogin(const std::string& user64, const std::string& password64);
    int Envelope();
    // The prefix only marks the list in the journal and is not sent; it is empty for the To list.
    int Recipients(const std::string& list, const char* prefix);
    int Data();
    int Quit();

    const Email& m_email;
    // Points into m_email.servers; null until a connection is accepted, so StartTls and
    // Authenticate may run only after that.
    const EmailServer* m_server = nullptr;
    Socket m_socket;
    // What the latest EHLO reply announced; Ehlo resets it each time.
    SmtpFeatures m_features;
};

// Used for the second connection after a refused EHLO; the first one is made by Run itself, which
// has to try two servers.
int SmtpDialogue::ConnectAndGreet(const EmailServer& server) {
    const int result = m_socket.Connect(server.hostName.c_str(), server.port);
    if (result != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: connect failed (%d)", result);
        return RC_FAILURE;
    }
    return Greeting();
}

int SmtpDialogue::Greeting() {
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    // Two things must hold: read is 0 when a reply arrived, and code is the server's answer. The
    // other steps keep the two apart in the same way.
    if (read != 0 || code != 220) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: connect response 220 failed (%d, %d)", read, code);
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

int SmtpDialogue::Run() {
    // Checked before any connection, since the address goes into MAIL FROM as it stands. An empty
    // sender passes and gives "MAIL FROM:<>", the null reverse path of SMTP.
    if (!IsSafeEmailAddress(m_email.sender)) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: not sent: the sender address %s", kRefusedAddress);
        return RC_FAILURE;
    }
    // The backup server is tried only when the primary refuses the
    // connection; any later failure ends the attempt.
    int result = -1;
    for (const EmailServer& server : m_email.servers) {
        if (server.hostName.empty()) continue;
        result = m_socket.Connect(server.hostName.c_str(), server.port);
        if (result == 0) {
            m_server = &server;
            break;
        }
    }
    // The result is the error of the last connect tried, or still -1 when neither server has a
    // host name.
    if (!m_server) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: connect failed (%d)", result);
        return RC_FAILURE;
    }
    if (Greeting() != RC_SUCCESS) return RC_FAILURE;
    // Without both a user name and a password there is nothing to authenticate, so HELO is enough
    // and no features are asked for.
    if (m_server->userName.empty() || m_server->password.empty()) {
        result = Helo();
    } else {
        result = Ehlo();
        if (result < 0) {
            // EHLO refused: a fresh connection to the same server, with HELO.
            result = ConnectAndGreet(*m_server);
            if (result == RC_SUCCESS) result = Helo();
        } else if (result == RC_SUCCESS) {
            // StartTls sends EHLO again, so Authenticate sees the features announced under TLS,
            // not those from before it.
            if (m_features.startTls) result = StartTls();
            if (result == RC_SUCCESS) result = Authenticate();
        }
    }
    // A failed step returns at once, without QUIT.
    if (result != RC_SUCCESS) return result;
    if ((result = Envelope()) != RC_SUCCESS) return result;
    if ((result = Data()) != RC_SUCCESS) return result;
    return Quit();
}

int SmtpDialogue::Helo() {
    const int written = WriteCommand(m_socket, std::string("HELO ") + m_socket.GetEmailHostName());
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: HELO write failed (%d)", written);
        return RC_FAILURE;
    }
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    if (read != 0 || code != 250) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: HELO response 250 failed (%d, %d)", read, code);
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

int SmtpDialogue::Ehlo() {
    const int written = WriteCommand(m_socket, std::string("EHLO ") + m_socket.GetEmailHostName());
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: EHLO write failed (%d)", written);
        return RC_FAILURE;
    }
    // Reset before the reply is read, so that nothing from an earlier EHLO survives when the new
    // reply leaves it out.
    m_features = SmtpFeatures();
    int code = 0;
    const int read = m_socket.GetResponse(&code, &m_features);
    if (read != 0 || code != 250) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: EHLO response 250 failed (%d, %d)", read, code);
        // A reply that arrived with another code, such as 502, gives -1 and lets Run try HELO on a
        // fresh connection; a reply that could not be read is a plain failure, with no second try.
        return read != 0 ? RC_FAILURE : -1;
    }
    return RC_SUCCESS;
}

// Credentials go only over TLS: a server that offers STARTTLS gets it, and
// a failed handshake or certificate ends the mail rather than falling back
// to the clear.
int SmtpDialogue::StartTls() {
    // Sends the command, runs the handshake and greets again. It needs an EHLO reply that offered
    // STARTTLS.
    const int written = WriteCommand(m_socket, "STARTTLS");
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: STARTTLS write failed (%d)", written);
        return RC_FAILURE;
    }
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    if (read != 0 || code != 220) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: STARTTLS response 220 failed (%d, %d)", read, code);
        return RC_FAILURE;
    }
    // Bytes sent before the handshake would pass for replies under TLS.
    if (m_socket.HasBufferedInput()) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: STARTTLS refused: the server sent more than its reply");
        return RC_FAILURE;
    }
    // The host name goes along for the certificate check; Create has already cut the port from it.
    if (m_socket.StartTls(m_server->hostName.c_str(), m_email.caFile) != 0) return RC_FAILURE;
    // What the server announced in the clear counts no more.
    const int result = Ehlo();
    // A refused EHLO becomes a failure here: passing -1 on would make Run reconnect with HELO and
    // send the mail without TLS.
    return result < 0 ? RC_FAILURE : result;
}

// Success here means that the mail may go on, not that the server knows the user: withheld
// credentials, a server without AUTH and a refused login all return RC_SUCCESS. Failures are a
// broken write, an undecodable password and lack of memory.
int SmtpDialogue::Authenticate() {
    if (!m_socket.IsTls()) {
        if (!m_email.allowPlainAuth) {
            SEND_JOURNAL(JL_NOR, JS_WARN,
                         "Email: credentials for '%s' not sent: the server offers no STARTTLS and "
                         "preferences.smtp_server.allow_plain_auth is not \"true\"",
                         m_server->hostName.c_str());
            return RC_SUCCESS;
        }
        SEND_JOURNAL(JL_NOR, JS_WARN,
                     "Email: sending credentials to '%s' without TLS "
                     "(preferences.smtp_server.allow_plain_auth is \"true\")",
                     m_server->hostName.c_str());
    }
    SecretText password, plain, user64, password64;
    if (!TakeSecret(DecodePassword(m_server->password.c_str()), password)) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: Decrypt password failed");
        // A password that cannot be decoded is reported with the same result as lack of memory.
        return RC_OUT_OF_MEMORY;
    }
    const std::string& user = m_server->userName;
    {
        // The PLAIN text is identity, NUL, user, NUL, password, with the user name given twice.
        // User "ann" with password "pw" makes 3 + 1 + 3 + 1 + 2 = 10 bytes, so the size is passed
        // along, as a C string would end at the first NUL. The inner scope wipes the text as soon
        // as it is encoded.
        SecretText combined;
        combined.text() = user;
        combined.text() += '\0';
        combined.text() += user;
        combined.text() += '\0';
        combined.text() += password.text();
        if (!TakeSecret(Base64Encode(combined.text().data(), combined.text().size()), plain)) {
            SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: Malloc failure for combined username/password");
            return RC_OUT_OF_MEMORY;
        }
    }
    // AUTH LOGIN sends user and password as two separate Base64 lines; both are made now so that
    // the clear password can be wiped before anything is written.
    if (!TakeSecret(Base64Encode(user.data(), user.size()), user64) ||
        !TakeSecret(Base64Encode(password.text().data(), password.text().size()), password64))
        throw std::bad_alloc();
    password.Wipe();
    // Nothing has been sent yet, so a server that announced no AUTH does not see the credentials.
    if (!m_features.auth) {
        SEND_JOURNAL(JL_NOR, JS_WARN, "Email: Authentication is not enabled for SMTP server");
        return RC_SUCCESS;
    }
    // The credentials travel on the command line itself, which saves the round trip of an empty
    // challenge.
    int written = WriteCommand(m_socket, "AUTH PLAIN " + plain.text());
    plain.Wipe();
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: AUTH PLAIN write failed (%d)", written);
        return RC_FAILURE;
    }
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    if (read != 0)
        SEND_JOURNAL(JL_DEB, JS_WARN, "Email: AUTH PLAIN response 235 failed (%d, %d), continuing",
                     read, code);
    // The code alone decides: 235 means authenticated, and anything else leads on to AUTH LOGIN.
    if (code == 235) return RC_SUCCESS;
    SEND_JOURNAL(JL_DEB, JS_WARN, "Email: AUTH PLAIN response 235 failed (%d, %d)", read, code);
    return AuthLogin(user64.text(), password64.text());
}

// A refused authentication does not end the mail: the server's answer to
// the envelope decides.
int SmtpDialogue::AuthLogin(const std::string& user64, const std::string& password64) {
    // Three exchanges: the command, the user name and the password, where 334 asks for the next
    // one and 235 ends it. The texts must already be Base64. Only a failed write returns a
    // failure.
    int written = WriteCommand(m_socket, "AUTH LOGIN");
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: AUTH LOGIN write failed (%d)", written);
        return RC_FAILURE;
    }
    int code = 0;
    int read = m_socket.GetResponse(&code);
    if (read != 0)
        SEND_JOURNAL(JL_DEB, JS_WARN, "Email: AUTH LOGIN response 334 failed (%d, %d), continuing",
                     read, code);
    // Without the 334 prompt the server expects a command, not data, so the user name must not be
    // written.
    if (code != 334) return RC_SUCCESS;
    if ((written = WriteCommand(m_socket, user64)) != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: base64 username write failed (%d)", written);
        return RC_FAILURE;
    }
    read = m_socket.GetResponse(&code);
    if (read != 0)
        SEND_JOURNAL(JL_DEB, JS_ERRO,
                     "Email: base64 username response 334 failed (%d, %d), continuing", read, code);
    // The same holds for the password: it is sent only when the server asks for it.
    if (code != 334) return RC_SUCCESS;
    if ((written = WriteCommand(m_socket, password64)) != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: base64 password write failed (%d)", written);
        return RC_FAILURE;
    }
    read = m_socket.GetResponse(&code);
    if (read != 0)
        SEND_JOURNAL(JL_DEB, JS_ERRO,
                     "Email: base64 password response 334 failed (%d, %d), continuing", read, code);
    // The last answer is only journalled; a server that insists on a login will refuse the
    // envelope.
    if (code != 235)
        SEND_JOURNAL(JL_DEB, JS_ERRO, "Email: base64 password response 235 failed (%d, %d)", read,
                     code);
    return RC_SUCCESS;
}

// Names the sender, then the To, Cc and Bcc recipients in this order. The sender was checked by
// Run, so it goes into the command unchanged.
int SmtpDialogue::Envelope() {
    const std::string command = "MAIL FROM:<" + m_email.sender + ">";
    const int written = WriteCommand(m_socket, command);
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s write failed (%d)", command.c_str(), written);
        return RC_FAILURE;
    }
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    if (read != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s response 250 failed (%d, %d)", command.c_str(),
                     read, code);
        return RC_FAILURE;
    }
    if (code != 250) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s response != 250, email failed (%d, %d)",
                     command.c_str(), read, code);
        return RC_FAILURE;
    }
    int result = RC_SUCCESS;
    // An empty list is skipped here because SplitEmailAddressList would give one empty piece for
    // it and lead to "RCPT TO:<>".
    if (!m_email.to.empty()) result = Recipients(m_email.to, "");
    if (result == RC_SUCCESS && !m_email.cc.empty()) result = Recipients(m_email.cc, "CC ");
    if (result == RC_SUCCESS && !m_email.bcc.empty()) result = Recipients(m_email.bcc, "BC ");
    return result;
}

// One RCPT per piece of the list; a refused recipient does not stop the
// mail, and a piece that would break the command is never written.
int SmtpDialogue::Recipients(const std::string& list, const char* prefix) {
    int position = 0;
    for (const std::string& address : SplitEmailAddressList(list)) {
        // Counts from 1 and includes skipped pieces, so the journal can point to a refused address
        // by its place in the list without writing it.
        ++position;
        if (!IsSafeEmailAddress(address)) {
            SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %srecipient %d skipped: the address %s", prefix,
                         position, kRefusedAddress);
            continue;
        }
        const std::string command = "RCPT TO:<" + address + ">";
        const int written = WriteCommand(m_socket, command);
        if (written != 0) {
            SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s%s write failed (%d)", prefix, command.c_str(),
                         written);
            return RC_FAILURE;
        }
        int code = 0;
        const int read = m_socket.GetResponse(&code);
        if (read != 0) {
            SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s%s response 250/251 failed (%d, %d)", prefix,
                         command.c_str(), read, code);
            return RC_FAILURE;
        }
        // 251 is also an acceptance: the server will forward the mail. A refused To recipient is
        // journalled at the debug level, a Cc or Bcc one at the normal level.
        if (code != 250 && code != 251)
            SEND_JOURNAL(*prefix ? JL_NOR : JL_DEB, JS_ERRO,
                         "Email: %s%s response != 250/251 (%d, %d), continuing", prefix,
                         command.c_str(), read, code);
    }
    // Reached even when every recipient was refused; the server's answer to DATA then decides.
    return RC_SUCCESS;
}

int SmtpDialogue::Data() {
    const char* command = "DATA";
    int written = WriteCommand(m_socket, command);
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s write failed (%d)", command, written);
        return RC_FAILURE;
    }
    int code = 0;
    int read = m_socket.GetResponse(&code);
    if (read != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s response 354 failed (%d, %d)", command, read, code);
        return RC_FAILURE;
    }
    // Only 354 opens the text phase; after any other code the server would read the mail's lines
    // as commands.
    if (code != 354) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s response != 354, email failed (%d, %d)", command,
                     read, code);
        return RC_FAILURE;
    }
    // The text is composed only now, after the 354. If memory runs out, std::bad_alloc leaves for
    // Email::Send before the closing "." is written.
    if ((written = m_socket.WriteString(ComposeEmailText(m_email))) != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: body write failed (%d)", written);
        return RC_FAILURE;
    }
    // Stands alone on its line because the composed text ends in CR LF, and dot-stuffing makes
    // sure that no earlier line looks like it.
    if ((written = m_socket.WriteString(".")) != 0)
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: . write failed (%d)", written);
    if ((written = m_socket.WriteString("\r\n")) != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: NET_EOL write failed (%d)", written);
        return RC_FAILURE;
    }
    // This 250 is the acceptance of the mail; the 354 before it only allowed the text to be sent.
    read = m_socket.GetResponse(&code);
    if (read != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: get body response 250 failed (%d, %d)", read, code);
        return RC_FAILURE;
    }
    if (code != 250) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: body response != 250, email failed (%d, %d)", read,
                     code);
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

// The mail is accepted already: QUIT's reply changes nothing.
int SmtpDialogue::Quit() {
    const char* command = "QUIT";
    const int written = WriteCommand(m_socket, command);
    if (written != 0) {
        SEND_JOURNAL(JL_NOR, JS_ERRO, "Email: %s write failed (%d)", command, written);
        return RC_FAILURE;
    }
    int code = 0;
    const int read = m_socket.GetResponse(&code);
    if (read != 0)
        SEND_JOURNAL(JL_DEB, JS_ERRO, "Email: %s get response 221 failed (%d, %d), continuing",
                     command, read, code);
    else if (code != 221)
        SEND_JOURNAL(JL_DEB, JS_ERRO, "Email: %s response != 221 (%d, %d), continuing", command,
                     read, code);
    return RC_SUCCESS;
}

}  // namespace

int Email::SendDialogue() {
    // A local object gives each send its own socket and features, so sends of different records do
    // not share them, and it is destroyed before Send calls the callback.
    SmtpDialogue dialogue(*this);
    return dialogue.Run();
}

// Runs the dialogue and turns std::bad_alloc from any step of it, composing included, into the out
// of memory result.
int Email::Send() {
    int result;
    try {
        result = SendDialogue();
    } catch (const std::bad_alloc&) {
        SEND_JOURNAL(JL_ALW, JS_CRIT, "Email: out of memory");
        result = RC_OUT_OF_MEMORY;
    }
    // Stands outside the try block, so an exception from the callback is not mistaken for one of
    // the send. Nothing of the record is read after this call, only the local result.
    if (done) done(context, result);
    return result;
}
