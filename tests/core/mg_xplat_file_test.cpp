// Files, directories and listings of the platform layer, on real files in a
// fresh temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "core/mg_xplat.h"

namespace {

// Checks the platform layer's file, directory, listing and disk-space calls by setting up the disk
// with plain POSIX calls and the Write helper, acting through the layer, and reading the outcome
// back by another route such as Read or stat. Googletest builds a new fixture object for each
// TEST_F, so every one starts with its own temporary directory and journal capture. Larger sets of
// inputs run through local Case tables in one loop. The current directory, the umask, the file
// trace and the injected free space belong to the whole process, so a test that changes one resets
// it, or steps back to "/", before it ends.
class XplatFile : public ::testing::Test {
protected:
    std::string P(const std::string& name) const { return temp_.file(name); }
    void Write(const std::string& name, const std::string& text) const { WriteFile(P(name), text); }
    std::string Read(const std::string& name) const { return ReadFile(P(name)); }
    // Collects names until ReadDir gives null, asks once more to see that the end is stable, and
    // closes the iterator, so a test that uses it checks the whole open, read and close sequence.
    std::vector<std::string> List(const std::string& path) const {
        std::vector<std::string> names;
        DirIterator* it = OpenDir(path.c_str());
        // A failed open comes back as a marker entry, so a comparison with the expected names
        // fails and shows why, where an empty vector could pass for a listing without entries.
        if (!it) return {"<null>"};
        while (const char* name = ReadDir(it)) names.push_back(name);
        EXPECT_EQ(ReadDir(it), nullptr) << "the end stays the end";
        EXPECT_GT(CloseDir(it), 0);
        return names;
    }
    // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
    // its text from temp_.
    TempDir temp_{"mg_xplat_file_"};
    std::string dir_ = temp_.path();
    // Lets tests check both sides of logging: that ordinary failures write nothing, and that a
    // device path writes exactly one entry.
    JournalCapture journal_;
};

// FD_CLOEXEC is a descriptor flag, read with F_GETFD and not with F_GETFL. A descriptor without it
// would stay open in any program the process starts.
bool CloseOnExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Path conversion
// ---------------------------------------------------------------------------

TEST(XplatPath, ConvertsOnlyValidUtf8WithinTheLimit) {
    struct Case {
        std::string path;
        bool converts;
    };
    // The limit counts UTF-16 units plus a terminator, not bytes. 1037 letters and one four-byte
    // character are 1041 bytes but 1037 + 2 = 1039 units, which converts; with 1038 letters it is
    // 1040 units, which leaves no room for the terminator and fails.
    const Case kCases[] = {
        {"plain/path.txt", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},  // four bytes, two UTF-16 units
        {"bad\xff", false},
        {"overlong\xc0\xaf", false},
        {"surrogate\xed\xa0\x80", false},
        {"cut\xe2\x82", false},
        {std::string(1039, 'a'), true},  // 1039 units and the terminator
        {std::string(1040, 'a'), false},
        {std::string(1037, 'a').append("\xf0\x9f\x98\x80"), true},   // 1037 + 2 units
        {std::string(1038, 'a').append("\xf0\x9f\x98\x80"), false},  // 1038 + 2 units
    };
    // The failure message shows only the first 40 bytes, because some of these paths are over a
    // thousand characters long.
    for (const Case& c : kCases)
        EXPECT_EQ(MgxPath_Converts(c.path.c_str()), c.converts) << c.path.substr(0, 40);
    EXPECT_FALSE(MgxPath_Converts(nullptr));
}

TEST_F(XplatFile, UnconvertiblePathsFailEveryCall) {
    // Only the last component is malformed, so each refusal below comes from the name and not from
    // a missing directory.
    std::string bad = P("bad\xff");
    Write("bad\xff", "x");  // exists on disk, but the layer never reaches it
    EXPECT_EQ(MgxFile_Open(bad.c_str(), O_RDONLY), -1);
    EXPECT_EQ(MgxFile_Fopen(bad.c_str(), "rb"), nullptr);
    EXPECT_FALSE(MgxFile_Stat(bad.c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(MgxFile_Exists(bad.c_str()));
    EXPECT_FALSE(MgxFile_Remove(bad.c_str()));
    // Directory creation returns an errno value instead of a bool; 2 is ENOENT on Linux, the value
    // a missing parent gives as well.
    EXPECT_EQ(MgxDir_Make(bad.c_str()), 2);
    // Refusing an unconvertible path is silent: none of the six calls above may leave a journal
    // entry.
    EXPECT_TRUE(journal_.Empty());
}

// ---------------------------------------------------------------------------
// Opening with sharing
// ---------------------------------------------------------------------------

TEST_F(XplatFile, ExclusiveOpenShutsOutEveryOtherOpen) {
    Write("log.txt", "keep me");
    std::string path = P("log.txt");
    // This descriptor stays open through the next checks, because the exclusion lasts just as long
    // as it does.
    int fd = MgxFile_Open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(CloseOnExec(fd));

    // Cleared first, so that the EBUSY found below must have been set by the refused call.
    errno = 0;
    EXPECT_EQ(MgxFile_Open(path.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(MgxFile_Fopen(path.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    // A refused open must not truncate what the holder is using.
    EXPECT_EQ(MgxFile_Fopen(path.c_str(), "wb"), nullptr);
    EXPECT_EQ(MgxFile_Open(path.c_str(), O_WRONLY | O_TRUNC), -1);
    // Read succeeds while fd is still held, so the exclusion acts on opens made through the layer
    // and does not stop the test helper. The unchanged text also shows that the "wb" and O_TRUNC
    // attempts were refused before any truncation.
    EXPECT_EQ(Read("log.txt"), "keep me");
    close(fd);

    // Closing the first descriptor was enough to release the file; no separate unlock call is
    // needed.
    fd = MgxFile_Open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Read("log.txt"), "") << "O_TRUNC applies once the file is ours";
    close(fd);
    // Without O_CREAT in the flags a missing file is an error and is not created.
    EXPECT_EQ(MgxFile_Open(P("missing").c_str(), O_RDONLY), -1);
}

// Streams from MgxFile_Fopen share the file with each other, even a writer with a reader, while
// MgxFile_Open wants it alone and is refused as long as a stream is open.
TEST_F(XplatFile, SharedStreamsCoexistButBlockAnExclusiveOpen) {
    std::string path = P("shared.txt");
    FILE* a = MgxFile_Fopen(path.c_str(), "wb");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(CloseOnExec(fileno(a)));
    FILE* b = MgxFile_Fopen(path.c_str(), "rb");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MgxFile_Open(path.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    fputs("abc", a);
    // Closing flushes "abc" to the file. The read through b has to come after this, or the text
    // could still sit in the buffer of a.
    fclose(a);
    // Eight zeroed bytes: the three that are read leave a terminator behind them for the string
    // comparison.
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, sizeof text, b), 3u);
    EXPECT_STREQ(text, "abc");
    fclose(b);
    // Both streams are closed by now, so the exclusive open that failed above succeeds.
    int fd = MgxFile_Open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(XplatFile, FopenModes) {
    std::string path = P("modes.txt");
    // An append mode creates the missing file; the second append then adds to it, giving "one" +
    // "two" = "onetwo".
    FILE* f = MgxFile_Fopen(path.c_str(), "ab");
    fputs("one", f);
    fclose(f);
    f = MgxFile_Fopen(path.c_str(), "a+");
    fputs("two", f);
    fclose(f);
    EXPECT_EQ(Read("modes.txt"), "onetwo");
    EXPECT_EQ(MgxFile_Fopen(path.c_str(), "wx"), nullptr) << "x refuses an existing file";
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(MgxFile_Fopen(path.c_str(), "q"), nullptr);
    EXPECT_EQ(MgxFile_Fopen(P("nothere").c_str(), "r"), nullptr);
    // On Linux plain fopen accepts a directory for reading and fails only at the first read, so
    // the layer has to detect the directory itself and report EISDIR at the open.
    EXPECT_EQ(MgxFile_Fopen(dir_.c_str(), "rb"), nullptr) << "a directory is no file";
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(MgxFile_Open(dir_.c_str(), O_RDONLY), -1);

    // The optional last argument gives the permissions of a newly created file. 0600 has no group
    // or other bits, so a common umask such as 022 takes nothing away from it.
    f = MgxFile_Fopen(P("secret").c_str(), "wb", 0600);
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(P("secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

TEST_F(XplatFile, StatCases) {
    Write("data.txt", "12345");
    mkdir(P("sub").c_str(), 0755);
    // The link text is relative and is resolved from the directory that holds the link, so it
    // reaches the "sub" made just above.
    symlink("sub", P("link").c_str());
    struct Case {
        std::string path;
        bool ok;
        bool isDirectory;
    };
    const Case kCases[] = {
        {P("data.txt"), true, false},
        {P("data.txt/"), false, false},  // a final "/" asks for a directory
        {P("sub"), true, true},
        {P("sub/"), true, true},
        {P("link/"), true, true},  // Stat follows links
        {P("missing"), false, false},
        {dir_ + "//sub", true, true},
        {"/", true, true},
    };
    for (const Case& c : kCases) {
        uint64_t size = 99;
        time_t mtime = 0;
        // Both flags start as the opposite of what is expected, so a call that returns true
        // without writing them fails the test. For "sub" the expected value is true and the
        // variable starts as false.
        bool isDirectory = !c.isDirectory, reserved = true;
        ASSERT_EQ(MgxFile_Stat(c.path.c_str(), &size, &mtime, &isDirectory, &reserved), c.ok)
            << c.path;
        // After a failure the test makes no claim about the output values.
        if (!c.ok) continue;
        EXPECT_EQ(isDirectory, c.isDirectory) << c.path;
        EXPECT_FALSE(reserved) << c.path;
        EXPECT_GT(mtime, 0) << c.path;
    }
    uint64_t size = 0;
    // Every output pointer is optional; here only the size is asked for, and "12345" gives 5.
    EXPECT_TRUE(MgxFile_Stat(P("data.txt").c_str(), &size, nullptr, nullptr, nullptr));
    EXPECT_EQ(size, 5u);
    // Missing paths and a file named with a final slash are ordinary answers and must not be
    // logged.
    EXPECT_TRUE(journal_.Empty());
}

TEST_F(XplatFile, StatOfADriveQueriesItsRootAndDevicesAreRefused) {
    // "C:" means "C:/": here a directory of that name in the current directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // A plain file called "C:" exists, yet the query fails, because the path is looked up as "C:/"
    // and the final slash demands a directory.
    Write("C:", "a file, not a directory");
    EXPECT_FALSE(MgxFile_Stat("C:", nullptr, nullptr, nullptr, nullptr));
    // The file has to go first, since the directory made next takes the same name.
    unlink("C:");
    mkdir("C:", 0755);
    bool isDirectory = false;
    EXPECT_TRUE(MgxFile_Stat("C:", nullptr, nullptr, &isDirectory, nullptr));
    EXPECT_TRUE(isDirectory);
    // Leaves the temporary directory before the fixture is destroyed, because the current
    // directory is shared by the whole process.
    ASSERT_EQ(chdir("/"), 0);

    EXPECT_FALSE(MgxFile_Stat("/dev/null", nullptr, nullptr, nullptr, nullptr));
    std::vector<CapturedEntry> entries = journal_.Entries();
    // Exactly one entry: the "C:" queries, including the failed one, logged nothing, and the
    // device was reported once.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Potential DOS/DEVICE (/dev/null)");
    EXPECT_EQ(entries[0].function, "MgxFile_Stat");
    // A FIFO exists on disk too, but it is neither a regular file nor a directory, so Stat refuses
    // it.
    mkfifo(P("fifo").c_str(), 0600);
    EXPECT_FALSE(MgxFile_Stat(P("fifo").c_str(), nullptr, nullptr, nullptr, nullptr));
}

TEST_F(XplatFile, LstatReportsLinksWithoutFollowing) {
    mkdir(P("sub").c_str(), 0755);
    symlink("sub", P("link").c_str());
    symlink("nowhere", P("dangling").c_str());
    // The starting values are the reverse of the answer for the link, and that answer is in turn
    // the reverse of the one for "sub", so both calls must really write the two flags.
    bool isDirectory = true, isLink = false;
    ASSERT_TRUE(MgxFile_Lstat(P("link").c_str(), nullptr, nullptr, &isDirectory, &isLink));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(isLink);
    ASSERT_TRUE(MgxFile_Lstat(P("sub").c_str(), nullptr, nullptr, &isDirectory, &isLink));
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(isLink);
    EXPECT_TRUE(MgxFile_Lstat(P("dangling").c_str(), nullptr, nullptr, nullptr, &isLink));
    // Exists looks at the name itself and not at what it points to: a dangling link exists, while
    // Stat on the next line follows it and fails.
    EXPECT_TRUE(MgxFile_Exists(P("dangling").c_str()));
    EXPECT_FALSE(MgxFile_Stat(P("dangling").c_str(), nullptr, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Removing, renaming, copying
// ---------------------------------------------------------------------------

TEST_F(XplatFile, RemoveOnlyExistingFiles) {
    Write("f", "x");
    mkdir(P("d").c_str(), 0755);
    EXPECT_TRUE(MgxFile_Remove(P("f").c_str()));
    EXPECT_FALSE(MgxFile_Remove(P("f").c_str()));
    EXPECT_FALSE(MgxFile_Remove(P("d").c_str())) << "never a directory";
    EXPECT_FALSE(MgxFile_Remove(nullptr));
    // The directory has to be emptied before it can go: the first removal is refused, then the
    // inner file is removed, and the same call succeeds.
    Write("d/inner", "x");
    EXPECT_FALSE(MgxDir_Remove(P("d").c_str())) << "not empty";
    EXPECT_TRUE(MgxFile_Remove(P("d/inner").c_str()));
    EXPECT_TRUE(MgxDir_Remove(P("d").c_str()));
    EXPECT_FALSE(MgxDir_Remove(P("d").c_str()));
    EXPECT_FALSE(MgxFile_Exists(P("d").c_str()));
}

// A plain POSIX rename silently replaces an existing target, so the layer must refuse that case
// itself, with EEXIST and both files untouched.
TEST_F(XplatFile, RenameRefusesAnExistingTarget) {
    Write("new.cfg", "new");
    Write("old.cfg", "old");
    errno = 0;
    EXPECT_FALSE(MgxFile_Rename(P("new.cfg").c_str(), P("old.cfg").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read("new.cfg"), "new");
    EXPECT_EQ(Read("old.cfg"), "old") << "the target is left as it was";

    EXPECT_TRUE(MgxFile_Rename(P("new.cfg").c_str(), P("moved.cfg").c_str()));
    EXPECT_FALSE(MgxFile_Exists(P("new.cfg").c_str()));
    EXPECT_EQ(Read("moved.cfg"), "new");
    EXPECT_FALSE(MgxFile_Rename(P("missing").c_str(), P("x").c_str()));

    // Directories move the same way and are refused the same way.
    mkdir(P("a").c_str(), 0755);
    // Both directories are empty, the case in which a POSIX rename would replace the target; the
    // refusal below therefore comes from the layer's own rule.
    mkdir(P("b").c_str(), 0755);
    EXPECT_FALSE(MgxFile_Rename(P("a").c_str(), P("b").c_str()));
    // The result of this call is not used, so the outcome is read from the disk: "a" is still
    // there after the refused move and gone after the one to the free name "c".
    MgxDir_Rename(P("a").c_str(), P("b").c_str());
    EXPECT_TRUE(MgxFile_Exists(P("a").c_str()));
    MgxDir_Rename(P("a").c_str(), P("c").c_str());
    EXPECT_FALSE(MgxFile_Exists(P("a").c_str()));
    EXPECT_TRUE(MgxFile_Exists(P("c").c_str()));

    // Putting a finished temporary into place replaces on purpose.
    EXPECT_TRUE(MgxFile_RenameReplace(P("moved.cfg").c_str(), P("old.cfg").c_str()));
    EXPECT_EQ(Read("old.cfg"), "new");
}

TEST_F(XplatFile, SyncAndTruncateWriteTheBufferFirst) {
    FILE* f = MgxFile_Fopen(P("t.bin").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);  // still in the stream's buffer
    // Sync has to flush the stream's buffer before it syncs the descriptor; otherwise the ten
    // digits would still be missing when Read opens the file separately.
    EXPECT_TRUE(MgxFile_Sync(f));
    EXPECT_EQ(Read("t.bin"), "0123456789");
    fputs("abc", f);
    // The flush must come before the cut: the file grows to 10 + 3 = 13 bytes and is then
    // shortened to 4. Cutting first would let a later flush write "abc" at offset 10 and make the
    // file grow again.
    EXPECT_TRUE(MgxFile_Truncate(f, 4));
    EXPECT_EQ(Read("t.bin"), "0123");
    // Truncation does not move the stream, so it stands at 13, beyond the new end at 4.
    EXPECT_EQ(ftell(f), 13) << "the position stays";
    fclose(f);
    EXPECT_FALSE(MgxFile_Sync(nullptr));
    EXPECT_FALSE(MgxFile_Truncate(nullptr, 0));
}

TEST_F(XplatFile, CopyMovesEveryByte) {
    // 204817 bytes: large enough to need many passes with an ordinary buffer, and an odd length,
    // so the last piece is a short one.
    std::string big(200 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes (0, 138, 25, ...). As 251 is prime, it does not line up
    // with power-of-two blocks, and a lost, doubled or swapped block changes the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 % 251);
    Write("src.bin", big);
    EXPECT_TRUE(MgxFile_Copy(P("src.bin").c_str(), P("dst.bin").c_str()));
    EXPECT_EQ(Read("dst.bin"), big);
    // An empty source is a complete copy: reading nothing at once must count as success and still
    // create the target.
    Write("empty", "");
    EXPECT_TRUE(MgxFile_Copy(P("empty").c_str(), P("empty2").c_str()));
    EXPECT_EQ(Read("empty2"), "");

    EXPECT_FALSE(MgxFile_Copy(P("missing").c_str(), P("x").c_str()));
    // The source is opened before the target is created, or the target is cleaned up: either way a
    // missing source leaves no empty file behind.
    EXPECT_FALSE(MgxFile_Exists(P("x").c_str()));
    EXPECT_FALSE(MgxFile_Copy(P("src.bin").c_str(), P("no/such/dir").c_str()));
    // Onto itself: refused, and the file keeps its bytes.
    EXPECT_FALSE(MgxFile_Copy(P("src.bin").c_str(), P("src.bin").c_str()));
    EXPECT_EQ(Read("src.bin"), big);
    // A directory as source reads nothing: the copy must not pass as whole.
    mkdir(P("d").c_str(), 0755);
    EXPECT_FALSE(MgxFile_Copy(P("d").c_str(), P("fromdir").c_str()));
}

// What a trace sees of the calls that decide what a power cut keeps: each
// call once, after it succeeded (a failed one not at all), with the names
// relative to the test directory.
class EventList : public MgxFileTrace {
public:
    // Registers this object as the process-wide trace and keeps the root with its slash, so that
    // cutting off m_root leaves a name relative to the test directory.
    explicit EventList(std::string root) : m_root(std::move(root) + "/") { MgxFile_SetTrace(this); }
    // Unregisters while the events vector still exists, since members are destroyed only after the
    // destructor body; later file calls then cannot reach a dead object.
    ~EventList() override { MgxFile_SetTrace(nullptr); }
    void Before(const MgxFileEvent&) override {}
    void After(const MgxFileEvent& event) override {
        // Indexed by the numeric value of event.op, so the order must match that enumeration, from
        // "create" at 0 to "truncate" at 8. A new operation needs its name here in the same place.
        static const char* const kNames[] = {"create", "mkdir", "rename",  "replace", "remove",
                                             "rmdir",  "sync",  "dirsync", "truncate"};
        std::string line = kNames[int(event.op)];
        // An event may carry two, one or no paths. A null adds nothing, which is why sync and
        // truncate events appear as a bare word.
        for (const char* path : {event.path, event.target}) {
            const std::string name = path ? path : "";
            // The test directory itself is shorter than m_root, which ends in a slash, and becomes
            // an empty name, hence "dirsync " with a trailing blank. With m_root "/t/", "/t" gives
            // "" and "/t/a" gives "a".
            if (path) line += " " + (name.size() < m_root.size() ? "" : name.substr(m_root.size()));
        }
        events.push_back(line);
    }
    std::vector<std::string> events;

private:
    std::string m_root;
};

// The durable forms sync the directories the names live in: a rename that
// puts a file in place, or moves one, survives a power cut only so.
TEST_F(XplatFile, DurableRenamesRemovesAndDirectoriesSyncTheirDirectories) {
    Write("a.tmp", "new");
    Write("a", "old");
    // Lives until the end of the test, so the comparison below covers every traced call in order.
    // Files made with Write leave no event.
    EventList trace(dir_);
    // With true an existing target is replaced, recorded as "replace". Both names are in the test
    // directory, so a single directory sync follows.
    ASSERT_TRUE(MgxFile_RenameDurably(P("a.tmp").c_str(), P("a").c_str(), true));
    EXPECT_EQ(Read("a"), "new");
    // Both levels are made first, then the parents are synced from the inside out: "x", which
    // holds "y", and then the test directory, which holds "x".
    ASSERT_TRUE(MgxDir_CreatePathDurably(P("x/y").c_str()));
    EXPECT_TRUE(MgxDir_CreatePathDurably(P("x/y/").c_str()));  // there already: nothing
    // A move between directories changes two of them. The target's directory is synced first, so a
    // power cut between the two syncs finds the new name already stored.
    ASSERT_TRUE(MgxFile_RenameDurably(P("a").c_str(), P("x/y/a").c_str(), false));
    Write("b", "b");
    // With false an existing target is refused, and the refusal adds no event.
    EXPECT_FALSE(MgxFile_RenameDurably(P("b").c_str(), P("x/y/a").c_str(), false));
    ASSERT_TRUE(MgxFile_RemoveDurably(P("x/y/a").c_str()));
    EXPECT_FALSE(MgxFile_RemoveDurably(P("x/y/a").c_str()));
    FILE* file = MgxFile_Fopen(P("c").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("text", file);
    EXPECT_TRUE(MgxFile_Sync(file));
    EXPECT_TRUE(MgxFile_Truncate(file, 2));
    fclose(file);
    // Comparing the whole list catches a sync that is missing, doubled or out of order, as well as
    // an event from one of the failed calls.
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"replace a.tmp a", "dirsync ", "mkdir x", "mkdir x/y", "dirsync x", "dirsync ",
                                        "rename a x/y/a", "dirsync x/y", "dirsync ",
                                        "remove x/y/a", "dirsync x/y", "create c", "sync",
                                        "truncate"}));
}

TEST_F(XplatFile, SyncedCopyKeepsBytesAndModeAndNeverFollowsALink) {
    std::string big(200 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 % 251);
    Write("src.bin", big);
    // Sets a mode that differs from common defaults, so finding 0640 on the copy shows that it
    // came from the source.
    chmod(P("src.bin").c_str(), 0640);
    ASSERT_TRUE(MgxFile_CopySynced(P("src.bin").c_str(), P("dst.bin").c_str()));
    EXPECT_EQ(Read("dst.bin"), big);
    struct stat st;
    ASSERT_EQ(stat(P("dst.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(MgxFile_CopySynced(P("src.bin").c_str(), P("own.bin").c_str(), 0600));
    ASSERT_EQ(stat(P("own.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a mode given is the copy's";
    EXPECT_TRUE(MgxDir_Sync(dir_.c_str()));
    // A regular file is refused even though it could be synced, because this call is for
    // directories only.
    EXPECT_FALSE(MgxDir_Sync(P("src.bin").c_str()));

    Write("outside", "secret");
    symlink(P("outside").c_str(), P("link").c_str());
    // Nothing ever opens this FIFO for writing. A plain blocking open for reading would wait
    // forever, so the copy has to refuse it without hanging.
    mkfifo(P("fifo").c_str(), 0600);
    mkdir(P("d").c_str(), 0755);
    struct Case {
        const char* name;
        std::string source, target;
    } const kCases[] = {
        {"a link as source", P("link"), P("t1")},
        {"a FIFO as source", P("fifo"), P("t2")},
        {"a directory as source", P("d"), P("t3")},
        {"a missing source", P("missing"), P("t4")},
        {"an existing target", P("src.bin"), P("dst.bin")},
        {"a link as target", P("src.bin"), P("link")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(MgxFile_CopySynced(c.source.c_str(), c.target.c_str()));
    }
    // A refused source must not leave a target behind, not even an empty one; t1 to t4 are the
    // targets of the four cases with a bad source.
    for (const char* name : {"t1", "t2", "t3", "t4"}) EXPECT_FALSE(MgxFile_Exists(P(name).c_str()));
    // Had the copy followed the link given as target, this file would now hold the bytes of
    // src.bin.
    EXPECT_EQ(Read("outside"), "secret");
    EXPECT_EQ(Read("dst.bin"), big);
}

TEST_F(XplatFile, AppendKeepsTheTargetAndAddsEveryByte) {
    std::string big(200 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 % 251);
    Write("src.bin", big);
    // The earlier text must stay in front: 8 bytes plus 204817 make 204825 in the result.
    Write("dst.bin", "earlier\n");
    EXPECT_TRUE(MgxFile_Append(P("src.bin").c_str(), P("dst.bin").c_str()));
    EXPECT_EQ(Read("dst.bin"), "earlier\n" + big);
    EXPECT_TRUE(MgxFile_Append(P("src.bin").c_str(), P("new.bin").c_str()));  // made when missing
    EXPECT_EQ(Read("new.bin"), big);

    EXPECT_FALSE(MgxFile_Append(P("missing").c_str(), P("x").c_str()));
    // A missing source must not create the target, although a valid source does.
    EXPECT_FALSE(MgxFile_Exists(P("x").c_str()));
    // To itself: refused (it would never reach the end), the file unchanged.
    EXPECT_FALSE(MgxFile_Append(P("src.bin").c_str(), P("src.bin").c_str()));
    EXPECT_EQ(Read("src.bin"), big);
    mkdir(P("d").c_str(), 0755);
    EXPECT_FALSE(MgxFile_Append(P("d").c_str(), P("dst.bin").c_str()));
}

TEST(XplatSanitize, ReservedNamesAndCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A device name counts in any letter case, when it is the whole name or is followed by a dot,
    // and loses its first character to "_". The digit must be 1 to 9 with nothing after it: "COM1"
    // changes, "com0" and "com10" do not. Separators, wildcards and control characters are
    // replaced one for one, and of the dot names only "." and ".." change.
    static const Case kCases[] = {
        {"con.txt", "_on.txt"},
        {"COM1", "_OM1"},
        {"lpt3.csv", "_pt3.csv"},
        {"prn", "_rn"},
        {"a:b?c", "a_b_c"},
        {"com10", "com10"},
        {"console", "console"},
        {"nul2", "nul2"},
        {"Aux.", "_ux."},
        {"LPT9.x", "_PT9.x"},
        {"com0", "com0"},
        {"co", "co"},
        {"a/b\\c*d%e|f<g>h;i\"j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\nnl", "tab_here_nl"},
        {"..", "_."},
        {".", "_"},
        {"..x", "..x"},
        {"report 2024.pdf", "report 2024.pdf"},
    };
    for (const Case& c : kCases) {
        // The name is rewritten in place. Replacements keep the length, so a buffer that holds the
        // input also holds the result.
        char name[64];
        strcpy(name, c.in);
        // True means the name was processed, not that it changed: "console" returns true as well.
        EXPECT_TRUE(MgxFile_SanitizeName(name));
        EXPECT_STREQ(name, c.out) << c.in;
    }
    EXPECT_FALSE(MgxFile_SanitizeName(nullptr));
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

TEST_F(XplatFile, MakeAndCreateDirectories) {
    // Returns 0 or the errno value and makes one level only, so "x/y" without "x" gives ENOENT.
    // CreatePath is the call that makes parents.
    EXPECT_EQ(MgxDir_Make(P("d").c_str()), 0);
    EXPECT_EQ(MgxDir_Make(P("d").c_str()), EEXIST);
    EXPECT_EQ(MgxDir_Make(P("x/y").c_str()), ENOENT);
    EXPECT_TRUE(MgxDir_Create(P("d").c_str())) << "an existing directory is fine";
    Write("file", "x");
    EXPECT_FALSE(MgxDir_Create(P("file").c_str())) << "a file of that name is not";
}

// Directories the server makes are its own, whatever the umask allows;
// a group may be let in where the caller says so.
TEST_F(XplatFile, CreatedDirectoriesAreOwnerOnlyUnlessAGroupIsAsked) {
    // Under umask 022 a directory made with 0777 would end up as 0755, so finding 0700 or 0750
    // shows that the layer asked for the narrower mode. Neither of those has a bit that 022
    // removes.
    mode_t saved = umask(022);
    struct Case {
        const char* path;
        bool group;
        const char* checked[3];  // directories made, parents included
        mode_t mode;
    };
    const Case kCases[] = {
        {"own/a/b", false, {"own", "own/a", "own/a/b"}, 0700},
        {"grp/a", true, {"grp", "grp/a", nullptr}, 0750},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(c.group ? MgxDir_CreatePath(P(c.path).c_str(), kMgxGroupDirectoryMode)
                            : MgxDir_CreatePath(P(c.path).c_str()));
        // Parents made on the way must carry the same mode as the last directory; the null entry
        // only fills the shorter row.
        for (const char* d : c.checked) {
            if (!d) continue;
            struct stat st = {};
            ASSERT_EQ(stat(P(d).c_str(), &st), 0) << d;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << d;
        }
    }
    ASSERT_TRUE(MgxDir_Create(P("single").c_str()));
    struct stat st = {};
    ASSERT_EQ(stat(P("single").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The umask belongs to the process, so it is put back for the tests that follow.
    umask(saved);
}

TEST_F(XplatFile, CreatePathCases) {
    Write("file", "x");
    struct Case {
        std::string path;
        bool ok;
    };
    // The rows run in order on one directory tree, and the second "a/b/c" relies on the first
    // having made it. Doubled and final slashes are accepted, while a name that is only a letter
    // and a colon is refused, alone or as the last component.
    const Case kCases[] = {
        {P("a/b/c"), true},     {P("a/b/c"), true},  // exists already
        {P("a\\b2"), true},  // a backslash is a name byte here, not a separator
        {P("m/n/"), true},   // final slash
        {P("p//q"), true},      {P("file"), false},  // a file is in the way
        {P("file/sub"), false}, {"", false},        {"D:", false}, {P("x:"), false},
    };
    for (const Case& c : kCases) EXPECT_EQ(MgxDir_CreatePath(c.path.c_str()), c.ok) << c.path;
    bool isDirectory = false;
    EXPECT_TRUE(MgxFile_Stat(P("a/b/c").c_str(), nullptr, nullptr, &isDirectory, nullptr));
    EXPECT_TRUE(isDirectory);
    EXPECT_TRUE(MgxFile_Stat(P("m/n").c_str(), nullptr, nullptr, &isDirectory, nullptr));
    EXPECT_FALSE(MgxDir_CreatePath(nullptr));
}

// ---------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------

TEST_F(XplatFile, ListingIsSortedCaseInsensitivelyThenByBytes) {
    for (const char* name : {"b", "a", "A", "C", "_x", ".hidden", "B10", "b2"}) Write(name, "");
    // Letters compare as lower case: "_" (95) comes before "a" (97), while upper-case folding
    // would put it after "Z" (90). Equal names fall back to their bytes, so "A" (65) precedes "a"
    // (97). Digits are compared as characters, so "B10" comes before "b2".
    const std::vector<std::string> expected = {".", "..", ".hidden", "_x", "A",
                                               "a", "b",  "B10",     "b2", "C"};
    EXPECT_EQ(List(dir_), expected);
    EXPECT_EQ(List(dir_ + "/"), expected) << "with and without the final slash";
}

TEST_F(XplatFile, ListingKeepsAttributes) {
    Write("file", "x");
    Write(".dot", "x");
    mkdir(P("sub").c_str(), 0755);
    symlink("sub", P("link").c_str());
    mkfifo(P("pipe").c_str(), 0600);
    Write("ro", "x");
    chmod(P("ro").c_str(), 0444);
    struct Case {
        const char* name;
        uint32_t attributes;
    };
    // Rows are in listing order, because the loop below reads one entry for each row. The
    // comparison is exact, so an entry must not carry extra attributes: the link to a directory is
    // a reparse point and nothing more.
    static const Case kCases[] = {
        {".", MGX_FILE_ATTRIBUTE_DIRECTORY},        {"..", MGX_FILE_ATTRIBUTE_DIRECTORY},
        {".dot", MGX_FILE_ATTRIBUTE_HIDDEN},        {"file", MGX_FILE_ATTRIBUTE_NORMAL},
        {"link", MGX_FILE_ATTRIBUTE_REPARSE_POINT},  // never a directory
        {"pipe", MGX_FILE_ATTRIBUTE_SYSTEM},        {"ro", MGX_FILE_ATTRIBUTE_READONLY},
        {"sub", MGX_FILE_ATTRIBUTE_DIRECTORY},
    };
    DirIterator* it = OpenDir(dir_.c_str());
    ASSERT_NE(it, nullptr);
    for (const Case& c : kCases) {
        const char* name = ReadDir(it);
        ASSERT_NE(name, nullptr) << c.name;
        EXPECT_STREQ(name, c.name);
        // Attributes belong to the entry ReadDir returned last, so they have to be fetched before
        // the next read.
        EXPECT_EQ(DirIterator_GetAttributes(it), c.attributes) << c.name;
    }
    EXPECT_EQ(ReadDir(it), nullptr);
    EXPECT_EQ(CloseDir(it), 1);
}

TEST_F(XplatFile, ListingSkipsUnconvertibleNamesAndStillEnds) {
    Write("good", "");
    // As the skipped name is the last one, ReadDir must move past it and report the end instead of
    // returning it.
    Write("zz\xff", "");  // last in order, and skipped
    EXPECT_EQ(List(dir_), (std::vector<std::string>{".", "..", "good"}));
}

TEST_F(XplatFile, ListingFailures) {
    Write("file", "x");
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    const Case kCases[] = {
        {"empty", "", MGX_ERROR_BAD_LENGTH},
        {"unconvertible", "/tmp/\xff", MGX_ERROR_BAD_LENGTH},
        {"pattern of 260", "/" + std::string(257, 'a'), MGX_ERROR_BAD_LENGTH},  // + "/*"
        {"pattern of 260 after a slash", "/" + std::string(257, 'a') + "/", MGX_ERROR_BAD_LENGTH},
        {"missing", P("missing"), ENOENT},
        {"a file", P("file"), ENOTDIR},
    };
    for (const Case& c : kCases) {
        errno = 0;
        EXPECT_EQ(OpenDir(c.path.c_str()), nullptr) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    errno = 0;
    EXPECT_EQ(OpenDir(nullptr), nullptr);
    EXPECT_EQ(errno, MGX_ERROR_BAD_LENGTH);
    // Relative paths at the limit: "path/*" of 259 units lists, of 260 does not.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string longest = std::string(200, 'a') + "/" + std::string(56, 'b');
    ASSERT_TRUE(MgxDir_CreatePath(longest.c_str()));
    DirIterator* it = OpenDir(longest.c_str());
    EXPECT_NE(it, nullptr) << "pattern of 259 units";
    CloseDir(it);
    std::string tooLong = longest + "c";
    // The longer directory really exists, so its pattern of 260 units is the only reason left for
    // OpenDir to refuse it.
    ASSERT_TRUE(MgxDir_CreatePath(tooLong.c_str()));
    EXPECT_EQ(OpenDir(tooLong.c_str()), nullptr);
    EXPECT_EQ(errno, MGX_ERROR_BAD_LENGTH);
    ASSERT_EQ(chdir("/"), 0);

    errno = 0;
    // Null handles are answered with an error instead of being dereferenced. ReadDir also returns
    // null at the normal end, so errno is what tells the two apart.
    EXPECT_EQ(ReadDir(nullptr), nullptr);
    EXPECT_EQ(errno, MGX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(CloseDir(nullptr), -1);
    EXPECT_EQ(errno, MGX_ERROR_INVALID_HANDLE);
}

TEST_F(XplatFile, ListingHoldsNoDescriptor) {
    DirIterator* it = OpenDir(dir_.c_str());
    ASSERT_NE(it, nullptr);
    // POSIX open returns the lowest free number. If the listing held descriptor 5, this probe
    // would get 6, and after CloseDir the second probe would get 5; equal numbers mean CloseDir
    // had none to release.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int before = probe;
    close(probe);
    CloseDir(it);
    probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(probe, before) << "the listing was read whole and its descriptor closed";
    close(probe);
}

// ---------------------------------------------------------------------------
// Disk space
// ---------------------------------------------------------------------------

TEST_F(XplatFile, DiskSpace) {
    uint64_t total = 1, freeBytes = 1;
    // Starts with text so that the check below proves that success clears the message.
    char error[64] = "stale";
    ASSERT_TRUE(MgxDisk_GetSpace(dir_.c_str(), &total, &freeBytes, error, sizeof error));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);
    EXPECT_STREQ(error, "");

    EXPECT_FALSE(MgxDisk_GetSpace(P("missing").c_str(), &total, &freeBytes, error, sizeof error));
    // A failure sets both figures to zero instead of leaving those of the previous successful
    // call, and explains itself in the error buffer.
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_STRNE(error, "");
    // The error buffer and its size may be left out.
    EXPECT_FALSE(MgxDisk_GetSpace(nullptr, &total, &freeBytes));

    // An injected figure stands for the free space of every volume.
    const uint64_t injected = 12345;
    MgxDisk_SetFreeSpaceForTest(&injected);
    ASSERT_TRUE(MgxDisk_GetSpace(dir_.c_str(), &total, &freeBytes));
    EXPECT_EQ(freeBytes, injected);
    // The total must stay at least as large as the injected free space, so callers never see more
    // free than total.
    EXPECT_GE(total, injected);
    // Injection replaces only the figure: the path is still looked up, and a missing one still
    // fails.
    EXPECT_FALSE(MgxDisk_GetSpace(P("missing").c_str(), &total, &freeBytes));
    // Null ends the injection. It is shared by the whole process and would otherwise distort later
    // queries.
    MgxDisk_SetFreeSpaceForTest(nullptr);
    ASSERT_TRUE(MgxDisk_GetSpace(dir_.c_str(), &total, &freeBytes));
    EXPECT_LE(freeBytes, total);
}
