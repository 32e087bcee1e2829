// Log source definitions through the manager with the settings store on
// disk: sources added, updated and deleted (committed, every refusal code,
// refused nodes left detached, masked secrets), templates added, changed,
// reordered and deleted, an unassigned MG link record adopted, the
// browser's annotated copy, the list and status, the start-up registration,
// and the history read from a logsources.dat fixture.
#include "ingest/mg_log_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_utility.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_text.h"

namespace {

using LogSourceDefinitions = ManagerServer;

// An empty label, database, state or type leaves its line out of the text altogether, so clearing
// one field gives a source with that setting missing. The extra text goes in as it stands, so a
// test that changes the type usually has to replace it too.
struct Source {
    std::string handle = "assigned_0123456789abcdef0123456789abcdef";
    std::string label = "Proxy logs";
    std::string database = "alpha";
    // A source added as disabled has no task started for it and stays unloaded, which lets a test
    // check its status without waiting.
    std::string state = "disable";
    std::string type = "hfp";
    std::string extra = "  dirname = \"/var/log/proxy\"\n";

    std::string Text() const {
        std::string text = handle + " = {\n";
        if (!label.empty()) text += "  label = \"" + label + "\"\n";
        if (!database.empty()) text += "  database = \"" + database + "\"\n";
        if (!state.empty()) text += "  state = \"" + state + "\"\n";
        if (!type.empty()) text += "  type = \"" + type + "\"\n";
        return text + extra + "} # " + handle + "\n";
    }
    // Each call parses a new node. The caller owns it until a manager call succeeds, takes it over
    // and sets the caller's pointer to null.
    CfgNode* Node() const { return Posted(Text()); }
};

// A holder node with the template as its first child.
CfgNode* TemplateHolder(const std::string& handle, const std::string& label,
                        const std::string& database = "alpha", const std::string& type = "mgp",
                        bool withFacility = true) {
    // The template sits one level down, under a node named templates, because the template calls
    // take the holder and find the template as its child.
    std::string text = "templates = {\n  " + handle + " = {\n    label = \"" + label +
                       "\"\n    database = \"" + database +
                       "\"\n    state = \"enable\"\n"
                       "    type = \"" +
                       type +
                       "\"\n    ipaddr = \"10.*\"\n    proxy = \"*\"\n"
                       "    serial = \"*\"\n";
    // A push template needs a facility; leaving the line out gives the refused "facility missing"
    // case.
    if (withFacility) text += "    facility = \"main\"\n";
    text += "  } # " + handle + "\n} # templates\n";
    return Posted(text);
}

// The index is only the cursor that GetFirstChild needs to start a walk, so it is dropped here.
// The node must not be null.
CfgNode* FirstChildOf(CfgNode* node) {
    int i;
    return node->GetFirstChild(i);
}

// The manager sets the pointer to null when it accepts the node. A pointer that is still set
// therefore means a refusal, and the node must be freed here.
int Add(const Source& source) {
    CfgNode* node = source.Node();
    const int result = DatabaseManager::AddLogSource(&node, kAddFromBrowser);
    if (node) {
        EXPECT_EQ(node->GetParent(), nullptr) << "a refused node stays detached";
        delete node;
    }
    return result;
}

int Update(const Source& source) {
    CfgNode* node = source.Node();
    const int result = DatabaseManager::UpdateLogSource(&node);
    // After a success the pointer is null and this does nothing; after a refusal it frees the
    // node, which is still the caller's.
    delete node;
    return result;
}

// The browser's copy of log_sources.assigned (null when refused).
std::unique_ptr<CfgNode> AssignedCopy(uint64_t since = 0) {
    // The result code is dropped: a refused call leaves this null, and the caller sees an empty
    // pointer.
    CfgNode* copy = nullptr;
    DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources.assigned", since, &copy);
    return std::unique_ptr<CfgNode>(copy);
}

// A null node and a missing child give the same text, so a test that expects "<missing>" must
// first make sure that the node itself exists.
std::string ChildValue(CfgNode* node, const char* path) {
    CfgNode* child = node ? node->FindPath(path, false) : nullptr;
    return child ? child->Value() : "<missing>";
}

// Each change is checked twice, in the settings through Value and in the text of log_sources.cfg,
// so a change that reached only one of them fails the test.
TEST_F(LogSourceDefinitions, AddUpdateAndDeleteAreCommitted) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    Source source;
    CfgNode* node = source.Node();
    LogReader* reader = nullptr;
    // The third argument receives the registered reader, whose kind comes from the type (hfp gives
    // a directory source) and whose configState comes from the state.
    ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser, &reader), RC_SUCCESS);
    EXPECT_EQ(node, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->kind, TK_DIRECTORY_SOURCE);
    EXPECT_EQ(reader->configState, LCS_DISABLED);
    const std::string path = "log_sources.assigned." + source.handle;
    EXPECT_EQ(Value((path + ".label").c_str()), "Proxy logs");
    EXPECT_TRUE(Has(ReadFile(settings + "/log_sources.cfg"), source.handle));
    LogSourceStatus status{};
    ASSERT_EQ(DatabaseManager::GetLogSourceStatus(source.handle.c_str(), &status), RC_SUCCESS);
    EXPECT_EQ(status.runState, LRS_UNLOADED);

    // The handle stays the same and only the label changes: the handle is what finds the stored
    // source.
    source.label = "Renamed";
    ASSERT_EQ(Update(source), RC_SUCCESS);
    EXPECT_EQ(Value((path + ".label").c_str()), "Renamed");
    EXPECT_TRUE(Has(ReadFile(settings + "/log_sources.cfg"), "Renamed"));

    // A delete needs only the handle as the node's name; the value stays empty.
    CfgNode* victim = Posted(source.handle + " = \"\"\n");
    ASSERT_EQ(DatabaseManager::DeleteLogSource(&victim), RC_SUCCESS);
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(Value(path.c_str()), "<missing>");
    EXPECT_FALSE(Has(ReadFile(settings + "/log_sources.cfg"), source.handle));
    EXPECT_EQ(DatabaseManager::GetLogSourceStatus(source.handle.c_str(), &status), RC_NOT_FOUND);

    // A valid pointer to a null node is refused as an invalid argument by each of these calls,
    // before any source or template could be looked up.
    CfgNode* none = nullptr;
    EXPECT_EQ(DatabaseManager::DeleteLogSource(&none), RC_INVALID_ARGUMENT);
    CfgNode* gone = Posted(source.handle + " = \"\"\n");
    EXPECT_EQ(DatabaseManager::DeleteLogSource(&gone), RC_NOT_FOUND);
    ASSERT_NE(gone, nullptr);  // still the caller's
    delete gone;
    EXPECT_EQ(DatabaseManager::DeleteTemplateLogSource(&none), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::UpdateTemplateLogSource(&none), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::AddTemplateLogSource(&none), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::UpdateUnassignedLogSource(&none), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources", 0, nullptr),
              RC_INVALID_ARGUMENT);
    // The two label limits from outside: the empty one leaves the label line out, and 64
    // characters is one more than the longest label accepted.
    for (const std::string& label : {std::string(), std::string(64, 'u')}) {
        Source unassigned;
        unassigned.handle = "unassigned_x";
        unassigned.label = label;
        CfgNode* node = unassigned.Node();
        EXPECT_EQ(DatabaseManager::UpdateUnassignedLogSource(&node), RC_INVALID_SETTING);
        delete node;
    }

    // Registered again from the settings at the next start.
    source.handle = NewLogSourceHandle(kAssignedHandlePrefix);
    ASSERT_EQ(Add(source), RC_SUCCESS);
    // The server is stopped and started so that the source can only be found again if start-up
    // registers it from the stored settings.
    StopServer();
    StartServer();
    EXPECT_EQ(DatabaseManager::GetLogSourceStatus(source.handle.c_str(), &status), RC_SUCCESS);
}

TEST_F(LogSourceDefinitions, RefusedAddsKeepNothing) {
    StartServer();
    Source taken;
    ASSERT_EQ(Add(taken), RC_SUCCESS);
    // Taken after the one successful add, so the comparison after the loop shows that none of the
    // refused adds wrote to the file.
    const std::string before = ReadFile(settings + "/log_sources.cfg");

    struct Case {
        const char* name;
        Source source;
        int result;
    };
    // Each case starts from the default source under a new handle. The label stays "Proxy logs",
    // which the first source already holds in alpha, and that is why the duplicate label case
    // changes nothing.
    auto with = [](auto change) {
        Source s;
        s.handle = "assigned_fresh";
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"label missing", with([](Source& s) { s.label.clear(); }), RC_INVALID_SETTING},
        {"label of 64", with([](Source& s) { s.label = std::string(64, 'l'); }),
         RC_INVALID_SETTING},
        {"database missing", with([](Source& s) { s.database.clear(); }), RC_INVALID_SETTING},
        {"state missing", with([](Source& s) { s.state.clear(); }), RC_INVALID_SETTING},
        {"state word", with([](Source& s) { s.state = "on"; }), RC_INVALID_SETTING},
        {"type missing", with([](Source& s) { s.type.clear(); }), RC_INVALID_SETTING},
        {"type word", with([](Source& s) { s.type = "smb"; }), RC_INVALID_SETTING},
        {"push without serial", with([](Source& s) {
             // The replaced extra text has a facility but no serial, so the push source lacks just
             // one of its two settings.
             s.type = "mgp";
             s.extra = "  facility = \"main\"\n";
         }),
         RC_INVALID_SETTING},
        {"unknown database", with([](Source& s) { s.database = "gamma"; }), RC_NOT_FOUND},
        {"duplicate handle", with([&](Source& s) {
             // The label changes as well, so that only the handle clashes with the source already
             // there.
             s.handle = taken.handle;
             s.label = "other";
         }),
         RC_INVALID_SETTING},
        {"duplicate label", with([](Source&) {}), RC_INVALID_SETTING},
        {"handle of 48", with([](Source& s) { s.handle = std::string(48, 'h'); }),
         RC_INVALID_SETTING},
        {"handle with a dot", with([](Source& s) { s.handle = "assigned_a.b"; }),
         RC_INVALID_SETTING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CfgNode* node = c.source.Node();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser), c.result);
        // A refused node must come back to the caller whole: the pointer still set, no parent, and
        // free to be deleted here without touching the settings tree.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetParent(), nullptr);
        delete node;
    }
    // This covers the cases that keep the fresh handle; the ones with a handle of their own are
    // covered by the file comparison on the next line.
    EXPECT_EQ(Value("log_sources.assigned.assigned_fresh"), "<missing>");
    EXPECT_EQ(ReadFile(settings + "/log_sources.cfg"), before);
    CfgNode* none = nullptr;
    // Both forms of nothing are refused: a pointer to a null node, and no pointer at all.
    EXPECT_EQ(DatabaseManager::AddLogSource(&none, kAddFromBrowser), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::AddLogSource(nullptr, kAddFromBrowser), RC_INVALID_ARGUMENT);

    // The limits themselves are accepted; a label may repeat in another
    // database.
    Source edge;
    // 47 characters is the longest handle accepted, as 48 was refused above. It also lacks the
    // "assigned_" prefix, so an add does not insist on that.
    edge.handle = std::string(47, 'h');
    edge.label = std::string(63, 'l');
    EXPECT_EQ(Add(edge), RC_SUCCESS);
    Source elsewhere;
    // This source keeps the default label, which alpha already uses. It is accepted because labels
    // only have to differ within one database.
    elsewhere.handle = "assigned_beta";
    elsewhere.database = "beta";
    EXPECT_EQ(Add(elsewhere), RC_SUCCESS);
}

TEST_F(LogSourceDefinitions, UpdatesKeepStateTypeDatabaseAndSecrets) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    Source source;
    source.type = "ftp";
    // The password is kept as the exact text posted, so the later checks can compare it character
    // by character.
    source.extra = "  hostname = \"ftp.example\"\n  username = \"u\"\n  password = \"c3RvcmVk\"\n";
    ASSERT_EQ(Add(source), RC_SUCCESS);
    Source other = source;
    // A second source in the same database, so that the "label taken" case has a label to collide
    // with.
    other.handle = "assigned_other";
    other.label = "Other";
    ASSERT_EQ(Add(other), RC_SUCCESS);

    struct Case {
        const char* name;
        Source source;
        int result;
    };
    // Each case is a copy of the stored source with a single field changed, so the expected code
    // belongs to that field alone.
    auto with = [&](auto change) {
        Source s = source;
        change(s);
        return s;
    };
    for (const Case& c : {
             // An update cannot switch a source on or off, move it to another database or change
             // its type; the posted values must equal the stored ones.
             Case{"state changed", with([](Source& s) { s.state = "enable"; }), RC_INVALID_SETTING},
             Case{"type changed", with([](Source& s) { s.type = "hfp"; }), RC_INVALID_SETTING},
             Case{"database changed", with([](Source& s) { s.database = "beta"; }),
                  RC_INVALID_SETTING},
             Case{"label taken", with([](Source& s) { s.label = "Other"; }), RC_INVALID_SETTING},
             Case{"label missing", with([](Source& s) { s.label.clear(); }), RC_INVALID_SETTING},
             Case{"label of 64", with([](Source& s) { s.label = std::string(64, 'x'); }),
                  RC_INVALID_SETTING},
             Case{"no such source", with([](Source& s) { s.handle = "assigned_none"; }),
                  RC_NOT_FOUND},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Update(c.source), c.result);
    }
    CfgNode* none = nullptr;
    EXPECT_EQ(DatabaseManager::UpdateLogSource(&none), RC_INVALID_ARGUMENT);

    // The browser's copy shows the mask; posting it back, or leaving the
    // password out, keeps the stored value.
    std::unique_ptr<CfgNode> copy = AssignedCopy();
    ASSERT_NE(copy, nullptr);
    CfgNode* mine = copy->FindChild(source.handle);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ChildValue(mine, "password"), kSecretValueMask);
    EXPECT_EQ(ChildValue(mine, "status"), "unloaded");
    // The node must leave the copy before it is posted: the manager takes it over on success,
    // while the smart pointer still owns and frees the rest of the copy.
    mine->DetachNode();
    // Only the label is changed. The node still carries the mask as its password and the added
    // status, just as a browser would send it back.
    mine->SetChildValue("label", "Masked");
    ASSERT_EQ(DatabaseManager::UpdateLogSource(&mine), RC_SUCCESS);
    EXPECT_EQ(mine, nullptr);
    const std::string path = "log_sources.assigned." + source.handle;
    // The mask was recognised and replaced by the stored secret instead of being saved as the new
    // password.
    EXPECT_EQ(Value((path + ".password").c_str()), "c3RvcmVk");
    // The status exists only in the browser's copy and must be dropped before the node is stored.
    EXPECT_EQ(Value((path + ".status").c_str()), "<missing>");
    Source without = source;
    // This time the password line is missing altogether, which must have the same effect as
    // posting the mask.
    without.extra = "  hostname = \"ftp.example\"\n  username = \"u\"\n";
    ASSERT_EQ(Update(without), RC_SUCCESS);
    EXPECT_EQ(Value((path + ".password").c_str()), "c3RvcmVk");
    EXPECT_TRUE(Has(ReadFile(settings + "/log_sources.cfg"), "c3RvcmVk"));
}

TEST_F(LogSourceDefinitions, TemplatesAreNumberedChangedReorderedAndDeleted) {
    StartServer();
    // The fixture's two templates carry no match_order: the first new one
    // gets 0, the next 1.
    CfgNode* holder = TemplateHolder("t_one", "One");
    ASSERT_EQ(DatabaseManager::AddTemplateLogSource(&holder), RC_SUCCESS);
    EXPECT_EQ(holder, nullptr);
    holder = TemplateHolder("t_two", "Two");
    ASSERT_EQ(DatabaseManager::AddTemplateLogSource(&holder), RC_SUCCESS);
    // The number does not come from how many templates there are: the fixture's two are already
    // present, yet the first new one gets 0.
    EXPECT_EQ(Value("log_sources.templates.t_one.match_order"), "0");
    EXPECT_EQ(Value("log_sources.templates.t_two.match_order"), "1");
    EXPECT_TRUE(Has(ReadFile(settings + "/log_sources.cfg"), "t_two"));

    struct Case {
        const char* name;
        CfgNode* holder;
        int result;
    };
    // The handle and label cases each change just one of the two, so only one thing clashes. The
    // last case has a holder without a child, which is a bad argument rather than a bad setting.
    for (const Case& c : {
             Case{"duplicate handle", TemplateHolder("t_one", "Fresh"), RC_INVALID_SETTING},
             Case{"duplicate label", TemplateHolder("t_new", "One"), RC_INVALID_SETTING},
             Case{"type not mgp", TemplateHolder("t_new", "Fresh", "alpha", "hfp"),
                  RC_INVALID_SETTING},
             Case{"facility missing", TemplateHolder("t_new", "Fresh", "alpha", "mgp", false),
                  RC_INVALID_SETTING},
             Case{"label of 64", TemplateHolder("t_new", std::string(64, 'x')), RC_INVALID_SETTING},
             Case{"unknown database", TemplateHolder("t_new", "Fresh", "gamma"), RC_NOT_FOUND},
             Case{"no template", Posted("templates = \"\"\n"), RC_INVALID_ARGUMENT},
         }) {
        SCOPED_TRACE(c.name);
        // The call needs a pointer it can set to null, and the case is const, so it works on a
        // copy of the pointer.
        CfgNode* h = c.holder;
        EXPECT_EQ(DatabaseManager::AddTemplateLogSource(&h), c.result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->GetParent(), nullptr);
        delete h;
    }
    EXPECT_EQ(Value("log_sources.templates.t_new"), "<missing>");

    // One template changes when its match_order is the stored one.
    holder = TemplateHolder("t_one", "One changed");
    // The stored number of t_one is 0, so posting 1 is refused: changing a single template cannot
    // also move it.
    FirstChildOf(holder)->AddNode("match_order", "1");
    EXPECT_EQ(DatabaseManager::UpdateTemplateLogSource(&holder), RC_INVALID_SETTING);
    delete holder;
    // The number is right this time, but the label belongs to t_two, and that alone is enough for
    // a refusal.
    holder = TemplateHolder("t_one", "Two");
    FirstChildOf(holder)->AddNode("match_order", "0");
    EXPECT_EQ(DatabaseManager::UpdateTemplateLogSource(&holder), RC_INVALID_SETTING);
    delete holder;
    holder = TemplateHolder("t_one", "One changed");
    FirstChildOf(holder)->AddNode("match_order", "0");
    // The address pattern replaces the "10.*" that the template was added with, which shows that
    // more than the label is taken over.
    FirstChildOf(holder)->SetChildValue("ipaddr", "192.168.*");
    ASSERT_EQ(DatabaseManager::UpdateTemplateLogSource(&holder), RC_SUCCESS);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(Value("log_sources.templates.t_one.label"), "One changed");
    EXPECT_EQ(Value("log_sources.templates.t_one.ipaddr"), "192.168.*");
    EXPECT_TRUE(Has(ReadFile(settings + "/log_sources.cfg"), "One changed"));

    // Deleting leaves a gap in the numbers.
    holder = Posted("templates = {\n  t_beta = \"\"\n} # templates\n");
    ASSERT_EQ(DatabaseManager::DeleteTemplateLogSource(&holder), RC_SUCCESS);
    EXPECT_EQ(holder, nullptr);
    holder = Posted("templates = {\n  t_alpha = \"\"\n} # templates\n");
    ASSERT_EQ(DatabaseManager::DeleteTemplateLogSource(&holder), RC_SUCCESS);
    // The same post again: the template is gone by now, so the call answers not found and leaves
    // the holder to be deleted here.
    holder = Posted("templates = {\n  t_alpha = \"\"\n} # templates\n");
    EXPECT_EQ(DatabaseManager::DeleteTemplateLogSource(&holder), RC_NOT_FOUND);
    delete holder;
    holder = TemplateHolder("t_three", "Three");
    ASSERT_EQ(DatabaseManager::AddTemplateLogSource(&holder), RC_SUCCESS);
    // The two deleted templates carried no number. That leaves t_one with 0 and t_two with 1, so
    // the next number is 2.
    EXPECT_EQ(Value("log_sources.templates.t_three.match_order"), "2");

    // A reorder posts every template: they are numbered in posted order.
    CfgNode* copy = nullptr;
    ASSERT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources.templates", 0, &copy),
              RC_SUCCESS);
    std::unique_ptr<CfgNode> stored(copy);
    // Builds a post from clones of the stored templates in the given order. The stored copy is
    // left as it is, so it can serve all three posts below. Each name must exist in it, since the
    // child found is used without a check.
    auto reorder = [&](std::vector<const char*> order) {
        // The holder's name differs from "templates" on purpose of the last check below, which
        // shows that the posted name never reaches the file.
        CfgNode* posted = new CfgNode("reordered", "");
        for (const char* name : order)
            posted->AttachNode(stored->FindChild(name)->CloneNodeIntoTree(nullptr, nullptr));
        return posted;
    };
    // Two of the three templates: a reorder that leaves one out is refused, since that one would
    // have no place in the new order.
    CfgNode* partial = reorder({"t_three", "t_two"});
    EXPECT_EQ(DatabaseManager::UpdateTemplateLogSource(&partial), RC_INVALID_ARGUMENT);
    delete partial;
    CfgNode* stale = reorder({"t_three", "t_two", "t_one"});
    // All three are there, but one differs from what is stored. A reorder may only change the
    // order, so the whole post is refused.
    stale->FindChild("t_two")->SetChildValue("serial", "changed");
    EXPECT_EQ(DatabaseManager::UpdateTemplateLogSource(&stale), RC_INVALID_SETTING);
    delete stale;
    CfgNode* all = reorder({"t_three", "t_two", "t_one"});
    ASSERT_EQ(DatabaseManager::UpdateTemplateLogSource(&all), RC_SUCCESS);
    EXPECT_EQ(all, nullptr);
    // The numbers follow the posted positions: t_three goes from 2 to 0, t_two keeps 1, and t_one
    // goes from 0 to 2.
    EXPECT_EQ(Value("log_sources.templates.t_three.match_order"), "0");
    EXPECT_EQ(Value("log_sources.templates.t_two.match_order"), "1");
    EXPECT_EQ(Value("log_sources.templates.t_one.match_order"), "2");
    const std::string file = ReadFile(settings + "/log_sources.cfg");
    EXPECT_TRUE(Has(file, "templates = {")) << file;
    EXPECT_FALSE(Has(file, "reordered")) << file;
}

TEST_F(LogSourceDefinitions, AnUnassignedRecordBecomesAnAssignedSource) {
    StartServer();
    const std::string digits = "00112233445566778899aabbccddeeff";
    {
        // The block releases the tree lock before the manager is called with the posted node.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* unassigned = CfgTree::sm_settingsTree->FindPath("log_sources.unassigned", true);
        CfgNode* record = unassigned->AddNode(("unassigned_" + digits).c_str(), "");
        // The record holds only a serial and a ttl; the label, database, state, type and facility
        // come from the posted node.
        record->AddNode("serial", "SN1");
        record->AddNode("ttl", "01/01/2030 00:00:00");
        ASSERT_TRUE(unassigned->CommitNode());
    }
    Source posted;
    // The post uses the record's own handle. The new source keeps the digits and only the prefix
    // changes, from "unassigned_" to "assigned_".
    posted.handle = "unassigned_" + digits;
    posted.type = "mgp";
    posted.state = "enable";
    posted.extra = "  serial = \"SN1\"\n  facility = \"main\"\n";
    CfgNode* node = posted.Node();
    ASSERT_EQ(DatabaseManager::UpdateUnassignedLogSource(&node), RC_SUCCESS);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(Value(("log_sources.unassigned.unassigned_" + digits).c_str()), "<missing>");
    EXPECT_EQ(Value(("log_sources.assigned.assigned_" + digits + ".serial").c_str()), "SN1");
    LogSourceStatus status{};
    ASSERT_EQ(DatabaseManager::GetLogSourceStatus(("assigned_" + digits).c_str(), &status),
              RC_SUCCESS);
    EXPECT_EQ(status.kind, TK_MG_LINK);
    // The enabled state comes from the post, as the record itself had no state.
    EXPECT_EQ(status.configState, LCS_ENABLED);
    const std::string file = ReadFile(settings + "/log_sources.cfg");
    // The text "assigned_" plus the digits is also the tail of the unassigned handle, so this
    // check proves something only together with the next one.
    EXPECT_TRUE(Has(file, "assigned_" + digits));
    EXPECT_FALSE(Has(file, "unassigned_" + digits));

    // The record was used up by the first post, so the same post now finds nothing and the node
    // stays with the caller.
    node = posted.Node();
    EXPECT_EQ(DatabaseManager::UpdateUnassignedLogSource(&node), RC_NOT_FOUND);
    delete node;
}

TEST_F(LogSourceDefinitions, TheBrowserCopyCarriesStatusMasksAndVersions) {
    StartServer();
    CfgNode* copy = nullptr;
    // No source has been added yet, and the answer is not found rather than an empty copy. Paths
    // outside log_sources, or deeper than its direct children, get the same answer.
    EXPECT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources.assigned", 0, &copy),
              RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("databases", 0, &copy), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources.assigned.x", 0, &copy),
              RC_NOT_FOUND);
    EXPECT_EQ(copy, nullptr);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    // With alpha loaded and beta unloaded, the copy has one source of each kind to describe. The
    // wait matters because the unload ends some time after the call returns.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    Source inAlpha;
    inAlpha.type = "ftp";
    inAlpha.extra = "  password = \"c2VjcmV0\"\n";
    ASSERT_EQ(Add(inAlpha), RC_SUCCESS);
    Source inBeta;
    inBeta.handle = "assigned_beta";
    inBeta.database = "beta";
    ASSERT_EQ(Add(inBeta), RC_SUCCESS);

    std::unique_ptr<CfgNode> all = AssignedCopy();
    ASSERT_NE(all, nullptr);
    // A disabled source in a loaded database shows its own run state, and its reason is "none"
    // because nothing has gone wrong.
    EXPECT_EQ(ChildValue(all.get(), (inAlpha.handle + ".status").c_str()), "unloaded");
    EXPECT_EQ(ChildValue(all.get(), (inAlpha.handle + ".reason").c_str()), "none");
    EXPECT_EQ(ChildValue(all.get(), (inAlpha.handle + ".password").c_str()), kSecretValueMask);
    // For a source of an unloaded database, the database's state takes the place of the source's
    // own, in the status and in the reason.
    EXPECT_EQ(ChildValue(all.get(), "assigned_beta.status"), "db_unloaded");
    EXPECT_EQ(ChildValue(all.get(), "assigned_beta.reason"), "db_unloaded");
    // The whole subtree masks too.
    CfgNode* whole = nullptr;
    ASSERT_EQ(DatabaseManager::CloneLogSourcesNodeWithStatus("log_sources", 0, &whole), RC_SUCCESS);
    // Takes ownership at once, so the copy is freed even if a check fails; the plain pointer is
    // used only for reading.
    std::unique_ptr<CfgNode> wholeCopy(whole);
    EXPECT_EQ(ChildValue(whole, ("assigned." + inAlpha.handle + ".password").c_str()),
              kSecretValueMask);
    // Nothing changed since the newest version: no annotations.
    uint64_t newest = 0;
    {
        // The versions are read from the live settings tree, so the lock is held for the whole
        // walk. The highest one may belong to the parent or to any child, so both are looked at.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        newest = CfgTree::sm_settingsTree->FindPath("log_sources.assigned", false)->GetVersion();
        int i;
        CfgNode* assigned = CfgTree::sm_settingsTree->FindPath("log_sources.assigned", false);
        for (CfgNode* c = assigned->GetFirstChild(i); c; c = assigned->GetNextChild(i))
            newest = std::max<uint64_t>(newest, c->GetVersion());
    }
    // The copy is still returned when nothing is newer than the given version, but without status.
    // The default of 0 used earlier gave the status of every source.
    std::unique_ptr<CfgNode> none = AssignedCopy(newest);
    // Without this check a refused call would pass unnoticed, because ChildValue gives "<missing>"
    // for a null node too.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(ChildValue(none.get(), (inAlpha.handle + ".status").c_str()), "<missing>");
    EXPECT_EQ(ChildValue(none.get(), "assigned_beta.status"), "<missing>");
}

TEST_F(LogSourceDefinitions, ListAndStatusOfADatabasesSources) {
    StartServer();
    char** list = nullptr;
    // A known database without sources and an unknown database both answer not found, so the
    // caller cannot tell them apart by the code.
    EXPECT_EQ(DatabaseManager::GetLogSourceList("alpha", &list), RC_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(DatabaseManager::GetLogSourceList("gamma", &list), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::GetLogSourceList(nullptr, &list), RC_INVALID_ARGUMENT);
    Source a;
    ASSERT_EQ(Add(a), RC_SUCCESS);
    Source b;
    // A handle of the greatest length accepted, so the list has to return it uncut.
    b.handle = std::string(47, 'b');
    b.label = "Second";
    b.type = "mgp";
    b.extra = "  serial = \"SN\"\n  facility = \"main\"\n";
    ASSERT_EQ(Add(b), RC_SUCCESS);
    // A source of another database, which must not turn up in alpha's list.
    Source c;
    c.handle = "assigned_beta";
    c.database = "beta";
    ASSERT_EQ(Add(c), RC_SUCCESS);
    ASSERT_EQ(DatabaseManager::GetLogSourceList("alpha", &list), RC_SUCCESS);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> handles;
    // The list ends with a null pointer. The handles are copied out first because the one free
    // below releases the list.
    for (char** p = list; *p; ++p) handles.emplace_back(*p);
    free(list);
    // The source added last comes first, so the order is neither that of adding nor alphabetical.
    EXPECT_EQ(handles, (std::vector<std::string>{b.handle, a.handle}));

    LogSourceStatus status{};
    EXPECT_EQ(DatabaseManager::GetLogSourceStatus(nullptr, &status), RC_INVALID_ARGUMENT);
    ASSERT_EQ(DatabaseManager::GetLogSourceStatus(b.handle.c_str(), &status), RC_SUCCESS);
    EXPECT_EQ(status.kind, TK_MG_LINK);
    EXPECT_EQ(status.configState, LCS_DISABLED);
    EXPECT_EQ(status.processing, 0);
    LogSourceInfo info{};
    ASSERT_EQ(DatabaseManager::GetLogSourceInfo(a.handle.c_str(), &info), RC_SUCCESS);
    EXPECT_EQ(info.kind, TK_DIRECTORY_SOURCE);
    // The source is disabled and has never run, so its count is still zero.
    EXPECT_EQ(info.linesRead, 0);
    EXPECT_EQ(DatabaseManager::GetLogSourceInfo("assigned_none", &info), RC_NOT_FOUND);
}

TEST_F(LogSourceDefinitions, StartUpDropsPushSourcesMadeFromTemplates) {
    // The file has to be written before the server starts, because the sources are registered from
    // the settings during start-up.
    WriteFile(defaults + "/log_sources.cfg",
              "log_sources = {\n  assigned = {\n"
              "    assigned_made = {\n      label = \"Made\"\n      database = \"alpha\"\n"
              "      state = \"enable\"\n      type = \"mgp\"\n      serial = \"S\"\n"
              "      facility = \"f\"\n      template = \"t_alpha\"\n    } # assigned_made\n"
              "    assigned_kept = {\n      label = \"Kept\"\n      database = \"alpha\"\n"
              "      state = \"disable\"\n      type = \"hfp\"\n    } # assigned_kept\n"
              "    bad$handle = {\n      label = \"Bad\"\n      database = \"alpha\"\n"
              "      state = \"disable\"\n      type = \"hfp\"\n    } # bad$handle\n"
              "  } # assigned\n  templates = \"\"\n} # log_sources\n");
    StartServer();
    LogSourceStatus status{};
    EXPECT_EQ(DatabaseManager::GetLogSourceStatus("assigned_made", &status), RC_NOT_FOUND);
    // The push source with a template setting is dropped from the settings as well as from the
    // registered sources, even though it is enabled.
    EXPECT_EQ(Value("log_sources.assigned.assigned_made"), "<missing>");
    EXPECT_EQ(DatabaseManager::GetLogSourceStatus("assigned_kept", &status), RC_SUCCESS);
}

// ---------------------------------------------------------------------------
// History
// ---------------------------------------------------------------------------

// One logsources.dat record written field by field at its documented offsets.
std::string HistoryRecord(uint32_t valid, uint32_t kind, const std::string& file,
                          const std::string& handle, int64_t endTime, uint64_t lines) {
    // The record is filled with zeros, so fields not written read as 0 and each text shorter than
    // its slot ends in a zero byte. The slots run from 112 to 624, 1136, 1264 and 1312; the last
    // is 48 bytes, which fits a handle of 47 and its end.
    std::string record(1312, '\0');
    auto put = [&](size_t offset, const void* data, size_t size) {
        // The bytes are copied to fixed offsets instead of through the record type, so a field
        // that moves in that type makes the test fail. Nothing checks the size: a text longer than
        // its slot would run into the next field.
        memcpy(&record[offset], data, size);
    };
    put(0, &valid, 4);
    put(4, &kind, 4);
    const int32_t offset = 3600;
    put(8, &offset, 4);
    // Each record starts one minute before it ends, for example 1700000040 for an end of
    // 1700000100.
    const int64_t start = endTime - 60;
    put(16, &start, 8);
    put(24, &endTime, 8);
    put(64, &lines, 8);
    const uint32_t reason = 4, status = 2;
    put(104, &reason, 4);
    put(108, &status, 4);
    put(112, file.data(), file.size());
    put(624, "/logs/", 6);
    put(1136, "*.log", 5);
    put(1264, handle.data(), handle.size());
    return record;
}

TEST_F(LogSourceDefinitions, HistoryIsReadFromTheDatabasesFile) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    LogSourceHistoryRecord** block = nullptr;
    // A value that cannot be right, so the check for 0 shows that the call really sets it.
    uint32_t total = 99;
    // No file: nothing yet.
    ASSERT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 0, 10, &total), RC_SUCCESS);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(DatabaseManager::GetLogSourceHistory("gamma", &block, 0, 10, &total), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::GetLogSourceHistory(nullptr, &block, 0, 10, &total),
              RC_INVALID_ARGUMENT);

    const std::string handle = "assigned_0123456789abcdef0123456789abcdef";
    // Four whole records and 100 more bytes make 4 * 1312 + 100 = 5348 bytes. Dividing by 1312
    // gives 4, and the remainder is ignored.
    WriteFile(Root("alpha") + "logsources.dat",
              HistoryRecord(1, 17, "/logs/a.log", handle, 1700000100, 10) +
                  HistoryRecord(1, 16, "/logs/b.log", handle, 1700000200, 20) +
                  HistoryRecord(1, 17, "/logs/c.log", handle, 1700000300, 30) +
                  HistoryRecord(1, 17, "/logs/d.log", "unassigned_x", 1700000400, 40) +
                  std::string(100, '\1'));  // a torn tail does not count

    // Starting at index 1 and asking for two gives records b and c. The total still counts the
    // whole file, including the record whose handle will be refused.
    ASSERT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 1, 2, &total), RC_SUCCESS);
    EXPECT_EQ(total, 4u);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block[0]->fileName, "/logs/b.log");
    EXPECT_EQ(block[0]->kind, 16u);
    EXPECT_EQ(block[0]->utcOffset, 3600);
    EXPECT_EQ(block[0]->endTime, 1700000200);
    EXPECT_EQ(block[0]->totalLogLines, 20u);
    EXPECT_EQ(block[0]->closeReason, 4u);
    EXPECT_EQ(block[0]->closeStatus, 2u);
    EXPECT_STREQ(block[0]->directory, "/logs/");
    EXPECT_STREQ(block[0]->pattern, "*.log");
    EXPECT_STREQ(block[1]->fileName, "/logs/c.log");
    EXPECT_STREQ(block[1]->handle, handle.c_str());
    // One free releases the pointers and the records together, so nothing from the block may be
    // used after it.
    free(block);

    // A count past the end is cut; the first past the end is refused; the
    // record with a foreign handle fails the whole read.
    ASSERT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 2, 1, &total), RC_SUCCESS);
    EXPECT_STREQ(block[0]->fileName, "/logs/c.log");
    free(block);
    // Valid first indexes run from 0 to 3, so 4, which equals the total, is already past the end.
    EXPECT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 4, 1, &total),
              RC_INVALID_ARGUMENT);
    // Before the call the pointer still held the freed block and the total was 4, so these checks
    // show that a failed call resets both.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(total, 0u);
    // The count is cut to records 2 and 3. Record 3 carries the handle "unassigned_x", so not even
    // the good record before it is returned.
    EXPECT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 2, 100, &total),
              RC_UNEXPECTED_RESPONSE);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(total, 0u);

    // Unloaded databases are read too.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    // Asks for the first three records only, which stops short of the one that would fail the
    // read, while the total still says four.
    ASSERT_EQ(DatabaseManager::GetLogSourceHistory("alpha", &block, 0, 3, &total), RC_SUCCESS);
    EXPECT_EQ(total, 4u);
    EXPECT_STREQ(block[2]->fileName, "/logs/c.log");
    free(block);
}

}  // namespace
