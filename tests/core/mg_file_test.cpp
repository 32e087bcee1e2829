/*
 * Exercises path splitting, file facts, directory sizing and two ways of deleting a directory
 * tree, mostly against real files under a temporary directory. The resumable way is a job: create
 * it with an operation budget and a time budget, run it while it answers RC_MORE_WORK, read its
 * error count, then destroy it through the same pointer. DeleteDirectory does the deletion in a
 * single call, and the link tests put both ways through the same layout. Node lists and the paths
 * built through parent nodes have a test of their own that needs no disk.
 */
#include "core/mg_file.h"

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Each test gets a new fixture object from gtest and so its own empty temporary directory. A test
// that changes the working directory must put it back itself, because that belongs to the process
// and not to the fixture.
class FileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    // Creates missing parent directories first, since opening an ofstream does not. The stream is
    // a temporary, so it closes at the end of the statement and the full size is on disk for the
    // next call.
    void Write(const std::string& relative, size_t size) const {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        std::ofstream(Path(relative), std::ios::binary) << std::string(size, 'x');
    }
    // tree/ {a (10 bytes), b (20 bytes), sub/ (empty)}
    std::string SmallTree() const {
        Write("tree/a", 10);
        Write("tree/b", 20);
        fs::create_directories(Path("tree/sub"));
        return Path("tree");
    }
    // Runs a delete job to the end and returns the number of runs.
    static int RunToEnd(NodeStack* job, int limit = 10000) {
        // The run that reports success is counted too, so a job done at once gives 1. A result
        // other than success or more work is recorded as a test failure and gives -1.
        for (int runs = 1; runs <= limit; ++runs) {
            ResultCode rc = RunDirectoryDeleteJob(job);
            if (rc == RC_SUCCESS) return runs;
            EXPECT_EQ(rc, RC_MORE_WORK);
            if (rc != RC_MORE_WORK) return -1;
        }
        // Giving up after limit runs turns a job without progress into a failed comparison in the
        // caller instead of a hang.
        return -1;
    }

    TempDir m_temp{"mg_file_test."};
    // Must stay declared after m_temp: members are initialised in declaration order, and this one
    // reads its path.
    std::string m_root = m_temp.path();
};

// The directory is the text before the last slash and the filename the text after it. A trailing
// slash therefore gives an empty filename, while a path without a slash, such as access.log or d:,
// is all filename.
TEST(cFile, SplitsPathsAndOnlyUpperCasesDriveLetters) {
    struct Case {
        const char* path;
        const char* pathname;
        const char* directory;
        const char* filename;
    } const kCases[] = {
        {"c:\\logs\\a.log", "C:/logs/a.log", "C:/logs", "a.log"},
        {"logs/a.log", "logs/a.log", "logs", "a.log"},  // not a drive: kept as is
        {"access.log", "access.log", "", "access.log"},
        {"/var/log/", "/var/log/", "/var/log", ""},
        {"d:", "D:", "", "D:"},
    };
    for (const auto& c : kCases) {
        cFile file(c.path);
        EXPECT_STREQ(file.GetPathname(), c.pathname) << c.path;
        EXPECT_STREQ(file.GetDirectory(), c.directory) << c.path;
        EXPECT_STREQ(file.GetFilename(), c.filename) << c.path;
    }
}

TEST(cFile, NullAndOverLongPathsGiveTheEmptyObject) {
    std::string longPath(kFilePathMax + 1, 'a');
    // The cast gives both list elements one type; a bare nullptr beside a const char* would keep
    // the loop's list type from being deduced.
    for (const char* path : {static_cast<const char*>(nullptr), longPath.c_str()}) {
        cFile file(path);
        EXPECT_STREQ(file.GetPathname(), "");
        EXPECT_STREQ(file.GetFilename(), "");
        EXPECT_FALSE(file.Exists());
    }
    // Exactly at the limit, one character shorter than the rejected path, so the pair pins the
    // boundary.
    std::string longest(kFilePathMax, 'a');
    EXPECT_EQ(cFile(longest.c_str()).GetPathname(), longest);
}

TEST_F(FileTest, cFileRecordsFileSystemFacts) {
    Write("file.txt", 1234);
    cFile file(Path("file.txt").c_str());
    EXPECT_TRUE(file.Exists());
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_EQ(file.GetSize(), 1234);
    struct stat st;
    ASSERT_EQ(stat(Path("file.txt").c_str(), &st), 0);
    EXPECT_EQ(file.GetModifiedTime(), st.st_mtime);

    cFile dir(m_root.c_str());
    EXPECT_TRUE(dir.Exists());
    EXPECT_TRUE(dir.IsDirectory());
    // A directory reports size 0, even where stat gives a nonzero st_size for it.
    EXPECT_EQ(dir.GetSize(), 0);

    cFile missing(Path("missing").c_str());
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.GetSize(), 0);
}

TEST_F(FileTest, cFileKeepsTheCaseOfARelativeName) {
    // "lower" and "Lower" are different files here.
    Write("lower", 3);
    // The relative name resolves against the working directory, so the test moves into m_root and
    // has to return before later tests run.
    std::string cwd = fs::current_path();
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    // If the first letter were upper-cased as in a drive path, this would look for "Lower", which
    // was not created, and Exists would be false.
    cFile file("lower");
    EXPECT_STREQ(file.GetPathname(), "lower");
    EXPECT_TRUE(file.Exists());
    EXPECT_EQ(file.GetSize(), 3);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(FileTest, DeleteJobWithUnlimitedBudgetRemovesTheTreeInOneRun) {
    std::string tree = SmallTree();
    NodeStack* job = nullptr;
    // The trailing slash must not matter. The two closing flags are journalFailures and
    // stopOnError, in that order.
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, (tree + "/").c_str(), kJobBudgetUnlimited,
                                       kJobBudgetUnlimited, true, false),
              RC_SUCCESS);
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(job->ErrorCount(), 0);
    // A finished job may be run again and repeats its success. This has to come before the destroy
    // call, which sets the caller's pointer to null.
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_SUCCESS);
    EXPECT_EQ(DestroyDirectoryDeleteJob(&job), RC_SUCCESS);
    EXPECT_EQ(job, nullptr);
}

TEST_F(FileTest, DeleteJobWithOneOperationRemovesOneItemPerRun) {
    std::string tree = SmallTree();
    NodeStack* job = nullptr;
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, tree.c_str(), 1, kJobBudgetUnlimited, true, false),
              RC_SUCCESS);
    // Counts the root plus everything below it, so SmallTree gives 1 + 3 = 4. The check on n
    // matters because the iterator's constructor throws when the directory is gone.
    auto items = [&] {
        int n = fs::exists(tree) ? 1 : 0;
        if (n) n += int(std::distance(fs::recursive_directory_iterator(tree), {}));
        return n;
    };
    ASSERT_EQ(items(), 4);
    // Four items at one operation each: three runs leave 3, 2 and 1 items and ask for more, and
    // the fourth removes the root and reports success.
    for (int left = 3; left >= 1; --left) {
        EXPECT_EQ(RunDirectoryDeleteJob(job), RC_MORE_WORK);
        EXPECT_EQ(items(), left);
    }
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_SUCCESS);
    EXPECT_EQ(items(), 0);
    DestroyDirectoryDeleteJob(&job);
}

TEST_F(FileTest, DeleteJobFinishesWithTinyBudgets) {
    struct Case {
        uint32_t maxOperations;
        uint32_t maxMilliseconds;
    } const kCases[] = {{kJobBudgetUnlimited, 0}, {1, 0}, {0, kJobBudgetUnlimited}};
    // A budget of zero must still let each run get something done, or RunToEnd would reach its
    // limit and return -1.
    for (const auto& c : kCases) {
        // Rebuilt for each case because the previous job removed it. The tree has 3 * 4 = 12 files
        // of 0 to 3 bytes, two directory levels below the root.
        for (int d = 0; d < 3; ++d)
            for (int f = 0; f < 4; ++f)
                Write("deep/d" + std::to_string(d) + "/e/f" + std::to_string(f), size_t(f));
        NodeStack* job = nullptr;
        ASSERT_EQ(CreateDirectoryDeleteJob(&job, Path("deep").c_str(), c.maxOperations,
                                           c.maxMilliseconds, true, true),
                  RC_SUCCESS);
        int runs = RunToEnd(job);
        EXPECT_GT(runs, 1);
        EXPECT_FALSE(fs::exists(Path("deep")));
        EXPECT_EQ(job->ErrorCount(), 0);
        DestroyDirectoryDeleteJob(&job);
    }
}

// A tree holding links to an outside directory, an outside file and nowhere
// loses the links, never what they point to.
TEST_F(FileTest, WalkersRemoveLinksWithoutFollowingThem) {
    Write("outside/keep.txt", 5);
    Write("outside/inner/keep2.txt", 6);
    // Called twice, since the job consumes the first tree before DeleteDirectory gets its turn.
    auto makeTree = [&] {
        Write("tree/a/file", 3);
        fs::create_directory_symlink(Path("outside"), Path("tree/a/dirlink"));
        fs::create_symlink(Path("outside/keep.txt"), Path("tree/filelink"));
        fs::create_symlink(Path("nowhere"), Path("tree/broken"));
    };
    makeTree();
    NodeStack* job = nullptr;
    // One operation and no time per run makes the job stop and resume among the links, not just
    // pass them in one sweep.
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, Path("tree").c_str(), 1, 0, true, true), RC_SUCCESS);
    EXPECT_GT(RunToEnd(job), 1);
    DestroyDirectoryDeleteJob(&job);
    // symlink_status looks at the path itself, so a link left in its place would still count as
    // existing; plain exists would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
    EXPECT_TRUE(fs::exists(Path("outside/keep.txt")));
    EXPECT_TRUE(fs::exists(Path("outside/inner/keep2.txt")));

    makeTree();
    EXPECT_TRUE(DeleteDirectory(Path("tree").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
    EXPECT_TRUE(fs::exists(Path("outside/keep.txt")));
    EXPECT_TRUE(fs::exists(Path("outside/inner/keep2.txt")));
}

// A start path that is itself a link is not walked: the directory it
// points to keeps its files.
TEST_F(FileTest, AStartPathThatIsALinkIsNotWalked) {
    Write("outside/keep.txt", 5);
    fs::create_directory_symlink(Path("outside"), Path("link"));
    NodeStack* job = nullptr;
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, Path("link").c_str(), kJobBudgetUnlimited,
                                       kJobBudgetUnlimited, true, false),
              RC_SUCCESS);
    // The first run reports why the walk could not start, and later runs give a general failure.
    // The job still has to be destroyed.
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_NOT_FOUND);
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_FAILURE);
    DestroyDirectoryDeleteJob(&job);
    EXPECT_FALSE(DeleteDirectory(Path("link").c_str()));
    EXPECT_TRUE(fs::exists(Path("outside/keep.txt")));
    // Sizing does not follow the start link either: the 5 bytes of keep.txt are not counted.
    EXPECT_EQ(GetDirectorySize(Path("link").c_str(), nullptr), 0);
}

// A file that cannot be deleted: listed as a file, then replaced by a
// non-empty directory before its turn comes (unlink refuses directories).
TEST_F(FileTest, UndeletableFileIsCountedOrStopsTheJob) {
    for (bool stopOnError : {false, true}) {
        // A new capture for each pass, so entries journalled by the first cannot satisfy the
        // search in the second.
        JournalCapture journal;
        bool journalFailures = !stopOnError;
        Write("tree/victim", 1);
        NodeStack* job = nullptr;
        ASSERT_EQ(CreateDirectoryDeleteJob(&job, Path("tree").c_str(), kJobBudgetUnlimited, 0,
                                           journalFailures, stopOnError),
                  RC_SUCCESS);
        // With no time budget every run reads one entry; one more run ends
        // the listing. Count the entries the listing will show.
        int entries = 0;
        DIR* dir = opendir(Path("tree").c_str());
        while (readdir(dir)) ++entries;
        closedir(dir);
        // With ".", ".." and "victim" listed, entries is 3 and the loop makes 4 runs: three reads
        // and the one that finds the end. Nothing has been deleted at that point.
        for (int i = 0; i <= entries; ++i) ASSERT_EQ(RunDirectoryDeleteJob(job), RC_MORE_WORK);
        ASSERT_TRUE(fs::exists(Path("tree/victim")));
        // The swap must happen after the listing and before the next run: the job already holds
        // victim as a file and will call for its removal as one.
        fs::remove(Path("tree/victim"));
        Write("tree/victim/inside", 1);

        if (stopOnError) {
            // The job stays on the failing file, so running it again tries again and adds a second
            // error.
            EXPECT_EQ(RunDirectoryDeleteJob(job), RC_DELETE_FAILED);
            EXPECT_EQ(RunDirectoryDeleteJob(job), RC_DELETE_FAILED);
            EXPECT_EQ(job->ErrorCount(), 2);
        } else {
            // Without stopOnError the job ends in RC_SUCCESS although items remain, so ErrorCount
            // is what tells a caller about the leftovers.
            EXPECT_EQ(RunToEnd(job), 2);  // the file, then its directory
            EXPECT_EQ(job->ErrorCount(), 2);
        }
        EXPECT_TRUE(fs::exists(Path("tree/victim/inside")));
        // The number in brackets is errno: EISDIR from unlinking a directory, ENOTEMPTY from
        // removing one that still holds victim.
        std::string fileEntry = "Failed deleting file '" + Path("tree/victim") + "' (" +
                                std::to_string(EISDIR) + ")";
        std::string dirEntry = "Failed deleting directory '" + Path("tree") + "' (" +
                               std::to_string(ENOTEMPTY) + ")";
        EXPECT_EQ(journal.Find(fileEntry).has_value(), journalFailures);
        EXPECT_EQ(journal.Find(dirEntry).has_value(), journalFailures);
        DestroyDirectoryDeleteJob(&job);
        // The next pass writes tree/victim as a plain file, which would fail while a directory of
        // that name exists.
        fs::remove_all(Path("tree"));
    }
}

TEST_F(FileTest, DeleteJobArgumentsAndMissingDirectory) {
    // A marker address that is not dereferenced; finding it unchanged shows that a rejected create
    // leaves the output pointer alone.
    NodeStack* job = reinterpret_cast<NodeStack*>(0x1);
    EXPECT_EQ(CreateDirectoryDeleteJob(&job, nullptr, 1, 1, false, false), RC_INVALID_ARGUMENT);
    EXPECT_EQ(CreateDirectoryDeleteJob(&job, "", 1, 1, false, false), RC_INVALID_ARGUMENT);
    EXPECT_EQ(job, reinterpret_cast<NodeStack*>(0x1));
    NodeStack* none = nullptr;
    EXPECT_EQ(DestroyDirectoryDeleteJob(&none), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DestroyDirectoryDeleteJob(nullptr), RC_INVALID_ARGUMENT);

    job = nullptr;
    // Creating a job does not check that the directory exists; the first run finds that out.
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, Path("missing").c_str(), 1, 1, true, false),
              RC_SUCCESS);
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_NOT_FOUND);
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_FAILURE);
    DestroyDirectoryDeleteJob(&job);
}

TEST_F(FileTest, DestroyingAJobMidwayLeavesTheRestOnDisk) {
    std::string tree = SmallTree();
    NodeStack* job = nullptr;
    ASSERT_EQ(CreateDirectoryDeleteJob(&job, tree.c_str(), 1, kJobBudgetUnlimited, true, false),
              RC_SUCCESS);
    EXPECT_EQ(RunDirectoryDeleteJob(job), RC_MORE_WORK);
    EXPECT_EQ(DestroyDirectoryDeleteJob(&job), RC_SUCCESS);
    // One operation removed one item, and sub surviving means that it was not the first to go.
    EXPECT_TRUE(fs::exists(tree + "/sub"));
}

TEST(AnyNode, ListsAndPaths) {
    AnyNode head, root, child;
    EXPECT_EQ(AnyNode::Init(&root, nullptr, nullptr), RC_INVALID_ARGUMENT);
    EXPECT_EQ(AnyNode::Init(&root, "", nullptr), RC_INVALID_ARGUMENT);
    // The rejected calls above leave root usable, and the trailing slash is dropped from the
    // stored name.
    ASSERT_EQ(AnyNode::Init(&root, "/data/db/", nullptr), RC_SUCCESS);
    ASSERT_EQ(AnyNode::Init(&child, "day", &root), RC_SUCCESS);
    EXPECT_EQ(root.Name(), "/data/db");
    std::string path;
    ASSERT_EQ(AnyNode::FullPath(&child, &path, 261), RC_SUCCESS);
    EXPECT_EQ(path, "/data/db/day");
    // The last argument asks for spare room after the text: the path has 12 characters, so the
    // capacity must be at least 12 + 261 = 273.
    EXPECT_GE(path.capacity(), path.size() + 261);

    EXPECT_EQ(AnyNode::Append(&head, nullptr), RC_INVALID_ARGUMENT);
    EXPECT_EQ(AnyNode::Append(&head, &child), RC_SUCCESS);
    EXPECT_TRUE(child.InList());
    // A node can be in one list at a time, so appending it again fails even for the same list.
    EXPECT_EQ(AnyNode::Append(&head, &child), RC_FAILURE);
    // Init takes a node out of its list.
    ASSERT_EQ(AnyNode::Init(&child, "other", &root), RC_SUCCESS);
    EXPECT_FALSE(child.InList());
}

TEST_F(FileTest, DirectorySizeMatchesDuForRegularFiles) {
    Write("tree/a", 100);
    Write("tree/sub/b", 5000);
    Write("tree/sub/deeper/c", 70000);
    Write("tree/sub/empty", 0);
    Write("tree/.hidden", 999);
    Write("outside/big", 123456);
    fs::create_directory_symlink(Path("outside"), Path("tree/sub/link"));
    fs::create_symlink(Path("outside/big"), Path("tree/filelink"));

    // An independent count: find -type f leaves out symbolic links, the name filter leaves out dot
    // files, and du -b adds up file lengths instead of disk blocks.
    std::string expected = Shell("find '" + Path("tree") +
                                 "' -type f ! -name '.*' -print0 | du -cb --files0-from=- | "
                                 "tail -1 | cut -f1");
    // Stops here when the command gave nothing, because stoll throws on an empty string.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(GetDirectorySize(Path("tree").c_str(), nullptr), std::stoll(expected));
    // 100 + 5000 + 70000 + 0 = 75100. The 999 hidden bytes and the linked 123456 are left out.
    EXPECT_EQ(GetDirectorySize((Path("tree") + "/").c_str(), nullptr), 75100);

    // A walk cancelled from the start gives 0, the same answer as for a missing directory.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(GetDirectorySize(Path("tree").c_str(), &cancel), 0);
    EXPECT_EQ(GetDirectorySize(Path("missing").c_str(), nullptr), 0);
    EXPECT_EQ(GetDirectorySize("/t", nullptr), 0);
}

TEST_F(FileTest, DeleteDirectoryPathRules) {
    // A directory that is already absent counts as deleted.
    EXPECT_TRUE(DeleteDirectory(Path("missing").c_str()));
    EXPECT_TRUE(DeleteDirectory("zq"));  // short, but not there

    std::string cwd = fs::current_path();
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    fs::create_directory("ab");
    // An existing directory with a two-character path is refused, while the missing "zq" above
    // succeeds. The chdir is what makes so short a path possible here.
    EXPECT_FALSE(DeleteDirectory("ab"));
    EXPECT_TRUE(fs::exists("ab"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    SmallTree();
    Write("tree/sub/x/y/z", 4);
    EXPECT_TRUE(DeleteDirectory((Path("tree") + "/").c_str()));
    EXPECT_FALSE(fs::exists(Path("tree")));
}

}  // namespace
