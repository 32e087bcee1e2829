// The text an e-mail is sent as: generated header lines, the caller's
// header lines and body, line ends, the Message-ID, dot-stuffing, and the
// MIME layout with CSV, PDF and other attachments; what a broken or hostile
// attachment name or file content can and cannot do to the text.
#include "services/mg_email_message.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "services/mg_email.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// Tue, 14 Nov 2023 22:13:20 GMT
constexpr int64_t kClock = 1700000000;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back("<unterminated>" + text.substr(start));
    return lines;
}

// True when every LF of the text follows a CR and every CR precedes an LF.
bool OnlyCrlf(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    }
    return true;
}

class EmailMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalContext::SetMasterClock(kClock);
        email.sender = "vmtally@example.com";
        email.to = "a@example.com,b@example.com";
        email.cc = "c@example.com";
        email.bcc = "hidden@example.com";
    }
    // The attachment file `name` with `content` in the test's directory.
    std::string Attach(const std::string& name, const std::string& content) {
        WriteFile(dir.file(name), content);
        email.attachmentPath = dir.file(name);
        email.attachmentName = "shown.name";
        return email.attachmentPath;
    }
    TempDir dir;
    Email email;
};

TEST_F(EmailMessageTest, HeaderLinesBodyAndLineEnds) {
    email.messageText = "Subject: Weekly\n\nSee attached\n";
    const std::string text = ComposeEmailText(email);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines[0], "Sent: Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(lines[1], "From: vmtally@example.com");
    EXPECT_EQ(lines[2], "To: a@example.com,b@example.com");
    EXPECT_EQ(lines[3], "Cc: c@example.com");
    EXPECT_EQ(lines[4], "Subject: Weekly");
    EXPECT_EQ(lines[5].rfind("Message-ID: <006553F100", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "See attached");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "");
    EXPECT_TRUE(OnlyCrlf(text));
    EXPECT_EQ(text.find("hidden@example.com"), std::string::npos);
    EXPECT_EQ(text.find("MIME-Version"), std::string::npos);
}

TEST_F(EmailMessageTest, CallerTextShapesTheHeader) {
    struct Case {
        const char* what;
        const char* message;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case kCases[] = {
        {"no blank line: all body", "just a body\nline two",
         {"\r\n\r\n\r\njust a body\r\nline two\r\n"}, {}},
        {"To: in the body suppresses the To line", "Subject: s\n\nsend To: someone",
         {"From: vmtally@example.com\r\nCc: "}, {"To: a@"}},
        {"From: and Cc: of the caller win", "From: other@example.com\nCc: x@example.com\n\nbody",
         {"To: a@example.com,b@example.com\r\nFrom: other@example.com\r\nCc: x@example.com\r\n"},
         {"From: vmtally", "Cc: c@"}},
        {"CRLF is not doubled", "Subject: s\r\n\r\nline\r\n", {"\r\n\r\nline\r\n"}, {"\r\r"}},
        {"a lone period is stuffed", "Subject: s\n\nbefore\n.\nafter\n.x\n",
         {"\r\nbefore\r\n..\r\nafter\r\n..x\r\n"}, {"\r\n.\r\n"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        email.messageText = c.message;
        const std::string text = ComposeEmailText(email);
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
        EXPECT_TRUE(OnlyCrlf(text));
    }
}

TEST_F(EmailMessageTest, MessageIdsDifferWithinOneSecondOnOneThread) {
    email.messageText = "body";
    auto id = [&] {
        for (const std::string& line : Lines(ComposeEmailText(email)))
            if (line.rfind("Message-ID: ", 0) == 0) return line;
        return std::string();
    };
    const std::string first = id();
    const std::string second = id();
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    // Same clock and thread fields: only the serial differs.
    EXPECT_EQ(first.substr(0, 12 + 1 + 26), second.substr(0, 12 + 1 + 26));
}

TEST_F(EmailMessageTest, AttachmentPartByExtension) {
    const std::string pdf("%PDF-1.4\n\x00\xff binary", 18);
    struct Case {
        const char* file;
        std::string content;
        std::vector<std::string> head;  // lines after the boundary up to the blank line
        std::string body;               // the content as sent
    };
    const std::string folded = "Content-Disposition: attachment; ";
    const Case kCases[] = {
        {"r.csv", "a,b\n1,2\n",
         {"Content-Transfer-Encoding: 7bit", "Content-Type: application/csv ", folded,
          " filename=\"shown.name\""},
         "a,b\r\n1,2\r\n"},
        {"r.CSV", "x",
         {"Content-Transfer-Encoding: 7bit", "Content-Type: application/csv ", folded,
          " filename=\"shown.name\""},
         "x"},
        {"r.csv", "h\xc3\xb4te,1\n",
         {"Content-Transfer-Encoding: quoted-printable", "Content-Type: application/csv ", folded,
          " filename=\"shown.name\""},
         "h=C3=B4te,1\r\n"},
        {"r.pdf", pdf,
         {"Content-Transfer-Encoding: base64", "Content-Type: application/pdf ", folded,
          " filename=\"shown.name\""},
         "JVBERi0xLjQKAP8gYmluYXJ5"},
        {"r.Pdf", "raw",
         {"Content-Transfer-Encoding: 7bit", "Content-Type: text/plain; charset=UTF-8 ", folded,
          " filename=\"r.Pdf\""},
         "raw"},
        {"r.pdf.", "raw",
         {"Content-Transfer-Encoding: 7bit", "Content-Type: text/plain; charset=UTF-8 ", folded,
          " filename=\"r.pdf.\""},
         "raw"},
    };
    email.messageText = "Subject: s\n\nbody\n";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        Attach(c.file, c.content);
        const std::string text = ComposeEmailText(email);
        EXPECT_NE(text.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                            "boundary=\"==RazIdararoz-Boundary-Related\"\r\n\r\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Content-Transfer-Encoding: 7bit\r\nContent-Type: text/html; "
                            "charset=UTF-8\r\n\r\nbody\r\n--==RazIdararoz-Boundary-Related\r\n"),
                  std::string::npos)
            << text;
        std::string part = std::string("--") + kEmailMimeBoundary + "\r\n";
        for (const std::string& line : c.head) part += line + "\r\n";
        part += "\r\n" + c.body + "\r\n--" + kEmailMimeBoundary + "--\r\n\r\n\r\n";
        ASSERT_GE(text.size(), part.size());
        EXPECT_EQ(text.substr(text.size() - part.size()), part);
    }
}

TEST_F(EmailMessageTest, PathWithoutSeparatorsShowsTheWholePath) {
    // Run in the test's directory so the bare name opens.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    WriteFile(dir.file("notes"), "n");
    email.attachmentPath = "notes";
    email.attachmentName = "ignored";
    email.messageText = "b\n";
    const std::string text = ComposeEmailText(email);
    EXPECT_EQ(chdir(previous), 0);
    EXPECT_NE(text.find(" filename=\"notes\"\r\n\r\nn\r\n--"), std::string::npos) << text;
}

TEST_F(EmailMessageTest, UnreadableAttachmentStillGivesAWholeMessage) {
    JournalCapture journal;
    struct Case {
        std::string path;
        const char* message;
    };
    mkdir(dir.file("folder.csv").c_str(), 0700);
    const Case kCases[] = {
        {dir.file("missing.csv"), "' does not exist"},
        {dir.file("folder.csv"), "' is a directory"},
    };
    email.messageText = "Subject: s\n\nbody\n";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        email.attachmentPath = c.path;
        email.attachmentName = "r.csv";
        const std::string text = ComposeEmailText(email);
        EXPECT_NE(text.find(" filename=\"r.csv\"\r\n\r\n\r\n--==RazIdararoz-Boundary-Related--\r\n"
                            "\r\n\r\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(journal.Count("Email attachment file '" + c.path + c.message), 1);
    }
}

// Raw attachments (CSV, text) arrive with CR LF line ends whatever the file
// used, so a "." line inside them is stuffed like any other and cannot end
// the message early; bytes of every value, zero included, pass (a zero
// quoted-printable).
TEST_F(EmailMessageTest, RawAttachmentLinesCannotEndTheMessage) {
    const std::string content = std::string("a\n.\nb\r.\rc\r\n.\r\nzero") + '\0' + "end\n";
    email.messageText = "b\n";
    for (const char* name : {"r.csv", "r.txt"}) {
        SCOPED_TRACE(name);
        Attach(name, content);
        const std::string text = ComposeEmailText(email);
        EXPECT_TRUE(OnlyCrlf(text)) << text;
        const std::string sent =
            std::string("\r\n\r\na\r\n..\r\nb\r\n..\r\nc\r\n..\r\nzero=00end\r\n\r\n--");
        EXPECT_NE(text.find(sent), std::string::npos)
            << text;
        // The only end of the message is the one the client writes after it.
        EXPECT_EQ((text + ".\r\n").find("\r\n.\r\n"), text.size() - 2);
    }
}

// The attachment name is shown inside a quoted header parameter: a line
// break in it would start a header of the sender's choosing, and a quote
// or backslash would end the quoted text early.
TEST_F(EmailMessageTest, AttachmentNameCannotBreakItsHeader) {
    email.messageText = "b\n";
    Attach("r.csv", "x");
    email.attachmentName = "evil\r\nX-Injected: 1\".csv\\";
    const std::string text = ComposeEmailText(email);
    EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;
    EXPECT_NE(text.find(" filename=\"evilX-Injected: 1\\\".csv\\\\\"\r\n"), std::string::npos) << text;
}

// A recipient or sender that would break a header line is left out of it.
TEST_F(EmailMessageTest, UnsafeAddressesStayOutOfTheHeaders) {
    email.messageText = "b\n";
    email.to = "a@example.com,evil>\r\nBcc: x@example.net,b@example.com";
    email.cc = "<c@example.com>";
    email.sender = "s@example.com\r\nX-Injected: 1";
    const std::string text = ComposeEmailText(email);
    EXPECT_NE(text.find("\r\nTo: a@example.com,b@example.com\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bcc"), std::string::npos);
    EXPECT_EQ(text.find("Cc:"), std::string::npos);
    EXPECT_EQ(text.find("From:"), std::string::npos);
    EXPECT_EQ(text.find("X-Injected"), std::string::npos);
}

// A text part goes as it stands only when 7bit holds it; otherwise it is
// quoted-printable in lines of at most 76 characters.
TEST(EmailTextPartTest, SevenBitOrQuotedPrintable) {
    const std::string longLine(999, 'a');
    struct Case {
        const char* what;
        std::string in;
        const char* encoding;
        std::string out;
    };
    const Case kCases[] = {
        {"ASCII lines", "<p>a = b</p>\r\n\r\nend", "7bit", "<p>a = b</p>\r\n\r\nend"},
        {"a line of 998 octets", std::string(998, 'a') + "\r\n", "7bit", std::string(998, 'a') + "\r\n"},
        {"UTF-8", "pi\xc3\xa8" "ce = x\r\n", "quoted-printable", "pi=C3=A8ce =3D x\r\n"},
        {"blanks before a line end", "\xc3\xa9 \r\nb\t", "quoted-printable", "=C3=A9=20\r\nb=09"},
        {"a bare CR or LF", "a\rb\nc", "quoted-printable", "a=0Db=0Ac"},
        {"a line of 999 octets", longLine, "quoted-printable",
         [&] {
             std::string out;
             for (size_t at = 0; at < longLine.size(); at += 75)
                 out += longLine.substr(at, 75) + (at + 75 < longLine.size() ? "=\r\n" : "");
             return out;
         }()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const EmailTextPart part = EncodeEmailTextPart(c.in);
        EXPECT_STREQ(part.encoding, c.encoding);
        EXPECT_EQ(part.body, c.out);
    }
    // Escapes are not cut by a soft break.
    const EmailTextPart wide = EncodeEmailTextPart(std::string(100, '\xff'));
    for (const std::string& line : Lines(wide.body + "\r\n")) {
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_EQ(line.size() % 3, line.back() == '=' ? 1u : 0u) << line;
    }
}

TEST(EmailLineEndsTest, NormalisationCrlfAndDotStuffing) {
    struct Case {
        std::string in, normalized, crlf, stuffed;
    };
    const Case kCases[] = {
        {"a\nb", "a\r\nb", "a\r\nb", "a\nb"},
        {"a\r\nb", "a\r\nb", "a\r\nb", "a\r\nb"},
        {"a\rb", "a\rb", "a\r\nb", "a\rb"},
        {"a\r\r\nb", "a\r\nb", "a\r\n\r\nb", "a\r\r\nb"},
        {".a\n.\n..", ".a\r\n.\r\n..", ".a\r\n.\r\n..", "..a\n..\n..."},
        {"", "", "", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(NormalizeEmailLineEnds(c.in), c.normalized) << c.in;
        EXPECT_EQ(CrlfLineEnds(c.in), c.crlf) << c.in;
        EXPECT_EQ(DotStuff(c.in), c.stuffed) << c.in;
    }
}

}  // namespace
