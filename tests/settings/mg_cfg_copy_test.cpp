/*
 * Checks how CfgNode trees are copied and compared. The copying tests build small trees, clone
 * them whole or one node at a time, and compare stamps, child order and parent links of source and
 * copy. The later tests set trees side by side for equality and look for values already taken by a
 * sibling. Journal lines are part of what is checked, so new message wording can break tests here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"

namespace {

// GoogleTest builds a new fixture for each test, so each one starts again at time 100 and later
// edits carry the time last given to clock.Set.
class CfgCopyTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_NOR};
    FixedClock clock{100};
};

// Every node of the subtree with its stamps, in visiting order.
struct Stamp {
    std::string path;
    uint32_t version;
    int64_t time;
    bool operator==(const Stamp&) const = default;
};
class StampCollector : public CfgNodeIterator {
public:
    std::vector<Stamp> stamps;
    // Writes through the path reference, then records the extended path; the root src, started
    // with an empty path, is noted as /src.
    bool ProcessNode(CfgNode* node, std::string& path, bool&) override {
        path += "/" + node->Name();
        stamps.push_back({path, node->GetVersion(), node->GetChangeTime()});
        return true;
    }
};
std::vector<Stamp> StampsOf(CfgNode* node) {
    StampCollector c;
    c.Traverse(node, "");
    return c.stamps;
}

TEST_F(CfgCopyTest, DeepCopyKeepsStampsAndSeparatesLaterEdits) {
    CfgNode source("src", "");
    source.SetDirectoryFlag(true);
    CfgNode* a = source.AddNode("a", "1");
    clock.Set(200);
    a->AddNode("a1", "x")->AddNode("deep", "y");
    clock.Set(300);
    source.AddNode("gone", "");
    source.AddNode("b", "2");
    delete source.FindChild("gone");  // leaves a gap in the ages

    CfgNode* copy = source.CloneNodeIntoTree(nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetParent(), nullptr);
    EXPECT_EQ(copy->Name(), "src");
    EXPECT_TRUE(copy->GetDirectoryFlag());
    EXPECT_EQ(StampsOf(copy), StampsOf(&source));
    EXPECT_EQ(ChildNames(copy), "a,b");
    // In the source, a, gone and b took ages 0, 1 and 2; the copy numbers only the children it
    // has, so b moves from 2 to 1.
    EXPECT_EQ(copy->FindChild("b")->GetAge(), 1u);  // ages given anew
    EXPECT_EQ(copy->FindPath("a.a1", false)->GetRule(), source.FindPath("a.a1", false)->GetRule());
    EXPECT_FALSE(copy->FindPath("a.a1.deep", false)->GetNoTouchFlag());

    std::vector<Stamp> sourceBefore = StampsOf(&source);
    clock.Set(400);
    // The edit at time 400 is stamped on the node and carried up through a to the copy's root,
    // while the source keeps its times of 300 and earlier.
    copy->FindPath("a.a1.deep", false)->SetNodeValue("z", true);
    EXPECT_EQ(copy->GetChangeTime(), 400);
    EXPECT_EQ(copy->FindChild("a")->GetChangeTime(), 400);
    EXPECT_EQ(StampsOf(&source), sourceBefore);
    EXPECT_EQ(source.FindPath("a.a1.deep", false)->Value(), "y");
    // The clone was made without a parent, so no tree owns it and the test must free it.
    delete copy;
}

TEST_F(CfgCopyTest, CopiesUnderANewName) {
    CfgNode source("role", "");
    source.AddNode("label", "admins");
    // Set after the child is added, because gaining a first child empties the parent's value.
    source.SetNodeValue("v", true);
    std::unique_ptr<CfgNode> copy(source.CloneNodeIntoTree(nullptr, "role2"));
    EXPECT_EQ(copy->Name(), "role2");
    EXPECT_EQ(copy->Value(), "v");
    EXPECT_EQ(copy->FindChild("label")->Value(), "admins");
    std::unique_ptr<CfgNode> same(CloneTreeOrThrow(&source));
    EXPECT_EQ(same->Name(), "role");
    try {
        CloneTreeOrThrow(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CloneTree failed.");
    }
}

TEST_F(CfgCopyTest, CloneNodeAttachesWithoutStamping) {
    CfgNode list("list", "");
    list.AddNode("x", "old");
    list.AddNode("y", "");
    CfgNode other("other", "");
    CfgNode* source = other.AddNode("x", "");
    source->AddNode("child", "");  // not copied by the one-node copy
    source->SetNodeValue("new", true);
    CfgNode* fresh = other.AddNode("z", "zz");
    clock.Set(999);

    uint32_t before = list.GetVersion();
    CfgNode* copyZ = fresh->CloneNode(&list, nullptr);
    ASSERT_NE(copyZ, nullptr);
    EXPECT_EQ(list.GetVersion(), before);  // the copy is inserted without a stamp
    // CloneNode leaves the no-touch flag set on its result, unlike the whole-tree clone, whose
    // deep node was checked to have it clear.
    EXPECT_TRUE(copyZ->GetNoTouchFlag());
    EXPECT_EQ(copyZ->GetVersion(), fresh->GetVersion());

    // Replacing a live sibling is a change below the list: the removal stamps.
    CfgNode* copyX = source->CloneNode(&list, nullptr);
    ASSERT_NE(copyX, nullptr);
    EXPECT_GT(list.GetVersion(), before);
    EXPECT_EQ(list.GetChangeTime(), 999);
    // x was replaced after z came in, yet still stands first: the replacement takes over the old
    // node's place.
    EXPECT_EQ(ChildNames(&list), "x,y,z");
    EXPECT_EQ(list.FindChild("x"), copyX);
    EXPECT_EQ(copyX->Value(), "new");
    EXPECT_EQ(copyX->GetChildCount(), 0);
    EXPECT_EQ(copyX->GetVersion(), source->GetVersion());
    std::unique_ptr<CfgNode> loose(source->CloneNode(nullptr, "renamed"));
    EXPECT_EQ(loose->Name(), "renamed");
    EXPECT_EQ(loose->GetParent(), nullptr);
}

TEST_F(CfgCopyTest, CopyIntoTheSourcesOwnTreeIsRefused) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    a->AddNode("b", "");
    // Both targets lie in the tree of a: first the source itself, then its parent. Each call
    // returns null and leaves the child lists as they were.
    EXPECT_EQ(a->CloneNodeIntoTree(a, nullptr), nullptr);
    EXPECT_EQ(a->CloneNodeIntoTree(&root, nullptr), nullptr);
    EXPECT_TRUE(journal.Has("Out of memory cloning node 'r.a'"));
    EXPECT_EQ(ChildNames(&root), "a");
    EXPECT_EQ(ChildNames(a), "b");

    CfgNode elsewhere("e", "");
    // With a target given, success returns that target and not the new copy, so the copy has to be
    // looked up by name.
    EXPECT_EQ(a->CloneNodeIntoTree(&elsewhere, nullptr), &elsewhere);
    EXPECT_EQ(ChildNames(elsewhere.FindChild("a")), "b");
}

std::unique_ptr<CfgNode> Tree(const char* name, std::initializer_list<std::pair<const char*, const char*>> leaves) {
    auto root = std::make_unique<CfgNode>(name, "");
    for (const auto& [path, value] : leaves) root->FindChildPath({path}, true)->SetNodeValue(value, true);
    return root;
}

TEST_F(CfgCopyTest, ContentComparison) {
    struct Case {
        std::unique_ptr<CfgNode> a, b;
        bool equal;
        const char* what;
    };
    Case kCases[] = {
        {Tree("x", {{"k", "1"}, {"m", "2"}}), Tree("y", {{"m", "2"}, {"k", "1"}}), true, "order and own names ignored"},
        {Tree("x", {{"k", "a"}}), Tree("x", {{"k", "A"}}), false, "values compare with case"},
        {Tree("x", {{"k", "1"}}), Tree("x", {}), false, "one child against none"},
        {Tree("x", {{"k", "1"}}), Tree("x", {{"K", "1"}}), false, "names compare with case"},
        {Tree("x", {{"a.b", "1"}}), Tree("x", {{"a.b", "1"}}), true, "a dotted name is one name"},
        {Tree("x", {{"a\\", "1"}}), Tree("x", {{"a\\", "1"}}), true, "a backslash is part of the name"},
    };
    for (auto& c : kCases) EXPECT_EQ(c.a->IsEqualContent(c.b.get()), c.equal) << c.what;

    CfgNode leafA("a", "same");
    CfgNode leafB("b", "same");
    EXPECT_TRUE(leafA.IsEqualContent(&leafB));
    // IsEqualNode also compares the nodes' own names, which IsEqualContent leaves out: a and b
    // match by content only.
    EXPECT_FALSE(leafA.IsEqualNode(&leafB));
    EXPECT_FALSE(leafA.IsEqualNode(nullptr));
    CfgNode leafA2("a", "same");
    EXPECT_TRUE(leafA.IsEqualNode(&leafA2));

    // Values of inner nodes are not compared.
    auto p = Tree("p", {{"k", "1"}});
    auto q = Tree("p", {{"k", "1"}});
    p->SetNodeValue("inner", false);
    EXPECT_TRUE(p->IsEqualNode(q.get()));
}

TEST_F(CfgCopyTest, VerifyUnique) {
    CfgNode users("local_users", "");
    EXPECT_TRUE(users.VerifyUnique(users.FindChild("none"), "username"));  // null new node
    CfgNode bob("new", "");
    bob.AddNode("username", "bob");
    EXPECT_TRUE(users.VerifyUnique(&bob, "username"));  // no children yet

    users.FindChildPath({"u1"}, true)->AddNode("username", "alice");
    EXPECT_TRUE(users.VerifyUnique(&bob, "username"));
    users.FindChildPath({"u2"}, true)->AddNode("username", "bob");
    EXPECT_FALSE(users.VerifyUnique(&bob, "username"));
    EXPECT_TRUE(journal.Has("Duplicate: non-unique value (bob) found at existing node (local_users.u2.username) when "
                            "verifying new node (new.username)"));

    // Both without the child path: the empty values match.
    journal.Clear();
    CfgNode anonymous("anon", "");
    users.FindChildPath({"u3"}, true);
    // None of u1, u2 and u3 has a label; the journal names u1, the first of them.
    EXPECT_FALSE(users.VerifyUnique(&anonymous, "label"));
    EXPECT_TRUE(journal.Has("found at existing node (local_users.u1.label) when verifying new node (anon.label)"));
}

}  // namespace
