// One outgoing e-mail: its SMTP servers, envelope, text and attachment,
// filled by Email::Create and sent once by Email::Send.
//
// Email::Send speaks SMTP to the first server that accepts a connection:
// greeting, EHLO (HELO without credentials), STARTTLS when the server offers
// it, AUTH PLAIN then AUTH LOGIN, MAIL FROM, one RCPT per address, DATA with
// the text composed by ComposeEmailText (mg_email_message.h), QUIT.
//
// Credentials never travel in the clear by default: they are sent only over
// TLS (the certificate verified against the system store or the configured
// CA file), or when preferences.smtp_server.allow_plain_auth is "true".
//
// Threads: a record belongs to one thread at a time (its creator, then the
// e-mail thread once queued); Send may run on several threads at once for
// different records.
#pragma once

#include <cstdint>
#include <string>

// The port of a server whose host name names none.
constexpr int32_t kSmtpDefaultPort = 25;

// Called once by Email::Send with the send's result (0 sent).
typedef void (*EmailDoneCallback)(void* context, int result);

// One SMTP server of an e-mail. The password is in the stored, encoded
// form (DecodePassword); an empty user name or password means no AUTH.
struct EmailServer {
    std::string hostName;
    int32_t port = kSmtpDefaultPort;
    std::string userName;
    std::string password;
};

class Email {
public:
    // Fills the record; null or empty texts count as not given. Host, user
    // and password replace the settings below preferences.smtp_server
    // (primary and backup); sender replaces its "from". Takes and releases
    // the settings tree's lock. Returns 0; 27 when no host is given and
    // the primary host name node is missing; 1 for an empty host name, a
    // missing user name, password or sender node, no recipients or no text
    // (each journalled). Sends nothing.
    int Create(const char* to, const char* cc, const char* bcc, const char* messageText,
               const char* attachmentPath, const char* attachmentName, EmailDoneCallback done,
               void* context, const char* sender, const char* host, const char* user,
               const char* password);

    // Sends the mail. Returns 0 when the server accepted it, 1 on any
    // failure of the dialogue, 2 out of memory or an undecodable password.
    // Calls the done callback (when set) exactly once with that result
    // before returning.
    int Send();

    EmailServer servers[2];  // [0] primary, [1] backup (connect only)
    std::string sender;
    std::string to, cc, bcc;  // comma-separated, pieces used as they stand
    std::string messageText;  // optional header lines, a blank line, the body
    std::string attachmentPath;
    std::string attachmentName;
    EmailDoneCallback done = nullptr;
    void* context = nullptr;
    // preferences.smtp_server.ca_file: verifies the server's certificate
    // instead of the system store when set.
    std::string caFile;
    // preferences.smtp_server.allow_plain_auth: AUTH over a connection
    // without TLS.
    bool allowPlainAuth = false;

private:
    int SendDialogue();
};
