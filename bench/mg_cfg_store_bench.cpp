// Load and commit of a large settings directory: 10,000 local users (one
// file) and 1,000 databases (one file each in the "databases" directory).
// Commits write every file through a temporary name, fsync it and rename it
// twice, so their times depend on the file system of the temporary
// directory (TMPDIR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"

namespace {

constexpr int kLocalUsers = 10000;
constexpr int kDatabases = 1000;

std::string g_root;

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Builds the default and settings directories once per process.
const std::string& Fixture() {
    if (!g_root.empty()) return g_root;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mg_cfg_store_bench_XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    g_root = pattern;
    std::filesystem::create_directories(g_root + "/settings/databases");
    std::filesystem::create_directories(g_root + "/default");
    std::filesystem::create_directories(g_root + "/system");
    std::filesystem::copy_file(std::string(MG_SOURCE_DIR) + "/data/settings_default/configuration_nodes_schema.txt",
                               g_root + "/default/configuration_nodes_schema.txt");
    WriteFile(g_root + "/settings/preferences.cfg",
              "preferences = {\n  version = \"1.0.0.0\"\n  server = {\n    session_limit = \"50\"\n"
              "  } # server\n} # preferences\n");
    std::string users = "local_users = {\n";
    char line[512];
    for (int i = 0; i < kLocalUsers; i++) {
        snprintf(line, sizeof line,
                 "  user_%05d = {\n    username = \"user%05d\"\n    b64username = \"dXNlcg==\"\n"
                 "    password_checksum = \"c2VjcmV0LXRleHQtJTA1ZA==\"\n    administrator = \"false\"\n"
                 "    last_login = \"1700000000\"\n    roles = {\n      analyst = \"analyst\"\n    } # roles\n"
                 "  } # user_%05d\n",
                 i, i, i);
        users += line;
    }
    users += "} # local_users\n";
    WriteFile(g_root + "/settings/local_users.cfg", users);
    for (int i = 0; i < kDatabases; i++) {
        snprintf(line, sizeof line,
                 "db_%04d = {\n  database = {\n    options = {\n"
                 "      archive_directory = \"/srv/archive/db_%04d\"\n"
                 "    } # options\n  } # database\n} # db_%04d\n",
                 i, i, i);
        char name[32];
        snprintf(name, sizeof name, "/db_%04d.cfg", i);
        WriteFile(g_root + "/settings/databases" + name, line);
    }
    SetCfgStoreDirectories((g_root + "/settings").c_str(), (g_root + "/default").c_str(),
                           (g_root + "/system").c_str());
    return g_root;
}

// Start-up of the store: validation of every file, recovery walk, load.
void BM_LoadSettings(benchmark::State& state) {
    Fixture();
    for (auto _ : state) {
        if (!CfgTree::ClassInit()) state.SkipWithError("ClassInit failed");
        state.PauseTiming();
        CfgTree::ClassFini(true, false);
        state.ResumeTiming();
    }
    state.counters["files"] = kDatabases + 2;
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

// Commits with the store loaded; the argument chooses the trunk.
void BM_Commit(benchmark::State& state) {
    Fixture();
    if (!CfgTree::ClassInit()) {
        state.SkipWithError("ClassInit failed");
        return;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* node = nullptr;
    switch (state.range(0)) {
        case 0: node = root; break;                                          // every file
        case 1: node = root->FindChild("databases"); break;                  // 1,000 files
        case 2: node = root->FindChild("local_users"); break;                // one large file
        case 3: node = root->FindPath("databases.db_0500.database", false);  // one small file
    }
    for (auto _ : state) {
        ScopedTreeLock lock(root);
        if (!node || !node->CommitNode()) state.SkipWithError("commit failed");
    }
    CfgTree::ClassFini(true, false);
}
BENCHMARK(BM_Commit)->ArgName("trunk")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_journalLevel = JL_ALW;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_root.empty()) std::filesystem::remove_all(g_root);
    return 0;
}
