/*
 * Applies small upgrade steps, written as text trees, to an in-memory settings tree through
 * UpdateStep, then checks the tree and the journal. The fixture holds the trees involved: the
 * settings that change, the reference area that supplies new content, and the step itself.
 * Together the cases fix which faults make UpdateStep return false, which are only journalled, and
 * in what order the kinds of operation run regardless of how the step lists them. A last test
 * covers the name lookup behind callfunction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/mg_upgrade.h"
#include "settings/upgrade_test_support.h"

using namespace upgrade_test;

namespace {

// GoogleTest builds a fresh fixture for each test, so a test may change the settings freely.
// Within one test, successive Run calls work on the same settings tree and see what earlier calls
// left behind.
class UpgradeOpsTest : public ::testing::Test {
protected:
    bool Run(const std::string& stepText, bool withReference = true) {
        step = TreeFromText("step", stepText);
        return UpdateStep(settings.get(), step.get(), withReference ? reference.get() : nullptr);
    }

    JournalCapture journal{JL_NOR};
    // The server node has a name that the reference lacks and a different port, 80 against 8080,
    // so a replaced node can be told from a merged or untouched one. The tail after it makes a
    // change of position visible.
    SettingsRoot settings{
        "preferences = {\n version = \"0.9\"\n server = {\n  port = \"80\"\n  name = \"old\"\n } # server\n"
        " tail = \"t\"\n} # preferences\n"
        "sources = {\n s1 = {\n  type = \"ftp\"\n } # s1\n s2 = {\n  type = \"local\"\n } # s2\n"
        " s3 = {\n  type = \"ftp\"\n } # s3\n} # sources\n"};
    std::unique_ptr<CfgNode> reference = TreeFromText(
        "ref", "preferences = {\n server = {\n  port = \"8080\"\n } # server\n"
               " fresh = {\n  deep = {\n   leaf = \"1\"\n  } # deep\n } # fresh\n} # preferences\n");
    std::unique_ptr<CfgNode> step;
};

TEST_F(UpgradeOpsTest, AddAndUpdateReplaceOrCreateFromTheReference) {
    for (const char* word : {"add", "update"}) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(Run(std::string(word) + " = {\n 0 = \"preferences.server\"\n 1 = \"preferences.fresh.deep\"\n} #\n"))
            << journal.All();
        EXPECT_EQ(Value(settings.get(), "preferences.server.port"), "8080");
        EXPECT_EQ(Value(settings.get(), "preferences.server.name"), "<missing>");
        EXPECT_EQ(Value(settings.get(), "preferences.fresh.deep.leaf"), "1");
        // The replaced and the created nodes stand last.
        EXPECT_EQ(ChildNames(settings->FindChild("preferences")), "version,tail,server,fresh");
        // Prepares the tree for the second word. If fresh stayed, the next pass would move server
        // behind it and the child order would read version,tail,fresh,server.
        delete settings->FindPath("preferences.fresh", false);
    }
}

// Entry 0 fails, which ends the add list and makes the step return false, but the update and
// delete lists still run. A false result therefore does not mean that the settings are unchanged.
TEST_F(UpgradeOpsTest, AddFailureEndsItsListButLaterKindsRun) {
    EXPECT_FALSE(Run("add = {\n 0 = \"preferences.nothing\"\n 1 = \"preferences.server\"\n} # add\n"
                     "update = {\n 0 = \"preferences.fresh\"\n} # update\n"
                     "delete = {\n 0 = \"preferences.tail\"\n} # delete\n"));
    EXPECT_TRUE(journal.Has("Unable to find 'add' source (preferences.nothing)"));
    EXPECT_EQ(Value(settings.get(), "preferences.server.port"), "80");  // skipped
    EXPECT_EQ(Value(settings.get(), "preferences.fresh.deep.leaf"), "1");
    EXPECT_EQ(Value(settings.get(), "preferences.tail"), "<missing>");
}

// Foreach needs the reference area even when its entry copies nothing from it. With a null area
// each step here journals one error and returns false.
TEST_F(UpgradeOpsTest, ReferenceAreaIsRequiredForAddUpdateAndForeach) {
    struct Case {
        const char* step;
        const char* message;
    } const kCases[] = {
        {"add = {\n 0 = \"preferences.server\"\n} # add\n", "during 'add' operation(s)"},
        {"update = {\n 0 = \"preferences.server\"\n} # update\n", "during 'update' operation(s)"},
        {"foreach = {\n e = {\n  parent = \"sources\"\n } # e\n} # foreach\n", "during 'foreach' operation(s)"},
        {"foreach_from_beg = {\n e = {\n  parent = \"sources\"\n } # e\n} # foreach_from_beg\n",
         "during 'foreach' operation(s)"},
    };
    for (const Case& c : kCases) {
        journal.Clear();
        EXPECT_FALSE(Run(c.step, false)) << c.step;
        // foreach_from_beg reports under the name foreach, so the message does not tell the two
        // directions apart.
        auto lines = journal.Matching(std::string("No reference area was specified for update content ") + c.message);
        ASSERT_EQ(lines.size(), 1u) << journal.All();
        EXPECT_EQ(lines[0].severity, JS_ERRO);
        EXPECT_EQ(lines[0].level, JL_ALW);
    }
    // Copy, set, delete and callfunction need none.
    journal.Clear();
    // The callfunction entry names no usable function and has no toversion, yet the result stays
    // true, because faults of that kind only warn. The copy also has to create the missing parent
    // backup.
    EXPECT_TRUE(Run("copy = {\n c = {\n  from = \"preferences.server\"\n  to = \"backup.server\"\n } # c\n} # copy\n"
                    "set = {\n s = {\n  value = \"x\"\n  nodes = {\n   0 = \"a.b\"\n  } # nodes\n } # s\n} # set\n"
                    "delete = {\n 0 = \"preferences.tail\"\n} # delete\n"
                    "callfunction = {\n f = {\n  function = \"nothing\"\n } # f\n} # callfunction\n",
                    false));
    EXPECT_EQ(Value(settings.get(), "backup.server.name"), "old");
}

// Entries run in the order written: c makes preferences.mirror, then d clones preferences with
// that mirror already inside. The clone is named after the last part of the target path.
TEST_F(UpgradeOpsTest, CopyRenamesTheCloneToTheTarget) {
    EXPECT_TRUE(Run("copy = {\n c = {\n  from = \"preferences.server\"\n  to = \"preferences.mirror\"\n } # c\n"
                    " d = {\n  from = \"preferences\"\n  to = \"preferences.inner\"\n } # d\n} # copy\n"))
        << journal.All();
    EXPECT_EQ(Value(settings.get(), "preferences.mirror.name"), "old");
    EXPECT_EQ(Value(settings.get(), "preferences.server.name"), "old");
    // Copying a node into its own subtree copies it as it was.
    EXPECT_EQ(Value(settings.get(), "preferences.inner.mirror.port"), "80");
    // The clone is taken before it is attached, so inner does not contain another inner.
    EXPECT_EQ(Value(settings.get(), "preferences.inner.inner"), "<missing>");

    struct Case {
        const char* entry;
        const char* message;
    } const kCases[] = {
        {"to = \"x\"", "Unable to find 'from' entry for 'copy' source element (c)"},
        {"from = \"preferences\"", "Unable to find 'to' entry for 'copy' source element (c)"},
        {"from = \"none\"\n  to = \"x\"", "Unable to find 'copy' source (none) for element (c)"},
    };
    for (const Case& c : kCases) {
        journal.Clear();
        EXPECT_FALSE(Run(std::string("copy = {\n c = {\n  ") + c.entry +
                         "\n } # c\n ok = {\n  from = \"preferences\"\n  to = \"after\"\n } # ok\n} # copy\n"));
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        EXPECT_EQ(settings->FindChild("after"), nullptr);  // the rest of the list is skipped
    }
}

// Plain foreach goes from the last child to the first, foreach_from_beg from the first to the
// last. The values come out the same either way, so the direction is read from the versions: a
// node written later carries a higher number.
TEST_F(UpgradeOpsTest, ForeachRunsTheEntryOnEveryChildInBothDirections) {
    for (const char* kind : {"foreach", "foreach_from_beg"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(Run(std::string(kind) +
                        " = {\n e = {\n  parent = \"sources\"\n"
                        "  set = {\n   s = {\n    value = \"seen\"\n    nodes = {\n     0 = \"mark\"\n    } # nodes\n"
                        "   } # s\n  } # set\n } # e\n} # x\n"))
            << journal.All();
        CfgNode* sources = settings->FindChild("sources");
        // On the second pass the marks already exist, but set stamps them anew, so the versions
        // show the order of this pass.
        uint32_t first = sources->FindPath("s1.mark", false)->GetVersion();
        uint32_t last = sources->FindPath("s3.mark", false)->GetVersion();
        if (std::string(kind) == "foreach") EXPECT_GT(first, last);
        else EXPECT_LT(first, last);
        for (const char* s : {"s1.mark", "s2.mark", "s3.mark"}) EXPECT_EQ(Value(sources, s), "seen");
    }
    journal.Clear();
    // Unlike a faulty add or copy entry, a faulty foreach entry is only journalled: the step
    // succeeds, and the message for b shows that the list went on after a.
    EXPECT_TRUE(Run("foreach = {\n a = {\n  set = \"\"\n } # a\n b = {\n  parent = \"none\"\n } # b\n} # foreach\n"));
    EXPECT_TRUE(journal.Has("Unable to find 'parent' entry for 'foreach' source (a)"));
    EXPECT_TRUE(journal.Has("Unable to find 'parent' target (none) for 'foreach' source (b)"));
}

TEST_F(UpgradeOpsTest, ForeachOverAChildThatDeletesItself) {
    // Three cached entries, two of one user: the routine deletes the later
    // duplicate it runs on. A second routine after it must not run on it.
    ClearLdapUserHandleMapForTest();
    // Foreach visits e3, then e2, then e1. Since e3 brings in alice first, e1 is the duplicate and
    // is deleted while the loop stands on it.
    SettingsRoot ldap(
        "ldap_users = {\n"
        " e1 = {\n  username = \"alice\"\n  b64username = \"YWxpY2U=\"\n  administrator = \"\"\n } # e1\n"
        " e2 = {\n  username = \"bob\"\n  b64username = \"Ym9i\"\n  administrator = \"\"\n } # e2\n"
        " e3 = {\n  username = \"alice\"\n  b64username = \"YWxpY2U=\"\n  administrator = \"\"\n } # e3\n"
        "} # ldap_users\n");
    // Both functions run in turn on the same child. Once the first has deleted e1, running the
    // second on it would touch a freed node, so the child's remaining functions must be dropped.
    step = TreeFromText("step", "foreach = {\n e = {\n  parent = \"ldap_users\"\n  toversion = \"1_0_0_0\"\n"
                                "  callfunction = {\n"
                                "   a = {\n    function = \"convert_ldap_base64_to_handle\"\n   } # a\n"
                                "   b = {\n    function = \"set_administrator_value_to_false_if_empty\"\n   } # b\n"
                                "  } # callfunction\n } # e\n} # foreach\n");
    EXPECT_TRUE(UpdateStep(ldap.get(), step.get(), reference.get())) << journal.All();
    CfgNode* users = ldap->FindChild("ldap_users");
    EXPECT_EQ(ChildNames(users), "e2,e3");
    EXPECT_EQ(Value(users, "e2.administrator"), "false");
    EXPECT_EQ(Value(users, "e3.administrator"), "false");
    // The map outlives the settings tree, so it is emptied before and after; a leftover alice
    // could make another test's first alice look like a duplicate.
    ClearLdapUserHandleMapForTest();
}

// Entries bad and bad2 are incomplete and only journalled; the list goes on to s, which also
// creates the missing parents of new.deep.node.
TEST_F(UpgradeOpsTest, SetCreatesAndStamps) {
    uint32_t before = settings->FindPath("preferences.version", false)->GetVersion();
    EXPECT_TRUE(Run("set = {\n"
                    " bad = {\n  nodes = {\n   0 = \"x\"\n  } # nodes\n } # bad\n"
                    " bad2 = {\n  value = \"v\"\n } # bad2\n"
                    " s = {\n  value = \"1.0.0.0\"\n  nodes = {\n   0 = \"preferences.version\"\n"
                    "   1 = \"new.deep.node\"\n  } # nodes\n } # s\n} # set\n"));
    EXPECT_TRUE(journal.Has("Unable to find 'value' entry for 'set' source (bad)"));
    EXPECT_TRUE(journal.Has("Unable to find 'nodes' entry for 'set' source (bad2)"));
    EXPECT_EQ(Value(settings.get(), "preferences.version"), "1.0.0.0");
    EXPECT_GT(settings->FindPath("preferences.version", false)->GetVersion(), before);
    EXPECT_EQ(Value(settings.get(), "new.deep.node"), "1.0.0.0");
}

TEST_F(UpgradeOpsTest, DeleteOfAMissingPathIsSilent) {
    EXPECT_TRUE(Run("delete = {\n 0 = \"preferences.server\"\n 1 = \"nothing.here\"\n} # delete\n"));
    EXPECT_EQ(settings->FindPath("preferences.server", false), nullptr);
    EXPECT_EQ(journal.Size(), 0u) << journal.All();
}

// Each case spoils one thing: no function name, a name with a wrong capital letter, or a valid
// name without toversion. UpdateStep returns true for them, so a caller learns of these faults
// only from the journal.
TEST_F(UpgradeOpsTest, CallFunctionFaultsWarnAndTheStepSucceeds) {
    struct Case {
        const char* step;
        const char* message;
    } const kCases[] = {
        {"callfunction = {\n f = {\n  x = \"\"\n } # f\n} # callfunction\ntoversion = \"1\"\n",
         "Unable to find 'function' entry for 'callfunction' element (f)"},
        {"callfunction = {\n f = {\n  function = \"Set_administrator_value_to_false_if_empty\"\n } # f\n} # c\n"
         "toversion = \"1\"\n",
         "Unable to get function (Set_administrator_value_to_false_if_empty) for 'callfunction' element (f)"},
        {"callfunction = {\n f = {\n  function = \"set_administrator_value_to_false_if_empty\"\n } # f\n} # c\n",
         "Unable to find 'toversion' entry for 'callfunction' element (f)"},
    };
    for (const Case& c : kCases) {
        journal.Clear();
        EXPECT_TRUE(Run(c.step));
        auto lines = journal.Matching(c.message);
        ASSERT_EQ(lines.size(), 1u) << journal.All();
        EXPECT_EQ(lines[0].severity, JS_WARN);
    }
}

// The routine reads the reference area from the global UpgradeReferenceArea, which UpdateStep sets
// for the call. The renamed value proves that it was set in time. The null afterwards shows that
// it was cleared, so it cannot be left pointing at a destroyed tree.
TEST_F(UpgradeOpsTest, CallFunctionSeesTheReferenceAreaOnlyDuringTheCall) {
    reference = TreeFromText("ref", "preferences = {\n category_changes = {\n  Web_Mail = \"Email\"\n"
                                    " } # category_changes\n} # preferences\n");
    SettingsRoot reports(
        "reports = {\n r = {\n  columns = {\n   c = {\n    group = {\n     filters = {\n      f = {\n"
        "       fieldfilters = {\n        x = {\n         fieldname = \"sc_filter_category\"\n"
        "         values = {\n          0 = \"Web Mail\"\n         } # values\n        } # x\n"
        "       } # fieldfilters\n      } # f\n     } # filters\n    } # group\n   } # c\n  } # columns\n"
        " } # r\n} # reports\n");
    step = TreeFromText("step", "toversion = \"1\"\ncallfunction = {\n f = {\n"
                                "  function = \"update_common_user_defined_reports\"\n } # f\n} # c\n");
    EXPECT_TRUE(UpdateStep(reports.get(), step.get(), reference.get()));
    EXPECT_EQ(Value(reports.get(), "reports.r.columns.c.group.filters.f.fieldfilters.x.values.0"), "Email");
    EXPECT_EQ(UpgradeReferenceArea, nullptr);
}

TEST_F(UpgradeOpsTest, KindsRunInTheirFixedOrder) {
    // Written delete first and add last: the add still runs first.
    EXPECT_TRUE(Run("delete = {\n 0 = \"preferences.fresh\"\n} # delete\n"
                    "set = {\n s = {\n  value = \"set\"\n  nodes = {\n   0 = \"preferences.server.port\"\n"
                    "  } # nodes\n } # s\n} # set\n"
                    "add = {\n 0 = \"preferences.fresh\"\n 1 = \"preferences.server\"\n} # add\n"));
    // Had the delete run before the add, fresh would have been brought back.
    EXPECT_EQ(settings->FindPath("preferences.fresh", false), nullptr);
    // Had the set run before the add, the reference's 8080 would stand here.
    EXPECT_EQ(Value(settings.get(), "preferences.server.port"), "set");

    // Kinds that work on the same node, written in reverse: set before
    // delete (the node set is then gone), add and update before copy (the
    // copies see what they brought).
    EXPECT_TRUE(Run("delete = {\n 0 = \"preferences.gone\"\n} # delete\n"
                    "set = {\n s = {\n  value = \"x\"\n  nodes = {\n   0 = \"preferences.gone\"\n"
                    "  } # nodes\n } # s\n} # set\n"
                    "copy = {\n c1 = {\n  from = \"preferences.server\"\n  to = \"preferences.added\"\n } # c1\n"
                    " c2 = {\n  from = \"preferences.fresh\"\n  to = \"preferences.updated\"\n } # c2\n} # copy\n"
                    "update = {\n 0 = \"preferences.fresh\"\n} # update\n"
                    "add = {\n 0 = \"preferences.server\"\n} # add\n"))
        << journal.All();
    EXPECT_EQ(settings->FindPath("preferences.gone", false), nullptr);
    // The earlier run left this port at "set", so 8080 shows that add renewed server before the
    // copy read it.
    EXPECT_EQ(Value(settings.get(), "preferences.added.port"), "8080");
    // The earlier run deleted fresh, so the copy finds a source only because update has already
    // run.
    EXPECT_EQ(Value(settings.get(), "preferences.updated.deep.leaf"), "1");
}

// Lookup takes the whole name, with its case; a prefix or a trailing space must not match. Adding
// a routine to the table means changing the count below.
TEST(UpgradeFunctionTable, ExactNamesOnly) {
    EXPECT_EQ(kUpgradeFunctionCount, 12u);
    for (size_t i = 0; i < kUpgradeFunctionCount; ++i)
        EXPECT_EQ(FindUpgradeFunction(UpgradeFunctionTable[i].name), UpgradeFunctionTable[i].function);
    // Names the function directly, since the loop above only compares the table with itself.
    EXPECT_EQ(FindUpgradeFunction("update_user_defined_reports"), &UpdateUserDefinedReports);
    for (const char* name : {"", "update_user_defined", "update_user_defined_reports ", "ENCRYPT_LOCAL_USER_CHECKSUM"})
        EXPECT_EQ(FindUpgradeFunction(name), nullptr) << name;
    EXPECT_EQ(FindUpgradeFunction(nullptr), nullptr);
}

}  // namespace
