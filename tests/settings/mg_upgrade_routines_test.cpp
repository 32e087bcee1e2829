/*
 * Calls the upgrade routines directly, without UpdateStep, on small trees that hold the node each
 * one works on, and compares the node's values afterwards. The first argument is null throughout,
 * the second is the node to convert and the third a version text. A routine's result and its
 * effect are checked separately, because true often also covers a node that needed no change.
 * Routines that rename categories depend on the global UpgradeReferenceArea, which the test must
 * set and clear itself here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "settings/mg_password_verifier.h"
#include "settings/mg_upgrade.h"
#include "settings/upgrade_test_support.h"

using namespace upgrade_test;

namespace {

// DecodePassword returns a buffer that the caller releases with free. A null result becomes an
// empty string, so a failed decode shows up as a wrong length in the checks.
std::string Decode(const std::string& code) {
    char* plain = DecodePassword(code.c_str());
    std::string out = plain ? plain : "";
    free(plain);
    return out;
}

class UpgradeRoutinesTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_NOR};
};

// The interval is in seconds. An exact multiple takes the largest unit that divides it: 172800 is
// 2 days, 90000 is 25 hours, 5400 is 90 minutes. Otherwise the largest unit that fits is used and
// the rest dropped, so 7199 becomes 1 hour and 90 becomes 1 minute. A missing, non-numeric,
// negative or under-a-minute interval gives 10 minutes.
TEST_F(UpgradeRoutinesTest, FileCheckIntervalBecomesFrequency) {
    struct Case {
        const char* interval;  // null: no file_check_interval node
        const char* every;
        const char* type;
    } const kCases[] = {
        {"600", "10", "minute"}, {nullptr, "10", "minute"}, {"abc", "10", "minute"}, {"7200", "2", "hour"},
        {"172800", "2", "day"},  {"5400", "90", "minute"},  {"90000", "25", "hour"}, {"90", "1", "minute"},
        {"3601", "1", "hour"},   {"7199", "1", "hour"},     {"86401", "1", "day"},   {"59", "10", "minute"},
        {"30", "10", "minute"},  {"0", "10", "minute"},     {"-120", "10", "minute"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.interval ? c.interval : "(missing)");
        std::string interval = c.interval ? std::string("   file_check_interval = \"") + c.interval + "\"\n" : "";
        auto root = TreeFromText("r", "src = {\n log = {\n  processing = {\n" + interval + "  } # p\n } # log\n} # src\n");
        CfgNode* source = root->FindChild("src");
        EXPECT_TRUE(ConvertFromFileCheckIntervalToLogProcessingFrequency(nullptr, source, "1"));
        EXPECT_EQ(Value(source, "log.processing.frequency.every"), c.every);
        EXPECT_EQ(Value(source, "log.processing.frequency.type"), c.type);
        // The old node is kept beside the new frequency, with its value unchanged.
        if (c.interval) {
            EXPECT_EQ(Value(source, "log.processing.file_check_interval"), c.interval);
        }
    }
    // Already converted: unchanged. Without log.processing: journalled.
    auto root = TreeFromText("r", "src = {\n log = {\n  processing = {\n   file_check_interval = \"7200\"\n"
                                  "   frequency = {\n    every = \"5\"\n   } # f\n  } # p\n } # log\n} # src\n"
                                  "bare = {\n type = \"ftp\"\n} # bare\n");
    const std::string before = Text(root.get());
    // An existing frequency node blocks the conversion even though it has only every and no type.
    // The false result here means that nothing was done.
    EXPECT_FALSE(ConvertFromFileCheckIntervalToLogProcessingFrequency(nullptr, root->FindChild("src"), "1"));
    EXPECT_FALSE(ConvertFromFileCheckIntervalToLogProcessingFrequency(nullptr, root->FindChild("bare"), "1"));
    EXPECT_EQ(Text(root.get()), before);
    EXPECT_TRUE(journal.Has("There was no 'bare.log.processing' node available"));
}

// A source of type ftp without a post node gets "rename", while an existing choice such as
// "delete" is kept; both return true. The type is compared with its case, so "FTP" is passed over
// like "local", with false and no new node.
TEST_F(UpgradeRoutinesTest, FtpSourcesGetARenameAction) {
    auto root = TreeFromText("r", "a = {\n type = \"ftp\"\n} # a\n"
                                  "b = {\n type = \"ftp\"\n post = \"delete\"\n} # b\n"
                                  "c = {\n type = \"FTP\"\n} # c\n"
                                  "d = {\n type = \"local\"\n} # d\n");
    EXPECT_TRUE(EnsureFtpLogSourceHasPostProcessingAction(nullptr, root->FindChild("a"), "1"));
    EXPECT_TRUE(EnsureFtpLogSourceHasPostProcessingAction(nullptr, root->FindChild("b"), "1"));
    EXPECT_FALSE(EnsureFtpLogSourceHasPostProcessingAction(nullptr, root->FindChild("c"), "1"));
    EXPECT_FALSE(EnsureFtpLogSourceHasPostProcessingAction(nullptr, root->FindChild("d"), "1"));
    EXPECT_EQ(Value(root.get(), "a.post"), "rename");
    EXPECT_EQ(Value(root.get(), "b.post"), "delete");
    EXPECT_EQ(Value(root.get(), "c.post"), "<missing>");
    EXPECT_EQ(Value(root.get(), "d.post"), "<missing>");
}

// Only an administrator node that exists and is empty is filled in. User d has no such node and
// does not get one, yet the call still returns true.
TEST_F(UpgradeRoutinesTest, EmptyAdministratorBecomesFalse) {
    auto root = TreeFromText("r", "a = {\n administrator = \"true\"\n} # a\nb = {\n administrator = \"false\"\n} # b\n"
                                  "c = {\n administrator = \"\"\n} # c\nd = {\n x = \"\"\n} # d\n");
    for (const char* u : {"a", "b", "c", "d"}) EXPECT_TRUE(SetAdministratorValueToFalseIfEmpty(nullptr, root->FindChild(u), "1"));
    EXPECT_EQ(Value(root.get(), "a.administrator"), "true");
    EXPECT_EQ(Value(root.get(), "b.administrator"), "false");
    EXPECT_EQ(Value(root.get(), "c.administrator"), "false");
    EXPECT_EQ(Value(root.get(), "d.administrator"), "<missing>");
}

// Where the default certificate is in use, the routine deletes its key and certificate files and
// stores a new encoded passphrase in the node's password. The administrator's encoded password is
// in the settings so that the test can show it was not reused.
TEST_F(UpgradeRoutinesTest, DefaultCertificateGetsItsOwnPassphrase) {
    TempDir temp;
    std::string utilities = temp.path() + "/";
    // The table holds bare pointers, so its entry points into the local string utilities until the
    // last line restores the old one. The checks in between are EXPECTs, which do not leave the
    // test early, so a failed check does not skip that line.
    const char* previous = RootPathTable[RPT_UTILITIES];
    RootPathTable[RPT_UTILITIES] = utilities.c_str();
    auto writeKeys = [&] {
        WriteFile(utilities + "ssl/default.key", "key");
        WriteFile(utilities + "ssl/default.cert", "cert");
    };
    char* adminCode = EncodePassword("admin-secret");
    SettingsRoot settings(std::string("local_users = {\n user_admin = {\n  password_checksum = \"") + adminCode +
                          "\"\n } # user_admin\n} # local_users\n"
                          "on = {\n use_default_cert = \"true\"\n} # on\n"
                          "on2 = {\n use_default_cert = \"true\"\n} # on2\n"
                          "off = {\n use_default_cert = \"false\"\n} # off\n"
                          "odd = {\n use_default_cert = \"maybe\"\n} # odd\n"
                          "none = {\n x = \"\"\n} # none\n");
    // Only the value "true" triggers the work. For "false", an unknown word or a missing node the
    // routine returns true, adds no password and leaves both files in place.
    for (const char* name : {"off", "odd", "none"}) {
        writeKeys();
        EXPECT_TRUE(AddPasswordToSslDefaultCertificate(nullptr, settings->FindChild(name), "1"));
        EXPECT_EQ(Value(settings.get(), (std::string(name) + ".password").c_str()), "<missing>");
        EXPECT_TRUE(fs::exists(utilities + "ssl/default.key"));
        EXPECT_TRUE(fs::exists(utilities + "ssl/default.cert"));
    }
    // The files written in the last loop turn are still there, so the call for on removes them.
    // The call for on2 then runs without them and must still store a password.
    EXPECT_TRUE(AddPasswordToSslDefaultCertificate(nullptr, settings->FindChild("on"), "1"));
    EXPECT_TRUE(AddPasswordToSslDefaultCertificate(nullptr, settings->FindChild("on2"), "1"));
    EXPECT_FALSE(fs::exists(utilities + "ssl/default.key"));
    EXPECT_FALSE(fs::exists(utilities + "ssl/default.cert"));
    // A random passphrase in the codec's form, not the administrator's.
    std::string code = Value(settings.get(), "on.password");
    EXPECT_NE(code, adminCode);
    std::string passphrase = Decode(code);
    EXPECT_EQ(passphrase.size(), 32u);
    EXPECT_EQ(passphrase.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The passphrase is drawn anew for each of the two nodes; they must not share one.
    EXPECT_NE(Decode(Value(settings.get(), "on2.password")), passphrase);
    // Missing files are no error.
    EXPECT_TRUE(AddPasswordToSslDefaultCertificate(nullptr, settings->FindChild("on"), "1"));
    free(adminCode);
    RootPathTable[RPT_UTILITIES] = previous;
}

// The stored text changes from the login form itself to a verifier derived from it.
// CheckPasswordChecksum must afterwards accept the same login form and refuse another, or users
// could not log in after the upgrade.
TEST_F(UpgradeRoutinesTest, LocalUserChecksumBecomesAVerifier) {
    auto root = TreeFromText("r", "u = {\n password_checksum = \"login-form\"\n} # u\nv = {\n x = \"\"\n} # v\n");
    EXPECT_TRUE(EncryptLocalUserChecksum(nullptr, root->FindChild("u"), "1"));
    EXPECT_TRUE(EncryptLocalUserChecksum(nullptr, root->FindChild("v"), "1"));
    const std::string stored = Value(root.get(), "u.password_checksum");
    EXPECT_TRUE(IsPasswordVerifier(stored.c_str())) << stored;
    EXPECT_EQ(stored.find("login-form"), std::string::npos);
    // Starts as true, so the false checked below can only have been written by the call.
    bool oldForm = true;
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), "login-form", &oldForm), PWC_MATCH);
    EXPECT_FALSE(oldForm);
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), "other", nullptr), PWC_MISMATCH);
    // A second run leaves the verifier alone; a user without one is untouched.
    EXPECT_TRUE(EncryptLocalUserChecksum(nullptr, root->FindChild("u"), "1"));
    // Deriving a verifier from the verifier would lock the user out, because the login form would
    // no longer match it.
    EXPECT_EQ(Value(root.get(), "u.password_checksum"), stored);
    EXPECT_EQ(Value(root.get(), "v.password_checksum"), "<missing>");
}

// The routine turns field_report to "false" when the report is found under user_info by user,
// role, database and report name. In a that path exists. In b the report is not among the user's
// own, and in c the role is missing, so both stay "true". In d the value is not exactly "true",
// and e has no field_report and gets none.
TEST_F(UpgradeRoutinesTest, ScheduledReportOfTheUsersOwnIsNoFieldReport) {
    // The quotes make my.report a single node name. A lookup by dotted path would search for
    // report inside my, find nothing and leave f at "true".
    SettingsRoot settings(
        "user_info = {\n u1 = {\n  roles = {\n   r1 = {\n    databases = {\n     d1 = {\n      reports = {\n"
        "       mine = \"\"\n       \"my.report\" = \"\"\n      } # reports\n     } # d1\n    } # databases\n   } # r1\n  } # roles\n } # u1\n} # user_info\n"
        "schedule = {\n"
        " a = {\n  field_report = \"true\"\n  user = \"u1\"\n  report = \"mine\"\n  role = \"r1\"\n  database = \"d1\"\n } # a\n"
        " b = {\n  field_report = \"true\"\n  user = \"u1\"\n  report = \"builtin\"\n  role = \"r1\"\n  database = \"d1\"\n } # b\n"
        " c = {\n  field_report = \"true\"\n  user = \"u1\"\n  report = \"mine\"\n  database = \"d1\"\n } # c\n"
        " d = {\n  field_report = \"TRUE\"\n  user = \"u1\"\n  report = \"mine\"\n  role = \"r1\"\n  database = \"d1\"\n } # d\n"
        " e = {\n  user = \"u1\"\n } # e\n"
        " f = {\n  field_report = \"true\"\n  user = \"u1\"\n  report = \"my.report\"\n  role = \"r1\"\n  database = \"d1\"\n } # f\n"
        "} # schedule\n");
    CfgNode* schedule = settings->FindChild("schedule");
    for (const char* s : {"a", "b", "c", "d", "e", "f"})
        EXPECT_TRUE(RectifyScheduledReportsCategoryIfInvalid(nullptr, schedule->FindChild(s), "1"));
    EXPECT_EQ(Value(schedule, "a.field_report"), "false");
    EXPECT_EQ(Value(schedule, "b.field_report"), "true");
    EXPECT_EQ(Value(schedule, "c.field_report"), "true");
    EXPECT_EQ(Value(schedule, "d.field_report"), "TRUE");
    EXPECT_EQ(Value(schedule, "e.field_report"), "<missing>");
    // A name with a dot is looked up as one name.
    EXPECT_EQ(Value(schedule, "f.field_report"), "false");
}

// The exact word "Last" becomes -1. Other text is read as a leading number, with spaces skipped
// and trailing letters ignored: " 12abc" gives 12, "-3" stays -3, and "Monday" gives 0. The
// lower-case "last" is ordinary text and also gives 0. A schedule without a frequency, like t, is
// left alone and returns true.
TEST_F(UpgradeRoutinesTest, ScheduleDaysBecomeNumbers) {
    auto root = TreeFromText("r", "s = {\n frequency = {\n  day = {\n   0 = \"Monday\"\n   1 = \"5\"\n   2 = \"Last\"\n"
                                  "   3 = \"last\"\n   4 = \" 12abc\"\n   5 = \"-3\"\n  } # day\n } # f\n} # s\n"
                                  "t = {\n x = \"\"\n} # t\n");
    EXPECT_TRUE(SetScheduleDayValueToInteger(nullptr, root->FindChild("s"), "1"));
    EXPECT_TRUE(SetScheduleDayValueToInteger(nullptr, root->FindChild("t"), "1"));
    const char* expected[] = {"0", "5", "-1", "0", "12", "-3"};
    CfgNode* days = root->FindPath("s.frequency.day", false);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(days->GetChildByIndex(i)->Value(), expected[i]) << i;
}

// A port filter with several different values is reduced to the two ends of a range and marked
// with compare: 80, 81 and 443 become 80 and 443. One value, or two equal ones, form no range, so
// they stay as they are without compare. A list under another field, such as cs_host, is not
// touched.
TEST_F(UpgradeRoutinesTest, PortFilterListsBecomeRanges) {
    auto makeFilter = [](const char* field, const std::string& values) {
        return std::string("      f = {\n       fieldname = \"") + field + "\"\n       values = {\n" + values +
               "       } # values\n      } # f\n";
    };
    struct Case {
        const char* field;
        std::string values;
        std::string expected;  // the values afterwards, as text
        bool compare;
    } const kCases[] = {
        {"cs_uri_port", "0 = \"80\"\n1 = \"81\"\n2 = \"443\"\n", "0=80,1=443", true},
        {"cs_uri_port", "0 = \"80\"\n", "0=80", false},
        {"cs_uri_port", "0 = \"80\"\n1 = \"80\"\n", "0=80,1=80", false},
        {"cs_host", "0 = \"a\"\n1 = \"b\"\n", "0=a,1=b", false},
    };
    for (const Case& c : kCases) {
        auto root = TreeFromText(
            "r", "u = {\n roles = {\n  r = {\n   databases = {\n    d = {\n     reports = {\n      p = {\n"
                 "       filter = {\n        fieldfilters = {\n" +
                     makeFilter(c.field, c.values) +
                     "        } # fieldfilters\n       } # filter\n      } # p\n     } # reports\n    } # d\n"
                     "   } # databases\n  } # r\n } # roles\n} # u\n");
        EXPECT_TRUE(RectifyReportsHavingFilterAsPort(nullptr, root->FindChild("u"), "1"));
        CfgNode* f = root->FindPath("u.roles.r.databases.d.reports.p.filter.fieldfilters.f", false);
        ASSERT_NE(f, nullptr);
        // Joins names and values into one text, so that a leftover value or a gap in the numbering
        // shows up as well as a wrong port.
        std::string got;
        // Serves as the iteration position, which GetFirstChild sets and GetNextChild advances.
        int i;
        CfgNode* values = f->FindChild("values");
        for (CfgNode* v = values->GetFirstChild(i); v; v = values->GetNextChild(i))
            got += (got.empty() ? "" : ",") + v->Name() + "=" + v->Value();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(Value(f, "compare"), c.compare ? "true" : "<missing>");
    }
}

// In the mapping's node names an underscore stands for a space, so Web_Mail renames "Web Mail" to
// "Email". A value that itself contains the underscore does not match, and neither does "games" in
// lower case. Only filters on sc_filter_category are changed; the same text under cs_host stays.
TEST_F(UpgradeRoutinesTest, CategoriesAreRenamedFromTheReferenceArea) {
    auto reference = TreeFromText("ref", "preferences = {\n category_changes = {\n  Web_Mail = \"Email\"\n"
                                         "  Games = \"Gaming\"\n } # c\n} # preferences\n");
    const std::string filters =
        "     columns = {\n      c = {\n       group = {\n        filters = {\n         g = {\n"
        "          fieldfilters = {\n           x = {\n            fieldname = \"sc_filter_category\"\n"
        "            values = {\n             0 = \"Web Mail\"\n             1 = \"Web_Mail\"\n"
        "             2 = \"games\"\n             3 = \"Games\"\n            } # values\n           } # x\n"
        "           y = {\n            fieldname = \"cs_host\"\n            values = {\n"
        "             0 = \"Web Mail\"\n            } # values\n           } # y\n"
        "          } # ff\n         } # g\n        } # filters\n       } # group\n      } # c\n     } # columns\n";
    // Places the same filters in both layouts: directly under reports for the common routine, and
    // below roles and databases for the user routine.
    auto root = TreeFromText("r", "common = {\n reports = {\n  p = {\n" + filters + "  } # p\n } # reports\n} # common\n"
                                  "user = {\n roles = {\n  r = {\n   databases = {\n    d = {\n     reports = {\n      p = {\n" +
                                      filters + "      } # p\n     } # reports\n    } # d\n   } # databases\n  } # r\n"
                                                " } # roles\n} # user\n");
    const char* base[] = {"common.reports.p", "user.roles.r.databases.d.reports.p"};
    // Does by hand what UpdateStep does around a callfunction. The global is a plain pointer to a
    // tree owned by this test, so it has to return to null before that tree is destroyed.
    UpgradeReferenceArea = reference.get();
    EXPECT_TRUE(UpdateCommonUserReports(nullptr, root->FindChild("common"), "1"));
    EXPECT_TRUE(UpdateUserDefinedReports(nullptr, root->FindChild("user"), "1"));
    UpgradeReferenceArea = nullptr;
    for (const char* b : base) {
        CfgNode* report = root->FindPath(b, false);
        ASSERT_NE(report, nullptr);
        CfgNode* ff = report->FindPath("columns.c.group.filters.g.fieldfilters", false);
        EXPECT_EQ(Value(ff, "x.values.0"), "Email");
        EXPECT_EQ(Value(ff, "x.values.1"), "Web_Mail");
        EXPECT_EQ(Value(ff, "x.values.2"), "games");
        EXPECT_EQ(Value(ff, "x.values.3"), "Gaming");
        EXPECT_EQ(Value(ff, "y.values.0"), "Web Mail");
    }
    // Without a reference area, or a mapping in it: journalled, unchanged.
    auto other = TreeFromText("r", "common = {\n reports = {\n  p = {\n" + filters + "  } # p\n } # reports\n} # common\n");
    const std::string before = Text(other.get());
    EXPECT_FALSE(UpdateCommonUserReports(nullptr, other->FindChild("common"), "1"));
    EXPECT_TRUE(journal.Has("Unable to find new categories in the update folder"));
    // Here a reference area is set but has no category_changes, which is journalled with a
    // different message from having no area at all.
    auto empty = TreeFromText("ref", "preferences = \"\"\n");
    UpgradeReferenceArea = empty.get();
    EXPECT_FALSE(UpdateUserDefinedReports(nullptr, other->FindChild("common"), "1"));
    UpgradeReferenceArea = nullptr;
    EXPECT_TRUE(journal.Has("Unable to find category mapping to update reports with"));
    EXPECT_EQ(Text(other.get()), before);
}

}  // namespace
