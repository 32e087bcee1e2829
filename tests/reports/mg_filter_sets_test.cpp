// Filter definitions collected under a filter root and compiled into filter
// sets: time ranges, field filters of several sources, obscured fields,
// values not in the dataset, and directory values resolved on the task
// engine against a real slapd (two in one field filter, special characters
// escaped).
#include "reports/mg_filter_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/task_engine_harness.h"
#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_anonymize.h"
#include "reports/mg_filter.h"
#include "settings/ldap_login_test_support.h"
#include "settings/mg_cfg_text.h"
#include "settings/settings_root_support.h"

namespace {

// Files definitions written as settings text under a filter root, compiles them and checks both
// the resulting clauses and the records they let through. FilterSetsFixture holds the database,
// the root and the outputs: Add files a definition, Walk compiles what has been filed, and Passes
// asks the record matcher. The position of a walk lives in the fixture, so that WalkPhase can
// yield for a directory reply and carry on from there. The directory tests run that phase on the
// engine and share the fixture and the result with it through g_fixture and g_result.
CfgNode* Definition(const std::string& text) {
    CfgNode* node = new CfgNode("definition", "");
    EXPECT_TRUE(CreateTreeFromBuffer(node, text.c_str(), text.size())) << text;
    return node;
}

// A definition restricting one field to values (settings text).
std::string FieldFilter(const char* field, std::vector<std::string> values, bool matches = true) {
    std::string text = "fieldfilters = {\n  0 = {\n    fieldname = \"" + std::string(field) + "\"\n";
    text += "    matches = \"" + std::string(matches ? "true" : "false") + "\"\n    values = {\n";
    for (size_t i = 0; i < values.size(); ++i)
        text += "      " + std::to_string(i) + " = \"" + values[i] + "\"\n";
    return text + "    }\n  }\n}\n";
}

// Builds the users and hosts of the tests' database and walks filter roots
// over it.
class FilterSetsFixture {
public:
    FilterSetsFixture() {
        // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. The datasets come first, as DataSet finds them through the field's
        // dataSetIndex.
        EXPECT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, false), RC_SUCCESS);
        EXPECT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldUser, -1, -1, false), RC_SUCCESS);
        // Lets the filter value A.EXAMPLE find a.example.
        db->fields[kFieldHost].flags |= DFF_CASE_INSENSITIVE;
        for (const char* host : {"a.example", "b.example", "c.example"}) StringToId(DataSet(kFieldHost), host, -1);
        for (const char* user : {"alice", "bob", "carol", "boss"}) StringToId(DataSet(kFieldUser), user, -1);
        db->layout.firstDataField = 0;
        db->layout.firstCounterField = 4;
        scope.context = db.get();
    }
    ~FilterSetsFixture() { CfgNode::DeleteNode(&root); }

    ::DataSet* DataSet(int32_t field) {
        return db->singleDataSets[size_t(db->fields[size_t(field)].dataSetIndex)];
    }
    uint32_t Id(int32_t field, const char* value) {
        return LookupStringId(db.get(), DataSet(field), -1, value);
    }
    void Add(const std::string& text, const char* source) {
        CfgNode* definition = Definition(text);
        // The first call creates the root. AddFilters does not take over the definition, so it is
        // freed here.
        EXPECT_EQ(AddFilters(&root, definition, source), 0);
        CfgNode::DeleteNode(&definition);
    }
    FilterTarget Target() {
        FilterTarget t;
        // Copied by value: root is null until the first Add, so the target has to be built after
        // the definitions are filed, as Walk does. The sets and the time range are pointers and
        // receive the results.
        t.root = root;
        t.sets = &sets;
        t.start = &start;
        t.end = &end;
        t.obscurer = obscurer;
        return t;
    }
    int Walk() { return WalkFilterDefinitions(walk, scope, Target(), 1000000); }
    // Whether a record with these ids passes the compiled sets.
    bool Passes(uint32_t host, uint32_t user) {
        uint8_t record[kMainRecordHeadSize + 16] = {};
        const uint32_t words[] = {0, host, 0, user};
        std::memcpy(record + kMainRecordHeadSize, words, sizeof words);
        return MatchRecordConditions(db.get(), sets, record, true);
    }

    DataSetContext db;
    CfgNode* root = nullptr;
    FilterSetList sets;
    FilterWalk walk;
    FilterValueScope scope;
    const DBObscureField* obscurer = nullptr;
    int64_t start = 0, end = 2000000;
};

class FilterSetsTest : public ::testing::Test, public FilterSetsFixture {};

TEST_F(FilterSetsTest, DefinitionsOfEverySourceNarrowTimeAndRestrictFields) {
    Add("start = \"1000\"\n" + FieldFilter("cs_username", {"alice", "bob"}), kFilterSourceRole);
    Add("end = \"5000\"\n", kFilterSourceReport);  // a time range alone
    Add(FieldFilter("cs_username", {"bob", "carol"}), kFilterSourceAdhoc);
    Add(FieldFilter("cs_host", {"A.EXAMPLE"}), kFilterSourceAdhoc);  // same name: both kept
    Add(FieldFilter("no_such_field", {"x"}), kFilterSourceGroup);
    Add(FieldFilter("cs_host", {"*.example"}, false), nullptr);
    ASSERT_EQ(Walk(), 0);
    EXPECT_EQ(start, 1000);
    EXPECT_EQ(end, 5000);
    // Six definitions give five sets, since the time range alone gives none. They come out as
    // role, the two ad-hoc ones, group and the nameless one.
    ASSERT_EQ(sets.size(), 5u);  // every definition with field filters
    const uint32_t a = Id(kFieldHost, "a.example"), bob = Id(kFieldUser, "bob");
    EXPECT_EQ(sets[1].fields[kFieldUser][0].ids, (std::vector<uint32_t>{bob, Id(kFieldUser, "carol")}));
    EXPECT_TRUE(sets[4].ClausesOf(kFieldHost) != nullptr);
    EXPECT_EQ(sets[3].ClausesOf(kFieldUser), nullptr);  // the unknown field adds nothing
    // Role and ad-hoc filters on cs_username must both pass; the nameless
    // definition excludes every host of the dataset.
    sets.pop_back();
    // bob is in both user clauses and a.example in the host clause. alice is missing from the
    // ad-hoc {bob, carol}, and b.example from the ad-hoc host filter. The set of the unknown field
    // has no clause and restricts nothing.
    EXPECT_TRUE(Passes(a, bob));
    EXPECT_FALSE(Passes(a, Id(kFieldUser, "alice")));
    EXPECT_FALSE(Passes(Id(kFieldHost, "b.example"), bob));
    // A completed walk has its position back at zero; a failed one stays on the value that failed.
    EXPECT_EQ(walk.sourceIndex + walk.definitionIndex + walk.fieldFilterIndex + walk.valueIndex, 0);
}

TEST_F(FilterSetsTest, ClausesCarryTypeCompareComparatorAndSortedIds) {
    Add(FieldFilter("cs_username", {"nobody"}), kFilterSourceReport);
    Add(FieldFilter("cs_username", {"nobody"}, false), kFilterSourceReport);
    // The first field filter compares, the second lists carol twice, and the third has no values
    // and yields no clause, hence two clauses below.
    Add("fieldfilters = {\n 0 = {\n fieldname = \"cs_username\"\n compare = \"true\"\n"
        " comparator = \"NotBetweenNum\"\n values = {\n 0 = \"0\"\n 1 = \"5\"\n }\n }\n"
        " 1 = {\n fieldname = \"cs_username\"\n values = {\n 0 = \"carol\"\n 1 = \"alice\"\n 2 = \"carol\"\n }\n }\n"
        " 2 = {\n fieldname = \"cs_username\"\n }\n}\n",
        kFilterSourceReport);
    ASSERT_EQ(Walk(), 0);
    ASSERT_EQ(sets.size(), 3u);
    const FilterClause& notFound = sets[0].fields[kFieldUser][0];
    EXPECT_EQ(notFound.type, kClauseMustMatch);
    EXPECT_EQ(notFound.ids, std::vector<uint32_t>{kFilterIdNotFound});
    EXPECT_FALSE(Passes(1, 1));
    EXPECT_EQ(sets[1].fields[kFieldUser][0].type, kClauseMustNotMatch);
    const std::vector<FilterClause>& third = sets[2].fields[kFieldUser];
    ASSERT_EQ(third.size(), 2u);
    EXPECT_TRUE(third[0].compare);
    EXPECT_EQ(third[0].comparator, FCMP_NOT_BETWEEN);
    EXPECT_EQ(third[0].ids.size(), 4u);  // every name reads as 0
    // The repeated carol is dropped, and the ids are in ascending order, not in the order of the
    // text.
    EXPECT_EQ(third[1].ids, (std::vector<uint32_t>{Id(kFieldUser, "alice"), Id(kFieldUser, "carol")}));
    EXPECT_EQ(ParseFilterComparator("GreaterThan"), FCMP_GREATER_THAN);
    EXPECT_EQ(ParseFilterComparator("lessthan"), FCMP_LESS_THAN);
    // Case does not matter, but the ending does: without num the name is unknown and gives
    // FCMP_NONE.
    EXPECT_EQ(ParseFilterComparator("betweennum"), FCMP_BETWEEN);
    EXPECT_EQ(ParseFilterComparator("between"), FCMP_NONE);
}

TEST_F(FilterSetsTest, AFilterOnAnObscuredFieldMakesTheReportEmpty) {
    SettingsRoot settings;
    settings.Load(
        "roles = {\n analysts = {\n databases = {\n 0 = {\n database = \"db1\"\n"
        " fieldsToObscure = {\n 0 = \"cs_username\"\n }\n }\n }\n }\n}\n"
        "dbfields = {\n cs_username = {\n dataset_field = \"true\"\n }\n}\n");
    DBObscureField hides;
    ASSERT_EQ(hides.SetRoleDatabase("db1", "analysts"), RC_SUCCESS);
    obscurer = &hides;
    // Even a "does not match" filter naming a value nobody has.
    Add(FieldFilter("cs_username", {"nobody"}, false), kFilterSourceAdhoc);
    ASSERT_EQ(Walk(), 0);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].fields[kFieldUser][0].obscured);
    // Not being nobody, these users would all pass the exclusion if the field were not obscured.
    for (const char* user : {"alice", "bob", "carol"}) EXPECT_FALSE(Passes(1, Id(kFieldUser, user))) << user;
}

TEST_F(FilterSetsTest, FailingValuesStopTheWalkWithTheirCode) {
    Add(FieldFilter("cs_username", {"alice", "filter_file:"}), kFilterSourceReport);
    // alice resolves, then the file value with no name after its colon fails. The position and the
    // ids gathered so far are left as they were at that point.
    EXPECT_EQ(Walk(), RC_MISSING_VALUE);
    EXPECT_EQ(walk.valueIndex, 1);  // the failing value
    EXPECT_EQ(walk.ids, std::vector<uint32_t>{Id(kFieldUser, "alice")});
}

TEST_F(FilterSetsTest, AFilterListingAVeryLongRunOfValuesIsWalkedOnce) {
    // A request may list values by the hundred thousand: the walk takes each
    // by its position, which once meant counting from the first child every
    // time and ran for minutes.
    constexpr int kValues = 200000;
    CfgNode* definition = new CfgNode("definition", "");
    CfgNode* filter = definition->FindPath("fieldfilters.0", true);
    filter->AddNode(kFieldNameNode, "cs_username");
    CfgNode* values = filter->FindPath(kValuesNode, true);
    for (int i = 0; i < kValues; ++i)
        ASSERT_NE(values->AddNode(std::to_string(i).c_str(), i % 2 ? "nobody" : "bob"), nullptr);
    ASSERT_EQ(AddFilters(&root, definition, kFilterSourceAdhoc), 0);
    CfgNode::DeleteNode(&definition);
    ASSERT_EQ(Walk(), 0);
    ASSERT_EQ(sets.size(), 1u);
    // The 100000 bobs collapse into one id. The equally many unknown names leave no trace, because
    // kFilterIdNotFound stands in only when no value of the filter is found.
    EXPECT_EQ(sets[0].fields[kFieldUser][0].ids, std::vector<uint32_t>{Id(kFieldUser, "bob")});
}

TEST(AddFiltersTest, NullArgumentsAreRefused) {
    CfgNode* root = nullptr;
    // On the stack, so AddFilters has to copy it: deleting the root below must not reach this
    // object.
    CfgNode definition("d", "");
    EXPECT_EQ(AddFilters(nullptr, &definition, "role"), RC_INVALID_ARGUMENT);
    EXPECT_EQ(AddFilters(&root, nullptr, "role"), RC_INVALID_ARGUMENT);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(AddFilters(&root, &definition, "role"), 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Name(), kFilterRootName);
    EXPECT_EQ(AddFilters(&root, &definition, "role"), 0);
    EXPECT_EQ(AddFilters(&root, &definition, nullptr), 0);
    // A second d under the same source is renamed d_1, not merged. Without a source the definition
    // goes directly under the root as definition_1, so role still has two children.
    EXPECT_EQ(root->FindChild("role")->GetChildCount(), 2);
    EXPECT_NE(root->FindPath("role.d", false), nullptr);
    EXPECT_NE(root->FindPath("role.d_1", false), nullptr);
    EXPECT_NE(root->FindChild("definition_1"), nullptr);
    CfgNode::DeleteNode(&root);
}

// ---------------------------------------------------------------------------
// Directory values on the task engine

FilterSetsFixture* g_fixture = nullptr;
// -1 means no result yet. Atomic because an engine thread stores it while the test thread polls.
std::atomic<int> g_result{-1};

// The engine calls this again after a yield, and the walk resumes from the position kept in the
// fixture. The scope is copied so that the task can be added without changing the fixture's own.
PhaseResult WalkPhase(VMTTask* task) {
    FilterValueScope scope = g_fixture->scope;
    scope.task = task;
    const int rc = WalkFilterDefinitions(g_fixture->walk, scope, g_fixture->Target(), 1000000);
    if (rc == RC_REPLY_PENDING) return PR_YIELD;
    if (task->data) {
        // The pointer was handed over as LdapFilterRequest, so it has to be cast back to that type
        // before going down to the derived state.
        ReportFilterState::Destroy(static_cast<ReportFilterState*>(static_cast<LdapFilterRequest*>(task->data)), 1);
        task->data = nullptr;
    }
    // Stored last: once the test thread sees it, Run returns and the teardown may begin.
    g_result = rc;
    return PR_DONE;
}

// Stores the code where Run waits, so a failure reported through the hook ends the wait just as a
// finished walk does.
int FailWalk(ReportData*, int code) {
    g_result = code;
    return PR_DONE;
}

class DirectoryFilterSetsTest : public CorpDirectoryTest, public FilterSetsFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        LdapFilterHooks hooks;
        hooks.generateFilters = &WalkPhase;
        hooks.failReport = &FailWalk;
        LdapFilter_RegisterHooks(hooks);
        MakeSettingsWithRealm({s_server->Port()});
        ASSERT_TRUE(engine.Start(2));
        g_fixture = this;
    }
    void TearDown() override {
        // The engine stops first, so that no phase still uses the settings or g_fixture when they
        // go.
        engine.Stop();
        FreeSettings();
        g_fixture = nullptr;
    }
    int Run() {
        g_result = -1;
        // Ownership passes to the task; WalkPhase destroys the state when the walk ends.
        auto* state = new ReportFilterState();
        state->report = &report;
        report.databaseContext = db.get();
        db->usernameFormat = UNF_LOGIN;  // the database matches login names
        EXPECT_TRUE(CreateReportQueryTask("GenerateFilters", &WalkPhase, static_cast<LdapFilterRequest*>(state)));
        EXPECT_TRUE(WaitFor([] { return g_result.load() != -1; }, 20000));
        return g_result.load();
    }
    std::vector<uint32_t> Ids(std::vector<const char*> users) {
        std::vector<uint32_t> ids;
        for (const char* u : users) ids.push_back(Id(kFieldUser, u));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    EngineHarness engine;
    ReportData report{};
};

TEST_F(DirectoryFilterSetsTest, TwoDirectoryValuesOfOneFieldFilterEachLookUpTheirNames) {
    Add(FieldFilter("cs_username", {"reportsto:boss", "ldapgroup:r1|true|" + std::string("cn=all,ou=groups,dc=corp,dc=test"), "boss"}),
        kFilterSourceRole);
    ASSERT_EQ(Run(), 0);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].fields[kFieldUser][0].ids, Ids({"alice", "bob", "carol", "boss"}));
}

TEST_F(DirectoryFilterSetsTest, DirectoryNamesWithSpecialCharactersAreEscaped) {
    // Unescaped, each would name boss (or everybody) in the search filter.
    Add(FieldFilter("cs_username", {"reportsto:bo*"}), kFilterSourceAdhoc);
    Add(FieldFilter("cs_username", {"reportsto:boss)(uid=*"}), kFilterSourceAdhoc);
    Add(FieldFilter("cs_username", {"reportsto:*"}), kFilterSourceAdhoc);
    ASSERT_EQ(Run(), 0);
    ASSERT_EQ(sets.size(), 3u);
    // Three definitions instead of one keep the results apart: in a shared clause one hit would
    // hide the misses of the others.
    for (const FilterSet& set : sets)
        EXPECT_EQ(set.fields[kFieldUser][0].ids, std::vector<uint32_t>{kFilterIdNotFound});
}

TEST_F(DirectoryFilterSetsTest, AGroupValueWithOneSeparatorFailsWith28) {
    // The value needs two separators, as in the three-part group value above. The resolvable alice
    // before it does not save the walk.
    Add(FieldFilter("cs_username", {"alice", "ldapgroup:r1|cn=staff,ou=groups,dc=corp,dc=test"}), kFilterSourceRole);
    JournalCapture journal;
    EXPECT_EQ(Run(), RC_INVALID_ARGUMENT);
    EXPECT_TRUE(journal.Has("Parsing the live group filter failed: 28"));
}

}  // namespace
