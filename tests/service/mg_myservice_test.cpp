// The server service's decisions that need no server: the response file
// that asks for a restart, the process list's PID lines, and where the
// install directory comes from.
#include "service/mg_myservice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace {

// Feeds controlled files, text and an environment variable to the service's free functions and
// compares the answers. The restart check reuses one path for its whole table, so a file must not
// survive into the next case. The install directory case changes process-wide state, the
// environment variable, and rewrites one configuration file as it goes, so its steps build on each
// other and cannot be reordered freely.
TEST(ServerService, ResponsesThatAskForARestart) {
    TempDir dir("mg_myservice_rsp_");
    const std::string path = dir.file("shutdown.rsp");
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool restart;
    };
    // The answer is a case-sensitive prefix match on "restart": "restart-by-web-server" passes,
    // while "restar" is one letter short and "Restart" differs in its first letter.
    const Case kCases[] = {
        {"by service", "restart-by-service", true},
        {"exactly restart", "restart", true},
        {"by the web server", "restart-by-web-server", true},
        {"capital R", "Restart", false},
        {"capital R, longer", "Restart-by-service", false},
        {"cut short", "restar", false},
        {"shutdown", "shutdown-by-service", false},
        {"empty", "", false},
        {"missing", nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this the "missing" case would find the zero-length file left by "empty" and
        // never test an absent one.
        unlink(path.c_str());
        if (c.content) WriteFile(path, c.content);
        EXPECT_EQ(ResponseAsksRestart(path), c.restart);
    }
    // Not a regular file: a FIFO is neither read nor waited on.
    unlink(path.c_str());
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a plain open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(ResponseAsksRestart(path));
}

TEST(ServerService, PidLinesOfTheProcessList) {
    EXPECT_TRUE(PidsInProcessList("INFO: No tasks are running which match the specified criteria.\n")
                    .empty());
    // The padding before the number is skipped, and the PIDs come back in list order.
    EXPECT_EQ(PidsInProcessList("Image Name: vmtally\nPID:        41\n\n"
                                "Image Name: vmtally\nPID:        1234567\n\n"),
              (std::vector<unsigned long>{41, 1234567}));
}

class InstallDirectoryTest : public ::testing::Test {
protected:
    // A value inherited from the calling shell would outrank the configuration file and break the
    // later steps.
    void SetUp() override { unsetenv(kInstallDirectoryVariable); }
    void TearDown() override { unsetenv(kInstallDirectoryVariable); }
    TempDir dir_{"mg_myservice_dir_"};
};

TEST_F(InstallDirectoryTest, EnvironmentThenConfigurationThenProgramDirectory) {
    const std::string config = dir_.file("vmtservice.conf");
    // Blanks around the key and value are dropped, but the one inside "/srv/vmt one" has to
    // survive.
    WriteFile(config, "# where the server lives\n  InstallDirectory = /srv/vmt one  \n");
    EXPECT_EQ(ConfiguredInstallDirectory(config.c_str()), "/srv/vmt one");

    setenv(kInstallDirectoryVariable, "/opt/vmt", 1);
    InstallDirectory found = FindInstallDirectory(config.c_str());
    EXPECT_EQ(found.path, "/opt/vmt/");
    EXPECT_EQ(found.source, InstallDirectorySource::Environment);

    // An empty variable counts as none.
    setenv(kInstallDirectoryVariable, "", 1);
    found = FindInstallDirectory(config.c_str());
    EXPECT_EQ(found.path, "/srv/vmt one/");
    EXPECT_EQ(found.source, InstallDirectorySource::Configuration);

    // A value ending in "/" is used as it is.
    WriteFile(config, "InstallDirectory=/srv/first/\nInstallDirectory=/srv/last/\n");
    // This also shows that the last of two equal keys wins.
    EXPECT_EQ(FindInstallDirectory(config.c_str()).path, "/srv/last/");

    // Too long, or no key: the program's own directory.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the text, so its length comes from n.
    std::string program(exe, size_t(n));
    program = program.substr(0, program.rfind('/') + 1);
    // The first value is "/" plus kInstallDirectoryMax letters, one character over the limit.
    for (const std::string& text :
         {"InstallDirectory=/" + std::string(kInstallDirectoryMax, 'x') + "\n",
          std::string("Install=/srv\n# InstallDirectory=/srv\n"), std::string("InstallDirectory=\n")}) {
        WriteFile(config, text);
        found = FindInstallDirectory(config.c_str());
        EXPECT_EQ(found.path, program);
        EXPECT_EQ(found.source, InstallDirectorySource::ProgramDirectory);
    }
    EXPECT_EQ(FindInstallDirectory(dir_.file("missing.conf").c_str()).path, program);
}

}  // namespace
