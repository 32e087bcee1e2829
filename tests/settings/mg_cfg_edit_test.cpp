/*
 * Checks edits of a CfgNode tree: adding, attaching, replacing, detaching and renaming nodes,
 * binding them to schema rules, and handing a node to the settings store. The tests build small
 * trees and then read back child order, ages, versions, datatypes and the journal lines written on
 * the way. The version counter, schema lookup, commit handler and settings directory are shared by
 * the whole process, so a test that swaps one of the last three puts the old one back before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"

namespace {

// The rules are fixture members because nodes keep pointers to them: a node declared in a test
// body is destroyed before the fixture, so its rule outlives it.
class CfgEditTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_DEB};
    FixedClock clock{3000};
    SchemaRule integerRule{"port", false, CFG_DT_INTEGER, nullptr, 1};
    SchemaRule vectorRule{"list", false, CFG_DT_VECTOR, nullptr, 2};
};

TEST_F(CfgEditTest, ReplacementTakesTheOldNodesPlace) {
    CfgNode root("r", "");
    root.AddNode("a", "1");
    CfgNode* oldX = root.AddNode("x", "old");
    oldX->AddNode("deep", "")->AddNode("deeper", "");
    root.AddNode("c", "3");
    uint64_t oldAge = oldX->GetAge();

    auto* newX = new CfgNode("x", "new");
    newX->AddNode("fresh", "");
    ASSERT_EQ(root.AttachNode(newX), newX);
    EXPECT_EQ(ChildNames(&root), "a,x,c");
    EXPECT_EQ(root.FindChild("x"), newX);
    // Ages run a 0, x 1, c 2. The new x takes over 1 rather than the next number, so d, added
    // last, gets 3.
    EXPECT_EQ(newX->GetAge(), oldAge);
    EXPECT_EQ(root.FindPath("x.deep", false), nullptr);
    EXPECT_EQ(root.GetVersion(), newX->GetVersion());
    EXPECT_EQ(root.AddNode("d", "")->GetAge(), 3u);

    // The only child replaced: its parent's vectors are remade around it.
    CfgNode single("s", "");
    single.AddNode("x", "1");
    single.AttachNode(new CfgNode("x", "2"));
    EXPECT_EQ(ChildNames(&single), "x");
    EXPECT_EQ(single.FindChild("x")->Value(), "2");
    EXPECT_EQ(single.FindChild("x")->GetAge(), 0u);
}

TEST_F(CfgEditTest, FirstChildTurnsAStringParentIntoAKeymap) {
    CfgNode* parent = CfgNode::CreateNode("p", "value", nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetNodeDatatype(), CFG_DT_STRING);
    parent->AddNode("child", "");
    EXPECT_EQ(parent->GetNodeDatatype(), CFG_DT_KEYMAP);
    // The value is dropped once a child exists, but the journal line still reads p:value, so its
    // text is made before the value is cleared.
    EXPECT_EQ(parent->Value(), "");
    EXPECT_TRUE(journal.Has("Overriding configuration node 'p:value' datatype STRING with KEYMAP"));
    EXPECT_TRUE(journal.Has("Parent node (p) has non-aggregate datatype (STRING) -- forced default of KEYMAP"));
    journal.Clear();
    parent->AddNode("second", "");
    EXPECT_FALSE(journal.Has("forced default"));
    delete parent;

    CfgNode bare("bare", "");  // never bound: UNDEFINED
    bare.AddNode("c", "");
    EXPECT_EQ(bare.GetNodeDatatype(), CFG_DT_KEYMAP);
    EXPECT_TRUE(journal.Has("Parent node (bare) has non-aggregate datatype (UNDEFINED)"));

    CfgNode vec("vec", "");
    vec.SetNodeRuleAndType(&vectorRule);
    vec.AddNode("0", "");
    EXPECT_EQ(vec.GetNodeDatatype(), CFG_DT_VECTOR);
}

TEST_F(CfgEditTest, IntegerParentKeepsItsRuleButTakesTheChild) {
    CfgNode port("port", "8080");
    ASSERT_TRUE(port.SetNodeRuleAndType(&integerRule));
    CfgNode* child = port.AddNode("c", "v");
    ASSERT_NE(child, nullptr);
    // An INTEGER binding cannot be turned into KEYMAP, so the type stays. The child is attached
    // all the same and the value 8080 is emptied.
    EXPECT_EQ(port.GetNodeDatatype(), CFG_DT_INTEGER);
    EXPECT_EQ(port.Value(), "");
    EXPECT_TRUE(journal.Has(
        "Configuration node (port:8080) already defined type as INTEGER (attempted to redefine type as KEYMAP)"));
}

TEST_F(CfgEditTest, AddNodeSetsOrCreates) {
    CfgNode root("r", "");
    CfgNode* map = root.AddNode("map", "");
    map->AddNode("k", "");
    uint32_t before = root.GetVersion();
    // The name exists, so the same node comes back with its value set; the journal line about a
    // value on an aggregate does not stop that.
    EXPECT_EQ(root.AddNode("map", "v"), map);
    EXPECT_EQ(map->Value(), "v");
    EXPECT_TRUE(journal.Has("Non-empty value supplied for aggregate-typed node (r.map:v)"));
    EXPECT_GT(root.GetVersion(), before);

    CfgNode* leaf = root.AddNode("leaf", "same");
    before = root.GetVersion();
    EXPECT_EQ(root.AddNode("leaf", "same"), leaf);
    // Setting the value it already has still counts as a change and raises the version up to the
    // root.
    EXPECT_GT(root.GetVersion(), before);

    EXPECT_EQ(root.AddNode("n", 42)->Value(), "42");
    EXPECT_EQ(root.AddNode("n64", int64_t(-5000000000))->Value(), "-5000000000");

    journal.Clear();
    // An empty name fails in two steps, each with its own line: creation refuses it, then AddNode
    // reports the failure for parent r.
    EXPECT_EQ(root.AddNode("", "val"), nullptr);
    EXPECT_TRUE(journal.Has("Encountered unspecified node name for creating child node value (val)"));
    EXPECT_TRUE(journal.Has("Out of memory adding name:value ':val' to parent 'r'"));
    EXPECT_EQ(CfgNode::CreateNode(nullptr, "v2", nullptr, nullptr), nullptr);
    EXPECT_TRUE(journal.Has("child node value (v2)"));

    EXPECT_EQ(AddNodeOrThrow(&root, "thrown", "t")->Value(), "t");
    try {
        AddNodeOrThrow(&root, "", "t");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddNode failed");
    }
}

TEST_F(CfgEditTest, CreateNodeKeepsTheSchemaPathAndAsksTheSchema) {
    static SchemaRule* s_integer;
    // The lookup lambda captures nothing, so it reaches the rule through a static. That is
    // assigned apart from its declaration because each run of the test has a new fixture and rule,
    // while a static initializer runs once.
    s_integer = &integerRule;
    SchemaRuleLookupFn previous = SetSchemaRuleLookup([](const CfgNode* node) -> const SchemaRule* {
        // The node already stands in its place when the schema is asked.
        return node->Name() == "port" && node->GetParent() ? s_integer : nullptr;
    });
    CfgNode root("r", "");
    CfgNode* port = CfgNode::CreateNode("port", "80", &root, "server.port");
    CfgNode* other = CfgNode::CreateNode("other", "", &root, "");
    CfgNode* loose = CfgNode::CreateNode("port", "", nullptr, nullptr);
    // Put back before the checks, so that the lookup cannot outlast integerRule.
    SetSchemaRuleLookup(previous);
    EXPECT_EQ(port->GetNodeDatatype(), CFG_DT_INTEGER);
    EXPECT_EQ(port->GetSchemaPath(), "server.port");
    EXPECT_EQ(other->GetNodeDatatype(), CFG_DT_STRING);
    EXPECT_EQ(other->GetSchemaPath(), "");
    // The name is port again, but without a parent the lookup answers null, and a null answer
    // falls back to the default STRING rule.
    EXPECT_EQ(loose->GetRule(), &SchemaRule::DefaultString());
    delete loose;
}

TEST_F(CfgEditTest, AttachRefusesNodesWithAParentAndLoops) {
    CfgNode one("one", "");
    CfgNode two("two", "");
    CfgNode* child = one.AddNode("child", "");
    ASSERT_EQ(two.AttachNode(child), nullptr);
    EXPECT_TRUE(journal.Has("Failed attaching child 'child' to new parent 'two' because it already has old parent 'one'"));
    EXPECT_EQ(ChildNames(&one), "child");
    EXPECT_EQ(two.GetChildCount(), 0);
    EXPECT_EQ(child->GetParent(), &one);

    // A root attached below its own descendant would close a loop.
    CfgNode* grandchild = child->AddNode("g", "");
    // The chain is one, child, g: taking one under g would make it its own ancestor. The second
    // call is the shortest loop, a node under itself.
    EXPECT_EQ(grandchild->AttachNode(&one), nullptr);
    EXPECT_EQ(one.AttachNode(&one), nullptr);
    EXPECT_TRUE(journal.Has("Failed inserting 'one:' as child of 'one.child.g'"));
    EXPECT_EQ(one.GetParent(), nullptr);
    EXPECT_EQ(ChildNames(child), "g");
}

TEST_F(CfgEditTest, RemoveAndDetach) {
    CfgNode root("r", "");
    CfgNode* only = root.AddNode("only", "");
    only->AddNode("kept", "");
    uint32_t before = root.GetVersion();
    // DetachNode unlinks the node and hands it back with its subtree; root and node share the
    // version of that one edit.
    EXPECT_EQ(only->DetachNode(), only);
    EXPECT_EQ(only->GetParent(), nullptr);
    int index;
    EXPECT_EQ(root.GetFirstChild(index), nullptr);
    EXPECT_EQ(root.GetChildCount(), 0);
    EXPECT_EQ(root.FindChild("only"), nullptr);
    EXPECT_GT(root.GetVersion(), before);
    EXPECT_EQ(only->GetVersion(), root.GetVersion());
    EXPECT_EQ(ChildNames(only), "kept");
    EXPECT_EQ(only->DetachNode(), only);  // already detached: nothing

    root.AttachNode(only);
    EXPECT_EQ(only->GetAge(), 0u);

    // A no-touch node leaves every stamp alone.
    CfgNode* quiet = root.AddNode("quiet", "");
    // Set after the node is added, so only the removal is quiet. Not even the process-wide counter
    // moves, which shows that no version was drawn and thrown away.
    quiet->SetNoTouchFlag(true);
    uint32_t counter = CfgNode::sm_versionCounter.load();
    before = root.GetVersion();
    quiet->RemoveSelfAsChild();
    EXPECT_EQ(root.GetVersion(), before);
    EXPECT_EQ(CfgNode::sm_versionCounter.load(), counter);
    delete quiet;
    EXPECT_FALSE(journal.Has("Failed to locate"));
}

TEST_F(CfgEditTest, Renames) {
    CfgNode root("r", "");
    root.AddNode("a", "");
    CfgNode* b = root.AddNode("b", "");
    root.AddNode("d", "");

    EXPECT_FALSE(b->SetNodeName("a"));
    EXPECT_TRUE(journal.Has("Duplicate: existing child name (r.a) matches new 'change' name"));
    EXPECT_EQ(root.FindChild("b"), b);
    EXPECT_EQ(b->Name(), "b");

    uint32_t before = root.GetVersion();
    EXPECT_TRUE(b->SetNodeName("b"));
    EXPECT_EQ(root.GetVersion(), before);

    EXPECT_TRUE(b->SetNodeName("e"));
    EXPECT_EQ(root.FindChild("e"), b);
    EXPECT_EQ(root.FindChild("b"), nullptr);
    // The rename touches the two orders differently. b keeps age 1, so insertion order reads
    // a,e,d, while the order by name is rearranged to a,d,e.
    EXPECT_EQ(ChildNames(&root), "a,e,d");
    std::string byName;
    for (CfgNode* c : root.ChildrenByName()) byName += c->Name();
    EXPECT_EQ(byName, "ade");
    EXPECT_GT(root.GetVersion(), before);
    EXPECT_EQ(b->GetAge(), 1u);

    EXPECT_FALSE(b->SetNodeName(""));
    EXPECT_FALSE(b->SetNodeName(nullptr));
    EXPECT_EQ(root.FindChild("e"), b);

    CfgNode loose("loose", "");
    EXPECT_TRUE(loose.SetNodeName("free"));
    EXPECT_EQ(loose.Name(), "free");
    EXPECT_NE(loose.GetVersion(), 0u);
}

TEST_F(CfgEditTest, RuleBinding) {
    CfgNode node("n", "v");
    EXPECT_TRUE(node.SetNodeRuleAndType(&integerRule));
    // A bound node refuses even the same rule again, and null, which asks to clear the binding, is
    // refused too.
    EXPECT_FALSE(node.SetNodeRuleAndType(&integerRule));
    EXPECT_TRUE(journal.Has("Configuration node (n:v) already defined type as INTEGER (attempted to redefine type as INTEGER)"));
    EXPECT_FALSE(node.SetNodeRuleAndType(nullptr));
    EXPECT_TRUE(journal.Has("Configuration node (n:v) already defined type as INTEGER (attempted to clear type)"));
    EXPECT_EQ(node.GetRule(), &integerRule);

    CfgNode unbound("u", "w");
    uint32_t counter = CfgNode::sm_versionCounter.load();
    // On an unbound node null picks the default STRING rule. The step from STRING to KEYMAP is
    // still allowed, as the first child of a string node needs it, but not the reverse.
    EXPECT_TRUE(unbound.SetNodeRuleAndType(nullptr));
    EXPECT_TRUE(journal.Has("Configuration node (u:w) defaulted type as STRING"));
    EXPECT_EQ(unbound.GetRule(), &SchemaRule::DefaultString());
    EXPECT_TRUE(unbound.SetNodeRuleAndType(&SchemaRule::DefaultKeymap()));
    EXPECT_FALSE(unbound.SetNodeRuleAndType(&SchemaRule::DefaultString()));  // no way back
    EXPECT_EQ(CfgNode::sm_versionCounter.load(), counter);  // binding takes no stamp
}

// A session node is named by its id and holds its token: the journal shows
// its path and value masked, whatever the line.
TEST_F(CfgEditTest, SessionIdsAndTokensStayOutOfTheJournal) {
    CfgNode root("volatile", "");
    CfgNode* token = FindNodeOrThrow(&root, "sessions.0123abcd.csrf");
    ASSERT_TRUE(token->SetNodeValue("tok42", true));
    // The new node is already a STRING, so INTEGER is refused and KEYMAP accepted; both outcomes
    // write a line with path and value, where the masking has to apply.
    EXPECT_FALSE(token->SetNodeRuleAndType(&integerRule));
    EXPECT_TRUE(token->SetNodeRuleAndType(&SchemaRule::DefaultKeymap()));
    EXPECT_TRUE(journal.Has("Configuration node (volatile.sessions.********.csrf:********) already defined "
                            "type as STRING (attempted to redefine type as INTEGER)"));
    EXPECT_TRUE(journal.Has("Overriding configuration node 'volatile.sessions.********.csrf:********' "
                            "datatype STRING with KEYMAP"));
    for (const std::string& line : journal.Messages()) {
        EXPECT_EQ(line.find("0123abcd"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok42"), std::string::npos) << line;
    }
}

struct CommitRecord {
    int calls = 0;
    CfgNode* node = nullptr;
    std::string target;
    bool result = true;
};
// RecordCommit is a free function with no object to keep state in, so the calls seen and the
// answer to give pass through this global. The test resets it before use.
CommitRecord g_commit;

bool RecordCommit(CfgNode* node, const std::string& target) {
    ++g_commit.calls;
    g_commit.node = node;
    g_commit.target = target;
    return g_commit.result;
}

TEST_F(CfgEditTest, CommitNodeHandsTheDirectoryToTheStore) {
    CfgNode root("settings", "");
    root.SetDirectoryFlag(true);
    CfgNode* dbs = root.AddNode("databases", "");
    dbs->SetDirectoryFlag(true);
    CfgNode* db = dbs->AddNode("db1", "");
    db->SetDirectoryFlag(true);
    // Three levels below db1: option has no directory flag itself, so its commit target comes from
    // the nearest flagged ancestor.
    CfgNode* option = db->FindPath("database.options.archive_directory", true);

    EXPECT_FALSE(option->CommitNode());  // no store yet: nothing was saved
    EXPECT_TRUE(journal.Has("No settings store to commit node"));

    std::string savedDirectory = CfgNode::sm_settingsDirectory;
    CfgNode::sm_settingsDirectory = "/srv/settings/";
    CfgNode::CommitFn previous = CfgNode::SetCommitHandler(RecordCommit);
    g_commit = {};
    EXPECT_TRUE(option->CommitNode());
    EXPECT_EQ(g_commit.calls, 1);
    EXPECT_EQ(g_commit.node, option);
    // The target is the settings directory plus the names below the root down to db1:
    // /srv/settings/ and databases/db1. The root's own name adds nothing, so committing the root
    // yields the bare directory.
    EXPECT_EQ(g_commit.target, "/srv/settings/databases/db1");
    EXPECT_TRUE(root.CommitNode());
    EXPECT_EQ(g_commit.target, "/srv/settings/");
    g_commit.result = false;
    EXPECT_FALSE(db->CommitNode());
    CfgNode::SetCommitHandler(previous);
    CfgNode::sm_settingsDirectory = savedDirectory;
}

}  // namespace

namespace {

// Names that no form of the settings text can carry are refused when a node
// is created or renamed, so nothing is lost at the next load.
TEST_F(CfgEditTest, NamesTheSettingsFilesCannotHoldAreRefused) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    // A line break, a leading quote, and a backslash at the end after a blank. Creation returns
    // null, and a refused rename must leave a findable under its old name.
    for (const char* name : {"line\nbreak", "\"quoted", "odd \\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CfgNode::CreateNode(name, "v", &root, nullptr), nullptr);
        EXPECT_FALSE(a->SetNodeName(name));
        EXPECT_EQ(root.FindChild("a"), a);
    }
    EXPECT_TRUE(journal.Has("Refused node name that the settings files cannot hold (\"quoted)"));
    // Blanks, "#" and UTF-8 are fine: the writer quotes them.
    EXPECT_NE(CfgNode::CreateNode("with blank #1 \xc3\xa9", "v", &root, nullptr), nullptr);
}

// Children of a directory node become file or directory names: names the
// store cannot use are refused when the child is made, attached or renamed,
// or every later commit of that directory would fail.
TEST_F(CfgEditTest, DirectoryChildrenNeedStorableNames) {
    CfgNode root("settings", "");
    root.SetDirectoryFlag(true);
    CfgNode* dbs = root.AddNode("databases", "");
    dbs->SetDirectoryFlag(true);
    CfgNode* db = dbs->AddNode("d1", "");
    for (const char* name : {"../x", "a/b", "dom\\user", ".hidden"}) {
        SCOPED_TRACE(name);
        // Cleared each round, or the message for an earlier name would satisfy the check.
        journal.Clear();
        EXPECT_EQ(CfgNode::CreateNode(name, "v", dbs, nullptr), nullptr);
        EXPECT_TRUE(journal.Has("Refused node name that cannot name a settings file")) << journal.All();
        EXPECT_EQ(dbs->AddNode(name, "v"), nullptr);
        CfgNode* loose = CfgNode::CreateNode(name, "v", nullptr, nullptr);
        ASSERT_NE(loose, nullptr);  // detached: no file name yet
        // AttachNode refuses without taking ownership, so loose still has to be deleted here.
        EXPECT_EQ(dbs->AttachNode(loose), nullptr);
        EXPECT_EQ(loose->GetParent(), nullptr);
        delete loose;
        // The parent's flag decides: db is not flagged as a directory itself, but its name has to
        // be storable in dbs.
        EXPECT_FALSE(db->SetNodeName(name));
        EXPECT_EQ(db->Name(), "d1");
        EXPECT_EQ(dbs->GetChildCount(), 1);
        // Inside a file the same names are plain node names.
        EXPECT_NE(db->AddNode(name, "v"), nullptr);
    }
    // The failure message of a secret's node shows no value.
    journal.Clear();
    // The backslash makes this name unusable under dbs, which forces the failure message; the
    // value hunter2 must appear in no captured line.
    EXPECT_EQ(CfgNode::CreateNode("dom\\password", "hunter2", dbs, nullptr), nullptr);
    EXPECT_TRUE(journal.Has("Failed to attach newly-created node (dom\\password:********) to parent"))
        << journal.All();
    EXPECT_EQ(journal.All().find("hunter2"), std::string::npos) << journal.All();
}

}  // namespace
