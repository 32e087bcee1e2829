/*
 * Turns one mail record into the bytes that follow the server's 354. ComposeEmailText drives the
 * rest: it gathers the header lines, splits the caller's text at its first blank line, wraps body
 * and file into MIME parts when there is an attachment, and dot-stuffs the result last. Line ends
 * are settled before a part is encoded, because the encoder knows a line break only as CR LF. The
 * state kept between mails is the Message-ID counter, atomic because several threads may compose
 * at once.
 */
#include "services/mg_email_message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "core/mg_base64.h"
#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "services/mg_email.h"
#include "services/mg_email_address.h"

namespace {

constexpr char kCrlf[] = "\r\n";

// Tells apart the e-mails one thread composes within one second.
std::atomic<int32_t> g_messageIdSerial{0};

// Returns a whole header line, or an empty string when the clock cannot be converted, so that the
// header then simply lacks the line.
std::string SentLine(int64_t clock) {
    const time_t t = time_t(clock);
    struct tm utc;
    char date[500];
    if (!gmtime_r(&t, &utc) || strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc) == 0)
        return std::string();
    return std::string("Sent: ") + date + kCrlf;
}

std::string MessageIdLine(int64_t clock) {
    char host[kEmailHostNameSize];
    GetLocalHostname(host, sizeof host);
    const int32_t serial = g_messageIdSerial.fetch_add(1) + 1;
    // Large enough for the longest result: "<", 16 digits of clock, 16 of thread, 8 of serial,
    // "@", a host of 255 characters and ">" make 298, plus the NUL.
    char id[308];
    const int n = snprintf(id, sizeof id, "<%010llX%016llX%06llX@%s>",
                           static_cast<unsigned long long>(clock),
                           static_cast<unsigned long long>(CurrentOsThreadId()),
                           static_cast<unsigned long long>(uint32_t(serial)), host);
    if (n <= 0) return std::string();
    return std::string("Message-ID: ") + id + kCrlf;
}

// Ends without a line break on purpose: of the two CR LF that ComposeEmailText appends next, the
// first ends the Content-Type line and the second is the blank line before the HTML.
std::string MimeBlock(const char* bodyEncoding) {
    return std::string("MIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"") +
           kEmailMimeBoundary + "\"\r\n\r\n" +
           "This is a MIME-encoded HTML message; you need a MIME-compliant mail client to read "
           "it. (2)\r\n\r\n--" +
           kEmailMimeBoundary + "\r\nContent-Transfer-Encoding: " + bodyEncoding + kCrlf +
           "Content-Type: text/html; charset=UTF-8";
}

// The longest line 7bit text may have, its CR LF not counted (RFC 5322).
constexpr size_t kLongestMailLine = 998;
// The longest quoted-printable line, its soft-break "=" counted (RFC 2045).
constexpr size_t kLongestQuotedLine = 76;

bool IsSevenBitText(const std::string& text) {
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A CR LF pair is skipped as one and starts a new count, so a CR or LF that reaches the
        // test below stands alone and makes the text unfit for 7bit.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            lineLength = 0;
            continue;
        }
        // The count rises only for an accepted byte: 998 of them in a line pass, the 999th fails.
        if (c == 0 || c >= 0x80 || c == '\r' || c == '\n' || ++lineLength > kLongestMailLine)
            return false;
    }
    return true;
}

// Works byte by byte on text with CR LF line ends. A UTF-8 "é" (C3 A9) becomes "=C3=A9", a literal
// "=" becomes "=3D", and a blank that ends a line becomes "=20".
std::string QuotedPrintable(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += kCrlf;
            ++i;
            lineLength = 0;
            continue;
        }
        const bool lineEnds = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() &&
                                                       text[i + 2] == '\n');
        // Blanks at a line's end would be taken off by transports.
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
        // An escape is measured as one unit of 3, so a soft break can never fall inside it.
        const size_t width = literal ? 1 : 3;
        // A soft break keeps room for its "=" on the line it ends.
        if (lineLength + width > kLongestQuotedLine - 1) {
            out += "=\r\n";
            lineLength = 0;
        }
        if (literal) {
            out += char(c);
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        lineLength += width;
    }
    return out;
}

// The attachment's name inside the quoted filename parameter: a line break
// would end the header and start one of the sender's choosing, and a quote
// or backslash would end or bend the quoted text.
std::string QuotedFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        // Line breaks are dropped rather than escaped, while a quote or backslash is kept behind a
        // backslash.
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The text after the last "\\", "/" or ":"; the whole path without one.
std::string BaseName(const std::string& path) {
    // "C:\tmp\a.txt" gives "a.txt"; a path that ends in a separator gives an empty name.
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Builds the second MIME part and the closing boundary. The extension, compared in all lower or
// all upper case, picks type and encoding; anything else, "Csv" included, goes as plain text. A
// CSV or text file that cannot be read yields empty bytes, and the part is still written.
std::string AttachmentPart(const Email& email) {
    const size_t dot = email.attachmentPath.rfind('.');
    const std::string extension =
        dot == std::string::npos ? std::string() : email.attachmentPath.substr(dot + 1);
    const std::string bytes = ReadStringFromFile_Int(email.attachmentPath.c_str());
    // Appended piece by piece: GCC 12's release build mistakes a chain of
    // + on a short first string for an overflow of its inline buffer.
    std::string part = "--";
    part += kEmailMimeBoundary;
    part += kCrlf;
    std::string shownName;
    std::string content;
    if (extension == "csv" || extension == "CSV") {
        EmailTextPart text = EncodeEmailTextPart(CrlfLineEnds(bytes));
        part += "Content-Transfer-Encoding: ";
        part += text.encoding;
        part += kCrlf;
        part += "Content-Type: application/csv \r\n";
        shownName = email.attachmentName;
        content = std::move(text.body);
    } else if (extension == "pdf" || extension == "PDF") {
        part += "Content-Transfer-Encoding: base64\r\nContent-Type: application/pdf \r\n";
        shownName = email.attachmentName;
        std::unique_ptr<char, decltype(&free)> encoded(Base64EncodeMime(bytes.data(), bytes.size()),
                                                       &free);
        // Reaches Email::Send as std::bad_alloc and ends the mail there with the out of memory
        // result.
        if (!encoded) throw std::bad_alloc();
        content = encoded.get();
    } else {
        EmailTextPart text = EncodeEmailTextPart(CrlfLineEnds(bytes));
        part += "Content-Transfer-Encoding: ";
        part += text.encoding;
        part += kCrlf;
        part += "Content-Type: text/plain; charset=UTF-8 \r\n";
        shownName = BaseName(email.attachmentPath);
        content = std::move(text.body);
    }
    // The blank before filename folds the header: the second line continues the first.
    part += "Content-Disposition: attachment; \r\n filename=\"" + QuotedFileName(shownName) +
            "\"\r\n\r\n";
    part += content;
    part += kCrlf;
    // The boundary with "--" after it too closes the multipart message; the CR LF before it
    // belongs to the boundary, not to the file.
    part += "--";
    part += kEmailMimeBoundary;
    part += "--\r\n";
    return part;
}

bool EndsWithCrlf(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, kCrlf) == 0;
}

}  // namespace

// Expects CR LF line ends; a bare LF would not count as a line break and would force
// quoted-printable.
EmailTextPart EncodeEmailTextPart(const std::string& crlfText) {
    if (IsSevenBitText(crlfText)) return {"7bit", crlfText};
    return {"quoted-printable", QuotedPrintable(crlfText)};
}

// Works in two passes: "a\r\nb" becomes "a\r\r\nb" and then "a\r\nb" again, so a second run
// changes nothing. A CR without an LF stays as it is.
std::string NormalizeEmailLineEnds(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string out;
    out.reserve(crlf.size());
    for (char c : crlf) {
        if (c == '\r' && !out.empty() && out.back() == '\r') continue;
        out += c;
    }
    return out;
}

std::string CrlfLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += kCrlf;
            // The LF of a CR LF pair is skipped so that the pair does not become two line breaks.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += kCrlf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string DotStuff(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // The start of the text counts as a line start, so a text of "." alone becomes "..".
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string ComposeEmailText(const Email& email) {
    const int64_t clock = GlobalContext::GetMasterClock();
    const std::string& message = email.messageText;
    std::string header = SentLine(clock);
    if (!email.sender.empty() && IsSafeEmailAddress(email.sender) &&
        message.find("From:") == std::string::npos)
        header += "From: " + email.sender + kCrlf;
    // The bcc list is not written into any header; those recipients appear only in the RCPT
    // commands.
    const std::string to = SafeEmailAddressList(email.to);
    if (!to.empty() && message.find("To:") == std::string::npos) header += "To: " + to + kCrlf;
    const std::string cc = SafeEmailAddressList(email.cc);
    if (!cc.empty() && message.find("Cc:") == std::string::npos) header += "Cc: " + cc + kCrlf;

    const std::string normalized = NormalizeEmailLineEnds(message);
    std::string body;
    const size_t blank = normalized.find("\r\n\r\n");
    if (blank == std::string::npos) {
        body = normalized;
    } else {
        // With "Subject: x\n\nHi" the blank line is found at 10: the header takes 12 characters,
        // its CR LF included, and the body starts at 14. Keeping that CR LF lets the Message-ID
        // start a line of its own.
        header.append(normalized, 0, blank + 2);
        body = normalized.substr(blank + 4);
    }
    header += MessageIdLine(clock);

    const bool attached = !email.attachmentPath.empty();
    std::string text = header;
    if (attached) {
        // The HTML part travels as its bytes require.
        EmailTextPart html = EncodeEmailTextPart(NormalizeEmailLineEnds(body));
        text += MimeBlock(html.encoding);
        body = std::move(html.body);
    }
    // Without an attachment the header already ends in CR LF, so the first of these is the blank
    // line that ends it and the second is an empty line on top of the body.
    text += kCrlf;
    text += kCrlf;
    text += body;
    text = NormalizeEmailLineEnds(text);
    if (attached) {
        // The boundary must start a line of its own, whatever the body's end.
        if (!EndsWithCrlf(text)) text += kCrlf;
        text += AttachmentPart(email);
    }
    // The text must end in CR LF, because the dialogue writes the final "." right after it and
    // that counts only at the start of a line.
    text += kCrlf;
    text += kCrlf;
    // Comes last because encoding can move a "." to the start of a line through a soft break, and
    // so that MIME parts are covered too.
    return DotStuff(text);
}

// Failures are told only through the journal; to the caller a missing file looks like an empty
// one.
std::string ReadStringFromFile_Int(const char* path) {
    std::string content;
    uint64_t size = 0;
    bool isDirectory = false;
    if (!MgxFile_Stat(path, &size, nullptr, &isDirectory, nullptr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Email attachment file '%s' does not exist", path);
        return content;
    }
    if (isDirectory) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Email attachment file '%s' is a directory", path);
        return content;
    }
    FILE* file = MgxFile_Fopen(path, "rb");
    if (!file) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Email attachment file '%s' could not be opened", path);
        return content;
    }
    try {
        // The size is only a hint for the reservation: the loop reads until fread gives nothing,
        // so a file that has grown since is still taken.
        content.reserve(size_t(size));
        std::unique_ptr<char[]> buffer(new char[kEmailReadChunk + 1]);
        size_t n;
        while ((n = fread(buffer.get(), 1, kEmailReadChunk, file)) > 0) content.append(buffer.get(), n);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Out of memory attaching file '%s' to email", path);
        // The partial content is dropped and its memory given back, then the file is closed as
        // usual; running out of memory here does not end the mail.
        content.clear();
        content.shrink_to_fit();
    }
    fclose(file);
    return content;
}
