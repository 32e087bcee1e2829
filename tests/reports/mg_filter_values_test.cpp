// Filter values into value ids against real datasets: every value form,
// the punycode switch, numeric ranges, and the confinement of filter files
// to their directory.
#include "reports/mg_filter_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mg_utility.h"
#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_punycode_url.h"
#include "reports/mg_filter_match.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace {

namespace fs = std::filesystem;

// Holds one address dataset and two string datasets with a few known values, a filter directory
// beside them, and a scope that points at both. Tests go through Resolve, which turns the ids back
// into texts so that expectations do not depend on id numbers.
class FilterValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The punycode cases need the IDN library, so without it the set-up stops here instead of
        // failing later on single values.
        ASSERT_TRUE(LoadLibIDNLibrary());
        filterDir = db.dir.path() + "/filters/";
        fs::create_directories(filterDir + "sub");
        SetSettings(true, filterDir);
        // The datasets come before the values, because DataSetOf finds a dataset through the index
        // kept in its field.
        ASSERT_EQ(CreateDataSet(db.get(), DST_IPV4, kFieldIp, -1, -1, false), RC_SUCCESS);
        ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, false), RC_SUCCESS);
        ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldUser, -1, -1, false), RC_SUCCESS);
        for (const char* ip : {"10.0.0.1", "10.0.0.200", "10.0.1.5", "192.168.1.1"}) {
            uint32_t address;
            ParseIPv4Address(ip, &address);
            IpToId(DataSetOf(kFieldIp), address);
        }
        // The numeric names serve the range test, and the xn-- name is the ASCII form that the
        // UTF-8 spelling has to be converted to.
        for (const char* host : {"www.example.com", "mail.example.com", "xn--mnchen-3ya.de", "10", "25",
                                  "300", "abc"})
            StringToId(DataSetOf(kFieldHost), host, -1);
        // Some names contain characters with a meaning in filter values: a star, a slash, and the
        // commas and equals signs of a directory name.
        for (const char* user : {"Alice", "bob", "a*b", "dir/sub", "uid=bob,ou=people"})
            StringToId(DataSetOf(kFieldUser), user, -1);
        scope.context = db.get();
        // No user of this name is in the settings at first, so the login name itself stands for
        // the report's own user and finds the "bob" above.
        scope.userName = "bob";
        scope.usernameFormat = UNF_LOGIN;
    }
    void SetSettings(bool punycode, const std::string& directory) {
        CfgNode* root = settings.Settings();
        root->SetChildValue(kPunycodeDecodeSetting, punycode);
        root->SetChildValue(kFilterFileDirectorySetting, directory.c_str());
    }
    // Only for fields that have a dataset; Resolve tests DFF_DATASET_FIELD before it calls this.
    DataSet* DataSetOf(int32_t field) { return db->singleDataSets[size_t(db->fields[size_t(field)].dataSetIndex)]; }
    void WriteFile(const std::string& name, const std::string& content) {
        // Binary mode keeps CR LF as given. The temporary stream closes at the end of the
        // statement, so the content is on disk before anything reads it.
        std::ofstream(filterDir + name, std::ios::binary) << content;
    }
    // The texts of the ids a value resolves to, sorted ("#n" for numbers of
    // fields without a dataset).
    std::vector<std::string> Resolve(int32_t field, bool ci, const char* value, bool compare = false,
                                     const char* second = nullptr, int expectedRc = 0) {
        std::vector<uint32_t> ids;
        // A wrong return code is recorded without stopping, so the caller still compares the ids
        // that came back.
        EXPECT_EQ(ResolveFilterValue(scope, ci, field, value, &ids, compare, second), expectedRc) << value;
        std::vector<std::string> texts;
        for (uint32_t id : ids) {
            // Fields without a dataset yield plain numbers instead of ids, and there is no text to
            // look up for them.
            if (!(db->fields[size_t(field)].flags & DFF_DATASET_FIELD)) {
                texts.push_back("#" + std::to_string(id));
                continue;
            }
            char buffer[kIdToStringBufferSize];
            texts.push_back(IdToString(DataSetOf(field), id, buffer));
        }
        // The order of the ids is not part of what is tested. Sorting goes by bytes, so expected
        // lists put digits before capitals and capitals before small letters.
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    SettingsRoot settings;
    DataSetContext db;
    // Ends with a slash, so file names are appended directly.
    std::string filterDir;
    FilterValueScope scope;
};

using Texts = std::vector<std::string>;

TEST_F(FilterValuesTest, EveryValueFormFindsItsIds) {
    // Mixes CR LF and LF line ends. "nobody" is not in the dataset and drops out without turning
    // the result into an error.
    WriteFile("users.txt", "Alice\r\nbob\nnobody\n");
    struct Case {
        const char* what;
        int32_t field;
        bool caseInsensitive;
        const char* value;
        Texts expected;
    } cases[] = {
        {"case-insensitive exact look-up", kFieldHost, true, "WWW.Example.COM", {"www.example.com"}},
        {"wildcard on a case-insensitive field", kFieldHost, true, "*.EXAMPLE.com", {"mail.example.com", "www.example.com"}},
        {"question mark", kFieldHost, true, "?bc", {"abc"}},
        {"a value not in the dataset", kFieldHost, true, "nothing.example", {}},
        {"the empty value", kFieldHost, true, "-", {"-"}},
        {"punycode host in UTF-8", kFieldHost, true, "M\xc3\xbcnchen.DE", {"xn--mnchen-3ya.de"}},
        {"punycode host in its ASCII form", kFieldHost, true, "xn--mnchen-3ya.de", {"xn--mnchen-3ya.de"}},
        {"equality ignoring case", kFieldUser, false, "ALICE", {"Alice"}},
        {"wildcard ignoring case", kFieldUser, false, "?OB", {"bob"}},
        {"a star with a backslash is no wildcard", kFieldUser, false, "a\\*b", {}},
        {"a bare star is one", kFieldUser, false, "a*b", {"a*b"}},
        {"backslashes become slashes", kFieldUser, false, "dir\\sub", {"dir/sub"}},
        {"one address", kFieldIp, false, "10.0.0.1", {"10.0.0.1"}},
        {"a /32 network is one address", kFieldIp, false, "10.0.0.200/32", {"10.0.0.200"}},
        {"a /24 network", kFieldIp, false, "10.0.0.0/24", {"10.0.0.1", "10.0.0.200"}},
        {"a /16 network, host bits set", kFieldIp, false, "10.0.7.7/16", {"10.0.0.1", "10.0.0.200", "10.0.1.5"}},
        {"an address not in the dataset", kFieldIp, false, "10.9.9.9", {}},
        {"no wildcards in addresses", kFieldIp, false, "10.0.0.*", {}},
        {"not an address", kFieldIp, false, "intranet", {}},
        {"the empty address", kFieldIp, false, "-", {"-"}},
        {"day of week carries a number", kDayOfWeekField, false, "3", {"#3"}},
        {"unparsable number is 0", kDayOfWeekField, false, "monday", {"#0"}},
        {"other fields without a dataset take nothing", kFieldRequests, false, "3", {}},
        {"the report's own user", kFieldUser, false, "_self_", {"bob"}},
        {"filter file lines", kFieldUser, false, "filter_file:users.txt", {"Alice", "bob"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Resolve(c.field, c.caseInsensitive, c.value), c.expected) << c.what;

    // The host is still in the dataset, so finding nothing now shows that the match above came
    // from converting the name.
    SetSettings(false, filterDir);
    EXPECT_EQ(Resolve(kFieldHost, true, "m\xc3\xbcnchen.de"), Texts{}) << "punycode switched off";
}

TEST_F(FilterValuesTest, NumericRangesReadValuesAsUnsignedNumbers) {
    EXPECT_EQ(Resolve(kFieldHost, true, "10", true, "300"), (Texts{"10", "25", "300"}));
    // Both ends belong to a range: 10 and 300 were found above, and moving each limit inwards by
    // one leaves just 25.
    EXPECT_EQ(Resolve(kFieldHost, true, "11", true, "299"), (Texts{"25"}));
    // Values that are not numbers read as 0.
    EXPECT_EQ(Resolve(kFieldHost, true, "0", true, "10"),
              (Texts{"10", "abc", "mail.example.com", "www.example.com", "xn--mnchen-3ya.de"}));
    // Days and hours: each number in the range, up to the last hour.
    EXPECT_EQ(Resolve(kDayOfWeekField, false, "3", true, "5"), (Texts{"#3", "#4", "#5"}));
    // The upper limit is cut to 23, so 99 adds no hours that do not exist.
    EXPECT_EQ(Resolve(kHourOfDayField, false, "22", true, "99"), (Texts{"#22", "#23"}));
    // A range whose first value is above the second is empty; the two are not swapped and no error
    // is returned.
    EXPECT_EQ(Resolve(kHourOfDayField, false, "9", true, "8"), Texts{});
    // Without a second value the first is looked up as a text.
    EXPECT_EQ(Resolve(kFieldHost, true, "25", true, ""), (Texts{"25"}));
}

TEST_F(FilterValuesTest, FilterFilesAreConfinedToTheirDirectory) {
    const std::string outside = db.dir.path() + "/secret.txt";
    // The file names a user that is in the dataset, so reading it by mistake would produce an id
    // and not merely an empty list.
    std::ofstream(outside) << "Alice\n";
    WriteFile("users.txt", "bob\n");
    WriteFile("sub/more.txt", "Alice\n");
    // The links have harmless names, so comparing the text of the path is not enough; where a link
    // leads decides. One leads to a file outside, one stays inside, and "up" leads to the
    // directory above.
    fs::create_symlink(outside, filterDir + "out-link.txt");
    fs::create_symlink(filterDir + "users.txt", filterDir + "in-link.txt");
    fs::create_directory_symlink(db.dir.path(), filterDir + "up");
    const std::string abs = "filter_file:" + outside;
    // A parent step is refused for itself: sub/../users.txt would end at a permitted file and
    // still fails. A missing file and a directory give the same code as a forbidden path, while an
    // absent name has its own.
    struct Case {
        const char* what;
        std::string value;
        int rc;
        Texts expected;
    } cases[] = {
        {"a name in the directory", "filter_file:users.txt", 0, {"bob"}},
        {"a name in a subdirectory", "filter_file:sub/more.txt", 0, {"Alice"}},
        {"a subdirectory with a backslash", "filter_file:sub\\more.txt", 0, {"Alice"}},
        {"a link that stays inside", "filter_file:in-link.txt", 0, {"bob"}},
        {"an absolute path", abs, RC_OPEN_FAILED, {}},
        {"a parent step", "filter_file:../secret.txt", RC_OPEN_FAILED, {}},
        {"a parent step that comes back", "filter_file:sub/../users.txt", RC_OPEN_FAILED, {}},
        {"a parent step with backslashes", "filter_file:..\\secret.txt", RC_OPEN_FAILED, {}},
        {"a file link leading out", "filter_file:out-link.txt", RC_OPEN_FAILED, {}},
        {"a directory link leading out", "filter_file:up/secret.txt", RC_OPEN_FAILED, {}},
        {"a missing file", "filter_file:missing.txt", RC_OPEN_FAILED, {}},
        {"a directory", "filter_file:sub", RC_OPEN_FAILED, {}},
        {"no name", "filter_file:", RC_MISSING_VALUE, {}},
    };
    // Created before the loop so that it collects the messages of the failing cases.
    JournalCapture journal;
    for (const Case& c : cases)
        EXPECT_EQ(Resolve(kFieldUser, false, c.value.c_str(), false, nullptr, c.rc), c.expected) << c.what;
    // The message carries the name as the filter gave it, not the full path on disk.
    EXPECT_TRUE(journal.Has("Unable to open file '../secret.txt'"));
    EXPECT_TRUE(journal.Has("Missing file path"));

    // Without a configured directory and without a system root nothing is
    // readable.
    SetSettings(true, "");
    EXPECT_EQ(Resolve(kFieldUser, false, "filter_file:users.txt", false, nullptr, RC_OPEN_FAILED), Texts{});
}

TEST_F(FilterValuesTest, FilterFileLinesAreReadOnceAndLongLinesSplit) {
    // Pieces hold at most 511 characters, so 1200 becomes 511, 511 and 178.
    const std::string longLine(1200, 'x');
    // A line that just fits must stay whole and must not leave an empty piece behind; the one
    // empty text expected after it comes from the blank line in the file.
    const std::string exact(kFilterFileLineSize - 1, 'y');
    WriteFile("lines.txt", "first\r\n" + longLine + "\n" + exact + "\n\nlast");
    std::vector<std::string> lines;
    ASSERT_EQ(ReadFilterFile(filterDir, "lines.txt", &lines), 0);
    // The CR before a line feed is dropped, and the last line counts although no line feed ends
    // it.
    const std::vector<std::string> expected = {"first", longLine.substr(0, 511), longLine.substr(511, 511),
                                               longLine.substr(1022), exact, "", "last"};
    EXPECT_EQ(lines, expected);
}

TEST_F(FilterValuesTest, TheReportsOwnUserGoesByItsNames) {
    // The second directory user has a name and an rdn that differ only in case, which must give
    // one name rather than two.
    settings.Load(
        "local_users = {\n  u1 = {\n    username = \"Alice\"\n  }\n}\n"
        "ldap_users = {\n"
        "  ldapuser_1 = {\n    username = \"bob\"\n    rdn = \"Bob Builder\"\n  }\n"
        "  ldapuser_2 = {\n    username = \"carol\"\n    rdn = \"CAROL\"\n  }\n}\n");
    // With UNF_LDAP the directory name alone counts. A user without one, such as u1, gets an empty
    // list and still a return code of 0.
    struct Case {
        const char* user;
        const char* dn;
        uint32_t format;
        std::vector<std::string> names;
    } cases[] = {
        {"ldapuser_1", "", UNF_LOGIN, {"bob", "Bob Builder"}},
        {"ldapuser_2", "", UNF_DOMAIN, {"carol"}},  // the same name ignoring case
        {"u1", "", UNF_LOGIN, {"Alice"}},
        {"ghost", "", UNF_LOGIN, {"ghost"}},       // the login name itself
        {"ldapuser_1", "uid=bob,ou=people", UNF_LDAP, {"uid=bob,ou=people"}},
        {"u1", "", UNF_LDAP, {}},
    };
    for (const Case& c : cases) {
        // All three parts of the scope are set for each case, so nothing carries over from the
        // case before.
        scope.userName = c.user;
        scope.userDirectoryName = c.dn;
        scope.usernameFormat = c.format;
        std::vector<std::string> names;
        EXPECT_EQ(ResolveSelfNames(scope, &names), 0);
        EXPECT_EQ(names, c.names) << c.user << " " << c.format;
    }
    // The loop ended with u1 and UNF_LDAP, so the scope is set again. This user goes by "bob" and
    // "Bob Builder"; the dataset has only the first, and the other is skipped without an error.
    scope.userName = "ldapuser_1";
    scope.usernameFormat = UNF_LOGIN;
    EXPECT_EQ(Resolve(kFieldUser, false, "_self_"), (Texts{"bob"}));
}

TEST_F(FilterValuesTest, LiveGroupValuesSplitIntoRealmNestingAndGroup) {
    // The value is realm, nesting and group separated by bars. Blanks around each part are
    // trimmed, "TRUEish" still counts as true, and commas stay within the group. The realm may be
    // empty but the group may not, even when it consists of blanks.
    struct Case {
        const char* value;
        int rc;
        const char* realm;
        const char* group;
        bool nested;
    } cases[] = {
        {"r1|true|cn=staff,dc=corp", 0, "r1", "cn=staff,dc=corp", true},
        {"  r1  |  TRUEish | cn=staff  ", 0, "r1", "cn=staff", true},
        {"|false|cn=all", 0, "", "cn=all", false},
        {"r1|cn=staff", RC_INVALID_ARGUMENT, "", "", false},
        {"r1|true|  ", RC_INVALID_ARGUMENT, "", "", false},
        {"", RC_INVALID_ARGUMENT, "", "", false},
    };
    for (const Case& c : cases) {
        std::string realm, group;
        bool nested = false;
        EXPECT_EQ(ParseLiveGroupFilter(c.value, &realm, &group, &nested), c.rc) << c.value;
        // After a failure only the return code is tested; the remaining fields of those cases are
        // fillers.
        if (c.rc != 0) continue;
        EXPECT_EQ(realm, c.realm) << c.value;
        EXPECT_EQ(group, c.group) << c.value;
        EXPECT_EQ(nested, c.nested) << c.value;
    }
}

}  // namespace
