// Test helper: a real SMTP server (tests/support/smtp_sink.py, aiosmtpd)
// on a loopback port that keeps every message it accepts, started by the
// test and stopped when the object goes. It dies with the test program.
// With TLS it offers STARTTLS with a certificate for 127.0.0.1 from a test
// CA made with the openssl tool, and AUTH only after it; without, it
// offers AUTH in the clear. AUTH PLAIN and LOGIN accept one user.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/ready_file_server.h"
#include "support/slapd_server.h"
#include "support/temp_dir.h"

// One message as Python's email package read it.
struct SinkMessage {
    std::string raw;                            // as received, dot-stuffing undone
    std::map<std::string, std::string> fields;  // crlf_only, tls, authenticated,
                                                // mail_from, rcpt_tos, message_id,
                                                // subject, defects, eight_bit (a
                                                // byte from 128 up in the raw
                                                // text), body_8bitmime
    // Leaf parts in order: content type, charset, file name, decoded bytes,
    // Content-Transfer-Encoding as declared ("" when none).
    struct Part {
        std::string type, charset, filename, bytes, encoding;
    };
    std::vector<Part> parts;
};

class SmtpSink {
public:
    SmtpSink() = default;
    ~SmtpSink() { Stop(); }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // Starts the server for `user` and `password`, with STARTTLS when
    // `tls`; waits until its port is bound. False with Error() on failure.
    bool Start(const std::string& user, const std::string& password, bool tls);
    void Stop();

    uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>", the host name to configure.
    std::string HostName() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The CA file that signed the server's certificate (TLS only).
    const std::string& CaFile() const { return m_certs.caFile; }
    // Waits up to timeoutMs for `count` messages; the messages received so
    // far, oldest first.
    std::vector<SinkMessage> WaitForMessages(size_t count, int timeoutMs) const;
    // The AUTH attempts so far ("AUTH PLAIN tls=1 ok=1" lines).
    std::string AuthLog() const;
    const std::string& Error() const { return m_error; }

private:
    std::vector<SinkMessage> Messages() const;

    TempDir m_dir{"mg_smtpd_"};
    ReadyFileServer m_process;
    TestCertificates m_certs;
    uint16_t m_port = 0;
    std::string m_error;
};
