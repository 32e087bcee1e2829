// The process check against real processes: copies of a program that
// sleeps, named "vmtally", in two directories.
#include "service/mg_process_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/wait_for.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The waits of these cases end within ten seconds.
bool WaitFor(const std::function<bool()>& condition) { return ::WaitFor(condition, 10000, 5); }

class ProcessScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const TempDir* dir : {&a_, &b_}) fs::copy_file("/bin/sleep", dir->file("vmtally"));
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Starts `program` sleeping; returns once it runs as "vmtally".
    pid_t Start(const std::string& program) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "vmtally", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        started_.push_back(pid);
        EXPECT_TRUE(WaitFor([&] {
            std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
            return comm == "vmtally\n";
        }));
        return pid;
    }
    std::vector<pid_t> Find(const std::string& program) {
        std::vector<pid_t> pids;
        EXPECT_TRUE(FindProgramProcesses("vmtally", program, &pids));
        return pids;
    }

    TempDir a_{"mg_scan_a_"};
    TempDir b_{"mg_scan_b_"};
    std::vector<pid_t> started_;
};

TEST_F(ProcessScanTest, OnlyLiveProcessesOfTheSameProgramCount) {
    EXPECT_TRUE(Find(a_.file("vmtally")).empty());
    pid_t first = Start(a_.file("vmtally"));
    pid_t second = Start(a_.file("vmtally"));
    pid_t other = Start(b_.file("vmtally"));
    EXPECT_EQ(Find(a_.file("vmtally")), (std::vector<pid_t>{std::min(first, second), std::max(first, second)}));
    EXPECT_EQ(Find(b_.file("vmtally")), std::vector<pid_t>{other});
    // Through a link to the directory, the same processes.
    fs::create_directory_symlink(a_.path(), b_.file("link"));
    EXPECT_EQ(Find(b_.file("link/vmtally")).size(), 2u);

    // An ended process not yet reaped (a zombie) no longer counts.
    kill(second, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Find(a_.file("vmtally")).size() == 1; }));
    EXPECT_EQ(Find(a_.file("vmtally")), std::vector<pid_t>{first});
    // A program replaced on disk while it runs still counts.
    fs::remove(b_.file("vmtally"));
    EXPECT_EQ(Find(b_.file("vmtally")), std::vector<pid_t>{other});
}

}  // namespace
