/*
 * Checks how the settings tree keeps role databases numbered without gaps and how it collects the
 * roles of a user. Tests load settings text into a fresh SettingsRoot, call
 * RemoveDatabaseFromRoles or GetRolesNode, and mostly compare short strings flattened from the
 * tree. A role's databaseMap gives each database name an index, and the children of databases are
 * named by that index, so both must change together. Removal commits the roles, while roles gained
 * through LDAP groups stay in memory. Nodes found through Settings() belong to the tree; those
 * from GetRolesNode belong to the caller and are held in a NodePtr.
 */
#include "settings/mg_roles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings_root_support.h"

namespace {

// "name=value,..." of the children, in order.
std::string Pairs(const CfgNode* node) {
    // A null node gives the same empty string as a node without children, so an expected "" does
    // not prove that the node exists.
    std::string out;
    int i;
    for (CfgNode* c = node ? node->GetFirstChild(i) : nullptr; c; c = node->GetNextChild(i)) {
        if (!out.empty()) out += ",";
        out += c->Name() + "=" + c->Value();
    }
    return out;
}

struct NodeDeleter {
    // DeleteNode takes the address of a pointer; here that is the deleter's own parameter, so the
    // unique_ptr itself is not touched.
    void operator()(CfgNode* node) const { CfgNode::DeleteNode(&node); }
};
using NodePtr = std::unique_ptr<CfgNode, NodeDeleter>;

// Each filter is its database's name in lower case, so settings attached to the wrong database
// show up at once. Sales is in index order, Mixed is not, and Other has a map but no databases.
const char* const kRoles =
    "roles = {\n"
    "  Sales = {\n"
    "    databaseMap = {\n"
    "      A = \"0\"\n"
    "      B = \"1\"\n"
    "      C = \"2\"\n"
    "    } # databaseMap\n"
    "    databases = {\n"
    "      0 = {\n        filter = \"a\"\n      } # 0\n"
    "      1 = {\n        filter = \"b\"\n      } # 1\n"
    "      2 = {\n        filter = \"c\"\n      } # 2\n"
    "    } # databases\n"
    "  } # Sales\n"
    "  Mixed = {\n"
    "    databaseMap = {\n"
    "      C = \"0\"\n"
    "      B = \"2\"\n"
    "      A = \"1\"\n"
    "    } # databaseMap\n"
    "    databases = {\n"
    "      0 = {\n        filter = \"c\"\n      } # 0\n"
    "      1 = {\n        filter = \"a\"\n      } # 1\n"
    "      2 = {\n        filter = \"b\"\n      } # 2\n"
    "    } # databases\n"
    "  } # Mixed\n"
    "  Other = {\n"
    "    databaseMap = {\n"
    "      C = \"0\"\n"
    "    } # databaseMap\n"
    "  } # Other\n"
    "} # roles\n";

// databases as "name:filter,...".
std::string Databases(CfgNode* role) {
    std::string out;
    CfgNode* databases = role->FindChild("databases");
    int i;
    // There are no null checks: the role must have databases, and each child a filter. Other from
    // kRoles does not qualify.
    for (CfgNode* c = databases->GetFirstChild(i); c; c = databases->GetNextChild(i)) {
        if (!out.empty()) out += ",";
        out += c->Name() + ":" + c->FindChild("filter")->Value();
    }
    return out;
}

TEST(RolesTest, RemovingADatabaseRenumbersEveryRoleAndIsCommitted) {
    SettingsRoot root;
    root.Load(kRoles);
    // The index of B differs by role. In Sales it is 1, so C moves from 2 to 1 together with its
    // settings; in Mixed it is 2, the highest, so nothing has to move.
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "B"), 0);

    CfgNode* sales = root.Settings()->FindPath("roles.Sales", false);
    EXPECT_EQ(Databases(sales), "0:a,1:c");
    EXPECT_EQ(Pairs(sales->FindChild("databaseMap")), "A=0,C=1");
    // A map out of index order: each entry keeps pointing at its own settings.
    CfgNode* mixed = root.Settings()->FindPath("roles.Mixed", false);
    EXPECT_EQ(Databases(mixed), "0:c,1:a");
    // Entries keep their place in the map and only the values change, so C still comes before A.
    EXPECT_EQ(Pairs(mixed->FindChild("databaseMap")), "C=0,A=1");
    // A role without the database (and without `databases`) is untouched.
    EXPECT_EQ(Pairs(root.Settings()->FindPath("roles.Other.databaseMap", false)), "C=0");

    // On disk as in memory.
    ASSERT_EQ(SettingsRoot::Commits(), std::vector<std::string>{"settings.roles"});
    NodePtr disk(root.ReadBack("roles"));
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->FindChild("roles")->IsEqualContent(root.Settings()->FindChild("roles")));
    EXPECT_EQ(Pairs(disk->FindPath("roles.Sales.databaseMap", false)), "A=0,C=1");

    // Removing the first index.
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "A"), 0);
    // The pointer taken before the first removal is still used, so the role node must be edited in
    // place and not replaced. A was 0, so C moves from 1 to 0.
    EXPECT_EQ(Databases(sales), "0:c");
    EXPECT_EQ(Pairs(sales->FindChild("databaseMap")), "C=0");
}

// Several entries above the removed index move down: each rename must find
// its new name free, so they go from the lowest up.
TEST(RolesTest, RemovingALowIndexMovesEveryEntryAboveItDownByOne) {
    SettingsRoot root;
    root.Load("roles = {\n"
              "  Four = {\n"
              "    databaseMap = {\n"
              "      A = \"0\"\n      B = \"1\"\n      C = \"2\"\n      D = \"3\"\n      E = \"4\"\n"
              "    } # databaseMap\n"
              "    databases = {\n"
              "      0 = {\n        filter = \"a\"\n      } # 0\n"
              "      1 = {\n        filter = \"b\"\n      } # 1\n"
              "      2 = {\n        filter = \"c\"\n      } # 2\n"
              "      3 = {\n        filter = \"d\"\n      } # 3\n"
              "      4 = {\n        filter = \"e\"\n      } # 4\n"
              "    } # databases\n"
              "  } # Four\n"
              "} # roles\n");
    // Index 1 goes, then 2 becomes 1, 3 becomes 2 and 4 becomes 3. Going from the top, 4 would
    // meet a 3 that is still there.
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "B"), 0);
    CfgNode* four = root.Settings()->FindPath("roles.Four", false);
    EXPECT_EQ(Databases(four), "0:a,1:c,2:d,3:e");
    EXPECT_EQ(Pairs(four->FindChild("databaseMap")), "A=0,C=1,D=2,E=3");
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "A"), 0);
    EXPECT_EQ(Databases(four), "0:c,1:d,2:e");
    EXPECT_EQ(Pairs(four->FindChild("databaseMap")), "C=0,D=1,E=2");
}

TEST(RolesTest, RemoveFlagClearChangesNothingButStillCommits) {
    SettingsRoot root;
    root.Load(kRoles);
    // A detached copy serves as the snapshot; a plain pointer into the tree would change along
    // with it and always compare equal.
    NodePtr before(root.Settings()->FindChild("roles")->CloneNodeIntoTree(nullptr, nullptr));
    EXPECT_EQ(RemoveDatabaseFromRoles(false, "B"), 0);
    EXPECT_TRUE(before->IsEqualContent(root.Settings()->FindChild("roles")));
    // Counted before the calls below, which may commit again.
    EXPECT_EQ(SettingsRoot::Commits().size(), 1u);
    // An unknown database, and no roles at all.
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "Z"), 0);
    EXPECT_TRUE(before->IsEqualContent(root.Settings()->FindChild("roles")));
    CfgNode* roles = root.Settings()->FindChild("roles");
    // Removes the whole roles section from the tree, so the next call must cope with its absence
    // and still return 0.
    CfgNode::DeleteNode(&roles);
    EXPECT_EQ(RemoveDatabaseFromRoles(true, "B"), 0);
}

TEST(RolesTest, RolesNodesOfLocalUsersAndTheRoleDefinitions) {
    SettingsRoot root;
    root.Load(kRoles);
    // A second Load adds to the tree: the roles loaded first are still found below.
    root.Load("local_users = {\n"
              "  u1 = {\n    roles = {\n      0 = \"Sales\"\n    } # roles\n  } # u1\n"
              "  u2 = {\n    username = \"x\"\n  } # u2\n"
              "} # local_users\n");
    NodePtr all(GetRolesNode(nullptr));
    ASSERT_TRUE(all);
    // Having no parent, the returned node is a separate copy, so the NodePtr can delete it without
    // harming the settings.
    EXPECT_EQ(all->GetParent(), nullptr);
    EXPECT_EQ(ChildNames(all.get()), "Sales,Mixed,Other");
    NodePtr u1(GetRolesNode("u1"));
    EXPECT_EQ(Pairs(u1.get()), "0=Sales");
    // Created when missing.
    NodePtr u2(GetRolesNode("u2"));
    ASSERT_TRUE(u2);
    EXPECT_EQ(u2->GetChildCount(), 0);
    // The missing node is created in the settings tree too, not just in the returned copy.
    EXPECT_NE(root.Settings()->FindPath("local_users.u2.roles", false), nullptr);
    // Neither a local nor a cached LDAP user.
    NodePtr nobody(GetRolesNode("nobody"));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->Name(), "roles");
    EXPECT_EQ(nobody->GetChildCount(), 0);
    // A handle is a name, never a path.
    NodePtr dotted(GetRolesNode("u1.roles"));
    EXPECT_EQ(dotted->GetChildCount(), 0);
}

TEST(RolesTest, LdapUsersGetTheRolesOfTheirConfiguredGroups) {
    struct Case {
        const char* what;
        const char* userGroups;  // children of ldap_users.l1.groups
        const char* userRoles;   // children of ldap_users.l1.roles
        const char* expected;
    };
    const Case kCases[] = {
        {"two groups granting the same role add it once; administrator once",
         "      0 = \"cn=ops,dc=x\"\n      1 = \"cn=dev,dc=x\"\n", "",
         "admin=_admin,0=A,1=B,2=C"},
        {"roles already held keep their names",
         "      0 = \"cn=dev,dc=x\"\n", "      0 = \"A\"\n      1 = \"B\"\n", "0=A,1=B,2=C"},
        {"doubled backslashes of a configured DN are collapsed",
         "      0 = \"cn=a\\,b,dc=x\"\n", "", "0=D"},
        {"the user's own DN names a group", "      0 = \"uid=l1,dc=x\"\n", "", "0=E"},
        {"a group nobody configured", "      0 = \"cn=none\"\n", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SettingsRoot root;
        // In the first case g1 gives A and B, g2 adds only C, and g5 repeats the group and
        // administrator flag of g1 without a second admin entry. That entry has a fixed name and
        // uses up no number, so the roles become 0, 1 and 2. In g3 the text holds two backslashes
        // where the user's group has one; they match only after collapsing.
        root.Load("groups = {\n"
                  "  g1 = {\n    group = \"cn=ops,dc=x\"\n    administrator = \"true\"\n"
                  "    roles = {\n      r0 = \"A\"\n      r1 = \"B\"\n    } # roles\n  } # g1\n"
                  "  g2 = {\n    group = \"cn=dev,dc=x\"\n    administrator = \"false\"\n"
                  "    roles = {\n      r0 = \"B\"\n      r1 = \"A\"\n      r2 = \"C\"\n"
                  "    } # roles\n  } # g2\n"
                  "  g3 = {\n    group = \"cn=a\\\\,b,dc=x\"\n"
                  "    roles = {\n      r0 = \"D\"\n    } # roles\n  } # g3\n"
                  "  g4 = {\n    type = \"other\"\n    group = \"uid=l1,dc=x\"\n"
                  "    roles = {\n      r0 = \"E\"\n    } # roles\n  } # g4\n"
                  "  g5 = {\n    group = \"cn=ops,dc=x\"\n    administrator = \"true\"\n"
                  "  } # g5\n"
                  "} # groups\n");
        root.Load(std::string("ldap_users = {\n  l1 = {\n    groups = {\n") + c.userGroups +
                  "    } # groups\n    roles = {\n" + c.userRoles +
                  "    } # roles\n  } # l1\n} # ldap_users\n");
        NodePtr roles(GetRolesNode("l1"));
        ASSERT_TRUE(roles);
        EXPECT_EQ(Pairs(roles.get()), c.expected);
        // The additions stay in the tree, uncommitted.
        EXPECT_EQ(Pairs(root.Settings()->FindPath("ldap_users.l1.roles", false)), c.expected);
        // Reading a user's roles must not write to disk, even though it changes the tree.
        EXPECT_TRUE(SettingsRoot::Commits().empty());
    }
}

TEST(RolesTest, LdapUsersWithoutGroupsGetAnEmptyRolesNode) {
    SettingsRoot root;
    // The user holds role A, yet the result is empty: with no groups section at the top level,
    // even stored roles are left out of the returned node.
    root.Load("ldap_users = {\n  l1 = {\n    roles = {\n      0 = \"A\"\n    } # roles\n"
              "    groups = {\n      0 = \"cn=x\"\n    } # groups\n  } # l1\n} # ldap_users\n");
    NodePtr roles(GetRolesNode("l1"));  // no configured groups
    ASSERT_TRUE(roles);
    EXPECT_EQ(roles->GetChildCount(), 0);
}

}  // namespace
