// The file responder and the download sender called the way the engine
// calls them: again each time the reply buffers have been sent.
#include "web/mg_serve_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/mg_web_request.h"

namespace fs = std::filesystem;

namespace {

// Owns one request record with no socket behind it. A copy would free the same memory twice, so
// each test or case makes its own.
struct Request {
    WebRequest* request = CreateWebRequest(MGX_INVALID_SOCKET, false);
    // The record goes last, since the buffers and the file are reached through it. The file is
    // closed only if the responder left it open, as it may when a test ends in the middle of a
    // transfer.
    ~Request() {
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
        if (request->m_pFile) fclose(request->m_pFile);
        free(request->m_pRecvBuf);
        free(request);
    }
    std::string Header() const { return request->m_sbHeader.m_pData ? request->m_sbHeader.m_pData : ""; }
    // Takes what one fill left in the buffers, as the engine's send does.
    std::string TakeBody() {
        SocketBuffer& b = request->m_sbBody;
        std::string out = b.m_pData ? std::string(b.m_pData, size_t(b.m_nLength)) : "";
        // Only the length is reset and the memory stays with the buffer, so the next fill starts
        // from empty and no byte is counted twice.
        b.m_nLength = 0;
        return out;
    }
};

class ServeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/mg_serve_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the file is served.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    fs::path dir_;
};

}  // namespace

// The length is fixed by the first call: 600 * 1024 = 614400. The 300 KiB appended afterwards must
// not follow, since the client would take bytes beyond the announced length for something else.
TEST_F(ServeFileTest, SendsNoMoreThanTheAnnouncedLengthOfAGrowingFile) {
    Write("journal.txt", std::string(600 * 1024, 'j'));
    Request r;
    ServeUpFile(r.request, "journal.txt", (dir_.string() + "/").c_str());
    EXPECT_NE(r.Header().find("Content-Length: 614400\r\n"), std::string::npos) << r.Header();
    std::string body = r.TakeBody();
    // The journal grows while it is sent.
    std::ofstream(dir_ / "journal.txt", std::ios::app) << std::string(300 * 1024, 'k');
    int fills = 1;
    // The state lives in the record, so the same call is repeated until it reports the close. The
    // first call above already counts as one fill.
    while (r.request->m_nState != WRS_CLOSE) {
        ServeUpFile(r.request, "journal.txt", (dir_.string() + "/").c_str());
        body += r.TakeBody();
        ++fills;
    }
    EXPECT_EQ(body, std::string(600 * 1024, 'j'));
    EXPECT_EQ(fills, 3);
}

// Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so a
// responder that simply opened the path would hang the test.
TEST_F(ServeFileTest, RefusesWhatIsNoRegularFileWithoutBlocking) {
    ASSERT_EQ(mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
    fs::create_directory(dir_ / "sub");
    for (const char* path : {"pipe.txt", "sub", "missing.txt", "../x.txt", "rep-short"}) {
        SCOPED_TRACE(path);
        Request r;
        ServeUpFile(r.request, path, (dir_.string() + "/").c_str());
        // Without a login each of these paths gets the same 401, so the answer does not tell an
        // anonymous client whether the path exists.
        EXPECT_EQ(r.Header(), "HTTP/1.1 401 Authentication Required\r\nConnection: close\r\n"
                              "Server: Velmora Tallyvane\r\n\r\n");
        r.request->m_bAuthenticated = 1;
        // The first reply is dropped so that the header read next is the second reply alone.
        SBFree(&r.request->m_sbHeader);
        ServeUpFile(r.request, path, (dir_.string() + "/").c_str());
        EXPECT_EQ(r.Header().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    }
}

TEST_F(ServeFileTest, DownloadNamesCannotBreakTheHeader) {
    Write("r.csv", "a,b\n");
    struct Case {
        const char* name;
        bool attachment;
        const char* disposition;
    };
    // A name with bytes outside ASCII gets "Report" in place of its start and keeps what follows
    // the underscore. Without an underscore it ends at "Report_", and even the extension goes.
    // Quotes, backslashes and line ends are taken out of an otherwise plain name, which leaves the
    // would-be cookie as harmless text inside the quotes.
    const Case kCases[] = {
        {"Sales_2024.csv", true, "Content-Disposition:attachment; filename=\"Sales_2024.csv\"\r\n"},
        {"\xC3\xA9t\xC3\xA9_2024.csv", true, "Content-Disposition:attachment; filename=\"Report_2024.csv\"\r\n"},
        {"\xC3\xA9t\xC3\xA9.csv", true, "Content-Disposition:attachment; filename=\"Report_\"\r\n"},
        {"a\"b\\c\r\nSet-Cookie: x=1.csv", true,
         "Content-Disposition:attachment; filename=\"abcSet-Cookie: x=1.csv\"\r\n"},
        {"view.csv", false, "Content-Disposition:inline; filename=\"view.csv\"\r\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Request r;
        DownloadFile(r.request, (dir_ / "r.csv").c_str(), c.name, c.attachment);
        const std::string header = r.Header();
        EXPECT_NE(header.find(c.disposition), std::string::npos) << header;
        // The words may still occur in the file name, so the check is for a line that begins with
        // them.
        EXPECT_EQ(header.find("\r\nSet-Cookie"), std::string::npos) << header;
        EXPECT_EQ(r.TakeBody(), "a,b\n");
    }
}
