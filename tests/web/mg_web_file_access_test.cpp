// The web root's allow-list and the Host header check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "web/mg_http_host.h"
#include "web/mg_web_file_access.h"

namespace fs = std::filesystem;

// Checks the two filters a request passes by name: the set of files collected from the web root,
// and the splitting of a Host header into host and port. The first test builds a real directory
// tree, has it walked once and then asks the set about paths. The second feeds header texts to the
// splitter, which edits them in place.
TEST(WebFileAccess, WalksTheRootOnceAndMatchesExactly) {
    char pattern[] = "/tmp/mg_webroot_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "js");
    fs::create_directories(root / ".hidden");
    std::ofstream(root / "index.html") << "i";
    std::ofstream(root / "js" / "app.js") << "a";
    std::ofstream(root / ".hidden" / "secret.txt") << "s";
    std::ofstream(root / "js" / ".dot.js") << "d";
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/etc/passwd", root / "link");

    WebFileSet files;
    ASSERT_TRUE(WebFileAccess::Init(&files, root.c_str(), ""));
    EXPECT_EQ(files, (WebFileSet{"index.html", "js/app.js"}));
    struct Case {
        const char* path;
        bool contained;
    };
    // Repeated slashes count as one, but letter case, a leading slash and a trailing slash all
    // prevent a match.
    const Case kCases[] = {
        {"js/app.js", true},   {"js//app.js", true}, {"js///app.js", true},
        {"JS/app.js", false},  {"/js/app.js", false}, {".hidden/secret.txt", false},
        {"pipe", false},       {"link", false},       {"js/", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(WebFileAccess::Contains(files, c.path), c.contained) << c.path;

    // An unreadable directory stops the walk (and so the start).
    fs::create_directories(root / "locked");
    chmod((root / "locked").c_str(), 0);
    // Root can read a directory of mode 0, so the check runs only where the mode really denies
    // access.
    if (access((root / "locked").c_str(), R_OK) != 0) {
        WebFileSet again;
        EXPECT_FALSE(WebFileAccess::Init(&again, root.c_str(), ""));
    }
    // remove_all has to be able to open the directory again.
    chmod((root / "locked").c_str(), 0700);
    fs::remove_all(root);
}

TEST(HttpHost, OnlyHostNamesAndAddressesMayBeEchoed) {
    struct Case {
        const char* header;
        bool valid;
        const char* host;
        int port;
    };
    // 99999 is above 65535, the highest port. A null host means the text left behind is not
    // checked.
    const Case kCases[] = {
        {"example.org", true, "example.org", 0},
        {"example.org:8443", true, "example.org", 8443},
        {"10.0.0.1:80", true, "10.0.0.1", 80},
        {"[::1]:8080", true, "[::1]", 8080},
        {"[fe80::1]", true, "[fe80::1]", 0},
        {"evil.org\nSet-Cookie: x=1", false, nullptr, 0},
        {"a<b>.org", false, nullptr, 0},
        {"host:80x", false, "host", 80},
        {"host:99999", false, "host", 0},
        {"[::1]x", false, nullptr, 0},
        {":80", false, nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.header);
        std::string text = c.header;
        // Starts at -1, so a valid header without a port passes only if the call itself stores 0.
        int port = -1;
        EXPECT_EQ(SplitHostHeader(text.data(), &port), c.valid);
        if (c.host) {
            EXPECT_STREQ(text.c_str(), c.host);
            if (c.valid) {
                EXPECT_EQ(port, c.port);
            }
        }
    }
}
