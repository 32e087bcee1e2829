// The settings store on temporary directories: first start from the shipped
// defaults, the duplicate-line repair, load order, shutdown saves, the
// emergency copy after a failed start and the backup rotation.
#include "settings/mg_cfg_store.h"

#include <gtest/gtest.h>

#include "settings/cfg_store_test_support.h"
#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_commit.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"

namespace {

// The path comes from the MG_SOURCE_DIR macro, so the tests read the defaults that ship in the
// source tree; changing a shipped value such as the preferences version can fail tests here.
const std::string kShippedDefaults = std::string(MG_SOURCE_DIR) + "/data/settings_default";

// Runs a test against three directories of its own: D for settings, F for defaults and S for
// system data. The store keeps its trees, its directories and the commit fault point in static
// members or globals, so a test that changes them would affect the next one unless TearDown puts
// them back.
class StoreTest : public ::testing::Test {
protected:
    // D is only named here and not created, so a test that writes nothing into it starts the store
    // with no settings directory at all. The directories have to be set before a test calls
    // ClassInit.
    void SetUp() override {
        D = tmp.file("settings");
        F = tmp.file("default");
        S = tmp.file("system");
        std::filesystem::create_directories(F);
        std::filesystem::create_directories(S);
        // The schema is the only default a test gets for free. A test that wants a successful
        // start must supply preferences itself, either in D or through the full shipped set in F.
        std::filesystem::copy_file(kShippedDefaults + "/" + kSchemaFileName, F + "/" + kSchemaFileName);
        SetCfgStoreDirectories(D.c_str(), F.c_str(), S.c_str());
    }
    void TearDown() override {
        // Cleared first, so that a fault left armed by a test that ended early cannot make the
        // shutdown below fail.
        CfgCommit::sm_faultPoint = nullptr;
        // A test may have shut the store down already or never started it. Finalizing without a
        // tree journals a complaint, hence the check. It runs while the temporary directories are
        // still set, so it cannot reach the default ones.
        if (CfgTree::sm_settingsTree) CfgTree::ClassFini(true, false);
        SetCfgStoreDirectories(kCfgDefaultSettingsDirectory, kCfgDefaultSettingsDefaultDirectory,
                               kCfgDefaultSystemDirectory);
    }

    // Needs a started store, since the settings tree is used without a check. A path that is not
    // found gives "<missing>", so the comparison fails with readable text instead of the test
    // crashing on a null node.
    static std::string Value(const char* path) {
        CfgNode* node = CfgTree::sm_settingsTree->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }

    TempDir tmp;
    // Held without a trailing slash. The store adds one in its messages, which is why the expected
    // journal texts spell D + "/".
    std::string D, F, S;
    JournalCapture journal{JL_NOR};
};

TEST_F(StoreTest, FirstStartInstallsTheShippedDefaults) {
    // SetUp has already put the schema file into F; without overwrite_existing the copy would
    // throw on that file.
    std::filesystem::copy(kShippedDefaults, F, std::filesystem::copy_options::recursive |
                                                   std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    CfgNode* root = CfgTree::sm_settingsTree;
    ASSERT_NE(CfgTree::sm_volatileTree, nullptr);
    EXPECT_EQ(root->Name(), "settings");
    EXPECT_EQ(CfgTree::sm_volatileTree->Name(), "volatile");
    EXPECT_EQ(Value("preferences.version"), "1.0.0.0");
    EXPECT_EQ(root->FindPath("preferences.server.socket_timeout", false)->GetNodeDatatype(), CFG_DT_INTEGER);

    // The top nodes the start-up check requires, stored the way it expects.
    struct Case {
        const char* name;
        // True when the node is stored as a directory of its own, false when it is stored as one
        // file.
        bool directory;
    };
    const Case kCases[] = {{"databases", true},  {"user_info", true},    {"local_users", false},
                           {"roles", false},     {"schedule", false},    {"log_sources", false},
                           {"archives", false},  {"ldap_users", false},  {"external_user_sources", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CfgNode* node = root->FindChild(c.name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetDirectoryFlag(), c.directory);
        // For example, databases is expected as D/databases and roles as D/roles.cfg.
        std::string onDisk = D + "/" + c.name + (c.directory ? "" : ".cfg");
        EXPECT_TRUE(Exists(onDisk));
        if (!c.directory) {
            // Readable and writable by the owner alone; the mode is checked on the files, not on
            // the directories.
            EXPECT_EQ(FileMode(onDisk), 0600u);
        }
    }
    // The installed file equals the default byte for byte, so installing does not reformat it.
    EXPECT_EQ(ReadText(D + "/preferences.cfg"), ReadText(F + "/preferences.cfg"));
    EXPECT_FALSE(Exists(D + "/databases/.keep"));
    EXPECT_TRUE(Exists(D + "/" + kSchemaFileName));

    // A change saved at shutdown is there at the next start, read from the
    // settings directory this time.
    root->FindPath("preferences.server.session_limit", false)->SetNodeValue("7");
    CfgTree::ClassFini(true, true);
    EXPECT_EQ(CfgTree::sm_settingsTree, nullptr);
    EXPECT_EQ(CfgTree::sm_volatileTree, nullptr);
    // With the default gone, the second start can find preferences nowhere but in D, so the 7 must
    // have come from the shutdown save.
    std::filesystem::remove(F + "/preferences.cfg");
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    EXPECT_EQ(Value("preferences.server.session_limit"), "7");
}

TEST_F(StoreTest, StartFailsWithoutPreferences) {
    // The defaults hold some settings but no preferences, and D holds none, so the start has
    // neither place to take the required node from.
    WriteText(F + "/roles.cfg", "roles = \"\"\n");
    EXPECT_FALSE(CfgTree::ClassInit());
    EXPECT_TRUE(journal.Has("Cannot locate 'preferences' in settings (" + D + "/) nor in settings default (" + F +
                            "/)"))
        << journal.All();
    // A failed start has to undo what it had set up so far: both trees and the schema, which is
    // loaded separately from them.
    EXPECT_EQ(CfgTree::sm_settingsTree, nullptr);
    EXPECT_EQ(CfgTree::sm_volatileTree, nullptr);
    EXPECT_FALSE(CfgSchema::IsInitialised());
    // Nothing is left initialised: a later start can succeed.
    WriteText(D + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    EXPECT_TRUE(CfgTree::ClassInit());
    // The start just before succeeded, so this one is refused.
    EXPECT_FALSE(CfgTree::ClassInit());
    EXPECT_TRUE(journal.Has("Attempt to initialize the CfgTree class more than once"));
}

// A settings directory that lost its preferences file (deleted by hand)
// still holds users, roles and databases: the defaults never go over them.
TEST_F(StoreTest, LostPreferencesStopsTheStartAndChangesNothing) {
    std::filesystem::copy(kShippedDefaults, F, std::filesystem::copy_options::recursive |
                                                   std::filesystem::copy_options::overwrite_existing);
    WriteText(D + "/local_users.cfg", "local_users = {\n  alice = {\n    administrator = \"true\"\n  } # alice\n} # local_users\n");
    WriteText(D + "/roles.cfg", "roles = {\n  r1 = \"\"\n} # roles\n");
    WriteText(D + "/databases/d1.cfg", "d1 = \"x\"\n");
    // The schema an earlier start installed.
    std::filesystem::copy_file(F + "/" + kSchemaFileName, D + "/" + kSchemaFileName);
    // The snapshot is taken of the whole directory and compared after the failed start, so an
    // added or removed file counts as a change just as an edited one does.
    const Snapshot before = TakeSnapshot(D);
    EXPECT_FALSE(CfgTree::ClassInit());
    EXPECT_TRUE(journal.Has("Settings directory (" + D + "/) holds settings but no 'preferences.cfg' (" + D +
                            "/preferences.cfg)"))
        << journal.All();
    EXPECT_EQ(TakeSnapshot(D), before) << Describe(TakeSnapshot(D));
    EXPECT_EQ(CfgTree::sm_settingsTree, nullptr);
    // The same call writes an emergency copy when there is a tree in memory. Here the start left
    // none, so the system directory must stay empty.
    CfgTree::ClassFini(false, true);
    EXPECT_TRUE(TakeSnapshot(S).empty()) << Describe(TakeSnapshot(S));

    // Hidden entries and files that are not settings do not count: such a
    // directory is still a first start.
    std::filesystem::remove_all(D);
    WriteText(D + "/.hidden/x.cfg", "x = \"1\"\n");
    WriteText(D + "/notes.txt", "not settings");
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    EXPECT_EQ(Value("preferences.version"), "1.0.0.0");
}

TEST_F(StoreTest, DuplicateLinesAreRepairedAndTheStartGoesOn) {
    // The doubled closing line keeps the file from loading; the doubled
    // value line alone would not.
    const std::string original =
        "preferences = {\r\n  version = \"1\"\r\n  a = \"x\"\r\n  a = \"x\"\r\n  b = \"y\"\r\n  a = \"x\"\r\n"
        "} # preferences\r\n} # preferences\r\n";
    WriteText(D + "/preferences.cfg", original);
    // A hidden directory is not read, but its files are repaired too.
    WriteText(D + "/.hidden/h.cfg", "h = {\n} # h\n} # h\n");
    const std::string clean = "roles = {\n  r = \"1\"\n} # roles\n";
    WriteText(D + "/roles.cfg", clean);

    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    // The repaired file is written with plain line feeds and without one after the last line,
    // whatever line ends it had before.
    EXPECT_EQ(ReadText(D + "/preferences.cfg"),
              "preferences = {\n  version = \"1\"\n  a = \"x\"\n  b = \"y\"\n  a = \"x\"\n} # preferences");
    // The copy keeps the original bytes, carriage returns included, so nothing that the repair
    // drops is lost.
    EXPECT_EQ(ReadText(D + "/preferences.cfg.invalid"), original);
    EXPECT_EQ(FileMode(D + "/preferences.cfg.invalid"), 0600u);
    EXPECT_TRUE(journal.Has("Removed duplicate line (  a = \"x\") number 4 from cfg file (" + D + "/preferences.cfg)"));
    EXPECT_TRUE(journal.Has("Removed duplicate line (} # preferences) number 8 from cfg file (" + D +
                            "/preferences.cfg)"));
    EXPECT_TRUE(journal.Has("Updated cfg file (" + D + "/preferences.cfg) to remove duplicate lines"));
    EXPECT_EQ(ReadText(D + "/.hidden/h.cfg"), "h = {\n} # h");
    // The final line feed is still there. A repair would have dropped it, so this shows that a
    // file that loads is not rewritten at all.
    EXPECT_EQ(ReadText(D + "/roles.cfg"), clean);
    EXPECT_FALSE(Exists(D + "/roles.cfg.invalid"));
    EXPECT_EQ(Value("preferences.b"), "y");
    EXPECT_EQ(CfgTree::sm_settingsTree->FindChild(".hidden"), nullptr);

    std::vector<std::string> lines;
    // The 10 is the exact byte count of the text. The carriage return goes with its line feed, the
    // empty line keeps its place, blanks at both ends of a line survive, and the last line counts
    // although no line feed closes it.
    ConvertBufferToRawLines("a\r\n\n  b \nc", 10, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "  b ", "c"}));
}

// Repeated lines can be meant: only a file that does not load is repaired,
// and only into one that does.
TEST_F(StoreTest, DuplicateLineRepairKeepsFilesThatLoadOrThatItCannotMend) {
    struct Case {
        const char* name;
        const char* text;
        const char* after;  // null: unchanged, no ".invalid" copy
    };
    // In the first case the two equal braces close two different blocks, so dropping one would
    // break a file that loads. In the third the block stays open even without the repeat, so the
    // file is left as it was. In the fourth three blocks are opened and two closed; dropping the
    // repeated opening line balances them.
    const Case kCases[] = {
        {"two closing braces of two blocks", "p = {\n  a = {\n    b = \"1\"\n}\n}\n", nullptr},
        {"a repeated value line", "p = {\n  a = \"1\"\n  a = \"1\"\n} # p\n", nullptr},
        {"broken with or without the repeat", "p = {\n  a = \"1\"\n  a = \"1\"\n", nullptr},
        {"a repeated opening line", "p = {\n  a = {\n  a = {\n  } # a\n} # p\n",
         "p = {\n  a = {\n  } # a\n} # p"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = D + "/p.cfg";
        // The cases share one path, so a copy left by an earlier case would be taken for this
        // one's. Removing a file that is not there is no error.
        std::filesystem::remove(path + ".invalid");
        WriteText(path, c.text);
        // True does not mean that the file loads: the third case is still broken afterwards and
        // gets true as well.
        EXPECT_TRUE(ReadAndValidateCfgFile(path)) << journal.All();
        EXPECT_EQ(ReadText(path), c.after ? c.after : c.text);
        EXPECT_EQ(Exists(path + ".invalid"), c.after != nullptr);
    }
}

// A directory the store could not have written is not loaded: its node
// could never be saved, and would make every commit of the root fail.
TEST_F(StoreTest, UnstorableDirectoryIsSkippedAndCommitsGoOn) {
    WriteText(D + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    // On POSIX systems a backslash is an ordinary character in a file name, so this makes one
    // directory directly under D and not a nested pair.
    WriteText(D + "/dom\\user/u.cfg", "u = \"1\"\n");
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    EXPECT_TRUE(journal.Has("Skipping directory that cannot hold cfg nodes (" + D + "/dom\\user)"));
    EXPECT_EQ(CfgTree::sm_settingsTree->FindChild("dom\\user"), nullptr);
    EXPECT_EQ(Value("preferences.version"), "1");
    // The false changes the value without raising the version stamp; the commit of the root must
    // write the new value even so.
    CfgTree::sm_settingsTree->FindPath("preferences.version", false)->SetNodeValue("2", false);
    EXPECT_TRUE(CfgTree::sm_settingsTree->CommitNode()) << journal.All();
    EXPECT_NE(ReadText(D + "/preferences.cfg").find("version = \"2\""), std::string::npos);
}

TEST_F(StoreTest, ChildrenFollowTheSortedListingWithFilesReadLastFoundFirst) {
    // Created out of order: the listing, not the file system, decides.
    WriteText(D + "/roles.cfg", "roles = \"\"\n");
    WriteText(D + "/databases/d2.cfg", "d2 = \"2\"\n");
    WriteText(D + "/preferences.cfg", "preferences = \"\"\n");
    WriteText(D + "/databases/d1.cfg", "d1 = \"1\"\n");
    WriteText(D + "/foo.cfg", "bar = \"1\"\n");
    WriteText(D + "/notes.txt", "not settings");
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    CfgNode* root = CfgTree::sm_settingsTree;
    // The sorted listing is databases, foo.cfg, notes.txt, preferences.cfg, roles.cfg. The
    // directory comes first, then the files from last to first: roles, preferences and foo.cfg,
    // whose node is called bar. notes.txt gives no node.
    EXPECT_EQ(ChildNames(root), "databases,roles,preferences,bar");
    EXPECT_EQ(ChildNames(root->FindChild("databases")), "d2,d1");
    EXPECT_TRUE(root->FindChild("databases")->GetDirectoryFlag());

    // The file of a node whose name differs from its file's name goes at the
    // next commit of the root.
    ASSERT_TRUE(root->CommitNode());
    // The node bar is saved as bar.cfg. If foo.cfg stayed behind, the next start would read the
    // same node from two files.
    EXPECT_FALSE(Exists(D + "/foo.cfg"));
    EXPECT_TRUE(Exists(D + "/bar.cfg"));
    EXPECT_TRUE(Exists(D + "/notes.txt"));
}

TEST_F(StoreTest, StartUpRemovesTheOldLayoutAndRecoversCommits) {
    WriteText(D + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    // A ".new-vmt" file is taken as a finished write that had not reached its final name, so its
    // version 2 wins over the 1 in the plain file. A ".tmp-vmt" file, like the half-written roles
    // below, is thrown away.
    WriteText(D + "/preferences.cfg.new-vmt", "preferences = {\n  version = \"2\"\n} # preferences\n");
    WriteText(D + "/roles.cfg.tmp-vmt", "roles = {\n");
    WriteText(D + "/datatypes/old/x.txt", "x");
    ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
    EXPECT_FALSE(Exists(D + "/datatypes"));
    EXPECT_TRUE(journal.Has("Deleted old/unused configuration-node hierarchy (" + D + "/datatypes)"));
    EXPECT_EQ(Value("preferences.version"), "2");
    EXPECT_FALSE(Exists(D + "/roles.cfg.tmp-vmt"));
}

TEST_F(StoreTest, UnreadableSettingsFileStopsTheStartAndStaysUnchanged) {
    // The block is never closed and no line is repeated, so the duplicate-line repair has nothing
    // to offer and the file must keep its bytes.
    const std::string broken = "preferences = {\n  version = \"1\"\n";
    WriteText(D + "/preferences.cfg", broken);
    EXPECT_FALSE(CfgTree::ClassInit());
    EXPECT_TRUE(journal.Has("Unable to read settings from disk (" + D + "/)")) << journal.All();
    EXPECT_EQ(ReadText(D + "/preferences.cfg"), broken);
    EXPECT_EQ(CfgTree::sm_settingsTree, nullptr);
}

TEST_F(StoreTest, ShutdownAfterAFailedStartWritesTheEmergencyCopyOnly) {
    WriteText(D + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    ASSERT_TRUE(CfgTree::ClassInit());
    const Snapshot before = TakeSnapshot(D);
    CfgTree::sm_settingsTree->FindPath("preferences.version", false)->SetNodeValue("9");
    // The first argument false stands for a start that did not succeed: the tree in memory, with
    // version 9, goes to the system directory, and the settings directory keeps version 1.
    CfgTree::ClassFini(false, true);
    EXPECT_EQ(TakeSnapshot(D), before);
    const std::string E = S + "/" + kCfgShutdownBackupDirectory;
    EXPECT_EQ(ReadText(E + "/preferences.cfg"), "preferences = {\n  version = \"9\"\n} # preferences\n");
    EXPECT_TRUE(journal.Has("Completed copying the configuration node database due to shutdown failure"));

    // The call above has already taken the trees down, so this one finds nothing to finalize and
    // only journals that.
    CfgTree::ClassFini(true, true);
    EXPECT_TRUE(journal.Has("Attempt to finalize the CfgTree class when not yet initialized"));
}

TEST_F(StoreTest, BackupsRotate) {
    WriteText(D + "/preferences.cfg", "preferences = {\n  version = \"1\"\n} # preferences\n");
    WriteText(D + "/databases/d1.cfg", "d1 = \"x\"\n");
    ASSERT_TRUE(CfgTree::ClassInit());
    const std::string B = S + "/" + kCfgBackupDirectory;
    // Reads the version out of a directory's preferences file. The search text is 11 characters
    // long and one character is taken after it, so this works for one-digit versions only.
    auto version = [](const std::string& dir) {
        std::string text = ReadText(dir + "/preferences.cfg");
        size_t q = text.find("version = \"");
        return q == std::string::npos ? std::string("<none>") : text.substr(q + 11, 1);
    };
    // Changes the tree in memory and not the files in D. The backups below show the new numbers,
    // so they are written from the tree.
    auto set = [](const char* v) {
        CfgTree::sm_settingsTree->FindPath("preferences.version", false)->SetNodeValue(v);
    };

    CfgTree::MakeBackupCopyOfSettings();
    EXPECT_EQ(version(B), "1");
    EXPECT_EQ(ReadText(B + "/databases/d1.cfg"), "d1 = \"x\"\n");
    EXPECT_EQ(FileMode(B + "/preferences.cfg"), 0600u);
    // There was no earlier backup, so nothing had to be moved aside.
    EXPECT_FALSE(Exists(B + ".old-vmt"));

    set("2");
    CfgTree::MakeBackupCopyOfSettings();
    EXPECT_EQ(version(B), "2");
    EXPECT_EQ(version(B + ".old-vmt"), "1");

    set("3");
    // The backup with version 1 is gone now: one previous generation is kept, not a growing row of
    // them.
    CfgTree::MakeBackupCopyOfSettings();
    EXPECT_EQ(version(B), "3");
    EXPECT_EQ(version(B + ".old-vmt"), "2");
    // These are working names used while a backup is made; none may outlive a successful run.
    for (const char* suffix : {".tmp-vmt", ".new-vmt", ".tmp-vmt.tip-vmt"}) EXPECT_FALSE(Exists(B + suffix)) << suffix;

    // A copy that fails never replaces a complete one.
    set("4");
    // The hook is asked by step name and answers with an error number, or 0 to go on. Answering
    // EIO for "write" makes the copy fail as a disk error would.
    CfgCommit::sm_faultPoint = [](const char* step) { return std::string(step) == "write" ? EIO : 0; };
    CfgTree::MakeBackupCopyOfSettings();
    CfgCommit::sm_faultPoint = nullptr;
    EXPECT_TRUE(journal.Has("Backup of the settings directory (" + B + ".tmp-vmt) did not complete successfully"));
    // The copy failed under its temporary name, before the rotation, so both generations stand as
    // they were: 3 as current and 2 as the old one.
    EXPECT_EQ(version(B), "3");
    EXPECT_EQ(version(B + ".old-vmt"), "2");
    EXPECT_FALSE(Exists(B + ".tmp-vmt"));
    // The settings directory itself was not touched by the backup.
    EXPECT_EQ(version(D), "1");
}

}  // namespace
