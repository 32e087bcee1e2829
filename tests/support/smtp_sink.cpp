// Test helper: a real SMTP server; see smtp_sink.h.
#include "support/smtp_sink.h"

#include <filesystem>
#include <sstream>

#include "support/wait_for.h"

namespace {

// Runs the Python SMTP server as a child process and turns the files it leaves behind into
// SinkMessage values. Start makes the certificates first when TLS is wanted, then hands m_process
// a callback that builds the command line. From then on the two sides meet only in the temporary
// directory: the server writes its messages and auth.log under "mail", and the readers here open
// those files afresh on each call, so nothing is cached. WaitForMessages polls Messages until
// enough have arrived.
const char* kPython = "/usr/bin/python3";

std::string Script() { return std::string(MG_SOURCE_DIR) + "/tests/support/smtp_sink.py"; }

}  // namespace

bool SmtpSink::Start(const std::string& user, const std::string& password, bool tls) {
    if (tls && !MakeTestCertificates(m_dir.path(), "smtp", "127.0.0.1", &m_certs)) {
        m_error = "openssl failed";
        return false;
    }
    const std::string mail = m_dir.file("mail");
    std::filesystem::create_directories(mail);
    // The port is picked inside the callback, so a repeated call tries a new one, and m_port is
    // the port of the latest command line built. The captures are references, which is enough
    // because the callback is used during this call.
    auto command = [&] {
        m_port = PickFreeLoopbackPort();
        std::vector<std::string> args = {kPython, Script(),   "--port",     std::to_string(m_port),
                                         "--dir", mail,       "--user",     user,
                                         "--password", password, "--ready", m_dir.file("ready")};
        if (tls) {
            args.insert(args.end(), {"--cert", m_certs.certFile, "--key", m_certs.keyFile});
        }
        return args;
    };
    return m_process.Start(command, m_dir.file("ready"), m_dir.file("smtpd.out"), "SMTP server",
                           &m_error);
}

void SmtpSink::Stop() { m_process.Stop(); }

std::string SmtpSink::AuthLog() const { return ReadWholeFile(m_dir.file("mail/auth.log")); }

std::vector<SinkMessage> SmtpSink::Messages() const {
    std::vector<SinkMessage> messages;
    // Messages are numbered from 1 and the first number without a summary ends the list, so a gap
    // would hide whatever comes after it.
    for (int n = 1;; ++n) {
        const std::string base = m_dir.file("mail/mail-" + std::to_string(n));
        // The summary is written last, once the rest is in place.
        if (!std::filesystem::exists(base + ".txt")) return messages;
        SinkMessage message;
        message.raw = ReadWholeFile(base + ".eml");
        std::istringstream lines(ReadWholeFile(base + ".txt"));
        for (std::string line; std::getline(lines, line);) {
            // Only the first "=" separates, so a value may hold more of them: "subject=a=b" gives
            // the key "subject" and the value "a=b".
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
            if (key != "part") {
                message.fields[key] = value;
                continue;
            }
            // part=<index>|<type>|<charset>|<filename>|<transfer encoding>
            std::vector<std::string> cells;
            std::istringstream split(value);
            for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
            // getline yields no cell after a final "|": "0|text/plain|utf-8||" splits into four
            // cells. Padding to five makes the missing encoding "" and keeps the indexes below in
            // range.
            cells.resize(5);
            message.parts.push_back({cells[1], cells[2], cells[3],
                                     ReadWholeFile(base + "-part-" + cells[0] + ".bin"), cells[4]});
        }
        messages.push_back(std::move(message));
    }
}

std::vector<SinkMessage> SmtpSink::WaitForMessages(size_t count, int timeoutMs) const {
    // The outcome of the wait is dropped: after a time-out the caller gets fewer than count
    // messages and has to check the size. More than count is possible too, since the directory is
    // read again.
    WaitFor([&] { return Messages().size() >= count; }, timeoutMs);
    return Messages();
}
