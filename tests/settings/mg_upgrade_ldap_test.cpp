/*
 * Checks two settings upgrade steps on trees built from text: ConvertLdapBase64ToHandle, which
 * renames LDAP user entries to handles, and ConvertLdapUserToUpperCase, which also folds entries
 * that differ in letter case into one. A test calls the step on single entries, as a walk over the
 * tree would, and then looks the results up by path. The changes reach beyond the entry, to
 * references in user_info and schedule and, for the upper case step, to archive records and report
 * files on disk. The handle map lives outside the settings tree, so the base fixture clears it
 * around a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/mg_ldap_login.h"
#include "settings/mg_upgrade.h"
#include "settings/upgrade_test_support.h"

using namespace upgrade_test;

namespace {

// True for the prefix followed by exactly 32 lowercase hexadecimal digits. The length is tested
// first, so a bare prefix fails even though it contains no wrong character.
bool IsHandle(const std::string& name) {
    const std::string prefix = kLdapUserHandlePrefix;
    return name.size() == prefix.size() + 32 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A file that cannot be opened gives an empty string, so comparing with expected text also catches
// a missing file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The map would otherwise carry users seen in one test into the next and turn their entries into
// duplicates. Clearing it in the constructor, and not in SetUp, lets a derived fixture override
// SetUp without calling this class.
class UpgradeLdapTest : public ::testing::Test {
protected:
    UpgradeLdapTest() { ClearLdapUserHandleMapForTest(); }
    ~UpgradeLdapTest() override { ClearLdapUserHandleMapForTest(); }
    JournalCapture journal{JL_NOR};
};

TEST_F(UpgradeLdapTest, Base64NamedEntryGetsAHandle) {
    // "YWxpY2U=" is the Base64 text of alice.
    SettingsRoot settings(
        "ldap_users = {\n YWxpY2U= = {\n  username = \"alice\"\n } # e\n"
        " ldapuser_0123456789abcdef0123456789abcdef = {\n  username = \"bob\"\n  b64username = \"Ym9i\"\n } # b\n"
        " nameless = {\n  x = \"\"\n } # n\n} # ldap_users\n"
        "user_info = {\n YWxpY2U= = {\n  roles = \"\"\n } # u\n} # user_info\n"
        "schedule = {\n s1 = {\n  user = \"YWxpY2U=\"\n } # s1\n s2 = {\n  user = \"other\"\n } # s2\n} # schedule\n");
    CfgNode* users = settings->FindChild("ldap_users");
    // The step returns true for entries it leaves alone as well, so true does not mean that
    // something was renamed. A null entry gives false.
    for (const char* name : {"YWxpY2U=", "ldapuser_0123456789abcdef0123456789abcdef", "nameless"})
        EXPECT_TRUE(ConvertLdapBase64ToHandle(nullptr, users->FindChild(name), "1"));
    EXPECT_FALSE(ConvertLdapBase64ToHandle(nullptr, nullptr, "1"));

    // The new name is not known beforehand, so the entry is fetched by position: it was first in
    // the text and keeps that place. The check of its form is an ASSERT because the lookups below
    // use the name.
    CfgNode* alice = users->GetChildByIndex(0);
    ASSERT_TRUE(IsHandle(alice->Name())) << alice->Name();
    EXPECT_EQ(Value(alice, "b64username"), "YWxpY2U=");
    EXPECT_NE(settings->FindPath("user_info", false)->FindChild(alice->Name()), nullptr);
    EXPECT_EQ(settings->FindPath("user_info", false)->FindChild("YWxpY2U="), nullptr);
    EXPECT_EQ(Value(settings.get(), "schedule.s1.user"), alice->Name());
    EXPECT_EQ(Value(settings.get(), "schedule.s2.user"), "other");
    // Already converted, and without a user name: names kept.
    EXPECT_EQ(users->GetChildByIndex(1)->Name(), "ldapuser_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(users->GetChildByIndex(2)->Name(), "nameless");
}

// Both entries have the same b64username, so they are the same user. The one converted first is
// kept, and the other is merged into it when its own turn comes. Having a b64username already,
// neither is given a new name.
TEST_F(UpgradeLdapTest, SecondEntryOfAUserMergesIntoTheFirstSeen) {
    SettingsRoot settings(
        "ldap_users = {\n"
        " h1 = {\n  username = \"carol\"\n  b64username = \"Y2Fyb2w=\"\n } # h1\n"
        " h2 = {\n  username = \"carol\"\n  b64username = \"Y2Fyb2w=\"\n } # h2\n"
        "} # ldap_users\n"
        "user_info = {\n"
        " h1 = {\n  roles = {\n   ra = {\n    databases = {\n     da = {\n      reports = {\n       old = \"1\"\n"
        "      } # reports\n     } # da\n     db = \"\"\n    } # databases\n   } # ra\n  } # roles\n } # h1\n"
        " h2 = {\n  roles = {\n   rx = {\n    databases = {\n     dx = {\n      reports = {\n       mine = \"2\"\n"
        "      } # reports\n     } # dx\n     dy = {\n      reports = {\n       other = \"3\"\n      } # reports\n"
        "     } # dy\n    } # databases\n   } # rx\n  } # roles\n } # h2\n"
        "} # user_info\n"
        "schedule = {\n s = {\n  user = \"h1\"\n } # s\n t = {\n  user = \"h1\"\n } # t\n} # schedule\n");
    CfgNode* users = settings->FindChild("ldap_users");
    // A foreach visits the last entry first: it stays.
    EXPECT_TRUE(ConvertLdapBase64ToHandle(nullptr, users->FindChild("h2"), "1"));
    EXPECT_TRUE(ConvertLdapBase64ToHandle(nullptr, users->FindChild("h2"), "1"));  // a second visit: no-op
    EXPECT_EQ(ChildNames(users), "h1,h2");
    EXPECT_TRUE(ConvertLdapBase64ToHandle(nullptr, users->FindChild("h1"), "1"));
    EXPECT_EQ(ChildNames(users), "h2");
    EXPECT_EQ(ChildNames(settings->FindChild("user_info")), "h2");
    // Paired by position: ra with rx, da with dx, db with dy.
    CfgNode* dbs = settings->FindPath("user_info.h2.roles.rx.databases", false);
    // The report old moves from ra and da of h1 to their counterparts rx and dx. The db of h1 has
    // no reports, so dy keeps just its own.
    EXPECT_EQ(ChildNames(dbs->FindPath("dx.reports", false)), "mine,old");
    EXPECT_EQ(ChildNames(dbs->FindPath("dy.reports", false)), "other");
    EXPECT_EQ(Value(settings.get(), "schedule.s.user"), "h2");
    EXPECT_EQ(Value(settings.get(), "schedule.t.user"), "h2");
}

// Two cached entries of alice with report archives on disk.
class UpperCaseMergeTest : public UpgradeLdapTest {
protected:
    // The entry ldapuser_a is to be kept and ldapuser_b is its duplicate: alice and Alice have
    // different Base64 texts and match only once both are in upper case. The entry ldapuser_c
    // belongs to another user and shows that its references stay untouched. Locations are full
    // paths into the temporary directory, so tree and disk agree before the merge.
    void SetUp() override {
        archive = temp.path() + "/archive/";
        WriteFile(archive + "ldapuser_b/r1.pdf", "b1");
        WriteFile(archive + "ldapuser_b/r2.pdf", "b2");
        WriteFile(archive + "ldapuser_b/keep.pdf", "b3");
        if (keptHasDirectory) WriteFile(archive + "ldapuser_a/keep.pdf", "a-own");
        std::string text =
            "ldap_users = {\n"
            " ldapuser_a = {\n  username = \"alice\"\n  b64username = \"YWxpY2U=\"\n } # a\n"
            " ldapuser_c = {\n  username = \"carol\"\n } # c\n"
            " ldapuser_b = {\n  username = \"Alice\"\n  b64username = \"QWxpY2U=\"\n } # b\n"
            "} # ldap_users\n"
            "user_info = {\n"
            " ldapuser_a = {\n  roles = {\n   r = {\n    databases = {\n     d = {\n      reports = {\n"
            "       ra = \"1\"\n      } # reports\n     } # d\n    } # databases\n   } # r\n  } # roles\n } # a\n"
            " ldapuser_b = {\n  roles = {\n   r = {\n    databases = {\n     d = {\n      reports = {\n"
            "       rb = \"2\"\n      } # reports\n      run_counters = {\n       rb = \"7\"\n      } # rc\n     } # d\n"
            "     gone = {\n      reports = {\n       lost = \"\"\n      } # reports\n     } # gone\n"
            "    } # databases\n   } # r\n  } # roles\n } # b\n"
            "} # user_info\n"
            "schedule = {\n e1 = {\n  user = \"ldapuser_b\"\n } # e1\n e2 = {\n  user = \"ldapuser_c\"\n } # e2\n"
            "} # schedule\n"
            "archives = {\n guids = {\n"
            "  g1 = {\n   user = \"ldapuser_b\"\n   location = \"" + archive + "ldapuser_b/r1.pdf\"\n  } # g1\n"
            "  g2 = {\n   user = \"ldapuser_b\"\n   location = \"" + archive + "ldapuser_b/r2.pdf\"\n  } # g2\n"
            "  g3 = {\n   user = \"ldapuser_b\"\n   location = \"" + archive + "ldapuser_b/keep.pdf\"\n  } # g3\n"
            "  g4 = {\n   user = \"ldapuser_c\"\n   location = \"" + archive + "ldapuser_c/x.pdf\"\n  } # g4\n"
            " } # guids\n"
            " users = {\n  ldapuser_b = {\n   g1 = \"\"\n   g2 = \"\"\n   g3 = \"\"\n  } # b\n } # users\n"
            "} # archives\n";
        settings = std::make_unique<SettingsRoot>(text);
    }
    // Converts ldapuser_a alone, which is why carol stays in lower case, and checks what holds
    // whether or not the kept entry has a directory. The locations of g1 to g3 are left to the
    // tests, because they depend on that.
    void Merge() {
        CfgNode* users = (*settings)->FindChild("ldap_users");
        EXPECT_TRUE(ConvertLdapUserToUpperCase(nullptr, users->FindChild("ldapuser_a"), "1"));
        CfgNode* root = settings->get();
        EXPECT_EQ(ChildNames(users), "ldapuser_a,ldapuser_c");
        EXPECT_EQ(Value(users, "ldapuser_a.username"), "ALICE");
        EXPECT_EQ(Value(users, "ldapuser_a.b64username"), "QUxJQ0U=");
        EXPECT_EQ(Value(users, "ldapuser_c.username"), "carol");
        EXPECT_EQ(ChildNames(root->FindChild("user_info")), "ldapuser_a");
        // The report rb joins ra in the same database, and its run counter must come along, or the
        // count of 7 would be lost.
        EXPECT_EQ(ChildNames(root->FindPath("user_info.ldapuser_a.roles.r.databases.d.reports", false)), "ra,rb");
        EXPECT_EQ(Value(root, "user_info.ldapuser_a.roles.r.databases.d.run_counters.rb"), "7");
        EXPECT_EQ(Value(root, "schedule.e1.user"), "ldapuser_a");
        EXPECT_EQ(Value(root, "schedule.e2.user"), "ldapuser_c");
        EXPECT_EQ(ChildNames(root->FindPath("archives.users", false)), "ldapuser_a");
        EXPECT_EQ(ChildNames(root->FindPath("archives.users.ldapuser_a", false)), "g1,g2,g3");
        for (const char* g : {"g1", "g2", "g3"})
            EXPECT_EQ(Value(root, (std::string("archives.guids.") + g + ".user").c_str()), "ldapuser_a");
        EXPECT_EQ(Value(root, "archives.guids.g4.location"), archive + "ldapuser_c/x.pdf");
    }

    TempDir temp;
    std::string archive;
    // SetUp reads this, so a derived fixture must set it in its constructor. Setting it in a test
    // body would be too late.
    bool keptHasDirectory = false;
    // A pointer, since the tree can be built only after SetUp has put the archive path into the
    // text.
    std::unique_ptr<SettingsRoot> settings;
};

// The kept entry has no directory of its own here, so no file name can collide and the three
// reports end up under ldapuser_a.
TEST_F(UpperCaseMergeTest, DuplicateDirectoryTakesTheKeptName) {
    Merge();
    CfgNode* root = settings->get();
    EXPECT_FALSE(fs::exists(archive + "ldapuser_b"));
    for (const char* g : {"r1", "r2", "keep"}) {
        std::string location = archive + "ldapuser_a/" + g + ".pdf";
        EXPECT_TRUE(fs::exists(location)) << location;
        // Maps a file to its record: keep belongs to g3, r1 to g1 and r2 to g2.
        EXPECT_EQ(Value(root, (std::string("archives.guids.g") + (g[0] == 'k' ? "3" : g[1] == '1' ? "1" : "2") +
                               ".location").c_str()),
                  location);
    }
}

// Gives the kept entry a directory with its own keep.pdf, so that one file name exists on both
// sides.
class UpperCaseIntoExistingTest : public UpperCaseMergeTest {
protected:
    UpperCaseIntoExistingTest() { keptHasDirectory = true; }
};

TEST_F(UpperCaseIntoExistingTest, FilesMoveAndNoneIsOverwritten) {
    Merge();
    CfgNode* root = settings->get();
    // The contents b1 and b2 show that these are the duplicate's files, moved and not made anew.
    EXPECT_EQ(ReadAll(archive + "ldapuser_a/r1.pdf"), "b1");
    EXPECT_EQ(ReadAll(archive + "ldapuser_a/r2.pdf"), "b2");
    EXPECT_EQ(Value(root, "archives.guids.g1.location"), archive + "ldapuser_a/r1.pdf");
    // keep.pdf exists in both: the kept entry's file is not overwritten, the
    // duplicate's stays where it was, its record still points at it, and
    // the directory that still holds it is not removed.
    EXPECT_EQ(ReadAll(archive + "ldapuser_a/keep.pdf"), "a-own");
    EXPECT_EQ(ReadAll(archive + "ldapuser_b/keep.pdf"), "b3");
    EXPECT_EQ(Value(root, "archives.guids.g3.location"), archive + "ldapuser_b/keep.pdf");
}

// Without keep.pdf on the duplicate's side nothing collides, so its directory ends up empty.
// Merge() cannot be used because it expects g3.
TEST_F(UpperCaseIntoExistingTest, EmptiedDirectoryIsRemoved) {
    fs::remove(archive + "ldapuser_b/keep.pdf");
    // The record and its listing under the user go together with the file, so that tree and disk
    // agree before the step runs.
    delete settings->get()->FindPath("archives.guids.g3", false);
    delete settings->get()->FindPath("archives.users.ldapuser_b.g3", false);
    CfgNode* users = (*settings)->FindChild("ldap_users");
    EXPECT_TRUE(ConvertLdapUserToUpperCase(nullptr, users->FindChild("ldapuser_a"), "1"));
    EXPECT_FALSE(fs::exists(archive + "ldapuser_b"));
    EXPECT_TRUE(fs::exists(archive + "ldapuser_a/r1.pdf"));
    EXPECT_TRUE(fs::exists(archive + "ldapuser_a/keep.pdf"));
}

// Entry x has no b64username at first and gets one made from the new name: REFWRQ== is the Base64
// text of DAVE. Entry y has no username, so its empty value must stay empty while the step still
// returns true.
TEST_F(UpgradeLdapTest, UpperCaseWithoutDuplicatesOnlyRewritesTheName) {
    SettingsRoot settings("ldap_users = {\n x = {\n  username = \"dave\"\n } # x\n y = {\n  b64username = \"\"\n } # y\n"
                          "} # ldap_users\n");
    CfgNode* users = settings->FindChild("ldap_users");
    EXPECT_TRUE(ConvertLdapUserToUpperCase(nullptr, users->FindChild("x"), "1"));
    EXPECT_TRUE(ConvertLdapUserToUpperCase(nullptr, users->FindChild("y"), "1"));
    EXPECT_EQ(Value(users, "x.username"), "DAVE");
    EXPECT_EQ(Value(users, "x.b64username"), "REFWRQ==");
    EXPECT_EQ(ChildNames(users), "x,y");
    EXPECT_EQ(Value(users, "y.b64username"), "");
}

}  // namespace
