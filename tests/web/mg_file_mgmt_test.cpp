// The file browser and the volume list: listings of a fixture tree made
// here (order, hidden names, patterns, a link loop, the depth limit), the
// directory creation, the refusal of non-administrators, and the volumes of
// a fixture mount table and of the real one.
#include "web/mg_file_mgmt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "support/web_handler_call.h"
#include "web/mg_volumes.h"

namespace fs = std::filesystem;

namespace {

// The "name" members of a JSON listing, in order.
std::vector<std::string> Names(const std::string& json) {
    std::vector<std::string> names;
    // The value runs to the next quote, so a name holding an escaped quote would be cut short; the
    // fixture names hold none. "parentDir" does not match, since the quote must stand directly
    // before name.
    static const std::regex name("\"name\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), name); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

void Touch(const std::string& path) { WriteFile(path, "x"); }

// Gives each test a fresh tree of its own, because gtest builds a new fixture object, and with it
// a new root_, for every test.
class FileMgmtTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The names cover the listing rules: hidden entries, names differing only in case, the .gz
        // and .done endings, and files one and two directories down. access.log and ACCESS.LOG are
        // two files, so the tree needs a case-sensitive file system.
        for (const char* name : {"b.txt", "A.txt", ".hidden", "access.log", "access.log.gz", "ACCESS.LOG",
                                 "access.log.done", "other.txt", "sub/access.log", "sub/deep/x.log"})
            Touch(Path(name));
        fs::create_directories(Path("Zdir"));
        fs::create_directories(Path(".hiddendir"));
        // A loop: the link leads back to the directory that holds it.
        fs::create_directory_symlink(root_.path(), Path("loop"));
    }
    // Asking for a path also creates its parent directories. Where a test needs a path to stay
    // absent, such as "none" or "new/a/b", it uses root_.file instead.
    std::string Path(const std::string& name) const {
        fs::create_directories(fs::path(root_.file(name)).parent_path());
        return root_.file(name);
    }
    // The root goes into the query as it stands, without percent-encoding. An empty rest leaves a
    // trailing "&", which the handler has to accept.
    std::string Query(const std::string& rest) const { return "path=" + root_.path() + "&" + rest; }

    TempDir root_{"mg_file_mgmt_"};
};

}  // namespace

TEST(FileMgmtOrder, FoldedSignedBytesAndTheReadOrderOfEqualNames) {
    TempDir dir("mg_file_order_");
    // The first byte of the accented name is 0xC3, which is -61 as a signed char, so that name
    // sorts before all others. Folding to lower case matters for "_x": 0x5F is below 'b' (0x62)
    // but above 'B' (0x42).
    std::vector<std::string> names = {"Beta", "alpha", "Alpha", "_x", "\xc3\xa9t\xc3\xa9", "alphabet"};
    for (const std::string& name : names) Touch(dir.file(name));
    WebRequest request{};
    SocketBuffer body;
    HttpResponse response(&request, &body);
    JSONBuilder json(&body);
    // The names are passed in directly instead of being read from the directory, because a
    // directory gives no fixed order and the rule for equal names could not be checked. The result
    // is the number of entries written, and the call uses up the vector.
    EXPECT_EQ(FileMgmt::GenFileList(cFile(dir.path().c_str()), response, json, names, false), 6);
    // Bytes from 0x80 are negative; "_" (0x5F) precedes the folded letters;
    // alpha and Alpha are equal and keep their order; a prefix comes first.
    EXPECT_EQ(std::string(body.m_pData, size_t(body.m_nLength)),
              "\xc3\xa9t\xc3\xa9\n_x\nalpha\nAlpha\nalphabet\nBeta\n");
    EXPECT_TRUE(names.empty());
    SBFree(&body);
}

TEST(FileMgmtPattern, DoneRefusedGzIgnoredCaseIgnored) {
    struct Case {
        const char* name;
        bool accepted;
    };
    // A .gz ending of either case is dropped before the match, so "access.log.gz" is tested as
    // "access.log". "a.done.gz" becomes "a.done", which "*.log" does not take, and "access.log.1"
    // fails because the pattern must reach the end of the name.
    const Case kCases[] = {
        {"access.log", true},       {"ACCESS.LOG", true},   {"access.log.gz", true},
        {"access.log.GZ", true},    {"access.log.done", false}, {"x.DONE", false},
        {"access.log.1", false},    {".gz", false},         {"a.done.gz", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(FileMgmt::AcceptsFileName("*.log", c.name), c.accepted) << c.name;
    // Short names keep their whole text for the match.
    EXPECT_TRUE(FileMgmt::AcceptsFileName("*.gz", ".gz"));
    // A name counts as finished only when something stands before the suffix: ".done" is the bare
    // suffix and passes, while "a.DONE" below is refused even by "*".
    EXPECT_TRUE(FileMgmt::AcceptsFileName("*.done", ".done"));
    // A pattern that takes every name still leaves out the finished ones.
    const Case kEverything[] = {
        {"access.log.done", false}, {"a.DONE", false}, {".done", true}, {"access.log", true}, {"x.done.gz", true},
    };
    // "x.done.gz" passes here because the finished check looks at the end of the full name, which
    // is ".gz", and not at what is left once that is dropped.
    for (const Case& c : kEverything) EXPECT_EQ(FileMgmt::AcceptsFileName("*", c.name), c.accepted) << c.name;
}

TEST_F(FileMgmtTest, ListingsOfADirectory) {
    struct Case {
        const char* what;
        std::string query;
        int status;
        std::string body;  // exact body; empty: see names
        std::vector<std::string> names;
    };
    // Without a pattern the reply is JSON and still names "access.log.done"; with one it is plain
    // lines and finished files drop out. In the recursive case the deepest directory comes first:
    // x.log from sub/deep, access.log from sub, then the root's own three. The long path is filled
    // up to exactly 260 characters: a root of 30, the slash and 229 times 'n'.
    const Case kCases[] = {
        {"entries: directories first, a linked directory listed, hidden names left out",
         Query("__children=1"), 200, "",
         {"loop", "sub", "Zdir", "A.txt", "ACCESS.LOG", "access.log", "access.log.done", "access.log.gz", "b.txt",
          "other.txt"}},
        {"files only", Query("__children=1&directory=false"), 200, "",
         {"A.txt", "ACCESS.LOG", "access.log", "access.log.done", "access.log.gz", "b.txt", "other.txt"}},
        {"neither directories nor files", Query("__children=1&directory=false&file=false"), 200,
         "{\"items\":[]}", {}},
        {"a pattern", Query("__children=1&pattern=*.log"), 200, "ACCESS.LOG\naccess.log\naccess.log.gz\n", {}},
        {"a pattern through subdirectories: theirs first, the loop not followed",
         Query("__children=1&pattern=*.LOG&processSubdirectories=true"), 200,
         "x.log\naccess.log\nACCESS.LOG\naccess.log\naccess.log.gz\n", {}},
        {"the directory itself", Query(""), 200, "", {fs::path(root_.path()).filename().string()}},
        {"a file listed as a directory", "path=" + root_.file("b.txt") + "&__children=1", 404, "Not Found", {}},
        {"a missing path", "path=" + root_.file("none") + "&__children=1", 404, "Invalid path", {}},
        {"a path of 260 characters", "path=" + root_.path() + "/" + std::string(259 - root_.path().size(), 'n'),
         404, "Invalid path", {}},
        {"path and dstpath: nothing", Query("dstpath=" + root_.file("made")), 200, "", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const HandlerReply reply = CallHandler(&FileMgmt::GetFileMgmt, c.query, true);
        // A listing that kept running round the loop link would show up as time before it showed
        // in the names.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A case with neither body nor names expects an empty reply, which is why empty names also
        // lead here. EXPECT_EQ expands to a complete if/else of its own, so the else below belongs
        // to this if.
        if (!c.body.empty() || c.names.empty()) EXPECT_EQ(reply.body, c.body);
        else EXPECT_EQ(Names(reply.body), c.names) << reply.body;
    }
    // The case with both path and dstpath answered 200 with an empty body, which alone would not
    // show whether the directory had been made.
    EXPECT_FALSE(fs::exists(root_.file("made")));

    // One entry in full: members in their order, size and milliseconds bare.
    const HandlerReply entry = CallHandler(&FileMgmt::GetFileMgmt, "path=" + root_.file("b.txt"), true);
    // The size is 1 for the single byte Touch writes. The time is whole seconds turned into
    // milliseconds, so its last three digits are zeros.
    EXPECT_TRUE(std::regex_match(entry.body, std::regex("\\{\"name\":\"b.txt\",\"parentDir\":\"" + root_.path() +
                                                        "\",\"path\":\"" + root_.file("b.txt") +
                                                        "\",\"directory\":false,\"size\":1,\"modified\":[0-9]+000\\}")))
        << entry.body;
}

TEST_F(FileMgmtTest, DepthStopsAt32LevelsBelowTheStart) {
    std::string deep = root_.file("chain");
    // Builds 41 nested directories, levels 0 to 40, with one file in each, which is well past the
    // limit.
    for (int level = 0; level <= 40; ++level) {
        Touch(deep + "/f.log");
        deep += "/d";
    }
    JournalCapture journal;
    const HandlerReply reply =
        CallHandler(&FileMgmt::GetFileMgmt, "path=" + root_.file("chain") + "&__children=1&pattern=*.log&processSubdirectories=true", true);
    EXPECT_EQ(reply.status, 200);
    std::string expected;
    // The start directory is level 0, so a limit of 32 levels below it yields 33 lines. Each level
    // has a single subdirectory, so the walk is cut off at one place only and the journal gets one
    // line.
    for (int level = 0; level <= 32; ++level) expected += "f.log\n";
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(journal.Count("GenDirOut exceeded path depth max: 32"), 1);
}

TEST_F(FileMgmtTest, DirectoriesAreCreatedForAdministratorsOnly) {
    JournalCapture journal;
    const std::string made = root_.file("new/a/b");
    // The user: 401 and the journal line, and nothing is made.
    for (WebHandler handler : {&FileMgmt::GetFileMgmt, static_cast<WebHandler>(&PostFileMgmt)}) {
        // The refusal does not depend on the parameters: it comes with a directory to create and
        // with an empty query alike.
        EXPECT_EQ(CallHandler(handler, "dstpath=" + made, false).status, 401);
        EXPECT_EQ(CallHandler(handler, "", false).status, 401);
    }
    EXPECT_FALSE(fs::exists(root_.file("new")));
    // Two refused calls for each handler give two lines each. The POST handler logs itself as
    // "FileMgmt", so the two texts can be counted apart.
    EXPECT_EQ(journal.Count("Non-admin attempted GetFileMgmt: user_x"), 2);
    EXPECT_EQ(journal.Count("Non-admin attempted FileMgmt: user_x"), 2);
    // Stands after the counts, because one more refused call would change them.
    EXPECT_EQ(CallHandler(&FileMgmt::GetFileMgmt, Query("__children=1"), false).status, 401);

    struct Case {
        const char* what;
        WebHandler handler;
        std::string query;
        int status;
        const char* body;
    };
    // The two handlers report failure differently: GET answers 500, while POST stays at 200 and
    // puts the outcome in the body, with error 1 for a failed creation and 2 for a missing
    // dstpath. The order matters, since "POST: existing" relies on the case before it. b.txt is a
    // regular file, so nothing can be created below it.
    const Case kCases[] = {
        {"GET: made with its parents", &FileMgmt::GetFileMgmt, "dstpath=" + made, 200, ""},
        {"GET: below a file, refused", &FileMgmt::GetFileMgmt, "dstpath=" + root_.file("b.txt/x"), 500,
         "Failed to create directory"},
        {"POST: made", &PostFileMgmt, "dstpath=" + root_.file("post/x"), 200, "{\"success\":true}"},
        {"POST: existing", &PostFileMgmt, "dstpath=" + root_.file("post/x"), 200, "{\"success\":true}"},
        {"POST: below a file", &PostFileMgmt, "dstpath=" + root_.file("b.txt/x"), 200,
         "{\"success\":false,\"error\":1}"},
        {"POST: no dstpath", &PostFileMgmt, "", 200, "{\"success\":false,\"error\":2}"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const HandlerReply reply = CallHandler(c.handler, c.query, true);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // The replies only claim success; these checks look at the disk.
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_directory(root_.file("post/x")));
}

TEST(Volumes, FixedAndRemoteMountPointsOnceEach) {
    const std::vector<Volume> volumes = ListVolumes(MG_SOURCE_DIR "/tests/web/fixtures/mountinfo");
    std::vector<std::pair<std::string, bool>> got;
    for (const Volume& v : volumes) got.emplace_back(v.mountPoint, v.remote);
    // The comparison covers the order as well as the set. Mount tables of this format write a
    // blank in a path as an octal escape, so "/mnt/with space" also shows that the escape is
    // decoded.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"/", false},          {"/data", false},           {"/mnt/nfs", true},
        {"/mnt/ssh", true},    {"/mnt/with space", false}, {"/mnt/share", true},
    };
    EXPECT_EQ(got, expected);

    JournalCapture journal;
    // A table that cannot be read still yields one volume instead of an empty list, and the
    // journal line names the file.
    EXPECT_EQ(ListVolumes("/nonexistent/mountinfo").size(), 1u);
    EXPECT_TRUE(journal.Has("/nonexistent/mountinfo"));
}

TEST(Volumes, TheListOfTheRealMountTableHoldsTheRoot) {
    const HandlerReply reply = CallHandler(&FileMgmt::GetFileMgmt, "", true);
    EXPECT_EQ(reply.status, 200);
    // rfind with position 0 can match only at the start, so this is a prefix test. The root comes
    // first, with an empty name and parent.
    EXPECT_EQ(reply.body.rfind("{\"items\":[{\"name\":\"\",\"parentDir\":\"\",\"path\":\"/\",\"directory\":true,", 0), 0u)
        << reply.body;
    EXPECT_TRUE(std::regex_search(reply.body, std::regex("\\],\"total\":[1-9][0-9]*\\}$"))) << reply.body;

    // A fixture table whose mount points exist only in part: each listed one is counted.
    FileMgmt::SetMountInfoPath(MG_SOURCE_DIR "/tests/web/fixtures/mountinfo");
    const HandlerReply fixture = CallHandler(&FileMgmt::GetFileMgmt, "", true);
    // The path is static state that later requests would still use, so it is reset as soon as the
    // reply has been taken.
    FileMgmt::SetMountInfoPath(nullptr);
    EXPECT_NE(fixture.body.find("\"path\":\"/mnt/with space\""), std::string::npos) << fixture.body;
    EXPECT_NE(fixture.body.find("\"total\":6}"), std::string::npos) << fixture.body;
}
