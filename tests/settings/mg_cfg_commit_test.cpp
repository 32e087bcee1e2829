// Commit and recovery of the settings tree on real files: the two passes,
// removed nodes, refused names, injected failures, a crash at every step
// (forked children that end at an injected point) and the recovery.
#include "settings/mg_cfg_commit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "settings/cfg_store_test_support.h"
#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"

namespace {

// The fault plan the hook follows: fail `step` from its `from`-th occurrence
// for `count` occurrences, or end the process at the `crashAt`-th step.
struct FaultPlan {
    // The step name to fail; while it matches no step, the hook just counts and logs.
    std::string step;
    // Occurrences are counted from 1. With from 2 and count 2, the second and third fail and the
    // fourth goes through again.
    int from = 1;
    int count = 1;
    int seen = 0;
    // Counts steps of all names together, unlike from; 0 means no crash.
    int crashAt = 0;
    int steps = 0;
    std::vector<std::string> log;
};
// Global because PlanHook is a plain function and has nowhere else to keep its state. A forked
// child changes its own copy.
FaultPlan g_plan;

// Differs from the 0 and 1 that InChild's children end with, so a planned crash is not mistaken
// for a finished or failed commit.
constexpr int kCrashExit = 77;

int PlanHook(const char* step) {
    g_plan.steps++;
    g_plan.log.push_back(step);
    // _exit ends the process without running destructors or flushing streams, so files on disk
    // stay just as the commit had left them.
    if (g_plan.crashAt && g_plan.steps == g_plan.crashAt) _exit(kCrashExit);
    if (g_plan.step == step) {
        g_plan.seen++;
        if (g_plan.seen >= g_plan.from && g_plan.seen < g_plan.from + g_plan.count) return EIO;
    }
    return 0;
}

// Only the ".cfg" view of a snapshot, plus any temporaries that are left.
Snapshot Files(const Snapshot& snap) {
    // Directories are dropped, so two snapshots that differ just by an empty directory count as
    // equal.
    Snapshot out;
    for (const auto& [rel, text] : snap)
        if (rel.back() != '/') out[rel] = text;
    return out;
}

// Gives each test an empty settings tree and its own directory. The commit code keeps its state in
// statics, so SetUp and TearDown both reset it.
class CommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = tmp.file("settings");
        CfgNode::sm_settingsDirectory = settings + "/";
        CfgCommit::ClearFileLists();
        CfgCommit::Install();
        root = CfgNode::CreateNode("settings", "", nullptr, nullptr);
        // With the directory flag set, the children of this node become files of their own, such
        // as preferences.cfg, instead of parts of one file.
        root->SetDirectoryFlag(true);
        CfgTree::sm_settingsTree = root;
        g_plan = FaultPlan();
    }
    void TearDown() override {
        // The hook goes first so that no plan acts during the clean-up. The global tree pointer is
        // cleared before the root is deleted, so it does not point at freed nodes.
        CfgCommit::sm_faultPoint = nullptr;
        CfgTree::sm_settingsTree = nullptr;
        CfgNode::DeleteNode(&root);
        CfgCommit::Uninstall();
        CfgCommit::ClearFileLists();
        CfgNode::sm_settingsDirectory.clear();
    }

    CfgNode* Add(CfgNode* parent, const char* name, const char* value = "") {
        return CfgNode::CreateNode(name, value, parent, nullptr);
    }

    // preferences {version, server {port}}, roles {admin}, databases/ {d1, d2}
    void BuildTree() {
        CfgNode* prefs = Add(root, "preferences");
        Add(prefs, "version", "1.0");
        Add(Add(prefs, "server"), "port", "8080");
        Add(Add(root, "roles"), "admin", "all");
        databases = Add(root, "databases");
        // This flag gives d1 and d2 files below databases/, and makes the directory something that
        // can be committed alone.
        databases->SetDirectoryFlag(true);
        Add(Add(databases, "d1"), "path", "/data/d1");
        Add(Add(databases, "d2"), "path", "/data/d2");
    }

    // Commits the whole tree and reads it back as the start-up does, so the
    // known files are those on disk.
    void SaveAndReload() {
        ASSERT_TRUE(root->CommitNode());
        // The tree is emptied and the known files are forgotten, so the reading below fills both
        // from disk and nothing from building the tree remains.
        root->DeleteChildren();
        CfgCommit::sm_knownFiles.clear();
        ASSERT_TRUE(ReadCfgTree_FromDirectory(root, (settings + "/").c_str()));
        // The old pointer was freed with the children, so the node must be looked up again. Tests
        // must likewise fetch their nodes after this call, not before.
        databases = root->FindChild("databases");
        ASSERT_NE(databases, nullptr);
    }

    bool Recover() { return CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk((settings + "/").c_str()); }

    // Runs fn in a child process; its exit status.
    static int InChild(const std::function<bool()>& fn) {
        // Buffered output would be copied into the child and could be written twice.
        fflush(nullptr);
        pid_t pid = fork();
        // _exit keeps the child from running on into the test framework and from destroying the
        // fixture, whose TempDir belongs to the parent. Changes the child makes to the tree or to
        // the known files are lost with it; its changes on disk stay.
        if (pid == 0) _exit(fn() ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus the signal's number, so signal 11 reads as 139
        // and cannot pass for one of the exit codes used here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TempDir tmp;
    std::string settings;
    CfgNode* root = nullptr;
    CfgNode* databases = nullptr;
    JournalCapture journal{JL_NOR};
};

TEST_F(CommitTest, RootCommitWritesEveryFileUnderAMarker) {
    BuildTree();
    ASSERT_TRUE(root->CommitNode());
    Snapshot snap = TakeSnapshot(settings);
    // The comparison covers the whole directory, so a temporary or set-aside file left behind
    // fails it as well.
    Snapshot expected = {
        {"databases/", ""},
        {"databases/d1.cfg", "d1 = {\n  path = \"/data/d1\"\n} # d1\n"},
        {"databases/d2.cfg", "d2 = {\n  path = \"/data/d2\"\n} # d2\n"},
        {"preferences.cfg",
         "preferences = {\n  version = \"1.0\"\n  server = {\n    port = \"8080\"\n  } # server\n} # preferences\n"},
        {"roles.cfg", "roles = {\n  admin = \"all\"\n} # roles\n"},
    };
    EXPECT_EQ(snap, expected) << Describe(snap);
    EXPECT_FALSE(Exists(settings + ".tip-vmt"));
    for (const char* f : {"preferences.cfg", "roles.cfg", "databases/d1.cfg"})
        EXPECT_EQ(FileMode(settings + "/" + f), 0600u) << f;
}

TEST_F(CommitTest, MarkerStandsBesideTheDirectoryDuringPassOneOnly) {
    BuildTree();
    // Static because the hook below captures nothing and can reach only names that outlive the
    // call.
    static std::string marker;
    static std::vector<bool> present;
    marker = settings + ".tip-vmt";
    present.clear();
    CfgCommit::sm_faultPoint = [](const char* step) -> int {
        std::string s = step;
        if (s == "rename-tmp-new" || s == "rename-new-cfg") present.push_back(Exists(marker));
        return 0;
    };
    ASSERT_TRUE(root->CommitNode());
    // The tree has four files: preferences, roles, d1 and d2. Each is renamed twice, first to its
    // new name and then to its final one, which makes 8 entries.
    ASSERT_EQ(present.size(), 8u);
    // The first four renames are pass one and must see the marker. The last four must not: once it
    // is gone, a restart completes the new files instead of undoing them.
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE(present[i]) << i;
    for (size_t i = 4; i < 8; i++) EXPECT_FALSE(present[i]) << i;
}

TEST_F(CommitTest, FileNodeCommitRewritesOnlyItsFileWithoutMarker) {
    BuildTree();
    SaveAndReload();
    Snapshot before = TakeSnapshot(settings);
    CfgNode* port = root->FindPath("preferences.server.port", false);
    ASSERT_NE(port, nullptr);
    port->SetNodeValue("9090");
    // A plan without a step or crash point just records the steps of this commit.
    g_plan = FaultPlan();
    CfgCommit::sm_faultPoint = PlanHook;
    ASSERT_TRUE(port->CommitNode());
    for (const std::string& s : g_plan.log) EXPECT_NE(s, "marker-create") << s;
    Snapshot after = TakeSnapshot(settings);
    for (const auto& [rel, text] : before) {
        if (rel != "preferences.cfg") {
            // Indexing adds an empty entry for a file that is missing from the later snapshot, so
            // a lost file shows up here as a different text and not in the size check below, which
            // finds surplus files.
            EXPECT_EQ(after[rel], text) << rel;
        }
    }
    EXPECT_NE(after["preferences.cfg"].find("port = \"9090\""), std::string::npos);
    EXPECT_EQ(after.size(), before.size());

    // A new top-level node committed alone becomes a known file, so a later
    // commit of the root deletes it once its node is gone.
    CfgNode* fresh = Add(root, "heartbeat", "x");
    ASSERT_TRUE(fresh->CommitNode());
    EXPECT_TRUE(Exists(settings + "/heartbeat.cfg"));
    // Deleting the node leaves its file in place; the file goes with the next commit of the
    // directory that holds it.
    CfgNode::DeleteNode(&fresh);
    ASSERT_TRUE(root->CommitNode());
    EXPECT_FALSE(Exists(settings + "/heartbeat.cfg"));
}

TEST_F(CommitTest, RemovedNodesLoseTheirFiles) {
    struct Case {
        const char* name;
        const char* removed;       // path of the node removed
        const char* committed;     // node committed afterwards ("" for the root)
        const char* goneFile;
    };
    // The last row removes d1 but commits its sibling d2, which is a commit of a single file and
    // not of the directory.
    const Case kCases[] = {
        {"root commit", "roles", "", "roles.cfg"},
        {"subdirectory commit", "d1", "databases", "databases/d1.cfg"},
        {"database file node commit of a sibling", "d1", "databases.d2", "databases/d1.cfg"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        root->DeleteChildren();
        BuildTree();
        SaveAndReload();
        // Looked up after the reload, because the reload frees the nodes that BuildTree made.
        CfgNode* gone = std::string(c.removed) == "d1" ? databases->FindChild("d1") : root->FindChild(c.removed);
        ASSERT_NE(gone, nullptr);
        CfgNode::DeleteNode(&gone);
        CfgNode* commit = *c.committed ? root->FindPath(c.committed, false) : root;
        ASSERT_NE(commit, nullptr);
        ASSERT_TRUE(commit->CommitNode());
        if (std::string(c.committed) == "databases.d2") {
            // A single file commit deletes nothing; the next directory
            // commit does.
            EXPECT_TRUE(Exists(settings + "/" + c.goneFile));
            ASSERT_TRUE(databases->CommitNode());
        }
        EXPECT_FALSE(Exists(settings + "/" + c.goneFile));
        EXPECT_FALSE(Exists(settings + "/" + c.goneFile + ".del-vmt"));
        // Read back, the node stays gone.
        CfgNode* check = CfgNode::CreateNode("settings", "", nullptr, nullptr);
        check->SetDirectoryFlag(true);
        ASSERT_TRUE(ReadCfgTree_FromDirectory(check, (settings + "/").c_str()));
        EXPECT_EQ(check->FindPath(std::string(c.removed) == "d1" ? "databases.d1" : c.removed, false), nullptr);
        CfgNode::DeleteNode(&check);
        // The next case starts from an empty disk, so a file left by this one cannot influence it.
        std::filesystem::remove_all(settings);
    }
}

TEST_F(CommitTest, RenamedFileAndEmptyRoot) {
    // The file name and the node name differ on purpose. Files are written under the node's name,
    // so the commit must create bar.cfg and drop foo.cfg, or the next start would read bar twice.
    WriteText(settings + "/foo.cfg", "bar = \"1\"\n");
    WriteText(settings + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    ASSERT_TRUE(ReadCfgTree_FromDirectory(root, (settings + "/").c_str()));
    ASSERT_NE(root->FindChild("bar"), nullptr);
    ASSERT_TRUE(root->CommitNode());
    EXPECT_FALSE(Exists(settings + "/foo.cfg"));
    EXPECT_EQ(ReadText(settings + "/bar.cfg"), "bar = \"1\"\n");

    // A root without children: every known file belongs to a removed node.
    root->DeleteChildren();
    // An empty directory node is still a valid commit: with no node left to own them, bar.cfg and
    // preferences.cfg are both deleted.
    ASSERT_TRUE(root->CommitNode());
    EXPECT_EQ(Files(TakeSnapshot(settings)), Snapshot{});
}

TEST_F(CommitTest, UnstorableNamesFailTheCommitAndKeepTheOldFiles) {
    BuildTree();
    SaveAndReload();
    const Snapshot before = TakeSnapshot(settings);
    // The name with a zero byte needs its length given; as a plain literal it would end after "a"
    // and be storable.
    const std::string kNames[] = {".hidden", "a/b", "a\\b", std::string("a\0b", 3), "..", "."};
    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        for (bool inDirectory : {false, true}) {
            // Built from string views, so a zero byte inside the name reaches the node.
            CfgNode* bad = new CfgNode(std::string_view(name), std::string_view("v"));
            CfgNode* parent = inDirectory ? databases : root;
            // Attaching refuses such names; the commit refuses them too for a
            // node that got in below the attach checks.
            EXPECT_EQ(parent->AttachNode(bad), nullptr);
            ASSERT_TRUE(bad->InsertSelfAsChildOf(parent));
            journal.Clear();
            EXPECT_FALSE(parent->CommitNode());
            EXPECT_TRUE(journal.Has("Refusing to store configuration node")) << journal.All();
            // The refusal comes before any lasting change: the good siblings are not rewritten
            // either, and no marker is left.
            EXPECT_EQ(TakeSnapshot(settings), before);
            EXPECT_FALSE(Exists(settings + ".tip-vmt"));
            // The node must go before the next round, or later commits would fail because of this
            // name and not their own.
            CfgNode::DeleteNode(&bad);
        }
    }
    EXPECT_FALSE(CfgCommit::IsStorableName(""));
    // A dot inside a name is fine; the refused names with dots begin with one.
    EXPECT_TRUE(CfgCommit::IsStorableName("d1.x"));
}

TEST_F(CommitTest, InjectedFailuresLeaveTheOldFiles) {
    BuildTree();
    SaveAndReload();
    const Snapshot before = TakeSnapshot(settings);
    // Changes that touch every kind of step: a changed file, a new file, a
    // removed file, in the root directory and below it.
    root->FindPath("preferences.version", false)->SetNodeValue("2.0");
    Add(root, "schedule", "");
    CfgNode* roles = root->FindChild("roles");
    CfgNode::DeleteNode(&roles);
    CfgNode* d1 = databases->FindChild("d1");
    CfgNode::DeleteNode(&d1);

    struct Case {
        const char* step;
        // from and count go into the plan unchanged. fileCommit chooses between committing
        // preferences alone and committing the root.
        int from, count;
        bool fileCommit;
    };
    // rename-new-cfg is listed just for the single file commit. In a directory commit that step
    // belongs to pass two, where a failure leaves ".new-vmt" files behind instead of restoring the
    // old state; a later test covers this.
    const Case kCases[] = {
        {"marker-create", 1, 1, false}, {"open", 1, 1, false},          {"write", 2, 1, false},
        {"fsync", 3, 1, false},         {"close", 1, 1, false},         {"rename-tmp-new", 2, 2, false},
        {"rename-del", 2, 1, false},    {"fsync-dir", 1, 1, false},     {"fsync-dir", 2, 1, false},
        {"marker-delete", 1, 1, false}, {"fsync-dir", 3, 1, false},     {"fsync-dir", 4, 1, false},
        {"open", 1, 1, true},
        {"write", 1, 1, true},          {"fsync", 1, 1, true},          {"close", 1, 1, true},
        {"rename-tmp-new", 1, 2, true}, {"fsync-dir", 1, 1, true},      {"rename-new-cfg", 1, 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.from) + (c.fileCommit ? " file" : " root"));
        // Just the disk is put back. The tree keeps its changes, so each case tries the same
        // commit again.
        RestoreSnapshot(settings, before);
        g_plan = FaultPlan();
        g_plan.step = c.step;
        g_plan.from = c.from;
        g_plan.count = c.count;
        CfgCommit::sm_faultPoint = PlanHook;
        CfgNode* node = c.fileCommit ? root->FindChild("preferences") : root;
        EXPECT_FALSE(node->CommitNode());
        CfgCommit::sm_faultPoint = nullptr;
        // Shows that the planned occurrence was reached; otherwise a wrong step name or too high a
        // number would test nothing.
        EXPECT_GE(g_plan.seen, c.from);
        EXPECT_EQ(TakeSnapshot(settings), before) << Describe(TakeSnapshot(settings));
        EXPECT_FALSE(Exists(settings + ".tip-vmt"));
        // Nothing is left for the next start to complete.
        ASSERT_TRUE(Recover());
        EXPECT_EQ(TakeSnapshot(settings), before);
    }
    // The same commit without faults goes through afterwards.
    RestoreSnapshot(settings, before);
    // roles.cfg and d1.cfg are deleted here although their nodes went long before, so the failed
    // commits must not have dropped them from the known files.
    ASSERT_TRUE(root->CommitNode());
    EXPECT_FALSE(Exists(settings + "/roles.cfg"));
    EXPECT_FALSE(Exists(settings + "/databases/d1.cfg"));
    EXPECT_TRUE(Exists(settings + "/schedule.cfg"));
}

TEST_F(CommitTest, RealWriteErrorFailsTheCommit) {
    BuildTree();
    SaveAndReload();
    const Snapshot before = TakeSnapshot(settings);
    // 200 characters push the file well past the limit of 64 bytes set below.
    root->FindPath("preferences.server.port", false)->SetNodeValue(std::string(200, '9').c_str());
    for (CfgNode* node : {root, root->FindChild("preferences")}) {
        // A file size limit makes the write itself fail (EFBIG).
        int rc = InChild([node] {
            // Going over the limit raises SIGXFSZ, which would end the child by default. With the
            // signal ignored, the write returns an error that the commit has to handle.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {64, 64};
            // The limit is set in the child alone, so the parent can go on writing files.
            setrlimit(RLIMIT_FSIZE, &limit);
            // The result is inverted: exit status 0 means that the commit failed as it should.
            return !node->CommitNode();
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(TakeSnapshot(settings), before);
        EXPECT_FALSE(Exists(settings + ".tip-vmt"));
    }
}

TEST_F(CommitTest, FilesLeftByAFailedPassTwoCannotBringARemovedNodeBack) {
    BuildTree();
    SaveAndReload();
    root->FindPath("databases.d1.path", false)->SetNodeValue("/changed");
    g_plan = FaultPlan();
    // With the default from and count of 1, just the first rename of pass two fails, which is the
    // one for d1.
    g_plan.step = "rename-new-cfg";
    CfgCommit::sm_faultPoint = PlanHook;
    EXPECT_FALSE(databases->CommitNode());
    CfgCommit::sm_faultPoint = nullptr;
    EXPECT_TRUE(journal.Has("Failed part of pass 2"));
    // The marker is already gone at this point, so a recovery would turn this file into d1.cfg.
    // The test needs it to be there, hence the assertion.
    ASSERT_TRUE(Exists(settings + "/databases/d1.cfg.new-vmt"));

    CfgNode* d1 = databases->FindChild("d1");
    CfgNode::DeleteNode(&d1);
    // This commit must also remove the stale ".new-vmt" file. If it deleted d1.cfg alone, the
    // recovery below would bring the removed node back.
    ASSERT_TRUE(databases->CommitNode());
    ASSERT_TRUE(Recover());
    EXPECT_FALSE(Exists(settings + "/databases/d1.cfg"));
    EXPECT_EQ(Files(TakeSnapshot(settings + "/databases")), (Snapshot{{"d2.cfg", "d2 = {\n  path = \"/data/d2\"\n} # d2\n"}}));
}

// ---- crash matrix -------------------------------------------------------------

class CrashMatrixTest : public CommitTest {
protected:
    // Crashes the commit of node at each of its steps in turn; after the
    // recovery every directory holds wholly the old or wholly the new files
    // and the tree loads.
    void RunMatrix(CfgNode* node, int minimumSteps) {
        const Snapshot before = TakeSnapshot(settings);
        // A trial run in a child shows the finished state on disk, while the parent's tree and
        // known files stay as they were before the commit.
        ASSERT_EQ(InChild([node] { return node->CommitNode(); }), 0);
        const Snapshot after = TakeSnapshot(settings);
        // If both states were equal, every crash would count as old and new at once and the matrix
        // would prove nothing.
        ASSERT_NE(Files(after), Files(before));
        RestoreSnapshot(settings, before);

        int crashes = 0;
        bool sawOld = false, sawNew = false;
        // The loop ends when n is past the last step: the child then finishes its commit and
        // returns 0. The bound of 1000 just stops a commit that never gets there.
        for (int n = 1; n < 1000; n++) {
            int rc = InChild([node, n] {
                g_plan = FaultPlan();
                g_plan.crashAt = n;
                CfgCommit::sm_faultPoint = PlanHook;
                return node->CommitNode();
            });
            if (rc == 0) break;
            ASSERT_EQ(rc, kCrashExit) << "step " << n;
            crashes++;
            ASSERT_TRUE(Recover()) << "step " << n;
            Snapshot now = Files(TakeSnapshot(settings));
            // The whole set of files must match one of the two states, so a mixture, such as a new
            // preferences.cfg beside an old d2.cfg, fails.
            bool isOld = now == Files(before), isNew = now == Files(after);
            EXPECT_TRUE(isOld || isNew) << "crash at step " << n << ":\n" << Describe(now);
            sawOld |= isOld;
            sawNew |= isNew;
            EXPECT_FALSE(Exists(settings + ".tip-vmt"));
            EXPECT_FALSE(Exists(settings + "/databases.tip-vmt"));
            CfgNode* check = CfgNode::CreateNode("settings", "", nullptr, nullptr);
            check->SetDirectoryFlag(true);
            EXPECT_TRUE(ReadCfgTree_FromDirectory(check, (settings + "/").c_str())) << "step " << n;
            CfgNode::DeleteNode(&check);
            // The next crash must start from the old files, not from what this recovery made of
            // them.
            RestoreSnapshot(settings, before);
        }
        // Guards against a hook that is no longer called at most steps, which would let the matrix
        // pass after a few crashes.
        EXPECT_GE(crashes, minimumSteps);
        RecordProperty("crash_points", crashes);
        // Early crashes must be undone and late ones completed. Seeing just one outcome would mean
        // that the recovery ignores how far the commit had come.
        EXPECT_TRUE(sawOld);
        EXPECT_TRUE(sawNew);
    }

    void Prepare() {
        BuildTree();
        // Added before the reload, so its file is part of the old state.
        Add(Add(root, "local_users"), "admin", "x");
        SaveAndReload();
    }
};

TEST_F(CrashMatrixTest, RootCommit) {
    Prepare();
    // Together these changes give the commit a changed, a new and a removed file, both in the root
    // directory and in databases/.
    root->FindPath("preferences.version", false)->SetNodeValue("2.0");
    root->FindPath("databases.d2.path", false)->SetNodeValue("/moved");
    Add(root, "schedule", "");
    Add(Add(databases, "d3"), "path", "/data/d3");
    CfgNode* roles = root->FindChild("roles");
    CfgNode::DeleteNode(&roles);
    CfgNode* d1 = databases->FindChild("d1");
    CfgNode::DeleteNode(&d1);
    RunMatrix(root, 20);
}

TEST_F(CrashMatrixTest, FileNodeCommit) {
    Prepare();
    CfgNode* admin = root->FindPath("local_users.admin", false);
    admin->SetNodeValue("changed");
    // admin is a value inside local_users.cfg, so committing it rewrites that one file. This takes
    // fewer steps than a directory commit, hence the lower minimum.
    RunMatrix(admin, 5);
}

TEST_F(CrashMatrixTest, SubdirectoryCommit) {
    Prepare();
    root->FindPath("databases.d2.path", false)->SetNodeValue("/moved");
    Add(Add(databases, "d3"), "path", "/data/d3");
    CfgNode* d1 = databases->FindChild("d1");
    CfgNode::DeleteNode(&d1);
    // The changes stay below databases/, so the files beside that directory are the same in the
    // old and the new state.
    RunMatrix(databases, 15);
}

// ---- recovery -----------------------------------------------------------------

TEST(RecoveryTest, FinishesOrUndoesEachDirectory) {
    struct Case {
        const char* name;
        Snapshot files;         // below the settings directory
        bool marker;            // "<settings>.tip-vmt"
        Snapshot expected;
    };
    const Case kCases[] = {
        {"complete: the new file replaces the old one",
         {{"x.cfg", "old"}, {"x.cfg.new-vmt", "new"}}, false, {{"x.cfg", "new"}}},
        {"undo: the new file is deleted", {{"x.cfg", "old"}, {"x.cfg.new-vmt", "new"}}, true, {{"x.cfg", "old"}}},
        {"complete: a set-aside file is deleted", {{"y.cfg.del-vmt", "y"}}, false, {}},
        {"undo: a set-aside file returns", {{"y.cfg.del-vmt", "y"}}, true, {{"y.cfg", "y"}}},
        {"a temporary is deleted in both modes", {{"z.cfg.tmp-vmt", "z"}, {"w.cfg.tmp-vmt", ""}}, false, {}},
        {"hidden entries are left alone",
         {{".h.cfg.new-vmt", "h"}, {".d/a.cfg.new-vmt", "a"}}, true,
         {{".h.cfg.new-vmt", "h"}, {".d/a.cfg.new-vmt", "a"}}},
        {"the marker of the parent undoes subdirectories",
         {{"databases/d.cfg", "old"}, {"databases/d.cfg.new-vmt", "new"}}, true, {{"databases/d.cfg", "old"}}},
        {"a subdirectory's own marker",
         {{"databases.tip-vmt", ""}, {"databases/d.cfg", "old"}, {"databases/d.cfg.new-vmt", "new"},
          {"x.cfg.new-vmt", "new"}},
         false, {{"databases/d.cfg", "old"}, {"x.cfg", "new"}}},
        {"other files stay", {{"date_time_zonespec.csv", "tz"}, {"notes.txt.new-vmt", "n"}}, false,
         {{"date_time_zonespec.csv", "tz"}, {"notes.txt.new-vmt", "n"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string settings = tmp.file("settings");
        RestoreSnapshot(settings, c.files);
        if (c.marker) WriteText(settings + ".tip-vmt", "");
        // The trailing slashes must be stripped before the marker's name is formed, or
        // "settings.tip-vmt" beside the directory would not be found.
        EXPECT_TRUE(CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk((settings + "///").c_str()));
        // A subdirectory's marker lies inside the settings directory, so it would appear in this
        // snapshot if the recovery left it there.
        EXPECT_EQ(Files(TakeSnapshot(settings)), c.expected) << Describe(TakeSnapshot(settings));
        EXPECT_FALSE(Exists(settings + ".tip-vmt"));
    }
    JournalCapture journal;
    // Stripping the slashes leaves nothing of this path, so it is refused instead of being taken
    // for the root of the file system.
    EXPECT_FALSE(CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk("///"));
    EXPECT_TRUE(journal.Has("Unspecified (empty) directory path cannot be processed"));
    EXPECT_FALSE(CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk("/nonexistent-settings-dir/"));
    EXPECT_TRUE(journal.Has("Failure reading cfg node from disk (/nonexistent-settings-dir)"));
}

TEST(MarkKnownCfgFileTest, KeepsByteOrder) {
    std::vector<CfgFileEntry> list;
    // "s/a.cfg" is given twice and kept once. Byte order puts "B" before "a", and "a.cfg" before
    // "ab.cfg" because a dot sorts below a letter.
    for (const char* p : {"s/b.cfg", "s/a.cfg", "s/B.cfg", "s/a.cfg", "s/ab.cfg"}) MarkKnownCfgFile(list, p);
    std::vector<std::string> paths;
    for (auto& e : list) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"s/B.cfg", "s/a.cfg", "s/ab.cfg", "s/b.cfg"}));
    for (auto& e : list) EXPECT_TRUE(e.flag);
}

}  // namespace
