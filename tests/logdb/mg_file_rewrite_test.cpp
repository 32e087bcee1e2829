// Whole-file replacement: the old file stays until the commit (also once the
// new one is finished), and a crash (a child killed before or after the
// rename) leaves the old or the new file whole.
#include "logdb/mg_file_rewrite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(FileRewrite, TheOldFileStaysUntilTheCommit) {
    TempDir dir;
    const std::string path = dir.file("a.cnt");
    WriteFile(path, "old");
    {
        FileRewrite rewrite;
        ASSERT_TRUE(rewrite.Open(path.c_str()));
        EXPECT_EQ(rewrite.TemporaryPath(), path + kRewriteSuffix);
        fputs("new content", rewrite.Stream());
        EXPECT_EQ(ReadFile(path), "old");
        ASSERT_TRUE(rewrite.Commit());
        EXPECT_EQ(rewrite.Stream(), nullptr);
    }
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_FALSE(fs::exists(path + kRewriteSuffix));

    // Abandoned (or going out of scope): the old file, no temporary file.
    {
        FileRewrite rewrite;
        ASSERT_TRUE(rewrite.Open(path.c_str()));
        fputs("lost", rewrite.Stream());
    }
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_FALSE(fs::exists(path + kRewriteSuffix));

    // Closed or finished, the temporary file is whole and closed, and waits:
    // for the commit, or for an abandon that removes it.
    for (bool commit : {false, true}) {
        FileRewrite rewrite;
        ASSERT_TRUE(rewrite.Open(path.c_str()));
        fputs(commit ? "finished" : "dropped", rewrite.Stream());
        ASSERT_TRUE(commit ? rewrite.Close() : rewrite.Finish());
        ASSERT_TRUE(rewrite.Finish());
        EXPECT_EQ(rewrite.Stream(), nullptr);
        EXPECT_EQ(ReadFile(path + kRewriteSuffix), commit ? "finished" : "dropped");
        EXPECT_EQ(ReadFile(path), "new content");
        if (commit) {
            ASSERT_TRUE(rewrite.Commit());
            EXPECT_EQ(ReadFile(path), "finished");
            WriteFile(path, "new content");
        }
    }
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_FALSE(fs::exists(path + kRewriteSuffix));

    // A target that cannot be replaced: false, nothing left behind.
    fs::create_directories(dir.file("d.cnt/inside"));
    FileRewrite blocked;
    ASSERT_TRUE(blocked.Open(dir.file("d.cnt").c_str()));
    EXPECT_FALSE(blocked.Commit());
    EXPECT_FALSE(fs::exists(dir.file("d.cnt") + kRewriteSuffix));
    FileRewrite missing;
    EXPECT_FALSE(missing.Open(dir.file("no/such/dir").c_str()));
    EXPECT_FALSE(missing.Finish());
    EXPECT_FALSE(missing.Commit());
}

TEST(FileRewrite, AKilledWriterLeavesTheOldOrTheNewFile) {
    TempDir dir;
    const std::string path = dir.file("a.set");
    const std::string big(1 << 20, 'n');
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        WriteFile(path, "old");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileRewrite rewrite;
            if (!rewrite.Open(path.c_str())) _exit(2);
            fwrite(big.data(), 1, big.size(), rewrite.Stream());
            if (commit && !rewrite.Commit()) _exit(3);
            _exit(0);  // no destructor runs: as if killed here
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string now = ReadFile(path);
        EXPECT_TRUE(commit ? now == big : now == "old");
        // The next rewrite reuses a leftover temporary file.
        FileRewrite again;
        ASSERT_TRUE(again.Open(path.c_str()));
        fputs("again", again.Stream());
        ASSERT_TRUE(again.Commit());
        EXPECT_EQ(ReadFile(path), "again");
    }
}

// Content that cannot all reach the temporary file (here: past a file size
// limit, as a full disk would refuse it) fails the commit and leaves the old
// file: refused when the stream's buffer is written out at the close, and
// refused while writing, past the buffer, to a writer that does not look at
// what fwrite returns.
TEST(FileRewrite, ContentTheFileCannotTakeFailsTheCommit) {
    TempDir dir;
    const std::string path = dir.file("a.cnt");
    for (const size_t bytes : {kRewriteBufferBytes / 8, 3 * kRewriteBufferBytes}) {
        SCOPED_TRACE(bytes);
        WriteFile(path, "old");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            const std::string content(bytes, 'n');
            FileRewrite rewrite;
            if (!rewrite.Open(path.c_str())) _exit(3);
            fwrite(content.data(), 1, content.size(), rewrite.Stream());
            _exit(rewrite.Commit() ? 4 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2 no limit, 3 no open, 4 committed";
        EXPECT_EQ(ReadFile(path), "old");
        EXPECT_FALSE(fs::exists(path + kRewriteSuffix));
    }
}

}  // namespace
