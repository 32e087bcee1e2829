/*
 * Checks that stored settings are taken step by step to the build's version, and that a broken
 * update chain is refused. The UpgradeTest cases put an old settings tree on disk, start the store
 * on it, point the updates root at a fixture and call UpgradeTallyvane; they then compare the tree
 * in memory, the files and the journal. LoadOldSettings has to run before the upgrade, since it
 * starts the store and sets the tree pointer the checks use. The UpgradeWalkTest cases need no
 * files: they run Upgrade_ConnectedVersions over update trees parsed from text.
 */
#include "settings/mg_upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/mg_build_info.h"
#include "settings/mg_cfg_schema.h"
#include "settings/mg_cfg_store.h"
#include "settings/upgrade_test_support.h"

using namespace upgrade_test;

namespace {

// The settings store on a temporary settings directory that holds an old
// settings tree (the fixture, with the version given).
class UpgradeTest : public ::testing::Test {
protected:
    // The member initialisers below have already built the paths when this body runs. The settings
    // directory itself is not created here; the copy in LoadOldSettings does that.
    UpgradeTest() {
        fs::create_directories(defaults);
        fs::create_directories(system);
        fs::copy_file(std::string(MG_SOURCE_DIR) + "/data/settings_default/" + kSchemaFileName,
                      defaults + kSchemaFileName);
        SetCfgStoreDirectories(settingsDir.c_str(), defaults.c_str(), system.c_str());
    }
    ~UpgradeTest() override {
        // The tree is shut down while the store still points at the temporary directories; only
        // then do the built-in directories come back for tests that follow in the same process.
        if (CfgTree::sm_settingsTree) CfgTree::ClassFini(true, false);
        SetCfgStoreDirectories(kCfgDefaultSettingsDirectory, kCfgDefaultSettingsDefaultDirectory,
                               kCfgDefaultSystemDirectory);
    }
    // Starts the store on the old settings; version null: no version node.
    void LoadOldSettings(const char* version) {
        // A test may load several times, as the broken-chain cases do, so the store from the round
        // before is ended first.
        if (CfgTree::sm_settingsTree) CfgTree::ClassFini(true, false);
        // The copy below has no overwrite option and would fail on files left from an earlier
        // round.
        fs::remove_all(settingsDir);
        fs::copy(FixtureDir("settings_0_8"), settingsDir, fs::copy_options::recursive);
        std::string text = "preferences = {\n";
        // Null leaves the line out, while an empty string writes version = "". The two lead to
        // different results: a missing version falls back to the default, an empty one is refused
        // as a path with no start.
        if (version) text += std::string("  version = \"") + version + "\"\n";
        text += "  server = {\n    port = \"80\"\n    name = \"old\"\n  } # server\n} # preferences\n";
        WriteFile(settingsDir + "preferences.cfg", text);
        ASSERT_TRUE(CfgTree::ClassInit()) << journal.All();
        settings = CfgTree::sm_settingsTree;
        // Whatever start-up journalled is dropped, so later checks see only what the upgrade
        // itself wrote.
        journal.Clear();
    }
    // What the settings directory holds, read as one tree.
    std::unique_ptr<CfgNode> OnDisk() {
        // The files go into a detached root, apart from the live tree. That lets a test tell a
        // step that was committed from one that stands only in memory.
        auto root = std::make_unique<CfgNode>("settings", "");
        root->SetDirectoryFlag(true);
        EXPECT_TRUE(ReadCfgTree_FromDirectory(root.get(), settingsDir.c_str()));
        return root;
    }
    // A copy of the chain fixture in which `file` reads `text`.
    std::string ChainWith(const std::string& file, const std::string& text) {
        std::string dir = temp.path() + "/updates/";
        fs::copy(FixtureDir("chain"), dir, fs::copy_options::recursive);
        // Overwrites the file just copied, which leaves the rest of the chain intact. The target
        // must not exist yet, so a test can call this once.
        WriteFile(dir + file, text);
        return dir;
    }
    // The text of the settings files, for "nothing changed" checks.
    std::string DiskText() {
        std::string all;
        for (auto& entry : fs::recursive_directory_iterator(settingsDir))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                // The path goes in with the bytes, so an added or renamed file shows up as a
                // difference even when it is empty.
                all += entry.path().string() + ":" + std::string(std::istreambuf_iterator<char>(in), {});
            }
        return all;
    }

    JournalCapture journal{JL_NOR};
    // Has to stay above the three path strings, which are built from it in order of declaration.
    TempDir temp;
    std::string settingsDir = temp.path() + "/settings/";
    std::string defaults = temp.path() + "/default/";
    std::string system = temp.path() + "/system/";
    CfgNode* settings = nullptr;
};

// The updates root names a directory that does not exist, and reading it would make the upgrade
// fail. Success therefore shows that equal versions return before any update is read.
TEST_F(UpgradeTest, EqualVersionsReadNothing) {
    LoadOldSettings(GetVersionString());
    UpdatesRoot updates(temp.path() + "/no-such-directory/");
    const std::string before = Text(settings), disk = DiskText();
    EXPECT_TRUE(UpgradeTallyvane());
    EXPECT_EQ(Text(settings), before);
    EXPECT_EQ(DiskText(), disk);
    EXPECT_EQ(journal.Size(), 0u) << journal.All();
}

// The walk takes three steps: 0_8_0_0 to 0_8_1_0 inside the minor version, then 0_8 to 0_9, then
// 0_9 to 1_0. They leave a, b and c under "trail" in turn, so the order of the children gives the
// order of the steps.
TEST_F(UpgradeTest, CrossMinorChainRunsInOrderAndCommitsEachStep) {
    LoadOldSettings("0.8.0.0");
    UpdatesRoot updates(FixtureDir("chain"));
    ASSERT_TRUE(UpgradeTallyvane()) << journal.All();

    EXPECT_EQ(ChildNames(settings->FindPath("trail", false)), "a,b,c");
    EXPECT_EQ(Value(settings, "preferences.version"), "1.0.0.0");
    // The add replaced the server block with the reference content's.
    EXPECT_EQ(Value(settings, "preferences.server.port"), "8080");
    // The old block had a name, so a merge would have kept it; its absence proves the whole block
    // was replaced.
    EXPECT_EQ(Value(settings, "preferences.server.name"), "<missing>");
    auto disk = OnDisk();
    EXPECT_EQ(Value(disk.get(), "preferences.version"), "1.0.0.0");
    EXPECT_EQ(Value(disk.get(), "trail.c"), "cross 0_9");

    EXPECT_TRUE(journal.Has("Completed upgrading '0_8_0_0' ==> '0_8_1_0'"));
    EXPECT_TRUE(journal.Has("Completed upgrading minor version '0_8' ==> '0_9'"));
    EXPECT_TRUE(journal.Has("Completed upgrading minor version '0_9' ==> '1_0'"));
}

// A step whose save fails still stands in memory and the walk goes on, but
// it is journalled as a failure, never as completed.
TEST_F(UpgradeTest, StepWhoseSaveFailsIsNotReportedAsCompleted) {
    LoadOldSettings("0.8.0.0");
    UpdatesRoot updates(FixtureDir("chain"));
    CfgNode::CommitFn previous = CfgNode::SetCommitHandler([](CfgNode*, const std::string&) { return false; });
    // EXPECT and not ASSERT: a failure here must not leave the test before the refusing handler,
    // which is shared by all nodes, has been replaced again.
    EXPECT_TRUE(UpgradeTallyvane()) << journal.All();
    CfgNode::SetCommitHandler(previous);
    EXPECT_EQ(Value(settings, "preferences.version"), "1.0.0.0");
    EXPECT_TRUE(journal.Has("Failed saving the settings after upgrading '0_8_0_0' ==> '0_8_1_0'"))
        << journal.All();
    // This prefix covers the messages of steps within a minor version as well as those across
    // minor versions.
    EXPECT_FALSE(journal.Has("Completed upgrading")) << journal.All();
    EXPECT_EQ(Value(OnDisk().get(), "preferences.version"), "0.8.0.0");
}

TEST_F(UpgradeTest, MissingVersionUsesTheDefaultVersion) {
    LoadOldSettings(nullptr);
    UpdatesRoot updates(temp.path() + "/no-such-directory/");
    // The default version is this build's first version: nothing to do.
    EXPECT_EQ(VersionTextToKey(kUpgradeDefaultVersion), VersionTextToKey(GetVersionString()));
    EXPECT_TRUE(UpgradeTallyvane());
}

TEST_F(UpgradeTest, BrokenChainFailsBeforeAnythingChanges) {
    struct Case {
        const char* version;
        // In order: a minor version the chain does not know, a known minor version without a step
        // for this exact version, an empty version, which gives an empty key after 'update.', and
        // a version beyond the end of the chain.
        const char* message;
    } const kCases[] = {
        {"0.7.0.0", "Missing minor version 'update.0_7' node"},
        {"0.8.0.5", "Missing '0_8.update.0_8_0_5' node"},
        {"", "Missing minor version 'update.' node"},
        {"2.0.0.0", "Missing minor version 'update.2_0' node"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.version);
        LoadOldSettings(c.version);
        UpdatesRoot updates(FixtureDir("chain"));
        // Taken after loading, because each round starts from a different version text.
        const std::string before = Text(settings), disk = DiskText();
        EXPECT_FALSE(UpgradeTallyvane());
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        EXPECT_TRUE(journal.Has("Invalid upgrade path across versions")) << journal.All();
        EXPECT_EQ(Text(settings), before);
        EXPECT_EQ(DiskText(), disk);
    }
}

TEST_F(UpgradeTest, MissingUpdateNodeOrDirectoryFails) {
    LoadOldSettings("0.8.0.0");
    {
        // The block ends this object's life, so the old root is back before the second one is
        // installed. The failed upgrade leaves the loaded settings usable for the second attempt.
        UpdatesRoot updates(temp.path() + "/no-such-directory/");
        EXPECT_FALSE(UpgradeTallyvane());
        EXPECT_TRUE(journal.Has("Failed to read 'updates' configuration from disk"));
    }
    std::string dir = temp.path() + "/empty/";
    fs::create_directories(dir);
    // An existing but empty directory can be read, so the failure moves on from reading to the
    // lookup of the 'update' node.
    UpdatesRoot updates(dir);
    EXPECT_FALSE(UpgradeTallyvane());
    EXPECT_TRUE(journal.Has("Failed locating 'update' node in 'updates' directory"));
}

TEST_F(UpgradeTest, FailingStepIsUndoneInMemoryAndEarlierStepsStayOnDisk) {
    LoadOldSettings("0.8.0.0");
    // The last cross-minor step adds a path that its reference lacks; the
    // validate pass cannot see that, the upgrade pass fails on it.
    std::string dir = ChainWith("1_0/content.cfg", "content = {\n  other = \"x\"\n} # content\n");
    UpdatesRoot updates(dir);
    ASSERT_FALSE(UpgradeTallyvane());
    // The three messages go from the inside out: the action that failed, the step it belongs to,
    // and the whole walk with its start and target.
    EXPECT_TRUE(journal.Has("Unable to find 'add' source (preferences.server)")) << journal.All();
    EXPECT_TRUE(journal.Has("Failed upgrading '0_9_0_0' ==> '1_0_0_0'"));
    EXPECT_TRUE(journal.Has("Failed upgrade processing across versions (0_8_0_0 ==> 1_0_0_0)"));

    // In memory: the state after the second step; the failing step's own
    // set (which still ran) is undone.
    EXPECT_EQ(ChildNames(settings->FindPath("trail", false)), "a,b");
    EXPECT_EQ(Value(settings, "preferences.version"), "0.9.0.0");
    // The add that replaces the server block belongs to the failed last step, so the old name is
    // still there.
    EXPECT_EQ(Value(settings, "preferences.server.name"), "old");
    // On disk: the two steps before it.
    auto disk = OnDisk();
    EXPECT_EQ(Text(disk->FindChild("preferences")), Text(settings->FindChild("preferences")));
    EXPECT_EQ(Text(disk->FindChild("trail")), Text(settings->FindChild("trail")));
}

TEST_F(UpgradeTest, ShippedUpdatesHoldTheBuildsVersion) {
    // The pointer takes over the returned tree and frees it at the end of the test.
    std::unique_ptr<CfgNode> updates(InitUpdatesNodeFrom((std::string(MG_SOURCE_DIR) + "/data/updates").c_str()));
    ASSERT_NE(updates, nullptr);
    CfgNode* update = updates->FindChild("update");
    ASSERT_NE(update, nullptr);
    std::string to = VersionTextToKey(GetVersionString());
    // With false as the last argument the walk only checks that the steps connect and changes no
    // settings, so no store is needed here.
    EXPECT_TRUE(Upgrade_ConnectedVersions(update, VersionTextToKey(kUpgradeDefaultVersion), to, false))
        << journal.All();
}

// ---- version keys and the walk over an in-memory updates tree ----------------

TEST(UpgradeKeys, PackMinorAndHighest) {
    // Each of the first four parts takes one byte, the first part highest: 2_10_300_4 gives 02,
    // 0a, ff, 04. A part that is too large or negative becomes ff, one that is missing or not a
    // number becomes 0, and a fifth part is ignored. The minor key is the text of the first two
    // parts, unchanged.
    struct Case {
        const char* key;
        uint32_t packed;
        const char* minor;
    } const kCases[] = {
        {"2_10_300_4", 0x020aff04u, "2_10"},
        {"1_2_3_4_5", 0x01020304u, "1_2"},
        {"1_2_999_x", 0x0102ff00u, "1_2"},
        {"1_-3_ 7_+8", 0x01ff0708u, "1_-3"},
        {"1", 0x01000000u, "1"},
        {"", 0u, ""},
        {"1_2", 0x01020000u, "1_2"},
        {"99999999999_0_0_0", 0xff000000u, "99999999999_0"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(PackVersionKey(c.key), c.packed) << c.key;
        EXPECT_EQ(MinorVersionKey(c.key), c.minor) << c.key;
    }
    auto tree = TreeFromText("u", "a = {\n 1_0_2_0 = \"\"\n 1_0_10_0 = \"\"\n x = \"\"\n 1_0_10_0_9 = \"\"\n} # a\n"
                                  "b = {\n x = \"\"\n} # b\n");
    // Numbers are compared, not text: 10 beats 2 although "1_0_2_0" sorts later as a string. The
    // five-part key packs to the same value as 1_0_10_0 and does not displace it.
    EXPECT_EQ(HighestVersionKey(tree->FindChild("a")), "1_0_10_0");
    // A name that is no version packs to 0 and is not picked, so a node with no real version gives
    // an empty key, as does a node without children.
    EXPECT_EQ(HighestVersionKey(tree->FindChild("b")), "");
    EXPECT_EQ(HighestVersionKey(tree->FindChild("b")->FindChild("x")), "");
}

class UpgradeWalkTest : public ::testing::Test {
protected:
    // Only the checking pass is run. The tree is kept in the fixture, and each call replaces the
    // one before.
    bool Validate(const std::string& text, const char* from, const char* to) {
        tree = TreeFromText("updates", text);
        return Upgrade_ConnectedVersions(tree->FindChild("update"), from, to, false);
    }
    JournalCapture journal{JL_NOR};
    std::unique_ptr<CfgNode> tree;
};

TEST_F(UpgradeWalkTest, WithinMinorChains) {
    const std::string chain =
        "update = \"\"\n"
        "1_0 = {\n update = {\n"
        "  1_0_0_0 = {\n   toversion = \"1_0_2_0\"\n  } # 1_0_0_0\n"
        "  1_0_2_0 = {\n   toversion = \"1_0_5_0\"\n  } # 1_0_2_0\n"
        "  1_0_5_0 = \"\"\n"
        " } # update\n} # 1_0\n";
    EXPECT_TRUE(Validate(chain, "1_0_0_0", "1_0_5_0")) << journal.All();
    // Starting in the middle of the chain is allowed as long as the start has a node of its own.
    EXPECT_TRUE(Validate(chain, "1_0_2_0", "1_0_5_0"));
    // A chain that skips over the target ends at the first missing step.
    EXPECT_FALSE(Validate(chain, "1_0_0_0", "1_0_3_0"));
    EXPECT_TRUE(journal.Has("Missing '1_0.update.1_0_5_0.toversion' node")) << journal.All();
    journal.Clear();
    // Here the start has no node at all, so the message names the node; above, the node was there
    // and only its toversion was missing.
    EXPECT_FALSE(Validate(chain, "1_0_1_0", "1_0_5_0"));
    EXPECT_TRUE(journal.Has("Missing '1_0.update.1_0_1_0' node"));
}

TEST_F(UpgradeWalkTest, LeavingAMinorVersion) {
    const std::string chain =
        "update = {\n 1_0 = {\n  tominorversion = \"1_1\"\n  toversion = \"1_1_0_0\"\n } # 1_0\n} # update\n"
        "1_0 = {\n update = {\n"
        "  1_0_0_0 = {\n   toversion = \"1_0_2_0\"\n  } # 1_0_0_0\n"
        "  1_0_2_0 = \"\"\n"
        " } # update\n} # 1_0\n"
        "1_1 = {\n update = {\n  1_1_0_0 = \"\"\n } # update\n} # 1_1\n";
    // Walks 1_0_0_0 to 1_0_2_0, the last step of 1_0, and then takes the cross step to 1_1_0_0.
    EXPECT_TRUE(Validate(chain, "1_0_0_0", "1_1_0_0")) << journal.All();
    // Beyond every step of the minor version: straight to the cross step.
    EXPECT_TRUE(Validate(chain, "1_0_7_0", "1_1_0_0")) << journal.All();
    // Between steps without one of its own: refused.
    EXPECT_FALSE(Validate(chain, "1_0_1_0", "1_1_0_0"));
    EXPECT_TRUE(journal.Has("Missing '1_0.update.1_0_1_0' node"));
    EXPECT_TRUE(journal.Has("Minor version '1_0' starting at '1_0_1_0' failed upgrade"));
    EXPECT_TRUE(journal.Has("Invalid upgrade path across minor versions (1_0_1_0 ==> 1_1_0_0)"));
}

TEST_F(UpgradeWalkTest, ChainsThatLeadBackAreRefused) {
    // Update scripts whose toversion / tominorversion names lead round in a
    // circle: the walk stops at the first version met again instead of
    // running for ever.
    const std::string stepsFrom100 =
        "1_0 = {\n update = {\n"
        "  1_0_0_0 = {\n   toversion = \"1_0_2_0\"\n  } # 1_0_0_0\n"
        "  1_0_2_0 = {\n   toversion = \"1_0_0_0\"\n  } # 1_0_2_0\n"
        "  1_0_5_0 = \"\"\n"
        " } # update\n} # 1_0\n";
    // The cases are a circle of two steps, a step that leads to itself, a circle met on the way
    // out of a minor version, and a circle between two minor versions whose target 1_2_0_0 lies in
    // neither.
    struct Case {
        std::string chain;
        const char* to;
        const char* message;
    } const kCases[] = {
        {"update = \"\"\n" + stepsFrom100, "1_0_5_0",
         "Version chain of minor version '1_0' leads back to version '1_0_0_0'"},
        {"update = \"\"\n1_0 = {\n update = {\n  1_0_0_0 = {\n   toversion = \"1_0_0_0\"\n  }\n"
         "  1_0_5_0 = \"\"\n }\n}\n",
         "1_0_5_0", "Version chain of minor version '1_0' leads back to version '1_0_0_0'"},
        // Leaving the minor version walks it to its end first.
        {"update = {\n 1_0 = {\n  tominorversion = \"1_1\"\n  toversion = \"1_1_0_0\"\n }\n}\n" +
             stepsFrom100 + "1_1 = {\n update = {\n  1_1_0_0 = \"\"\n }\n}\n",
         "1_1_0_0", "Version chain of minor version '1_0' leads back to version '1_0_0_0'"},
        {"update = {\n"
         " 1_0 = {\n  tominorversion = \"1_1\"\n  toversion = \"1_1_0_0\"\n }\n"
         " 1_1 = {\n  tominorversion = \"1_0\"\n  toversion = \"1_0_0_0\"\n }\n}\n"
         "1_0 = {\n update = {\n  1_0_0_0 = \"\"\n }\n}\n"
         "1_1 = {\n update = {\n  1_1_0_0 = \"\"\n }\n}\n",
         "1_2_0_0", "Minor version chain leads back to minor version '1_0'"},
    };
    for (const Case& c : kCases) {
        journal.Clear();
        EXPECT_FALSE(Validate(c.chain, "1_0_0_0", c.to)) << c.message;
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
}

TEST_F(UpgradeWalkTest, CrossStepFaults) {
    // Everything but the cross step is valid in each case, so the message can only come from that
    // step. The reference is optional, as the chains above pass without one, but if it is given
    // its node must exist.
    struct Case {
        const char* crossStep;
        const char* message;
    } const kCases[] = {
        {"toversion = \"1_1_0_0\"", "Missing minor version 'update.1_0.tominorversion' node"},
        {"tominorversion = \"1_1\"", "Missing minor version 'update.1_0.toversion' node"},
        {"tominorversion = \"1_2\"\n toversion = \"1_1_0_0\"", "Minor version '1_2' not found in full version '1_1_0_0'"},
        {"tominorversion = \"1_1\"\n toversion = \"1_1_0_0\"\n reference = \"1_1.nothing\"",
         "Missing update content 'updates.1_0.1_1.nothing' reference node"},
    };
    for (const Case& c : kCases) {
        journal.Clear();
        std::string chain = std::string("update = {\n 1_0 = {\n ") + c.crossStep +
                            "\n } # 1_0\n} # update\n"
                            "1_0 = {\n update = {\n  1_0_0_0 = \"\"\n } # update\n} # 1_0\n"
                            "1_1 = {\n update = {\n  1_1_0_0 = \"\"\n } # update\n} # 1_1\n";
        EXPECT_FALSE(Validate(chain, "1_0_0_0", "1_1_0_0")) << c.message;
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
}

}  // namespace
