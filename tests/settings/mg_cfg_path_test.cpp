/*
 * Exercises dotted configuration paths: splitting them into names, then finding, creating,
 * reading, writing and stamping tree nodes through them. FindPath takes exact names with backslash
 * escapes, Find takes a printf-style format with bracket and equals conditions, and FindChildPath
 * takes a list of names it doesn't parse. The fixtures supply a journal capture and a fixed clock,
 * so a test can check the returned node together with what was, or was not, journalled. Because
 * the journal gathers lines through a whole test, it is cleared wherever a later check must not
 * see earlier lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"

namespace {

class CfgPathTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_NOR};
    // Starts at 5000 so that a later move to 6000 tells freshly stamped nodes from those stamped
    // at creation.
    FixedClock clock{5000};
};

TEST_F(CfgPathTest, SplitPathElements) {
    struct Case {
        const char* path;
        std::vector<std::string> elements;
    };
    // Empty elements are kept at the front and in the middle, but a final dot adds none: "a."
    // gives just "a", while "." gives one empty element. A backslash is dropped only before a dot
    // or a quote, so "a\b.c" keeps it and splits into "a\b" and "c".
    const Case kCases[] = {
        {"a.b", {"a", "b"}},
        {"a\\.b", {"a.b"}},
        {"a..b", {"a", "", "b"}},
        {".a", {"", "a"}},
        {"a.", {"a"}},
        {".", {""}},
        {"", {}},
        {nullptr, {}},
        {"a\\\"b", {"a\"b"}},
        {"a\\b.c", {"a\\b", "c"}},
        {"a\\\\.b", {"a\\.b"}},  // the first backslash is plain, the second escapes the dot
        {"\\", {"\\"}},
        {"x.y\\.z.", {"x", "y.z"}},
    };
    for (const auto& c : kCases) {
        // The stale entry proves that the output is replaced, not appended to. For an empty or
        // null path the call still succeeds and must leave the vector empty.
        std::vector<std::string> out{"stale"};
        EXPECT_TRUE(SplitPathElements(c.path, out));
        EXPECT_EQ(out, c.elements) << (c.path ? c.path : "null");
    }
}

TEST_F(CfgPathTest, FindPathWalksExactNames) {
    CfgNode root("r", "");
    // The two branches differ only by escaping: one child is itself named "a.b", the other is "b"
    // below "a".
    root.AddNode("a.b", "dotted");
    root.AddNode("a", "")->AddNode("b", "nested");
    root.AddNode("x", "");

    EXPECT_EQ(root.FindPath("a\\.b", false)->Value(), "dotted");
    EXPECT_EQ(root.FindPath("a.b", false)->Value(), "nested");
    EXPECT_EQ(root.FindPath("a.c", false), nullptr);
    EXPECT_EQ(journal.Size(), 0u);

    // An empty path splits into no elements, and that is journalled. The path "." splits into one
    // empty element instead, which fails silently, even when creation is asked for.
    EXPECT_EQ(root.FindPath("", false), nullptr);
    EXPECT_TRUE(journal.Has("SplitPathElements returned no parsed elements to FindPath (an empty path string may "
                            "have been supplied: '')"));
    journal.Clear();
    EXPECT_EQ(root.FindPath(".", false), nullptr);
    EXPECT_EQ(root.FindPath(".", true), nullptr);
    EXPECT_EQ(root.FindPath("x..y", true), nullptr);
    EXPECT_EQ(journal.Size(), 0u);
    // The refused "x..y" must not leave a partly built branch below x.
    EXPECT_EQ(root.FindPath("x", false)->GetChildCount(), 0);

    // Creating z also creates the missing y, both with empty values. The same call made again has
    // to return the existing node instead of adding a twin.
    CfgNode* z = root.FindPath("x.y.z", true);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->GetNodePath(), "r.x.y.z");
    EXPECT_EQ(z->Value(), "");
    EXPECT_EQ(root.FindPath("x.y", false)->Value(), "");
    EXPECT_EQ(root.FindPath("x.y.z", true), z);
}

// Gives u2 and u3 the same name child, and u1 and u3 the same own value, so that a search with two
// candidates shows which one it picks.
class FindTest : public CfgPathTest {
protected:
    void SetUp() override {
        CfgNode* users = root.AddNode("users", "");
        CfgNode* u1 = users->AddNode("u1", "");
        u1->AddNode("name", "alice");
        u1->AddNode("home", "/a");
        CfgNode* u2 = users->AddNode("u2", "");
        u2->AddNode("name", "bob");
        u2->AddNode("home", "/b");
        CfgNode* u3 = users->AddNode("u3", "");
        u3->AddNode("name", "bob");
        u3->AddNode("home", "/c");
        users->AddNode("k", "v=w");
        // Values of inner nodes are set after their children: a first child
        // clears its parent's value.
        u1->SetNodeValue("guest", true);
        u2->SetNodeValue("admin", true);
        u3->SetNodeValue("guest", true);
        // The name ends in a backslash, so it can be reached only by a search that treats the
        // backslash as an ordinary character.
        root.AddNode("a\\", "")->AddNode("b", "backslash");
    }
    CfgNode root{"r", ""};
};

TEST_F(FindTest, TokenForms) {
    struct Case {
        const char* path;
        const char* expected;  // node path, or null for no node
    };
    // "[name]=bob" picks the child whose "name" child holds bob; u2 and u3 both qualify and the
    // first, u2, is returned. "=guest" compares a child's own value, and again the first of u1 and
    // u3 wins. "u2=admin" needs name and value to agree. Unlike FindPath, surplus dots are
    // skipped, so "..." names no level and yields the starting node.
    const Case kCases[] = {
        {"users.[name]=bob.home", "r.users.u2.home"},
        {"users.[name]=alice", "r.users.u1"},
        {"users.[name]=carol", nullptr},
        {"users.[nosuch]=bob", nullptr},
        {"users.=guest", "r.users.u1"},
        {"users.=admin.name", "r.users.u2.name"},
        {"users.=nobody", nullptr},
        {"users.u2=admin", "r.users.u2"},
        {"users.u2=guest", nullptr},
        {"users.u2=", nullptr},
        {"users.k=v=w", "r.users.k"},  // name 'k', value 'v=w'
        {"..users..u1.", "r.users.u1"},
        {"users.u9", nullptr},
        {"users", "r.users"},
        {"...", "r"},
        {"a\\.b", "r.a\\.b"},  // no escapes: 'a\' then 'b'
    };
    for (const auto& c : kCases) {
        // The path goes in as an argument because the first parameter is a format string.
        CfgNode* found = root.Find("%s", c.path);
        if (c.expected) {
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_EQ(found->GetNodePath(), c.expected) << c.path;
        } else {
            EXPECT_EQ(found, nullptr) << c.path;
        }
    }
    // A search that finds nothing is an ordinary result and leaves no journal line; only malformed
    // paths do.
    EXPECT_EQ(journal.Size(), 0u) << journal.All();
    // Arguments are put into the format before the path is followed, so "users.u%d.%s" with 1 and
    // "name" reads users.u1.name.
    EXPECT_EQ(root.Find("users.%s.home", "u3")->Value(), "/c");
    EXPECT_EQ(root.Find("users.u%d.%s", 1, "name")->Value(), "alice");
}

// An opening bracket needs a later "]=", which "[k]v" lacks. Find and FindOrCreate both refuse it
// with null and a journal line, so it can be told from a plain miss.
TEST_F(FindTest, MalformedPathsAreJournalled) {
    EXPECT_EQ(root.Find("users.[k]v"), nullptr);
    EXPECT_TRUE(journal.Has("Find was passed an invalid path; No matching ]=; path=users.[k]v"));
    journal.Clear();
    EXPECT_EQ(root.FindOrCreate("users.[k]v"), nullptr);
    EXPECT_TRUE(journal.Has("No matching ]="));
    journal.Clear();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    // The empty format is deliberate, so the compiler warning is silenced around this one call.
    EXPECT_EQ(root.Find(""), nullptr);
#pragma GCC diagnostic pop
    EXPECT_TRUE(journal.Has("Find was passed a NULL or empty path"));
}

// Each node created is printed to standard output on its own line. The capture spans both calls,
// so "new" and "leaf" appearing once each shows that the second call created nothing.
TEST_F(FindTest, FindOrCreateMakesPlainNamesOnlyAndPrintsThem) {
    testing::internal::CaptureStdout();
    CfgNode* b = root.FindOrCreate("new.%s", "leaf");
    CfgNode* again = root.FindOrCreate("new.leaf");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(again, b);
    EXPECT_EQ(b->GetNodePath(), "r.new.leaf");
    EXPECT_EQ(b->Value(), "");
    EXPECT_EQ(printed, "new\nleaf\n");

    testing::internal::CaptureStdout();
    // These last or middle tokens state a condition instead of a name, so there is nothing to call
    // a new node. The call returns null, prints nothing and journals the token at fault, not the
    // whole path.
    EXPECT_EQ(root.FindOrCreate("users.u1.b=1"), nullptr);
    EXPECT_EQ(root.FindOrCreate("users.=nobody.x"), nullptr);
    EXPECT_EQ(root.FindOrCreate("users.[name]=carol.x"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(journal.Has("Cannot create node for advanced find expression: b=1"));
    EXPECT_TRUE(journal.Has("Cannot create node for advanced find expression: =nobody"));
    EXPECT_TRUE(journal.Has("Cannot create node for advanced find expression: [name]=carol"));
    EXPECT_EQ(root.FindPath("users.u1", false)->GetChildCount(), 2);
}

// A plain name is non-empty and has no dot, equals sign, square bracket or backslash. Blanks,
// underscores and an at sign are allowed.
TEST(PlainNodeNameTest, RefusesWhatAPathWouldParse) {
    for (const char* name : {"top10", "_admin", "a b", "ovr_1_2", "user@example"})
        EXPECT_TRUE(IsPlainNodeName(name)) << name;
    for (const char* name : {"", "x.y", "a=b", "[n]", "a]", "a\\b", "."})
        EXPECT_FALSE(IsPlainNodeName(name)) << name;
}

TEST_F(FindTest, FindChildPathNeverParsesOutsideNames) {
    // Names as they may arrive from outside: each is one level, nothing more.
    const char* kHostile[] = {"users.u1", "u2=admin", "=guest", "[name]=bob", "a\\.b", "..", "%s%n"};
    for (const char* name : kHostile) {
        // Through Find, "u2=admin" or "=guest" would reach a user here. Taken as literal child
        // names they match nothing.
        EXPECT_EQ(root.FindChildPath({"users", name}), nullptr) << name;
        CfgNode* made = root.FindChildPath({"sessions", name, "user"}, true);
        ASSERT_NE(made, nullptr) << name;
        // The name has to be stored exactly as given, so that the same list finds the node again
        // on the next line.
        EXPECT_EQ(made->GetParent()->Name(), name);
        EXPECT_EQ(root.FindChildPath({"sessions", name, "user"}), made);
    }
    // Seven names give exactly seven children: none was split into levels, and no two ended up on
    // one node.
    EXPECT_EQ(root.FindChild("sessions")->GetChildCount(), 7);
    // An empty name is refused even when creation is asked for.
    EXPECT_EQ(root.FindChildPath({"users", ""}, true), nullptr);
    EXPECT_EQ(root.FindChildPath({"users", "u2", "home"})->Value(), "/b");
}

// The return value says whether a usable value was read. The default is stored both when the node
// is missing and when its text can't be converted, as with "n/a" read as a number.
TEST_F(CfgPathTest, ReadersByPathFallBackToTheDefault) {
    CfgNode root("r", "");
    root.SetChildValue("n.text", "n/a");
    // Leading blanks and trailing letters are tolerated: the integer, unsigned and double readers
    // all take 42 from this.
    root.SetChildValue("n.num", "  42abc");
    root.SetChildValue("n.when", "07/04/2021 13:05:09");
    root.SetChildValue("n.secs", "1625403909");
    int before = root.FindPath("n", false)->GetChildCount();

    int i = 0;
    EXPECT_FALSE(root.GetChildValue(i, "n.missing", 17));
    EXPECT_EQ(i, 17);
    i = 0;
    EXPECT_FALSE(root.GetChildValue(i, "n.text", 18));
    EXPECT_EQ(i, 18);
    EXPECT_TRUE(root.GetChildValue(i, "n.num", 0));
    EXPECT_EQ(i, 42);
    unsigned u = 0;
    EXPECT_TRUE(root.GetChildValue(u, "n.num", 1u));
    EXPECT_EQ(u, 42u);
    int64_t i64 = 0;
    EXPECT_FALSE(root.GetChildValue(i64, "n.text", int64_t(-5)));
    EXPECT_EQ(i64, -5);
    double d = 0;
    EXPECT_TRUE(root.GetChildValue(d, "n.num", 1.0));
    EXPECT_EQ(d, 42.0);
    // Starts as true so that the false found afterwards must have come from the default.
    bool flag = true;
    EXPECT_FALSE(root.GetChildValue(flag, "n.num.deeper", false));
    EXPECT_FALSE(flag);
    EXPECT_EQ(root.FindPath("n", false)->GetChildCount(), before);  // nothing created
    EXPECT_EQ(root.FindPath("n.num", false)->GetChildCount(), 0);

    char buffer[8] = "xxxxxxx";
    // A size of 3 leaves room for two characters and the terminator, so the default "none" arrives
    // as "no".
    EXPECT_FALSE(root.GetChildValue(buffer, 3, "n.missing", "none"));
    EXPECT_STREQ(buffer, "no");
    EXPECT_TRUE(root.GetChildValue(buffer, sizeof buffer, "n.text", "none"));
    EXPECT_STREQ(buffer, "n/a");
    // With size 0 not even a terminator fits, so the read fails although the node exists.
    EXPECT_FALSE(root.GetChildValue(buffer, 0, "n.text", "none"));

    std::string text = "old";
    EXPECT_FALSE(root.GetChildValue(text, "n.missing", "dflt"));
    EXPECT_EQ(text, "dflt");
    EXPECT_TRUE(root.GetChildValue(text, "n.text", "dflt"));
    EXPECT_EQ(text, "n/a");

    int64_t seconds = 99;
    EXPECT_FALSE(root.GetChildValue(seconds, "n.text"));  // no default: unchanged
    EXPECT_EQ(seconds, 99);
    EXPECT_TRUE(root.GetChildValue(seconds, "n.secs"));
    EXPECT_EQ(seconds, 1625403909);
    // The text is month first and matches UTC: midnight of 4 July 2021 is 1625356800, and 13:05:09
    // adds 47109, giving 1625403909.
    EXPECT_TRUE(root.GetChildValue_time_Formatted(seconds, "n.when", 0));
    EXPECT_EQ(seconds, 1625403909);
    EXPECT_FALSE(root.GetChildValue_time_Formatted(seconds, "n.text", 7));
    EXPECT_EQ(seconds, 7);
    EXPECT_EQ(journal.Size(), 0u) << journal.All();
}

TEST_F(CfgPathTest, WritersByPathCreateLevelsAndFormatValues) {
    CfgNode root("r", "");
    struct Case {
        const char* path;
        const char* expected;
    };
    EXPECT_TRUE(root.SetChildValue("w.text", "hello"));
    EXPECT_TRUE(root.SetChildValue("w.flag", true));
    EXPECT_TRUE(root.SetChildValue("w.off", false));
    EXPECT_TRUE(root.SetChildValue("w.int", -12));
    // Larger than 32 bits can hold, so a narrowing on the way to text would show.
    EXPECT_TRUE(root.SetChildValue("w.big", int64_t(9000000000)));
    EXPECT_TRUE(root.SetChildValue("w.real", 1.5));
    EXPECT_TRUE(root.SetChildValue("w.huge", 1e300));
    // 86400 seconds is one day after the epoch, hence 01/02/1970 at midnight.
    EXPECT_TRUE(root.SetChildValue_time_Formatted("w.when", 86400));
    const Case kCases[] = {{"w.text", "hello"},     {"w.flag", "true"},     {"w.off", "false"},
                           {"w.int", "-12"},        {"w.big", "9000000000"}, {"w.real", "1.500000"},
                           {"w.when", "01/02/1970 00:00:00"}};
    for (const auto& c : kCases) EXPECT_EQ(root.FindPath(c.path, false)->Value(), c.expected) << c.path;
    EXPECT_EQ(root.FindPath("w.huge", false)->Value().size(), 308u);  // 301 digits, a point, six decimals
    // Children stay in the order in which the writes created them.
    EXPECT_EQ(ChildNames(root.FindChild("w")), "text,flag,off,int,big,real,huge,when");

    // On failure the line names the value type of the chosen overload, the path starting at the
    // node called, and the value. An empty path therefore shows as 'r.' with nothing after the
    // dot.
    EXPECT_FALSE(root.SetChildValue("", 5));
    EXPECT_TRUE(journal.Has("Failed to find|create|set int node 'r.' to 5"));
    EXPECT_FALSE(root.SetChildValue("a..b", "v"));
    EXPECT_TRUE(journal.Has("Failed to find|create|set char* node 'r.a..b' to v"));
    // A secret's value never reaches the journal.
    EXPECT_FALSE(root.SetChildValue("a..ssl_password", "hunter2"));
    // Masking goes by the name in the path, not by the value's type, so a number is hidden as well
    // as text.
    EXPECT_FALSE(root.SetChildValue("a..key", 1234));
    EXPECT_TRUE(journal.Has("Failed to find|create|set char* node 'r.a..ssl_password' to ********"));
    EXPECT_TRUE(journal.Has("Failed to find|create|set int node 'r.a..key' to ********"));
    EXPECT_EQ(journal.All().find("hunter2"), std::string::npos);
    EXPECT_EQ(journal.All().find("1234"), std::string::npos);
    EXPECT_FALSE(root.SetChildValue_time_Formatted("", 0));
    EXPECT_TRUE(journal.Has("Failed to find|create|set time node 'r.' to 0"));
    EXPECT_FALSE(root.SetChildValue("", 2.5));
    EXPECT_TRUE(journal.Has("Failed to find|create|set double node 'r.' to 2.500000"));
    EXPECT_FALSE(root.SetChildValue("", true));
    EXPECT_TRUE(journal.Has("Failed to find|create|set bool node 'r.' to true"));
    EXPECT_FALSE(root.SetChildValue("", int64_t(-3)));
    EXPECT_TRUE(journal.Has("Failed to find|create|set int64 node 'r.' to -3"));
}

// Outside the edit path too, a session's id (the node's name below
// "sessions") and what the session holds stay out of the journal, at every
// level: failures below "sessions" show them masked.
TEST_F(CfgPathTest, SessionIdsStayOutOfEveryFailureLine) {
    g_journalLevel = JL_DUM;  // the capture restores the level
    CfgNode root("volatile", "");
    CfgNode* session = root.FindPath("sessions.0123abcd", true);
    ASSERT_NE(session, nullptr);
    // The same failure is provoked from the session, from the root and from "sessions". The id
    // sits at a different place in each logged path, once as the starting node itself, and must be
    // masked in all of them.
    EXPECT_FALSE(session->SetChildValue("a..b", "tok42"));
    EXPECT_TRUE(journal.Has("Failed to find|create|set char* node '********.a..b' to ********"));
    EXPECT_FALSE(root.SetChildValue("sessions.0123abcd.a..b", "tok42"));
    EXPECT_TRUE(journal.Has("Failed to find|create|set char* node 'volatile.sessions.********.a..b' to ********"));
    EXPECT_FALSE(root.FindChild("sessions")->SetChildValue("0123abcd.a..b", "tok42"));
    EXPECT_TRUE(journal.Has("Failed to find|create|set char* node 'sessions.********.a..b' to ********"));
    EXPECT_FALSE(session->SetChildValue_time_Formatted("a..b", 0));
    EXPECT_TRUE(journal.Has("Failed to find|create|set time node '********.a..b' to 0"));
    EXPECT_EQ(root.TouchChildVersion("sessions.0123abcd.a..b"), 0u);
    EXPECT_TRUE(journal.Has("Failed to find sessions.********.a..b"));
    // With no captured lines the loop below would pass without checking anything.
    EXPECT_FALSE(journal.Empty());
    for (const std::string& line : journal.Messages()) {
        EXPECT_EQ(line.find("0123abcd"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok42"), std::string::npos) << line;
    }
}

TEST_F(CfgPathTest, TouchChildVersionStampsThePathUpward) {
    CfgNode root("r", "");
    CfgNode* leaf = root.FindPath("a.b.c", true);
    // Read after the nodes exist, so a version above it can't be one handed out at creation.
    uint32_t highest = CfgNode::sm_versionCounter.load();
    clock.Set(6000);
    uint32_t v = root.TouchChildVersion("a.b.c");
    EXPECT_GT(v, highest);
    // The climb covers c, b, a and the root, which must all carry the one new version and time.
    for (CfgNode* n = leaf; n; n = n->GetParent()) {
        EXPECT_EQ(n->GetVersion(), v);
        EXPECT_EQ(n->GetChangeTime(), 6000);
    }
    EXPECT_NE(root.TouchChildVersion("a.new"), 0u);  // missing levels are created
    leaf->SetNoTouchFlag(true);
    // Touching "a.new" has moved the counter on, so getting v back shows that the flagged leaf was
    // not stamped again; the call returns the version it already had.
    EXPECT_EQ(root.TouchChildVersion("a.b.c"), v);
    // Zero is the failure result.
    EXPECT_EQ(root.TouchChildVersion(""), 0u);
    EXPECT_TRUE(journal.Has("Failed to find "));
}

TEST_F(CfgPathTest, NodeAndDirectoryPaths) {
    CfgNode root("settings", "");
    root.SetDirectoryFlag(true);
    CfgNode* prefs = root.AddNode("preferences", "");
    CfgNode* x = prefs->AddNode("x", "");
    std::string path;
    EXPECT_TRUE(x->BuildNodePath(path));
    EXPECT_EQ(path, "settings.preferences.x");
    // No level below the root is flagged yet, and the root's own name is left out of directory
    // paths, although it begins the node path. Flagging preferences then gives "preferences", even
    // for its unflagged child x.
    EXPECT_EQ(x->GetDirectoryPath(path), "");
    EXPECT_EQ(root.GetDirectoryPath(path), "");
    prefs->SetDirectoryFlag(true);
    EXPECT_EQ(x->GetDirectoryPath(path), "preferences");
    x->SetDirectoryFlag(true);
    EXPECT_EQ(x->GetDirectoryPath(path), "preferences/x");

    CfgNode detached("alone", "");
    // The string still holds an earlier result, which must be replaced. A lone node's path is its
    // bare name.
    detached.GetNodePath(path);
    EXPECT_EQ(path, "alone");
}

TEST_F(CfgPathTest, OrThrowFormsThrowTheirTexts) {
    CfgNode root("r", "");
    // Missing levels are created, so an absent node alone doesn't cause a throw; the empty path
    // below does.
    EXPECT_EQ(FindNodeOrThrow(&root, "a.b")->GetNodePath(), "r.a.b");
    try {
        FindNodeOrThrow(&root, "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FindNode failed to create new node.");
    }
}

}  // namespace
