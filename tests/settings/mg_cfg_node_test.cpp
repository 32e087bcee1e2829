/*
 * Checks the in-memory configuration tree: child order and lookup, iteration, version stamps,
 * flags, traversal and locking. Stamps come from one static counter that outlives each test, so a
 * version is compared with an earlier reading unless the test sets the counter itself. A stamp
 * climbs from the changed node to its root, which is why many tests watch only the root's version.
 * The last tests publish two locked roots through CfgTree's static pointers and check that the
 * settings tree is locked before the volatile one, also with several threads at work.
 */
#include "settings/mg_cfg_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/cfg_test_support.h"

namespace {

// The test framework builds a new fixture object for each test, so journal entries and clock
// changes do not carry over to the next one. The version counter is static and does carry over.
class CfgNodeTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_NOR};
    FixedClock clock{1000};
};

// Gives the order by name, where ChildNames gives the order of insertion.
std::vector<std::string> NamesByName(const CfgNode* node) {
    std::vector<std::string> names;
    for (CfgNode* c : node->ChildrenByName()) names.push_back(c->Name());
    return names;
}

TEST_F(CfgNodeTest, ConstructionSetsTagAndEmptyFields) {
    CfgNode node(nullptr, nullptr);
    EXPECT_TRUE(node.HasValidTag());
    EXPECT_EQ(node.Name(), "");
    EXPECT_EQ(node.Value(), "");
    // Version 0 stands for a node that has not been stamped. CounterWrapSkipsZero checks that the
    // counter does not hand out this value.
    EXPECT_EQ(node.GetVersion(), 0u);
    EXPECT_EQ(node.GetChangeTime(), 0);
    EXPECT_EQ(node.GetRule(), nullptr);
    EXPECT_EQ(node.GetNodeDatatype(), CFG_DT_UNDEFINED);
    EXPECT_FALSE(node.GetDirectoryFlag());
    EXPECT_FALSE(node.GetNoTouchFlag());
}

TEST_F(CfgNodeTest, ChildrenKeepInsertionOrderAndByteNameOrder) {
    CfgNode root("r", "");
    for (const char* name : {"b", "B", "abc", "ab", "alpha", "Alpha", "\xC3\xA9", "_"})
        ASSERT_NE(root.AddNode(name, "v"), nullptr) << name;
    EXPECT_EQ(ChildNames(&root), "b,B,abc,ab,alpha,Alpha,\xC3\xA9,_");
    int i;
    uint64_t expectedAge = 0;
    // GetFirstChild sets i, so it needs no starting value, and GetNextChild moves it on. The eight
    // children carry ages 0 to 7 in the order they were added.
    for (CfgNode* c = root.GetFirstChild(i); c; c = root.GetNextChild(i)) EXPECT_EQ(c->GetAge(), expectedAge++);
    // Upper case before lower case, a prefix before the longer name, high
    // bytes after ASCII.
    EXPECT_EQ(NamesByName(&root),
              (std::vector<std::string>{"Alpha", "B", "_", "ab", "abc", "alpha", "b", "\xC3\xA9"}));
    for (const char* name : {"b", "B", "abc", "ab", "alpha", "Alpha", "\xC3\xA9", "_"})
        EXPECT_EQ(root.FindChild(name)->Name(), name);
    // Lookup wants the whole name in the same case: "a" is only a prefix of ab and abc, and
    // "ALPHA" matches neither alpha nor Alpha.
    EXPECT_EQ(root.FindChild("a"), nullptr);
    EXPECT_EQ(root.FindChild("ALPHA"), nullptr);
    EXPECT_EQ(root.FindChild(static_cast<const char*>(nullptr)), nullptr);
}

TEST_F(CfgNodeTest, AgesContinueFromTheLastChild) {
    CfgNode root("r", "");
    CfgNode* only = root.AddNode("only", "");
    EXPECT_EQ(only->GetAge(), 0u);
    // Takes the address of the pointer so that it can set the caller's copy to null.
    CfgNode::DeleteNode(&only);
    EXPECT_EQ(only, nullptr);
    // With no child left to count on from, ages start at 0 again.
    EXPECT_EQ(root.AddNode("again", "")->GetAge(), 0u);

    CfgNode list("l", "");
    list.AddNode("a", "");
    CfgNode* b = list.AddNode("b", "");
    list.AddNode("c", "");
    // A plain delete also takes the node out of its parent's list, as the remaining names a,c,d
    // show.
    delete b;
    CfgNode* d = list.AddNode("d", "");
    // A new age is the last child's age plus one, not the number of children: c has age 2, so d
    // gets 3 although only two siblings remain.
    EXPECT_EQ(d->GetAge(), 3u);
    EXPECT_EQ(ChildNames(&list), "a,c,d");
}

TEST_F(CfgNodeTest, IterationStopsAtBothEndsAndKeepsTheIndex) {
    CfgNode empty("e", "");
    // Starts from a value neither call should leave behind. On an empty node the first index is 0
    // and the last is the count minus one, here -1.
    int i = 7;
    EXPECT_EQ(empty.GetFirstChild(i), nullptr);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(empty.GetLastChild(i), nullptr);
    EXPECT_EQ(i, -1);
    i = 5;
    EXPECT_EQ(empty.GetNextChild(i), nullptr);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(empty.GetPrevChild(i), nullptr);
    EXPECT_EQ(i, 5);

    CfgNode root("r", "");
    root.AddNode("a", "");
    root.AddNode("b", "");
    root.AddNode("c", "");
    std::string backwards;
    for (CfgNode* c = root.GetLastChild(i); c; c = root.GetPrevChild(i)) backwards += c->Name();
    EXPECT_EQ(backwards, "cba");
    // The failed step past the first child left the index at 0, the child returned last, instead
    // of moving it to -1.
    EXPECT_EQ(i, 0);
    i = 2;
    EXPECT_EQ(root.GetNextChild(i), nullptr);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(root.GetChildByIndex(-1), nullptr);
    EXPECT_EQ(root.GetChildByIndex(3), nullptr);
    EXPECT_EQ(root.GetChildByIndex(1)->Name(), "b");
    // All three children hold an empty value, and the first one in insertion order is returned.
    EXPECT_EQ(root.FindChildByValue(""), root.GetChildByIndex(0));
    EXPECT_EQ(root.FindChildByValue("x"), nullptr);
}

TEST_F(CfgNodeTest, DatatypeNames) {
    // Names match in either case. Unknown, empty and null names give 0, the same code as
    // UNDEFINED, so the result alone cannot tell an unknown name from an undefined type.
    struct Case {
        const char* name;
        int code;
    };
    const Case kCases[] = {{"keymap", CFG_DT_KEYMAP}, {"BOOLEAN", CFG_DT_BOOLEAN}, {"DateTime", CFG_DT_DATETIME},
                           {"integer", CFG_DT_INTEGER}, {"REALNUM", CFG_DT_REALNUM}, {"string", CFG_DT_STRING},
                           {"Vector", CFG_DT_VECTOR}, {"UNDEFINED", 0}, {"text", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : kCases) EXPECT_EQ(CfgNode::DatatypeFromName(c.name), c.code) << (c.name ? c.name : "null");
    EXPECT_STREQ(CfgNode::DatatypeName(0), "UNDEFINED");
    EXPECT_STREQ(CfgNode::DatatypeName(7), "KEYMAP");
    EXPECT_STREQ(CfgNode::DatatypeName(9), "INVALID");
    EXPECT_STREQ(CfgNode::DatatypeName(-1), "INVALID");
    EXPECT_STREQ(CfgNode::RuleDatatypeName(nullptr), "UNDEFINED");
}

TEST_F(CfgNodeTest, StampReachesEveryAncestor) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    CfgNode* b = a->AddNode("b", "");
    CfgNode* sibling = root.AddNode("s", "");
    uint32_t siblingVersion = sibling->GetVersion();
    // Moves the clock after the tree is built, so a change time of 2000 can only come from the
    // stamp below.
    clock.Set(2000);
    uint32_t v = b->TouchNodeVersion();
    // One stamp takes one number from the counter and writes it to the node and each ancestor, so
    // b, a and root end up equal. The sibling lies off that path and keeps its version.
    EXPECT_EQ(v, CfgNode::sm_versionCounter.load());
    for (CfgNode* n : {b, a, &root}) {
        EXPECT_EQ(n->GetVersion(), v);
        EXPECT_EQ(n->GetChangeTime(), 2000);
    }
    EXPECT_EQ(sibling->GetVersion(), siblingVersion);
}

TEST_F(CfgNodeTest, CounterWrapSkipsZero) {
    CfgNode node("n", "");
    // Starts two steps below the wrap: the first stamp gives 0xFFFFFFFF, and the next passes over
    // 0 and gives 1.
    CfgNode::sm_versionCounter = 0xFFFFFFFEu;
    EXPECT_EQ(node.TouchNodeVersion(), 0xFFFFFFFFu);
    EXPECT_EQ(node.TouchNodeVersion(), 1u);
    EXPECT_EQ(node.GetVersion(), 1u);
    EXPECT_EQ(node.TouchNodeVersion(), 2u);
}

TEST_F(CfgNodeTest, NoTouchFlagStopsTheStampAtTheNodeOnly) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    CfgNode* b = a->AddNode("b", "");
    uint32_t before = root.GetVersion();
    b->SetNoTouchFlag(true);
    b->TouchNodeVersion();
    b->SetNodeValue("x", true);
    EXPECT_EQ(root.GetVersion(), before);
    // a can be compared with the root's earlier version because adding b stamped them both with
    // the same number.
    EXPECT_EQ(a->GetVersion(), before);

    // An ancestor's own flag does not keep it from being stamped.
    b->SetNoTouchFlag(false);
    a->SetNoTouchFlag(true);
    uint32_t v = b->TouchNodeVersion();
    EXPECT_EQ(a->GetVersion(), v);
    EXPECT_EQ(root.GetVersion(), v);

    a->ClearNoTouchFlag();
    EXPECT_FALSE(a->GetNoTouchFlag());
}

TEST_F(CfgNodeTest, DestroyingADetachedTreeTakesNoStamp) {
    auto* root = new CfgNode("r", "");
    // AddNode returns the new child, so the second call adds below it. This makes twenty children
    // with one grandchild each.
    for (int i = 0; i < 20; ++i) root->AddNode("c", i)->AddNode("g", "x");
    root->AddNode("d", "")->AddNode("e", "")->AddNode("f", "");
    // Read after building, because adding nodes takes stamps as well. Destroying the whole tree
    // must then take none, although each inner node loses its children on the way.
    uint32_t counter = CfgNode::sm_versionCounter.load();
    CfgNode::DeleteNode(&root);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(CfgNode::sm_versionCounter.load(), counter);
    CfgNode::DeleteNode(&root);  // a null pointer is fine
}

TEST_F(CfgNodeTest, DestroyingAnAttachedNodeUnlinksAndStampsItsParent) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    root.AddNode("b", "");
    a->AddNode("child", "");
    uint32_t before = root.GetVersion();
    CfgNode::DeleteNode(&a);
    EXPECT_EQ(ChildNames(&root), "b");
    EXPECT_EQ(root.FindChild("a"), nullptr);
    // Unlike a whole detached tree, a node removed from a parent that lives on is a change to that
    // parent, so the counter moves.
    EXPECT_GT(root.GetVersion(), before);
}

TEST_F(CfgNodeTest, DeleteChildrenStampsUnlessNoTouch) {
    CfgNode root("r", "");
    CfgNode* p = root.AddNode("p", "");
    p->AddNode("x", "");
    p->AddNode("y", "");
    uint32_t before = root.GetVersion();
    p->DeleteChildren();
    EXPECT_FALSE(p->HasChildren());
    int index;
    EXPECT_EQ(p->GetFirstChild(index), nullptr);
    EXPECT_GT(root.GetVersion(), before);
    before = root.GetVersion();
    p->DeleteChildren();  // none left: still a stamp
    EXPECT_GT(root.GetVersion(), before);
    before = root.GetVersion();
    p->SetNoTouchFlag(true);
    p->DeleteChildren();
    EXPECT_EQ(root.GetVersion(), before);
}

// A directory flag lasts only below a parent that has one; a root needs nothing above it. db1 goes
// under the flagged databases node and keeps its flag, while plain goes under preferences, which
// has none, and loses it together with inner.
TEST_F(CfgNodeTest, DirectoryFlagNeedsADirectoryParent) {
    CfgNode root("settings", "");
    root.SetDirectoryFlag(true);
    CfgNode* dirs = root.AddNode("databases", "");
    dirs->SetDirectoryFlag(true);

    // A copied or detached subtree keeps its flags until it is inserted.
    auto* plain = new CfgNode("plain", "");
    plain->SetDirectoryFlag(true);
    auto* inner = new CfgNode("inner", "");
    inner->SetDirectoryFlag(true);
    // AttachNode hands the heap node over to its new parent, so the test does not delete inner, db
    // or plain itself.
    plain->AttachNode(inner);
    auto* db = new CfgNode("db1", "");
    db->SetDirectoryFlag(true);
    dirs->AttachNode(db);
    EXPECT_TRUE(db->GetDirectoryFlag());

    CfgNode* file = root.AddNode("preferences", "");  // no flag of its own
    // Set again just before the insertion, so the cleared flag afterwards must be the work of
    // AttachNode.
    plain->SetDirectoryFlag(true);
    file->AttachNode(plain);
    EXPECT_FALSE(plain->GetDirectoryFlag());
    EXPECT_FALSE(inner->GetDirectoryFlag());
    EXPECT_TRUE(root.GetDirectoryFlag());  // roots keep theirs
}

TEST_F(CfgNodeTest, ParentThatLosesItsFlagClearsItsSubtree) {
    CfgNode root("settings", "");
    CfgNode* file = root.AddNode("file", "");
    CfgNode* p = file->AddNode("p", "");
    CfgNode* older = p->AddNode("older", "");
    p->SetDirectoryFlag(true);  // set by hand below a file node
    older->SetDirectoryFlag(true);
    // Setting a flag by hand does not check the parent; inserting a child does. Adding newer finds
    // p flagged below the unflagged file, so p is cleared and older with it.
    p->AddNode("newer", "");
    EXPECT_FALSE(p->GetDirectoryFlag());
    EXPECT_FALSE(older->GetDirectoryFlag());
}

// Many siblings added, renamed and removed in mixed order: every remaining
// child is found by its name and the insertion order holds.
TEST_F(CfgNodeTest, LargeSiblingSetStaysConsistent) {
    CfgNode root("sessions", "");
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.emplace_back("s");
        // 7919 and 3001 share no factor, so the 3000 values are all different and come in
        // scattered order: s0, s1917, s833 and so on. Names therefore arrive unsorted and without
        // duplicates.
        names.back() += std::to_string((i * 7919) % 3001);
    }
    for (const auto& n : names) root.AddNode(n.c_str(), n.c_str());
    // Removes every third child, 1000 of 3000, which leaves the 2000 counted below. Their names
    // stay in the vector so that the lookup can be shown to fail.
    for (size_t i = 0; i < names.size(); i += 3) delete root.FindChild(names[i]);
    for (size_t i = 1; i < names.size(); i += 3) {
        // The new prefix moves the child ahead of all names starting with s, so a rename has to
        // reposition it in the name order while its age and insertion place stay the same.
        ASSERT_TRUE(root.FindChild(names[i])->SetNodeName(("r" + names[i]).c_str()));
        names[i] = "r" + names[i];
    }
    int index;
    uint64_t lastAge = 0;
    int count = 0;
    for (CfgNode* c = root.GetFirstChild(index); c; c = root.GetNextChild(index), ++count) {
        if (count) {
            EXPECT_GT(c->GetAge(), lastAge);
        }
        lastAge = c->GetAge();
    }
    EXPECT_EQ(count, 2000);
    for (size_t i = 0; i < names.size(); ++i) {
        CfgNode* c = root.FindChild(names[i]);
        if (i % 3 == 0) {
            EXPECT_EQ(c, nullptr);
        } else {
            ASSERT_NE(c, nullptr) << names[i];
            EXPECT_EQ(c->Name(), names[i]);
        }
    }
    std::vector<CfgNode*> byName = root.ChildrenByName();
    EXPECT_TRUE(std::is_sorted(byName.begin(), byName.end(),
                               [](const CfgNode* a, const CfgNode* b) { return a->Name() < b->Name(); }));
}

// Records the path at each visit. The path comes by reference and is extended here, and the
// children see the extended text, while a sibling starts again from the parent's path: base/r/b
// follows base/r/a/a2. Clearing descend skips only the children of this node, whereas returning
// false ends the whole traversal.
class RecordingIterator : public CfgNodeIterator {
public:
    std::vector<std::string> visits;
    std::string stopAt;
    std::string noDescendAt;
    bool ProcessNode(CfgNode* node, std::string& path, bool& descend) override {
        path += "/" + node->Name();
        visits.push_back(path);
        if (node->Name() == noDescendAt) descend = false;
        return node->Name() != stopAt;
    }
};

TEST_F(CfgNodeTest, TraverseVisitsInInsertionOrderAndStops) {
    CfgNode root("r", "");
    CfgNode* a = root.AddNode("a", "");
    a->AddNode("a1", "");
    a->AddNode("a2", "");
    root.AddNode("b", "")->AddNode("b1", "");

    RecordingIterator all;
    EXPECT_TRUE(all.Traverse(&root, "base"));
    EXPECT_EQ(all.visits, (std::vector<std::string>{"base/r", "base/r/a", "base/r/a/a1", "base/r/a/a2", "base/r/b",
                                                    "base/r/b/b1"}));

    RecordingIterator stop;
    stop.stopAt = "a1";
    EXPECT_FALSE(stop.Traverse(&root, ""));
    // The visits are r, a and a1; neither a2 nor the branch under b is reached after the stop.
    EXPECT_EQ(stop.visits.size(), 3u);

    RecordingIterator shallow;
    shallow.noDescendAt = "r";
    EXPECT_TRUE(shallow.Traverse(&root, ""));
    EXPECT_EQ(shallow.visits, (std::vector<std::string>{"/r"}));
}

TEST_F(CfgNodeTest, TreeLockIsReentrantAndOnlyOnRoots) {
    CfgNode root("r", "");
    CfgNode* child = root.AddNode("c", "");
    child->LockTree();  // no lock yet: nothing happens
    child->UnlockTree();
    EXPECT_FALSE(child->CreateTreeLock());
    EXPECT_TRUE(root.CreateTreeLock());
    EXPECT_TRUE(root.CreateTreeLock());
    // Both calls take the one lock held at the root, child by way of its ancestors. The same
    // thread may hold it twice, and each hold needs its own unlock.
    child->LockTree();
    root.LockTree();
    child->UnlockTree();
    root.UnlockTree();

    CfgNode* held = child;
    held->LockTree();
    CfgNode::ReleaseTreeLock(&held);
    EXPECT_EQ(held, nullptr);
    CfgNode::ReleaseTreeLock(&held);  // released exactly once
    {
        ScopedTreeLock hold(child);
        // Gives the lock back early; the destructor at the end of the block must then not release
        // it a second time.
        hold.Unlock();
    }
    // The lock is free again: another thread can take it.
    std::thread other([&] { ScopedTreeLock hold(&root); });
    // If a hold were left over from the steps above, the other thread would wait for it and this
    // join would not return.
    other.join();
    root.DestroyTreeLock();
}

class TwoRootsTest : public CfgNodeTest {
protected:
    void SetUp() override {
        settings = std::make_unique<CfgNode>("settings", "");
        volatileRoot = std::make_unique<CfgNode>("volatile", "");
        ASSERT_TRUE(settings->CreateTreeLock());
        ASSERT_TRUE(volatileRoot->CreateTreeLock());
        CfgTree::sm_settingsTree = settings.get();
        CfgTree::sm_volatileTree = volatileRoot.get();
    }
    void TearDown() override {
        // The static pointers are cleared first, so CfgTree no longer refers to the roots when
        // their locks and, after TearDown, the nodes themselves go away.
        CfgTree::sm_settingsTree = nullptr;
        CfgTree::sm_volatileTree = nullptr;
        settings->DestroyTreeLock();
        volatileRoot->DestroyTreeLock();
    }
    std::unique_ptr<CfgNode> settings;
    std::unique_ptr<CfgNode> volatileRoot;
};

TEST_F(TwoRootsTest, LockOrderIsSettingsThenVolatile) {
    {
        ScopedBothTreesLock both;
        ScopedTreeLock again(CfgTree::sm_settingsTree);  // re-entry keeps the order
    }
    EXPECT_FALSE(journal.Has("Lock order"));
#ifndef MG_UNDER_TSAN  // ThreadSanitizer reports the inversion itself
    {
        // The wrong order is only written to the journal; both locks are still granted. With a
        // single thread the inversion cannot deadlock.
        ScopedTreeLock v(CfgTree::sm_volatileTree);
        ScopedTreeLock s(CfgTree::sm_settingsTree);
    }
    EXPECT_TRUE(journal.Has("Lock order: settings tree locked while the volatile tree is held"));
#endif
}

// Several threads lock both trees, read, write and stamp; the stamps they
// see are unique and grow, and the counters they keep add up.
TEST_F(TwoRootsTest, ThreadsLockReadWriteAndStamp) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    {
        ScopedTreeLock hold(settings.get());
        settings->SetChildValue("counters.total", 0);
    }
    std::vector<std::vector<uint32_t>> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Each thread
        // appends only to its own stamps[t], and the outer vector has its full size beforehand, so
        // the stamps need no lock.
        threads.emplace_back([&, t] {
            std::string own = "t" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                // Held for the whole round, so reading the total and writing it back plus one
                // cannot interleave with another thread. The deep lock further down re-enters the
                // settings lock this thread already holds, so it does not count as an inversion.
                ScopedBothTreesLock both;
                int total = -1;
                ASSERT_TRUE(settings->GetChildValue(total, "counters.total", -1));
                ASSERT_TRUE(settings->SetChildValue("counters.total", total + 1));
                CfgNode* mine = settings->FindChildPath({"threads", own}, true);
                ASSERT_NE(mine, nullptr);
                mine->SetNodeValue(r + 1);
                // r % 7 gives each thread seven session names, which are created in the first
                // seven rounds and found again later.
                CfgNode* session = volatileRoot->FindChildPath({"sessions", own + "_" + std::to_string(r % 7)}, true);
                session->SetNodeValue("live", true);
                uint32_t v = settings->TouchChildVersion("stamps.last");
                stamps[t].push_back(v);
                // The stamp climbs to the root, and no other thread can stamp this tree while the
                // locks are held, so the root still shows v.
                EXPECT_EQ(settings->GetVersion(), v);
                // A lock taken through a deep node finds the same root again.
                ScopedTreeLock deep(mine);
                EXPECT_EQ(mine->GetNodeIntValue(0), r + 1);
            }
            // Detached trees stamp from the same counter without a lock.
            CfgNode scratch("scratch", "");
            for (int r = 0; r < kRounds; ++r) stamps[t].push_back(scratch.TouchNodeVersion());
        });
    }
    for (auto& th : threads) th.join();

    int total = 0;
    settings->GetChildValue(total, "counters.total", 0);
    // Six threads with 300 rounds each make 1800; a lost update would leave less.
    EXPECT_EQ(total, kThreads * kRounds);
    EXPECT_EQ(settings->FindPath("threads", false)->GetChildCount(), kThreads);
    EXPECT_EQ(volatileRoot->FindPath("sessions", false)->GetChildCount(), kThreads * 7);
    std::vector<uint32_t> all;
    for (auto& s : stamps) {
        // Covers the first 300 stamps of each thread, those taken under the locks; the 300 from
        // the scratch node follow them.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.begin() + kRounds));
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal stamps side by side, so one pass over neighbours finds any duplicate
    // among the 3600.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_FALSE(journal.Has("Lock order"));
}

}  // namespace
