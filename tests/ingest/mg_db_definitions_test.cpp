// Database definitions through the manager with the settings store on disk:
// browser adds (committed with their expiry event, loaded; refused ones leave
// nothing attached), start-up registration of invalid and duplicate
// definitions, updates (state words, labels, masked secrets), copies for the
// browser, optimisation, and the settings helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "core/mg_utility.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_db_optimize_commit.h"
#include "logdb/optimize_test_support.h"
#include "settings/mg_cfg_text.h"
#include "support/record_writer.h"

namespace {

namespace fs = std::filesystem;

using DatabaseDefinitions = ManagerServer;

// The manager takes the posted node over, creates the directories, writes the definition and a
// schedule event, and starts the load. The test then restarts the server to show that the settings
// alone are enough to bring the database back.
TEST_F(DatabaseDefinitions, BrowserAddCommitsTheDefinitionAndItsEventAndLoads) {
    StartServer();
    CfgNode* node = Posted(DefinitionText("gamma", "v9_2", databases));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(DatabaseManager::AddDatabase(&node, kAddFromBrowser), RC_SUCCESS);
    // A successful add takes ownership and clears the caller's pointer, so nothing is deleted
    // here. The refused adds in the next test leave the pointer set and the node with the caller.
    EXPECT_EQ(node, nullptr);
    EXPECT_TRUE(fs::is_directory(Root("gamma") + "main"));
    EXPECT_TRUE(fs::is_directory(Root("gamma") + "video"));
    // The load goes on after AddDatabase has returned, so the state has to be waited for, not read
    // once.
    ASSERT_TRUE(WaitForRunState("gamma", PRS_LOADED));
    const std::string stored = StoredDefinition("gamma");
    EXPECT_TRUE(Has(stored, "label = \"Label of gamma\"")) << stored;
    EXPECT_EQ(Value("schedule.gamma.type"), "expire_database");
    EXPECT_EQ(Value("schedule.gamma.data"), "30");
    EXPECT_EQ(Value("schedule.gamma.database"), "gamma");
    EXPECT_EQ(Value("schedule.gamma.description"), "_shared.databaseScheduleLbl");
    EXPECT_EQ(Value("schedule.gamma.priority"), "low");
    EXPECT_EQ(Value("schedule.gamma.frequency.type"), "day");
    // The event is checked twice: by its values through the settings paths above, and here in the
    // text of schedule.cfg, which shows that it was written out as well.
    EXPECT_TRUE(Has(ReadFile(settings + "/schedule.cfg"), "gamma = {"));
    // The next start registers it from the settings.
    StopServer();
    // No second AddDatabase follows, so gamma can reach the loaded state only from what the first
    // run stored.
    StartServer();
    EXPECT_TRUE(WaitForRunState("gamma", PRS_LOADED));
}

// Runs a table of definitions with one fault each through the browser add, and checks the result
// code, the journal text, who owns the node afterwards and that neither settings branch kept
// anything. A climbing handle and the longest accepted label follow outside the table.
TEST_F(DatabaseDefinitions, RefusedBrowserAddsLeaveNothingBehind) {
    StartServer();
    // The two lengths lie on either side of the limit: 63 characters are accepted at the end of
    // this test, 64 are refused in the first case.
    const std::string label63(63, 'x'), label64(64, 'y');
    // Swaps the whole generated label line. For handle d1 it looks for label = "Label of d1", so
    // DefinitionText must keep that exact form: if it is not found, replace() gets npos as its
    // position and throws std::out_of_range.
    auto withLabel = [&](const std::string& handle, const std::string& label) {
        std::string text = DefinitionText(handle, "v9_1", databases);
        const std::string old = "label = \"Label of " + handle + "\"";
        text.replace(text.find(old), old.size(), "label = \"" + label + "\"");
        return text;
    };
    // Cuts one setting out of the generated text. For "processing = {" the name before the first
    // space gives the end mark "} # processing", and everything from the key to the end of that
    // line goes. When no such mark follows, just the key's own line is removed. The key has to be
    // in the text, otherwise erase() throws.
    auto without = [&](const std::string& handle, const std::string& key) {
        std::string text = DefinitionText(handle, "v9_1", databases);
        const size_t at = text.find(key);
        const size_t end = text.find("} # " + key.substr(0, key.find(' ')), at);
        text.erase(at, end == std::string::npos ? text.find('\n', at) + 1 - at
                                                : text.find('\n', end) + 1 - at);
        return text;
    };
    struct Case {
        const char* name;
        std::string handle;
        std::string text;
        int result;
        const char* message;
    };
    // Alpha and beta are already registered by the fixture's start, so their label and handle
    // count as taken. The beta case repeats the label along with the handle, yet the message
    // expected is the one about the handle.
    const Case cases[] = {
        {"64-character label", "d1", withLabel("d1", label64), RC_INVALID_SETTING,
         "Invalid label length 'label=" "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy" "' for database 'd1'"},
        {"duplicate label", "d2", withLabel("d2", "Label of alpha"), RC_INVALID_SETTING,
         "Found duplicate label for database 'Label of alpha:d2'"},
        {"duplicate handle", "beta", DefinitionText("beta", "v9_1", databases), RC_INVALID_SETTING,
         "Found duplicate handle for database 'Label of beta:beta'"},
        {"corrupt state", "d3", DefinitionText("d3", "v9_1", databases, "corrupt"),
         RC_INVALID_SETTING, "Failed to validate node 'state=corrupt' for disabled database 'Label of d3:d3'"},
        {"no frequency", "d4", without("d4", "processing = {"), RC_INVALID_SETTING,
         "Failed to get node 'log.processing.frequency' for database 'Label of d4:d4'"},
        {"no expiration", "d5", without("d5", "expiration = {"), RC_INVALID_SETTING,
         "Failed to find 'expiration' node for database 'Label of d5:d5'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before the add, because the message is looked up afterwards
        // through the static Has().
        JournalCapture journal;
        CfgNode* node = Posted(c.text);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(DatabaseManager::AddDatabase(&node, kAddFromBrowser), c.result);
        // After a refusal the pointer is still set and the node has no parent, so it hangs in no
        // settings tree and the caller must delete it. A node left attached would be freed here
        // while the tree still pointed to it.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetParent(), nullptr);
        delete node;
        EXPECT_TRUE(JournalCapture::Has(c.message));
        // Beta is left out because a valid database of that name exists, so its status and stored
        // definition are rightly there. For the other handles a run state of -1 means that the
        // manager does not know them.
        if (c.handle != "beta") {
            EXPECT_EQ(Status(c.handle.c_str()).runState, -1);
            EXPECT_EQ(StoredDefinition(c.handle), "");
            // The lock covers both lookups and ends with this block, so it is not held when the
            // next case calls AddDatabase.
            ScopedTreeLock lock(CfgTree::sm_settingsTree);
            EXPECT_EQ(CfgTree::sm_settingsTree->FindChildPath({"databases", c.handle}), nullptr);
            // An accepted add creates a schedule entry next to the definition, so a refusal has to
            // leave both branches without the handle.
            EXPECT_EQ(CfgTree::sm_settingsTree->FindChildPath({"schedule", c.handle}), nullptr);
        }
    }
    // A handle becomes a directory name: one that climbs out is refused.
    CfgNode* climbing = Posted(DefinitionText("d6", "v9_1", databases));
    // SetNodeName itself accepts the path, which means the refusal below has to come from
    // AddDatabase.
    ASSERT_TRUE(climbing->SetNodeName("../d6"));
    EXPECT_EQ(DatabaseManager::AddDatabase(&climbing, kAddFromBrowser), RC_INVALID_SETTING);
    ASSERT_NE(climbing, nullptr);
    EXPECT_EQ(climbing->GetParent(), nullptr);
    delete climbing;
    // This is where the handle would lead when appended to the databases directory: one level up,
    // beside it.
    EXPECT_FALSE(fs::exists(databases + "/../d6"));
    // A label of exactly 63 characters is accepted.
    CfgNode* node = Posted(withLabel("d7", label63));
    ASSERT_EQ(DatabaseManager::AddDatabase(&node, kAddFromBrowser), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState("d7", PRS_LOADED));
    EXPECT_EQ(std::string(Status("d7").label), label63);
}

// Two stored definitions with one label: the second of the "databases" node
// is registered as corrupt and never loaded, the first loads. Updating the
// corrupt one with the browser's copy (which shows "corrupt") clears the mark
// and keeps the stored "enable".
TEST_F(DatabaseDefinitions, DuplicateLabelAtStartIsCorruptUntilAnUpdateClearsIt) {
    std::string beta = DefinitionText("beta", "v9_1", databases);
    // 13 is the length of "Label of beta": 5 for the first word, 1 space, 2 for "of", 1 space and
    // 4 for "beta". Changing that length without the text would leave or eat characters of the
    // label.
    beta.replace(beta.find("Label of beta"), 13, "Label of alpha");
    // The file has to be in place before StartServer, since the duplicate is to be found while the
    // definitions are being registered.
    WriteFile(defaults + "/databases/beta.cfg", beta);
    StartServer();
    std::string first, second;
    {
        // Which definition counts as the duplicate depends on the order of the children, so both
        // names are read from the tree and not assumed. The braces release the lock before the
        // wait below.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* all = CfgTree::sm_settingsTree->FindChild("databases");
        first = all->GetChildByIndex(0)->Name();
        second = all->GetChildByIndex(1)->Name();
    }
    ASSERT_TRUE(WaitForRunState(first.c_str(), PRS_LOADED));
    EXPECT_EQ(Status(second.c_str()).configState, PCS_CORRUPT);
    EXPECT_EQ(Status(second.c_str()).runState, PRS_UNLOADED);
    EXPECT_EQ(DatabaseManager::LoadDatabase(second.c_str()), RC_WRONG_STATE);

    CfgNode* posted = BrowserCopy(second.c_str());
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->FindChild("state")->Value(), "corrupt");
    // The label has to change in the same update. With the old one the definition would still
    // clash with the first database.
    posted->FindChild("label")->SetNodeValue("A label of its own");
    ASSERT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_SUCCESS);
    EXPECT_EQ(posted, nullptr);
    EXPECT_EQ(Status(second.c_str()).configState, PCS_ENABLE);
    EXPECT_STREQ(Status(second.c_str()).label, "A label of its own");
    const std::string stored = StoredDefinition(second);
    EXPECT_TRUE(Has(stored, "state = \"enable\"")) << stored;
    // Browser copies carry "status" and "reason" children as annotations. They describe the
    // running database and must not end up in the stored definition.
    EXPECT_FALSE(Has(stored, "status")) << stored;
    // The same call gave RC_WRONG_STATE above; it succeeds now because the update set the state
    // back to enable.
    ASSERT_EQ(DatabaseManager::LoadDatabase(second.c_str()), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState(second.c_str(), PRS_LOADED));
}

// Each step starts from a fresh browser copy, so a refused change does not leak into the next
// step, while accepted ones add up: the label set in the loop is still there at the end.
TEST_F(DatabaseDefinitions, UpdatesKeepStateWordsUniqueLabelsAndMaskedSecrets) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    {
        CfgNode* posted = BrowserCopy("alpha");
        // An update may not switch the state: the posted word has to match the one the database
        // has. The refusal leaves the node with the test, which deletes it.
        posted->FindChild("state")->SetNodeValue("disable");
        JournalCapture journal;
        EXPECT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_INVALID_SETTING);
        EXPECT_TRUE(JournalCapture::Has("Found mismatched node 'state' for database 'Label of alpha:alpha'"));
        delete posted;
    }
    {
        CfgNode* posted = BrowserCopy("alpha");
        // Beta holds this label, so the uniqueness rule of the add applies to updates too.
        posted->FindChild("label")->SetNodeValue("Label of beta");
        EXPECT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_INVALID_SETTING);
        delete posted;
    }
    {
        CfgNode* posted = Posted(DefinitionText("nosuch", "v9_1", databases));
        EXPECT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_NOT_FOUND);
        delete posted;
        EXPECT_EQ(DatabaseManager::UpdateDatabase(nullptr), RC_INVALID_ARGUMENT);
    }
    // The browser saw the secret masked; posting the mask keeps the stored
    // value, and so does leaving it out.
    for (bool leaveOut : {false, true}) {
        SCOPED_TRACE(leaveOut ? "left out" : "mask posted");
        CfgNode* posted = BrowserCopy("alpha");
        CfgNode* secret = posted->FindPath("database.options.archive_password", false);
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(secret->Value(), kSecretValueMask);
        // The posted tree is used again right away, so deleting the child must also unlink it from
        // its parent.
        if (leaveOut) delete secret;
        // The label changes in each round, so the update carries a real change beside the
        // untouched secret.
        posted->FindChild("label")->SetNodeValue(leaveOut ? "Alpha two" : "Alpha one");
        ASSERT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_SUCCESS);
        // The secret is compared in the settings and in the stored text. Had the mask been taken
        // as a new value, both would now hold the mask and the real secret would be lost.
        EXPECT_EQ(Value("databases.alpha.database.options.archive_password"), "c3RvcmVk");
        EXPECT_TRUE(Has(StoredDefinition("alpha"), "archive_password = \"c3RvcmVk\""));
    }
    // A new secret replaces the stored one.
    CfgNode* posted = BrowserCopy("alpha");
    // Anything other than the mask counts as a new value. The update leaves the database loaded
    // and keeps the label "Alpha two" from the last round.
    posted->FindPath("database.options.archive_password", false)->SetNodeValue("bmV3");
    ASSERT_EQ(DatabaseManager::UpdateDatabase(&posted), RC_SUCCESS);
    EXPECT_EQ(Value("databases.alpha.database.options.archive_password"), "bmV3");
    EXPECT_STREQ(Status("alpha").label, "Alpha two");
    EXPECT_EQ(Status("alpha").runState, PRS_LOADED);
}

// Copies made for the browser get status and reason added and secrets masked, while the settings
// they come from stay as they are. The caller owns each copy, hence the unique_ptr wrapped around
// it.
TEST_F(DatabaseDefinitions, BrowserCopiesAreAnnotatedSinceAVersionAndMasked) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    CfgNode* copy = nullptr;
    // Version 0 lies before any change, so both databases come back annotated.
    ASSERT_EQ(DatabaseManager::CloneDatabasesNodeWithStatus("databases", 0, &copy), RC_SUCCESS);
    std::unique_ptr<CfgNode> all(copy);
    for (const char* handle : {"alpha", "beta"}) {
        CfgNode* node = copy->FindChild(handle);
        EXPECT_EQ(node->FindChild("status")->Value(), "loaded");
        EXPECT_EQ(node->FindChild("reason")->Value(), "none");
        EXPECT_EQ(node->FindPath("database.options.archive_password", false)->Value(),
                  kSecretValueMask);
    }
    // Nothing changed since the copy's newest version: no annotation.
    uint64_t newest = 0;
    int i;
    // Takes the highest version among the database nodes; i is the cursor that both child calls
    // share. The query below adds 1000 to it, so a newest version of 12 would ask for changes
    // since 1012, later than any node here.
    for (CfgNode* node = copy->GetFirstChild(i); node; node = copy->GetNextChild(i))
        newest = std::max<uint64_t>(newest, node->GetVersion());
    CfgNode* later = nullptr;
    ASSERT_EQ(DatabaseManager::CloneDatabasesNodeWithStatus("databases", newest + 1000, &later),
              RC_SUCCESS);
    std::unique_ptr<CfgNode> owned(later);
    EXPECT_EQ(later->FindPath("alpha.status", false), nullptr);
    // The pointer still holds the previous copy, which "owned" will free. The null expected below
    // shows that a failed call resets the output instead of leaving an old address in it.
    EXPECT_EQ(DatabaseManager::CloneDatabasesNodeWithStatus("no_such_node", 0, &later),
              RC_NOT_FOUND);
    EXPECT_EQ(later, nullptr);
    // The settings themselves keep the secret and no annotation.
    EXPECT_EQ(Value("databases.alpha.database.options.archive_password"), "c3RvcmVk");
    EXPECT_EQ(Value("databases.alpha.status"), "<missing>");

    CfgNode* one = nullptr;
    ASSERT_EQ(DatabaseManager::CloneDatabase("beta", &one), RC_SUCCESS);
    std::unique_ptr<CfgNode> beta(one);
    EXPECT_EQ(one->FindChild("label")->Value(), "Label of beta");
    // An unknown handle gives RC_INVALID_SETTING here, whereas updating or optimising one gives
    // RC_NOT_FOUND. Callers cannot test for one code everywhere.
    EXPECT_EQ(DatabaseManager::CloneDatabase("nosuch", &one), RC_INVALID_SETTING);
    EXPECT_EQ(DatabaseManager::CloneDatabase("beta", nullptr), RC_INVALID_ARGUMENT);
}

TEST_F(DatabaseDefinitions, OptimisationReturnsTheDatabaseToWhereItWas) {
    // Written before the start so that beta is registered as disabled and stays unloaded; alpha
    // covers the loaded case.
    WriteFile(defaults + "/databases/beta.cfg", DefinitionText("beta", "v9_1", databases, "disable"));
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    EXPECT_EQ(DatabaseManager::OptimizeDatabase(nullptr, 0), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::OptimizeDatabase("nosuch", 0), RC_NOT_FOUND);
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("alpha", RC_DISABLED), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("beta", RC_DISABLED), RC_SUCCESS);
    // There is no wait here: the disabled database must be unloaded when the call returns, with
    // its configured state unchanged.
    EXPECT_EQ(Status("beta").runState, PRS_UNLOADED);
    EXPECT_EQ(Status("beta").configState, PCS_DISABLE);

    // Asked while a load still runs, the optimisation ends with the
    // database loaded, not left "optimized".
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    // The missing wait between these two calls is intended. Waiting for PRS_LOADED would turn this
    // into the plain case tested first.
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("alpha", RC_DISABLED), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState("alpha", PRS_LOADED));
}

// The value-level dump of a loaded database (a background use held).
std::string DumpLoaded(const char* handle) {
    ProfileContext* context = nullptr;
    // Two failed dumps would compare equal, both being this text, so callers wait for PRS_LOADED
    // before they dump and compare.
    if (DatabaseManager::AcquireDatabaseContext(handle, TK_SCHEDULER, &context) != RC_SUCCESS)
        return "<not loaded>";
    std::string dump = optimize_test::Dump(context);
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    return dump;
}

// Entries into hours of a loaded database, flushed.
void WriteEntries(const char* handle, const std::vector<std::pair<int64_t, uint32_t>>& hours) {
    ProfileContext* context = nullptr;
    // A failed ASSERT returns from this helper only and the calling test goes on. Fatal assertions
    // also need a function returning void, so the helper cannot hand back a result.
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext(handle, TK_SCHEDULER, &context), RC_SUCCESS);
    {
        // The inner block ends the writer's life before the context it works on is released.
        RecordWriter writer(context);
        for (const auto& [hour, count] : hours) WriteHour(writer, hour, count);
        EXPECT_EQ(writer.Flush(), RC_SUCCESS);
    }
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
}

// A loaded database whose first day expired: optimised, it is loaded again
// and gives the same values; the values of the expired day are gone.
TEST_F(DatabaseDefinitions, OptimisationKeepsTheValuesAndReloads) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    // Hours are counted on from kTestDay: +2 is hour 2 of the first day, while 24 + 1 and 24 + 9
    // are hours 1 and 9 of the second. The first day can thus be removed as a whole and the second
    // must survive.
    WriteEntries("alpha", {{kTestDay + 2, 60}, {kTestDay + 24 + 1, 420}, {kTestDay + 24 + 9, 30}});
    // The database is unloaded before its files are removed, so the directory does not vanish
    // under a running database. The next load then finds the day missing.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    fs::remove_all(Root("alpha") + "main/" + std::to_string(kTestDay));
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    // Taken after the day was removed and the database loaded again, so the expected values
    // already lack the expired hour.
    const std::string before = DumpLoaded("alpha");

    JournalCapture journal;
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("alpha", RC_DISABLED), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    EXPECT_EQ(Status("alpha").configState, PCS_ENABLE);
    EXPECT_TRUE(JournalCapture::Has("Database optimization finished on database Label of alpha"));
    EXPECT_EQ(DumpLoaded("alpha"), before);
    // The new files carry .opt and the replaced ones .main.back during the exchange; a finished
    // run leaves neither.
    EXPECT_TRUE(FilesEndingIn(Root("alpha"), {".opt", ".main.back"}).empty());
}

// A refused optimisation leaves the files as they were and the database
// loaded, not corrupt.
TEST_F(DatabaseDefinitions, ARefusedOptimisationLeavesTheDatabaseWhole) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteEntries("alpha", {{kTestDay + 3, 20}});
    const std::string day = Root("alpha") + "main/" + std::to_string(kTestDay) + "/";
    // Plants a backup for hour 3, the hour just written, which is what the optimisation refuses to
    // work over.
    WriteFile(day + "3.main.back", "left over");
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    // Both snapshots are taken while the database is unloaded, so files of a running database do
    // not blur the comparison. This one includes the planted backup, which the refusal must leave
    // alone too.
    const auto files = TreeFiles(Root("alpha"));
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));

    JournalCapture journal;
    // The call reports success although the optimisation is refused. The refusal shows only in the
    // journal, and the database comes back loaded and enabled.
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("alpha", RC_DISABLED), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    EXPECT_EQ(Status("alpha").configState, PCS_ENABLE);
    EXPECT_TRUE(JournalCapture::Has("Optimization refused: main log hour " + std::to_string(kTestDay) +
                            "+3 of database 'Label of alpha:alpha' has a '.main.back' left over"));
    EXPECT_TRUE(JournalCapture::Has("Database optimization of 'Label of alpha:alpha' did not run "
                                    "to its end (26); its files are unchanged"));
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    EXPECT_EQ(TreeFiles(Root("alpha")), files);

    // An hour still marked open needs the repair of a load first; the
    // unloaded database stays unloaded.
    fs::remove(day + "3.main.back");
    WriteFile(day + "3.hip", "");
    const auto marked = TreeFiles(Root("alpha"));
    JournalCapture again;
    // The database is unloaded at this point, so no load has had a chance to repair the hour. The
    // marker file must still be there afterwards, which the comparison with "marked" checks.
    ASSERT_EQ(DatabaseManager::OptimizeDatabase("alpha", RC_DISABLED), RC_SUCCESS);
    EXPECT_EQ(Status("alpha").runState, PRS_UNLOADED);
    EXPECT_EQ(Status("alpha").configState, PCS_ENABLE);
    EXPECT_TRUE(JournalCapture::Has("Main log hour " + std::to_string(kTestDay) +
                                    "+3 of database 'Label of alpha:alpha' needs repair: load the "
                                    "database first"));
    EXPECT_EQ(TreeFiles(Root("alpha")), marked);
}

// The load finishes an optimisation interrupted after its decision and
// rolls back one interrupted before it, before any file is read.
TEST_F(DatabaseDefinitions, TheLoadRecoversAnInterruptedOptimisation) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteEntries("alpha", {{kTestDay + 4, 50}});
    // What a clean close leaves: the day counters are saved with the hour.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string before = DumpLoaded("alpha");
    // The server is stopped so that the files can be planted while nothing uses them; each round
    // starts it again.
    StopServer();
    const std::string root = Root("alpha");
    const std::string hour = root + "main/" + std::to_string(kTestDay) + "/4";
    struct Case {
        const char* what;
        bool decided;
        const char* journal;
    };
    // The order matters. Rolling back leaves everything as it was, so "before" still holds for the
    // second round. Finishing removes the user index, and a round after it would no longer match.
    for (const Case& c : {Case{"before the decision", false, "Rolling back"},
                          Case{"after the decision", true, "Finishing"}}) {
        SCOPED_TRACE(c.what);
        // Taken before the markers and .opt files are planted, so the comparison at the end also
        // proves that the recovery cleaned them up.
        const auto files = TreeFiles(root);
        WriteFile(root + kOptimizeRunMarker, "");
        if (c.decided) {
            // The new files are the old ones, so the values stay; the
            // user index has a tombstone and goes.
            WriteFile(root + kOptimizeCommitMarker, "");
            fs::copy_file(hour + ".main", hour + ".main.opt");
            fs::copy_file(root + "04.set", root + "04.set.opt");
            // An empty .uix.opt stands for a file to be deleted, not for an empty replacement. The
            // load therefore removes 4.uix.
            WriteFile(hour + ".uix.opt", "");
        } else {
            // The text is no valid data, so a load that took these files as real ones could not
            // give the old values.
            WriteFile(root + "04.set.opt", "never read");
            WriteFile(hour + ".main.opt", "never read");
        }
        JournalCapture journal;
        StartServer();
        ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
        EXPECT_TRUE(JournalCapture::Has(std::string(c.journal) +
                                " the interrupted optimization of database 'Label of alpha:alpha'"));
        // The pattern takes the line "  user index" and the lines after it that are indented by
        // four spaces, and puts the single line "  no user index (0)" in their place. The rest of
        // the dump must match exactly.
        EXPECT_EQ(DumpLoaded("alpha"),
                  c.decided ? std::regex_replace(before, std::regex("  user index\n(    .*\n)*"),
                                                 "  no user index (0)\n")
                            : before);
        StopServer();
        auto expected = files;
        // Paths are relative to the database root. The old user index is the one file that
        // finishing takes away; the others keep their place and content.
        if (c.decided) expected.erase("main/" + std::to_string(kTestDay) + "/4.uix");
        EXPECT_EQ(TreeFiles(root), expected);
    }
}

// Checks the helpers on nodes built on the stack, without a server or the settings tree.
TEST(DatabaseSettingsHelpers, CompareCopyAndReadBooleans) {
    CfgNode a("a", ""), b("b", "");
    a.SetChildValue("x.y", "abc");
    b.SetChildValue("x.y", "abd");
    a.SetChildValue("only", "1");
    a.SetChildValue("same", "v");
    b.SetChildValue("same", "v");
    b.SetChildValue("prefix", "ab");
    a.SetChildValue("prefix", "abc");
    struct Case {
        const char* path;
        int expected;
    };
    // "abc" sorts before "abd", giving -1. A value present on one side only counts as greater than
    // a missing one, two missing ones are equal, and "abc" is greater than its own prefix "ab".
    for (const Case& c : {Case{"x.y", -1}, Case{"only", 1}, Case{"same", 0}, Case{"none", 0},
                          Case{"prefix", 1}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CompareChildValues(&a, &b, c.path), c.expected);
        // Swapping the sides must negate the result, so "only" gives -1 here. This also checks the
        // case where the value is missing on the left.
        EXPECT_EQ(CompareChildValues(&b, &a, c.path), -c.expected);
    }
    CfgNode target("t", "");
    EXPECT_TRUE(CopyChildValue(&target, &a, "x.y", "def"));
    // The source has no such path, so the default is written to the target and the call still
    // reports success.
    EXPECT_TRUE(CopyChildValue(&target, &a, "missing.z", "def"));
    EXPECT_EQ(target.FindPath("x.y", false)->Value(), "abc");
    EXPECT_EQ(target.FindPath("missing.z", false)->Value(), "def");
    CfgNode yes("n", "TRUE"), no("n", "0"), neither("n", "maybe");
    // Each default is the opposite of the expected answer, so the result must come from the node.
    // "TRUE" also shows that upper case is accepted.
    EXPECT_TRUE(GetNodeValueOrDefault(&yes, false));
    EXPECT_FALSE(GetNodeValueOrDefault(&no, true));
    // An unrecognised word and a null node both fall back to the default that was passed in.
    EXPECT_TRUE(GetNodeValueOrDefault(&neither, true));
    EXPECT_FALSE(GetNodeValueOrDefault(nullptr, false));
}

}  // namespace
