// Local directory sources: listing, busy files, post-processing.
#include "ingest/mg_log_source_local.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct LocalFixture {
    TempDir dir;
    std::string root = dir.path() + "/in/";
    std::string move = dir.path() + "/moved/";
    LocalLogSource source;
    LocalFixture() {
        fs::create_directories(root);
        source.databaseLabel = "db";
        source.sourceLabel = "src";
        source.directory = root.c_str();
        source.pattern = "*.log";
        source.movePath = move.c_str();
    }
    void Make(const std::string& relative, const std::string& text = "x\n") {
        fs::create_directories(fs::path(root + relative).parent_path());
        WriteFile(root + relative, text);
    }
    std::vector<std::string> List() {
        LogFileQueue queue;
        HFPGetLogList(source, &queue);
        std::vector<std::string> out;
        for (CacheNode* n = queue.head; n; n = n->next)
            out.push_back(n->name + root.size() + std::string(n->compressed ? " gz" : ""));
        return out;
    }
};

TEST(HFPGetLogList, MatchesPatternSkipsDoneAndMarksGzip) {
    LocalFixture f;
    for (const char* name : {"a.log", "b.log.gz", "c.log.done", "C.LOG.DONE", "d.txt", "E.LOG"})
        f.Make(name);
    f.Make("sub/x.log");
    f.Make("_TempVMTCloud_/unpacking.log");
    EXPECT_EQ(f.List(), (std::vector<std::string>{"a.log", "b.log.gz gz", "E.LOG"}));
    // A pattern that matches every name: the finished files still stay out.
    f.source.pattern = "*";
    EXPECT_EQ(f.List(), (std::vector<std::string>{"a.log", "b.log.gz gz", "d.txt", "E.LOG"}));
    f.source.pattern = "*.log";
    f.source.processSubdirectories = true;
    EXPECT_EQ(f.List(), (std::vector<std::string>{"a.log", "b.log.gz gz", "E.LOG", "sub/x.log"}));
    // A link to a directory outside is never walked.
    fs::create_directories(f.dir.file("outside"));
    WriteFile(f.dir.file("outside/o.log"), "x\n");
    fs::create_directory_symlink(f.dir.file("outside"), f.root + "link");
    EXPECT_EQ(f.List().size(), 4u);
}

TEST(HFPGetLogList, SkipsFilesWhosePostProcessedNameWouldNotFit) {
    LocalFixture f;
    // A deep directory (listings stop below 260 characters) and a long
    // name, so that "<path>.done" would pass the name fields.
    std::string deep = f.root;
    while (deep.size() < 250) deep += "dddddddddd/";
    fs::create_directories(deep);
    std::string longName = std::string(kMaxRenamePathLength + 1 - deep.size() - 4, 'n') + ".log";
    WriteFile(deep + longName, "x\n");
    WriteFile(deep + "short.log", "x\n");
    f.source.directory = deep.c_str();
    JournalCapture journal;
    EXPECT_EQ(f.List().size(), 1u);
    EXPECT_EQ(journal.Count("Skipping log source filename 'db:src:" + deep + longName +
                            "' which would exceed the configured post processing pathname length"),
              1);
    f.source.postAction = LPA_REMOVE;
    EXPECT_EQ(f.List().size(), 2u);
}

TEST(PostProcessLogFile, RenameUsesDupNamesWhenTheTargetExists) {
    LocalFixture f;
    for (int round = 0; round < 3; ++round) {
        f.Make("a.log");
        EXPECT_EQ(PostProcessLogFile(f.source, (f.root + "a.log").c_str()), CS_RENAMED);
    }
    EXPECT_TRUE(fs::exists(f.root + "a.log.done"));
    EXPECT_TRUE(fs::exists(f.root + "dup0001_a.log.done"));
    EXPECT_TRUE(fs::exists(f.root + "dup0002_a.log.done"));
    EXPECT_FALSE(fs::exists(f.root + "a.log"));
}

TEST(PostProcessLogFile, RemoveAndMoveKeepingSubdirectories) {
    LocalFixture f;
    f.Make("r.log");
    f.source.postAction = LPA_REMOVE;
    EXPECT_EQ(PostProcessLogFile(f.source, (f.root + "r.log").c_str()), CS_DELETED);
    EXPECT_FALSE(fs::exists(f.root + "r.log"));

    f.source.postAction = LPA_MOVE;
    f.source.processSubdirectories = true;
    f.Make("sub/x.log", "one\n");
    JournalCapture journal;
    EXPECT_EQ(PostProcessLogFile(f.source, (f.root + "sub/x.log").c_str()), CS_MOVED);
    EXPECT_EQ(ReadFile(f.move + "sub/x.log"), "one\n");
    EXPECT_EQ(journal.Count("MOVE log source file 'db:src:" + f.root +
                            "sub/x.log' created directory tree '" + f.move + "sub/'"),
              1);
    f.Make("sub/x.log", "two\n");
    EXPECT_EQ(PostProcessLogFile(f.source, (f.root + "sub/x.log").c_str()), CS_MOVED);
    EXPECT_EQ(ReadFile(f.move + "sub/dup0001_x.log"), "two\n");

    f.source.processSubdirectories = false;
    f.Make("y.log");
    fs::remove_all(f.move);  // the move directory is gone: the move fails
    EXPECT_EQ(PostProcessLogFile(f.source, (f.root + "y.log").c_str()), CS_FAILED);
    EXPECT_TRUE(fs::exists(f.root + "y.log"));
}

// A name that does not lie below the directory (from a checkpoint copied
// from elsewhere or edited by hand) is never renamed, deleted or moved:
// the move would cut the directory's length off a name that is not even
// that long.
TEST(PostProcessLogFile, RefusesNamesOutsideTheDirectory) {
    LocalFixture f;
    const std::string in = f.root.substr(0, f.root.size() - 1);  // ".../in"
    const std::string outside[] = {f.dir.file("outside.log"), f.root + "../outside.log",
                                   in + "2/x.log", f.dir.file("o")};
    for (const std::string& name : outside) {
        fs::create_directories(fs::path(name).parent_path());
        WriteFile(name, "kept\n");
    }
    f.source.processSubdirectories = true;
    for (int32_t action : {LPA_RENAME, LPA_REMOVE, LPA_MOVE}) {
        f.source.postAction = action;
        for (const std::string& name : outside) {
            SCOPED_TRACE(std::to_string(action) + " " + name);
            JournalCapture journal;
            EXPECT_EQ(PostProcessLogFile(f.source, name.c_str()), CS_FAILED);
            EXPECT_EQ(ReadFile(name), "kept\n");
            EXPECT_EQ(journal.Count("Refusing to post process log source file 'db:src:" + name +
                                    "' outside the source's directory '" + f.root + "'"),
                      1);
        }
    }
    EXPECT_FALSE(fs::exists(f.move));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 4);
}

TEST(HFPRenameOrCopyLogFile, RefusesAnExistingTarget) {
    TempDir dir;
    WriteFile(dir.file("a"), "a");
    WriteFile(dir.file("b"), "b");
    EXPECT_EQ(HFPRenameOrCopyLogFile(false, dir.file("a").c_str(), dir.file("b").c_str()), 1);
    EXPECT_EQ(ReadFile(dir.file("b")), "b");
    EXPECT_EQ(HFPRenameOrCopyLogFile(false, dir.file("a").c_str(), dir.file("c").c_str()), 0);
    EXPECT_EQ(ReadFile(dir.file("c")), "a");
}

TEST(HFPRenameOrCopyLogFile, MovesAcrossFileSystemsByACopy) {
    // /dev/shm is a memory file system apart from the temporary folder's,
    // so the rename is refused and the file is copied, then deleted.
    char other[] = "/dev/shm/vmt_move_XXXXXX";
    if (mkdtemp(other) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    TempDir dir;
    std::string source = std::string(other) + "/a.log";
    WriteFile(source, "one\ntwo\n");
    // What a kill in the middle of an earlier copy left: the copy is made
    // under this name and takes the log's name only once it is whole.
    WriteFile(dir.file("a.log.part"), "on");
    EXPECT_EQ(HFPRenameOrCopyLogFile(true, source.c_str(), dir.file("a.log").c_str()), 0);
    EXPECT_EQ(ReadFile(dir.file("a.log")), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(dir.file("a.log.part")));

    // A link under the copy's name is removed, not written through.
    WriteFile(dir.file("outside"), "kept");
    fs::create_symlink(dir.file("outside"), dir.file("b.log.part"));
    source = std::string(other) + "/b.log";
    WriteFile(source, "three\n");
    EXPECT_EQ(HFPRenameOrCopyLogFile(true, source.c_str(), dir.file("b.log").c_str()), 0);
    EXPECT_EQ(ReadFile(dir.file("b.log")), "three\n");
    EXPECT_EQ(ReadFile(dir.file("outside")), "kept");
    EXPECT_FALSE(fs::exists(dir.file("b.log.part")));
    fs::remove_all(other);
}

TEST(LogFileLooksBusy, ChangedSinceListingOrRecentlyModified) {
    constexpr int64_t s = 1000000000;
    CacheNode listed;
    listed.size = 100;
    listed.modifiedNs = 1000 * s;
    struct Case {
        const char* what;
        uint64_t size;
        int64_t modified;
        int64_t now;
        bool busy;
    };
    const Case cases[] = {
        {"quiet and unchanged", 100, 1000 * s + 5, 1010 * s, false},
        {"grew since listing", 120, 1000 * s + 5, 1010 * s, true},
        {"touched since listing", 100, 1004 * s, 1010 * s, true},
        {"modified 1.5 s ago", 100, 1000 * s + s / 2, 1002 * s, true},
        {"modified exactly 2 s ago", 100, 1000 * s, 1002 * s, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogFileLooksBusy(listed, c.size, c.modified, c.now), c.busy) << c.what;
}

}  // namespace
