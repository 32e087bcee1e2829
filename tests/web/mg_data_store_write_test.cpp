// POST /mydatastore in-process: the dispatch over the loadpath, the reply
// codes, every posted node handled, and the user, role, realm and
// user_info handlers with what their deletes take along and commit.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/save_store_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "support/journal_capture.h"
#include "web/mg_data_store.h"

namespace {

// Replies are compared as whole strings, so the trailing newline counts: the failure replies carry
// one and the success reply does not.
constexpr const char* kOk = "{success: true}";
// Code 0 is expected where the post itself is unusable: no loadpath, an empty body, a line break
// inside the loadpath or action, or a body that does not parse. Code 1 is expected where a
// readable post is refused by the dispatch or by a handler.
constexpr const char* kFailed0 = "{error: \"Update Failed\", errorCode: 0}\n";
constexpr const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";

// The entries depend on each other, so changing one can empty a check elsewhere. Both ann and bob
// hold Sales, while Ops is held by ann alone. The id "bobby" begins with "bob" to expose prefix
// matching. Group g1 belongs to realm corp and g2 does not. Events e1 and e2 run a report of the
// same name for different users, e3 names a report ann has not saved, and e4 is hers but of
// another type.
const char* const kSettings =
    "local_users = {\n"
    "  admin_1 = {\n    username = \"admin\"\n    password_checksum = \"ADMINSUM\"\n"
    "    administrator = \"true\"\n  } # admin_1\n"
    "  ann = {\n    username = \"ann\"\n    password_checksum = \"ANNSUM\"\n    email = \"ann@a.test\"\n"
    "    roles = {\n      0 = \"Sales\"\n      1 = \"Ops\"\n    } # roles\n  } # ann\n"
    "  bob = {\n    username = \"bob\"\n    password_checksum = \"BOBSUM\"\n    roles = {\n"
    "      0 = \"Sales\"\n    } # roles\n  } # bob\n"
    "} # local_users\n"
    "ldap_users = {\n  ldapuser_carl = {\n    username = \"carl\"\n    email = \"c@a.test\"\n"
    "    dn = \"uid=carl\"\n    password = \"CACHED\"\n  } # ldapuser_carl\n} # ldap_users\n"
    "roles = {\n  Sales = {\n    label = \"Sales\"\n  } # Sales\n  Ops = {\n    label = \"Operations\"\n"
    "  } # Ops\n} # roles\n"
    "groups = {\n  g1 = {\n    realm = \"corp\"\n    roles = {\n      0 = \"Sales\"\n    } # roles\n  } # g1\n"
    "  g2 = {\n    realm = \"other\"\n  } # g2\n} # groups\n"
    "external_user_sources = {\n  ldap = {\n    realms = {\n      corp = {\n        label = \"Corp\"\n"
    "        search_user = {\n          dn = \"cn=s\"\n          password = \"BINDPW\"\n"
    "        } # search_user\n      } # corp\n    } # realms\n  } # ldap\n} # external_user_sources\n"
    "databases = {\n  default = {\n    type = \"proxy\"\n  } # default\n} # databases\n"
    "user_info = {\n"
    "  ann = {\n    roles = {\n      Sales = {\n        databases = {\n          default = {\n"
    "            reports = {\n              _report_7 = {\n                label = \"r7\"\n"
    "              } # _report_7\n            } # reports\n            favorite = {\n"
    "              _report_7 = \"1\"\n            } # favorite\n          } # default\n"
    "        } # databases\n      } # Sales\n      Ops = {\n        x = \"1\"\n      } # Ops\n"
    "    } # roles\n  } # ann\n"
    "  bob = {\n    roles = {\n      Sales = {\n        x = \"1\"\n      } # Sales\n    } # roles\n  } # bob\n"
    "  bobby = {\n    x = \"1\"\n  } # bobby\n"
    "} # user_info\n"
    "schedule = {\n"
    "  e1 = {\n    type = \"report\"\n    report = \"_report_7\"\n    user = \"ann\"\n    role = \"Sales\"\n"
    "    database = \"default\"\n  } # e1\n"
    "  e2 = {\n    type = \"report\"\n    report = \"_report_7\"\n    user = \"bob\"\n    role = \"Sales\"\n"
    "    database = \"default\"\n  } # e2\n"
    "  e3 = {\n    type = \"report\"\n    report = \"_report_9\"\n    user = \"ann\"\n  } # e3\n"
    "  e4 = {\n    type = \"expire\"\n    user = \"ann\"\n  } # e4\n"
    "} # schedule\n";

// Each test starts from the settings above plus three live sessions. Post acts as administrator
// admin_1 unless told otherwise, as the audit lines show; passing false and an id posts as that
// ordinary user.
class DataStoreWriteTest : public SaveStoreTest {
protected:
    void SetUp() override {
        root.Load(kSettings);
        // Sessions sit in the volatile tree, apart from the settings, so tests look them up
        // through Volatile() instead of Has(). Passing true creates the missing path, which is why
        // the results can be used without a null check.
        CfgNode* sessions = root.Volatile()->FindChildPath({"sessions"}, true);
        for (const char* s : {"S1:ann", "S2:bob", "S3:ann"}) {
            // The first two characters are the session id and everything from index 3 is the user:
            // "S1:ann" becomes sessions.S1.usernode = "ann". Ids must therefore stay two
            // characters long. Two of the sessions belong to ann, so ending just the first one
            // found would be noticed.
            const std::string text = s;
            sessions->FindChildPath({text.substr(0, 2), "usernode"}, true)->SetNodeValue(text.substr(3).c_str());
        }
        // Names the databases.default entry of the settings above, and is set before the base
        // class runs its own SetUp.
        database_ = "default";
        SaveStoreTest::SetUp();
    }
    // Compares whole paths, so a commit of "settings.user_info.ann" does not count as one of
    // "settings.user_info". Tests must name the exact subtree a handler is expected to commit.
    bool Committed(const std::string& path) {
        for (const std::string& c : SettingsRoot::Commits())
            if (c == path) return true;
        return false;
    }
};

}  // namespace

TEST_F(DataStoreWriteTest, TheDispatchOverTheLoadpath) {
    JournalCapture journal;
    // A null journalled means the row makes no claim about the journal, not that nothing is
    // written there.
    struct Case {
        const char* query;
        const char* body;
        bool admin;
        const char* reply;
        const char* journalled;  // a line the refusal writes, or null
    };
    // Rows with admin set to true show refusals that even an administrator gets. The rows with
    // false for preferences, databases, log_sources and alert_resources post well-formed changes,
    // so what they test is the missing administrator right.
    const Case kCases[] = {
        {"action=add", "x = \"1\"\n", true, kFailed0, "SaveMyDataStore:missing loadpath"},
        {"loadpath=roles&action=add", "", true, kFailed0, nullptr},
        {"loadpath=roles%0AForged&action=add", "x = \"1\"\n", true, kFailed0,
         "SaveMyDataStore:invalid loadpath or action"},
        {"loadpath=roles&action=add%0D%0A", "x = \"1\"\n", true, kFailed0, nullptr},
        {"loadpath=roles&action=add", "x = {\n", true, kFailed0, "Out of memory processing payload string"},
        {"loadpath=pdf.fonts&action=update", "x = \"1\"\n", true, kFailed1,
         "pdf.fonts node is readonly; SaveMyDataStore call update x"},
        {"loadpath=language&action=update", "x = \"1\"\n", true, kFailed1,
         "language node is readonly; SaveMyDataStore call update x"},
        {"loadpath=language.en&action=update", "x = \"1\"\n", true, kFailed1,
         "Invalid SaveMyDataStore call update language.en x"},
        {"loadpath=dbfields&action=add", "x = \"1\"\n", true, kFailed1, nullptr},
        {"loadpath=command_line&action=add", "x = \"1\"\n", true, kFailed1, nullptr},
        {"loadpath=audit&action=update", "x = \"1\"\n", false, kFailed1,
         "Not an admin for SaveMyDataStore call update audit x"},
        // Rows match whole path elements: what merely begins with a row's
        // word reaches no handler, for anyone.
        {"loadpath=groups_all&action=add", "x = \"1\"\n", true, kFailed1,
         "Invalid SaveMyDataStore call add groups_all x"},
        {"loadpath=archivesJUNK.a.b&action=delete", "x = \"\"\n", false, kFailed1,
         "Invalid SaveMyDataStore call delete archivesJUNK.a.b x"},
        {"loadpath=rolesX&action=add", "x = \"1\"\n", true, kFailed1, nullptr},
        // Administrators' handlers refuse everybody else before touching anything.
        {"loadpath=preferences&action=update", "server = {\n  y = \"1\"\n} # server\n", false, kFailed1, nullptr},
        {"loadpath=databases&action=delete", "default = \"\"\n", false, kFailed1, nullptr},
        {"loadpath=log_sources.assigned&action=delete", "s1 = \"\"\n", false, kFailed1, nullptr},
        {"loadpath=alert_resources&action=update", "disk = {\n  type = \"x\"\n} # disk\n", false, kFailed1,
         nullptr},
        // Actions are whole words.
        {"loadpath=roles&action=adding", "New = {\n  label = \"New\"\n} # New\n", true, kFailed1, nullptr},
        {"loadpath=roles&action=ADD", "New = {\n  label = \"New\"\n} # New\n", true, kFailed1, nullptr},
    };
    // Taken once for the whole table: since no row may change anything, one comparison after the
    // loop covers them all.
    const std::string before = Dump();
    for (const Case& c : kCases) {
        // Adds the query to a failure message, because the expectations in the loop are shared by
        // all the rows.
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Post(c.query, c.body, c.admin), c.reply);
        if (c.journalled) {
            // The capture spans the whole loop and is not reset between rows, so a line from an
            // earlier row would still be counted. Each row needs a text that no other row
            // produces.
            EXPECT_GE(journal.Count(c.journalled), 1) << journal.All();
        }
    }
    EXPECT_EQ(Dump(), before);
    // An unchanged tree alone would not reveal a refused post that still committed the settings,
    // so the commit list is checked as well.
    EXPECT_TRUE(SettingsRoot::Commits().empty());
}

// One reply covers the whole post. A failure on any node makes it a failure reply, yet nodes that
// succeeded are neither rolled back nor left uncommitted, so a client cannot read code 1 as
// "nothing changed".
TEST_F(DataStoreWriteTest, EveryPostedNodeIsHandledAndAFailureIsReported) {
    // The first role's label is taken: it fails, the second is added all the same.
    EXPECT_EQ(Post("loadpath=roles&action=add",
                   "Dup = {\n  label = \"Sales\"\n} # Dup\nNew = {\n  label = \"New\"\n} # New\n"),
              kFailed1);
    EXPECT_FALSE(Has("roles.Dup"));
    EXPECT_EQ(Value("roles.New.label"), "New");
    EXPECT_TRUE(Committed("settings.roles"));
    // A post without conflicts succeeds again, so the earlier failure is not carried over into the
    // next reply.
    EXPECT_EQ(Post("loadpath=roles&action=add", "Two = {\n  label = \"Two\"\n} # Two\n"), kOk);
}

// Covers add, update and delete in sequence on one tree. Later steps build on earlier ones: bob's
// stored checksum must survive two updates, one that posts the mask and one that leaves the
// checksum out.
TEST_F(DataStoreWriteTest, AnAdministratorMaintainsLocalUsers) {
    JournalCapture journal;
    // Added, and audited.
    EXPECT_EQ(Post("loadpath=local_users&action=add",
                   "dan = {\n  username = \"dan\"\n  password_checksum = \"DANSUM\"\n} # dan\n"),
              kOk);
    EXPECT_EQ(Value("local_users.dan.password_checksum"), "DANSUM");
    // Stops the test here if nothing was audited, because calling back() on an empty list is
    // undefined behaviour.
    ASSERT_FALSE(AuditCapture::Lines().empty());
    // The line names the acting user first and the affected one second, each as user name followed
    // by the node name in parentheses.
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM004 - Admin admin ( admin_1 ) added User dan ( dan )");
    // A user name another user has is refused, on add and on update.
    EXPECT_EQ(Post("loadpath=local_users&action=add", "eve = {\n  username = \"ann\"\n} # eve\n"), kFailed1);
    EXPECT_GE(journal.Count("Failed to add user node: \"eve\""), 1);
    EXPECT_EQ(Post("loadpath=local_users&action=update", "bob = {\n  username = \"ann\"\n} # bob\n"), kFailed1);
    // The refused update must leave the stored name in place, not merely answer with a failure.
    EXPECT_EQ(Value("local_users.bob.username"), "bob");
    // The user's own name again is no conflict; the masked or missing
    // checksum keeps the stored one.
    EXPECT_EQ(Post("loadpath=local_users&action=update",
                   "bob = {\n  username = \"bob\"\n  password_checksum = \"********\"\n  email = \"b@a.test\"\n"
                   "} # bob\n"),
              kOk);
    EXPECT_EQ(Value("local_users.bob.password_checksum"), "BOBSUM");
    EXPECT_EQ(Value("local_users.bob.email"), "b@a.test");
    // This post has no password_checksum at all, unlike the masked one before it; both must leave
    // BOBSUM stored.
    EXPECT_EQ(Post("loadpath=local_users&action=update", "bob = {\n  username = \"robert\"\n} # bob\n"), kOk);
    EXPECT_EQ(Value("local_users.bob.password_checksum"), "BOBSUM");
    // The audit shows the new user name, robert, while the node name in parentheses stays bob.
    // Renaming a user changes the username value and not the key the entry is stored under.
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM005 - Admin admin ( admin_1 ) changed User robert ( bob )");
    // Names that would be path syntax are refused.
    EXPECT_EQ(Post("loadpath=local_users&action=add", "a.b = {\n  username = \"ab\"\n} # a.b\n"), kFailed1);
    // A dot separates path elements, so "a.b" taken as a path would mean a node b below a. Looking
    // for local_users.a catches a parent that was created on the way.
    EXPECT_FALSE(Has("local_users.a"));
    // No self-delete.
    EXPECT_EQ(Post("loadpath=local_users&action=delete", "admin_1 = \"\"\n"), kFailed1);
    EXPECT_GE(journal.Count("User cannot delete themselves: \"admin_1\""), 1);
    EXPECT_TRUE(Has("local_users.admin_1"));
}

// Deleting a user reaches well beyond the local_users entry: the user_info subtree, the live
// sessions and the scheduled reports go too, and each settings trunk touched must be committed.
// Anything left behind would pass to a later user with the same id.
TEST_F(DataStoreWriteTest, DeletingAUserTakesAlongWhatIsTheirs) {
    EXPECT_EQ(Post("loadpath=local_users&action=delete", "ann = \"\"\n"), kOk);
    EXPECT_FALSE(Has("local_users.ann"));
    EXPECT_FALSE(Has("user_info.ann"));
    EXPECT_TRUE(Has("user_info.bob"));
    // Their sessions end; bob's stays.
    EXPECT_EQ(root.Volatile()->FindPath("sessions.S1", false), nullptr);
    // S3 is ann's second session; sessions are found by their usernode value, and every match has
    // to go. The lookup passes false so that it does not create the node whose absence is being
    // checked.
    EXPECT_EQ(root.Volatile()->FindPath("sessions.S3", false), nullptr);
    EXPECT_NE(root.Volatile()->FindPath("sessions.S2", false), nullptr);
    // Their scheduled reports go; bob's and other kinds of events stay.
    EXPECT_FALSE(Has("schedule.e1"));
    // Event e3 names _report_9, which is not among ann's saved reports. It goes because its user
    // is ann, so the clean-up cannot be driven by her list of reports.
    EXPECT_FALSE(Has("schedule.e3"));
    EXPECT_TRUE(Has("schedule.e2"));
    // Event e4 also names ann, but its type is "expire" and not "report", so the user alone does
    // not decide.
    EXPECT_TRUE(Has("schedule.e4"));
    for (const char* trunk : {"settings.local_users", "settings.user_info", "settings.schedule"})
        EXPECT_TRUE(Committed(trunk)) << trunk;
    // The user name still appears after the entry is gone, so it has to be read before the node is
    // deleted.
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM006 - Admin admin ( admin_1 ) deleted User ann ( ann )");
    // A user that is not there: still audited, no error.
    EXPECT_EQ(Post("loadpath=local_users&action=delete", "ghost = \"\"\n"), kOk);
    // With no entry there is no user name to show, which leaves two spaces between "User" and the
    // parenthesis; the posted id still identifies the target.
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM006 - Admin admin ( admin_1 ) deleted User  ( ghost )");
}

// Non-administrators may update their own entry, within limits. The test first tries forbidden
// fields beside permitted ones, then an allowed change, and finally other entries, actions and
// loadpaths.
TEST_F(DataStoreWriteTest, AUserChangesOnlyTheirOwnPasswordAndEmail) {
    JournalCapture journal;
    // A post asking for more than the checksum and the e-mail address is
    // refused whole: it answers as a refusal and changes nothing.
    const std::string untouched = Dump();
    // Each extra field is combined with a checksum and e-mail address that would be accepted on
    // their own. This tells refusing the whole post apart from silently dropping the forbidden
    // field and applying the rest.
    for (const char* more : {"  administrator = \"true\"\n", "  username = \"boss\"\n",
                             "  roles = {\n    0 = \"Ops\"\n  } # roles\n"}) {
        EXPECT_EQ(Post("loadpath=local_users&action=update",
                       std::string("ann = {\n  password_checksum = \"NEWSUM\"\n  email = \"new@a.test\"\n") + more +
                           "} # ann\n",
                       false, "ann"),
                  kFailed1)
            << more;
        EXPECT_EQ(Dump(), untouched) << more;
    }
    EXPECT_GE(journal.Count("User may not change \"administrator\" of \"ann\""), 1);
    // Only the checksum and the e-mail address of the own entry change; what
    // the post repeats unchanged is no change.
    EXPECT_EQ(Post("loadpath=local_users&action=update",
                   "ann = {\n  username = \"ann\"\n  password_checksum = \"NEWSUM\"\n  email = \"new@a.test\"\n"
                   "  roles = {\n    0 = \"Sales\"\n    1 = \"Ops\"\n  } # roles\n} # ann\n",
                   false, "ann"),
              kOk);
    EXPECT_EQ(Value("local_users.ann.username"), "ann");
    EXPECT_EQ(Value("local_users.ann.password_checksum"), "NEWSUM");
    EXPECT_EQ(Value("local_users.ann.email"), "new@a.test");
    EXPECT_FALSE(Has("local_users.ann.administrator"));
    // Here ann is both the acting user and the affected one, so a change to one's own entry is
    // audited like an administrator's.
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM005 - Admin ann ( ann ) changed User ann ( ann )");
    // The placeholder a read showed keeps the checksum.
    EXPECT_EQ(Post("loadpath=local_users&action=update", "ann = {\n  password_checksum = \"********\"\n} # ann\n",
                   false, "ann"),
              kOk);
    EXPECT_EQ(Value("local_users.ann.password_checksum"), "NEWSUM");

    // A fresh snapshot is needed because the accepted updates above have changed the tree since
    // the first one was taken.
    const std::string before = Dump();
    struct Case {
        const char* query;
        const char* body;
    };
    // The rows close off ways around the rule for the own entry: another user's id, another
    // action, a loadpath that reaches below local_users, a different user store, and user_info
    // paths of others. The id annx starts with ann, so a prefix comparison would let it through.
    const Case kRefused[] = {
        {"loadpath=local_users&action=update", "bob = {\n  email = \"x@a.test\"\n} # bob\n"},
        {"loadpath=local_users&action=add", "ann2 = {\n  username = \"ann2\"\n} # ann2\n"},
        {"loadpath=local_users&action=delete", "bob = \"\"\n"},
        {"loadpath=local_users.ann&action=update", "ann = {\n  password_checksum = \"X\"\n} # ann\n"},
        {"loadpath=local_users.zz.yy&action=update", "ann = {\n  email = \"x@a.test\"\n} # ann\n"},
        {"loadpath=ldap_users&action=update", "ann = {\n  email = \"x@a.test\"\n} # ann\n"},
        {"loadpath=roles&action=add", "R = {\n  label = \"R\"\n} # R\n"},
        {"loadpath=roles&action=delete", "Sales = \"\"\n"},
        {"loadpath=external_user_sources.ldap.realms&action=delete", "corp = \"\"\n"},
        {"loadpath=user_info.bob&action=update", "x = \"2\"\n"},
        {"loadpath=user_info.bobby&action=update", "x = \"2\"\n"},
        {"loadpath=user_info&action=update", "bob = {\n  x = \"2\"\n} # bob\n"},
        {"loadpath=user_info.annx&action=update", "x = \"2\"\n"},
    };
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Post(c.query, c.body, false, "ann"), kFailed1);
    }
    EXPECT_EQ(Dump(), before);
    // "bob" may not write what merely begins with his id.
    EXPECT_EQ(Post("loadpath=user_info.bobby&action=update", "x = \"2\"\n", false, "bob"), kFailed1);
    EXPECT_EQ(Value("user_info.bobby.x"), "1");
    // The snapshot from before the table still applies, because neither the rows nor bob's post
    // may have changed anything.
    EXPECT_EQ(Dump(), before);
}

// An LDAP user is addressed by node name, ldapuser_carl, and not by the user name carl. The stored
// dn works as a guard: posting a different one refuses the whole update, while repeating the
// stored one is harmless.
TEST_F(DataStoreWriteTest, LdapUsersAreNeverAddedAndChangeOnlyTheirEmail) {
    EXPECT_EQ(Post("loadpath=ldap_users&action=add", "ldapuser_new = {\n  username = \"n\"\n} # ldapuser_new\n"),
              kFailed1);
    EXPECT_FALSE(Has("ldap_users.ldapuser_new"));
    EXPECT_EQ(Post("loadpath=ldap_users&action=update",
                   "ldapuser_carl = {\n  email = \"carl@b.test\"\n  dn = \"uid=admin\"\n} # ldapuser_carl\n",
                   false, "ldapuser_carl"),
              kFailed1);
    // The e-mail address was a permitted change, but it came with a changed dn, so it must not
    // have been applied either.
    EXPECT_EQ(Value("ldap_users.ldapuser_carl.email"), "c@a.test");
    EXPECT_EQ(Post("loadpath=ldap_users&action=update",
                   "ldapuser_carl = {\n  email = \"carl@b.test\"\n  dn = \"uid=carl\"\n} # ldapuser_carl\n",
                   false, "ldapuser_carl"),
              kOk);
    EXPECT_EQ(Value("ldap_users.ldapuser_carl.email"), "carl@b.test");
    EXPECT_EQ(Value("ldap_users.ldapuser_carl.dn"), "uid=carl");
    EXPECT_TRUE(Committed("settings.ldap_users"));
    // An administrator's update keeps the cached password it was shown masked.
    EXPECT_EQ(Post("loadpath=ldap_users&action=update",
                   "ldapuser_carl = {\n  username = \"carl\"\n  password = \"********\"\n} # ldapuser_carl\n"),
              kOk);
    // Storing the mask literally would replace CACHED with eight asterisks, so the posted
    // placeholder has to be swapped for the stored value before the update is applied.
    EXPECT_EQ(Value("ldap_users.ldapuser_carl.password"), "CACHED");
    // Being allowed to change the own e-mail address does not extend to deleting the own entry;
    // the same body succeeds when an administrator posts it.
    EXPECT_EQ(Post("loadpath=ldap_users&action=delete", "ldapuser_carl = \"\"\n", false, "ldapuser_carl"),
              kFailed1);
    EXPECT_EQ(Post("loadpath=ldap_users&action=delete", "ldapuser_carl = \"\"\n"), kOk);
    EXPECT_FALSE(Has("ldap_users.ldapuser_carl"));
}

TEST_F(DataStoreWriteTest, RolesStayUniqueAndADeletedRoleIsNamedNowhere) {
    // Uniqueness is judged by label and not by node name: Dup is a new node, but its label
    // "Operations" is already used by the role Ops.
    EXPECT_EQ(Post("loadpath=roles&action=add", "Dup = {\n  label = \"Operations\"\n} # Dup\n"), kFailed1);
    EXPECT_EQ(Post("loadpath=roles&action=update", "Sales = {\n  label = \"Operations\"\n} # Sales\n"), kFailed1);
    // A role that repeats its own label is not in conflict with itself, so the uniqueness check
    // has to skip the node being updated.
    EXPECT_EQ(Post("loadpath=roles&action=update", "Sales = {\n  label = \"Sales\"\n  x = \"1\"\n} # Sales\n"), kOk);
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM002 - Admin admin ( admin_1 ) changed Role Sales ( Sales )");
    EXPECT_EQ(Post("loadpath=roles&action=delete", "Sales = \"\"\n"), kOk);
    EXPECT_EQ(AuditCapture::Lines().back(), "ADM003 - Admin admin ( admin_1 ) deleted Role Sales ( Sales )");
    EXPECT_FALSE(Has("roles.Sales"));
    // The remaining entries of a role list keep their numbers. Removing 0 = "Sales" leaves 1 =
    // "Ops" under the key 1, so code reading these lists must cope with gaps.
    EXPECT_EQ(Value("local_users.ann.roles.1"), "Ops");
    EXPECT_FALSE(Has("local_users.ann.roles.0"));
    EXPECT_FALSE(Has("local_users.bob.roles.0"));
    EXPECT_FALSE(Has("groups.g1.roles.0"));
    EXPECT_FALSE(Has("user_info.ann.roles.Sales"));
    EXPECT_TRUE(Has("user_info.ann.roles.Ops"));
    EXPECT_FALSE(Has("user_info.bob.roles.Sales"));
    // Here user_info is committed per affected user, whereas deleting a user commits the whole
    // user_info trunk. Since Committed matches exactly, the two tests have to name different
    // paths.
    for (const char* trunk : {"settings.roles", "settings.local_users", "settings.groups",
                              "settings.user_info.ann", "settings.user_info.bob"})
        EXPECT_TRUE(Committed(trunk)) << trunk;
}

// A role filter the report engine cannot apply to records would let the
// role's users see every row: refused with its reason, at any depth.
TEST_F(DataStoreWriteTest, ARoleFilterMustRestrictRecords) {
    // Defines two contrasting fields: cs_host is marked as a filterable dataset field, while
    // cs_uri_path is marked as a string bag field and has neither of those flags.
    root.Load("dbfields = {\n  cs_host = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_host\n"
              "  cs_uri_path = {\n    string_bag_field = \"true\"\n  } # cs_uri_path\n} # dbfields\n");
    // Builds a complete Sales role whose single filter, at databases.0.filter.fieldfilters.0,
    // names the given field, so the posts differ in nothing but that name.
    auto role = [](const char* field) {
        return std::string("Sales = {\n  label = \"Sales\"\n  databases = {\n    0 = {\n      filter = {\n"
                           "        fieldfilters = {\n          0 = {\n            fieldname = \"") +
               field + "\"\n            values = {\n              0 = \"/a\"\n            } # values\n"
                       "          } # 0\n        } # fieldfilters\n      } # filter\n    } # 0\n  } # databases\n} # Sales\n";
    };
    const std::string before = Dump();
    // One field exists but cannot filter, the other is not defined at all. Both must be refused
    // with the same reason, since an unknown field would not restrict any record either.
    for (const char* field : {"cs_uri_path", "nosuch"}) {
        const std::string reply = Post("loadpath=roles&action=update", role(field));
        // The reason is itself a quoted string, so the quotes around the field name must arrive
        // escaped with a backslash.
        EXPECT_EQ(reply, std::string("{error: \"Update Failed\", errorCode: 1, reason: \"A role filter on the field \\\"") +
                             field + "\\\" would not restrict any record: only fields with a value list can filter\"}\n");
    }
    // The loadpath points straight at the filter entry and the body holds just the field name. The
    // check therefore has to consider where the post lands, as the posted nodes alone do not show
    // that they belong to a role filter.
    EXPECT_EQ(Post("loadpath=roles.Sales.databases.0.filter.fieldfilters.0&action=update",
                   "fieldname = \"cs_uri_path\"\n"),
              std::string("{error: \"Update Failed\", errorCode: 1, reason: \"A role filter on the field "
                          "\\\"cs_uri_path\\\" would not restrict any record: only fields with a value list can "
                          "filter\"}\n"));
    EXPECT_EQ(Dump(), before);
    // The same role with a filterable field is accepted, which shows that the refusals above were
    // due to the field and not to the shape of the post.
    EXPECT_EQ(Post("loadpath=roles&action=update", role("cs_host")), kOk);
    EXPECT_EQ(Value("roles.Sales.databases.0.filter.fieldfilters.0.fieldname"), "cs_host");
}

// Covers the stored bind password, which an empty posted one must not erase, and the link from
// groups to realms, which is the realm value inside each group.
TEST_F(DataStoreWriteTest, ARealmTakesItsGroupsAlongAndKeepsItsBindPassword) {
    const char* kRealms = "loadpath=external_user_sources.ldap.realms&action=";
    EXPECT_EQ(Post(std::string(kRealms) + "update",
                   "corp = {\n  label = \"Corp 2\"\n  search_user = {\n    dn = \"cn=s\"\n    password = \"\"\n"
                   "  } # search_user\n} # corp\n"),
              kOk);
    EXPECT_EQ(Value("external_user_sources.ldap.realms.corp.label"), "Corp 2");
    EXPECT_EQ(Value("external_user_sources.ldap.realms.corp.search_user.password"), "BINDPW");
    // An administrator posts this for an existing realm, so the failure comes from the action:
    // rename is not one the handler knows.
    EXPECT_EQ(Post(std::string(kRealms) + "rename", "corp = \"\"\n"), kFailed1);
    EXPECT_EQ(Post(std::string(kRealms) + "delete", "corp = \"\"\n"), kOk);
    EXPECT_FALSE(Has("external_user_sources.ldap.realms.corp"));
    // Group g1 has realm = "corp" and goes with the realm; g2 has realm = "other" and must stay.
    EXPECT_FALSE(Has("groups.g1"));
    EXPECT_TRUE(Has("groups.g2"));
    EXPECT_TRUE(Committed("settings.groups"));
    EXPECT_TRUE(Committed("settings.external_user_sources.ldap.realms"));
}

// The steps follow one report, _report_8, from private to shared to deleted, with the same
// loadpath throughout. The handler has to work out from the stored and posted data whether the
// private or the shared copy is meant.
TEST_F(DataStoreWriteTest, SavedReportsOwnAndShared) {
    const char* kReports = "loadpath=user_info.ann.roles.Sales.databases.default.reports&action=";
    // A user keeps their own reports; a shared one is an administrator's.
    EXPECT_EQ(Post(std::string(kReports) + "add", "_report_8 = {\n  label = \"r8\"\n} # _report_8\n", false, "ann"),
              kOk);
    EXPECT_EQ(Value("user_info.ann.roles.Sales.databases.default.reports._report_8.label"), "r8");
    // The group value "_shared_" is the sole difference from the report ann was just allowed to
    // add, so it is what makes the post an administrator's matter.
    const std::string shared = "_report_8 = {\n  label = \"r8\"\n  group = \"_shared_\"\n} # _report_8\n";
    EXPECT_EQ(Post(std::string(kReports) + "update", shared, false, "ann"), kFailed1);
    // The refusal must come before the shared list is created, so not even an empty dbtype_reports
    // may appear.
    EXPECT_FALSE(Has("dbtype_reports"));
    // Shared by an administrator: into the type's list, out of the own one.
    EXPECT_EQ(Post(std::string(kReports) + "update", shared), kOk);
    // Shared reports are kept by database type, not by database name. The loadpath names the
    // database default, whose type is "proxy", so the report lands under
    // dbtype_reports.proxy.reports.
    EXPECT_EQ(Value("dbtype_reports.proxy.reports._report_8.group"), "_shared_");
    EXPECT_FALSE(Has("user_info.ann.roles.Sales.databases.default.reports._report_8"));
    // Although the loadpath runs through ann's own subtree, _report_8 now exists just in the
    // shared list, so her delete is refused instead of removing it for everybody.
    EXPECT_EQ(Post(std::string(kReports) + "delete", "_report_8 = \"\"\n", false, "ann"), kFailed1);
    EXPECT_TRUE(Has("dbtype_reports.proxy.reports._report_8"));
    // Deleting an own report takes its own runs and favourite along, not
    // another user's runs of a report of the same name.
    EXPECT_EQ(Post(std::string(kReports) + "delete", "_report_7 = \"\"\n", false, "ann"), kOk);
    EXPECT_FALSE(Has("user_info.ann.roles.Sales.databases.default.reports._report_7"));
    EXPECT_FALSE(Has("user_info.ann.roles.Sales.databases.default.favorite._report_7"));
    // Events e1 and e2 both name _report_7 for Sales and the default database; they differ in the
    // user. Matching by report name alone would remove bob's schedule as well.
    EXPECT_FALSE(Has("schedule.e1"));
    EXPECT_TRUE(Has("schedule.e2"));
    EXPECT_TRUE(Committed("settings.schedule"));
    // The same request that ann was refused succeeds for an administrator and removes the shared
    // copy, even though the loadpath names ann's reports.
    EXPECT_EQ(Post(std::string(kReports) + "delete", "_report_8 = \"\"\n"), kOk);
    EXPECT_FALSE(Has("dbtype_reports.proxy.reports._report_8"));
}

// Calls KeepStoredSecrets directly on two bare nodes, without the fixture. The three secrets cover
// the three ways a post can withhold one: masked, empty inside a nested node, and left out
// altogether.
TEST(DataStoreSecrets, APostedPlaceholderOrNothingKeepsTheStoredSecret) {
    CfgNode stored("u", "");
    stored.AddNode("password_checksum", "SUM");
    stored.FindChildPath({"smtp", "password"}, true)->SetNodeValue("PW");
    stored.AddNode("private_key", "KEY");
    CfgNode posted("u", "");
    posted.AddNode("password_checksum", "********");
    posted.FindChildPath({"smtp", "password"}, true)->SetNodeValue("");
    posted.AddNode("label", "x");
    // Stops on failure, because the lines below use the looked-up nodes without a null check;
    // private_key is in the posted tree only if this call has added it.
    ASSERT_TRUE(KeepStoredSecrets(&posted, &stored));
    EXPECT_EQ(posted.FindChild("password_checksum")->Value(), "SUM");
    EXPECT_EQ(posted.FindPath("smtp.password", false)->Value(), "PW");
    EXPECT_EQ(posted.FindChild("private_key")->Value(), "KEY");
    // A new secret replaces the stored one.
    posted.FindChild("password_checksum")->SetNodeValue("NEW");
    // The second call runs on the tree the first one filled in. A real value has to win over the
    // stored SUM, otherwise a password could never be changed.
    ASSERT_TRUE(KeepStoredSecrets(&posted, &stored));
    EXPECT_EQ(posted.FindChild("password_checksum")->Value(), "NEW");
}
