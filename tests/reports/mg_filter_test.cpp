// The filter phases of a report on the task engine: every query item's
// filter definitions compiled into its filter sets (a directory value
// answered by a real slapd on the way), the time range narrowed, the
// obscured fields marked, a failing value failing the report, and a
// release request honoured.
#include "reports/mg_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/task_engine_harness.h"
#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_anonymize.h"
#include "reports/mg_rptrowlist.h"
#include "settings/ldap_login_test_support.h"
#include "settings/mg_cfg_text.h"

namespace {

// Runs the real filter phases of a report with two query items and inspects the report they leave
// behind. Add files definitions under a chosen item, and Run starts GenerateFilters on the engine
// and waits until the report is finished or its slot freed. Hooks, settings, datasets and the
// running state have to be in place before that. The report is shared with the engine's threads,
// so it is polled under its lock and torn down after the engine has stopped.
CfgNode* Definition(const std::string& text) {
    CfgNode* node = new CfgNode("filter", "");
    EXPECT_TRUE(CreateTreeFromBuffer(node, text.c_str(), text.size())) << text;
    return node;
}

// No matches entry is written, so the filters take the default, which is must match.
std::string FieldFilter(const char* field, const std::vector<std::string>& values) {
    std::string text = "fieldfilters = {\n  0 = {\n    fieldname = \"" + std::string(field) + "\"\n    values = {\n";
    for (size_t i = 0; i < values.size(); ++i)
        text += "      " + std::to_string(i) + " = \"" + values[i] + "\"\n";
    return text + "    }\n  }\n}\n";
}

class FilterPhasesTest : public CorpDirectoryTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        MakeSettingsWithRealm({s_server->Port()});
        ReportFilters_RegisterHooks();
        ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, false), RC_SUCCESS);
        ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldUser, -1, -1, false), RC_SUCCESS);
        for (const char* host : {"a.example", "b.example"}) StringToId(DataSetOf(kFieldHost), host, -1);
        for (const char* user : {"alice", "bob", "carol", "boss"}) StringToId(DataSetOf(kFieldUser), user, -1);
        db->usernameFormat = UNF_LOGIN;
        db.profile.reportUses = 1;  // the slot's use, given back when a release frees it
        report.databaseContext = db.get();
        report.reportType = RPT_ONE_LEVEL_SUMMARY;
        report.queryItems = new ReportQueryItem[2];
        report.queryItemCount = 2;
        report.endTime = 2000000000;
        snprintf(report.role, sizeof report.role, "analysts");
        snprintf(report.userName, sizeof report.userName, "u1");
        // Run waits for a finished or free report, so the state must start as neither.
        SetReportState(&report, RS_RUNNING);
        ASSERT_TRUE(engine.Start(2));
    }
    void TearDown() override {
        // No phase may still be running when its report, settings and rows are freed.
        engine.Stop();
        // The summary phases that follow the filters leave rows, totals and
        // hour lists.
        FreeReportResults(&report);
        // queryItems is null after a release, which frees the slot itself, so the loop must not
        // index it then.
        for (int32_t i = 0; report.queryItems && i < report.queryItemCount; ++i) {
            CfgNode::DeleteNode(&report.queryItems[i].filterRoot);
            delete[] report.queryItems[i].hours;
            delete[] report.queryItems[i].hourVideoFlags;
        }
        delete[] report.queryItems;
        delete report.obscurer;
        SBFree(&report.resultText);
        FreeSettings();
    }
    DataSet* DataSetOf(int32_t field) {
        return db->singleDataSets[size_t(db->fields[size_t(field)].dataSetIndex)];
    }
    uint32_t Id(int32_t field, const char* value) { return LookupStringId(db.get(), DataSetOf(field), -1, value); }
    void Add(int32_t item, const std::string& text, const char* source) {
        // AddFilters files the definition under the report's current query item; the last line
        // returns to item 0.
        report.currentQueryItem = item;
        CfgNode* definition = Definition(text);
        ASSERT_EQ(AddFilters(&report, definition, source), 0);
        CfgNode::DeleteNode(&definition);
        report.currentQueryItem = 0;
    }
    // Runs the filter phases from "GenerateFilters" to the report's end.
    void Run() {
        // The state belongs to the task from here on, so nothing in the test frees it.
        auto* state = new ReportFilterState();
        state->report = &report;
        state->step = kFilterStepPlain;
        ASSERT_TRUE(CreateReportQueryTask("GenerateFilters", &GenerateFilters, static_cast<LdapFilterRequest*>(state)));
        // Under the slot's lock, as every reader outside the report's phases
        // (freeing the slot zeroes it under that lock).
        ASSERT_TRUE(WaitFor([&] {
            LockReportData(&report);
            const int32_t s = report.state;
            UnlockReportData(&report);
            // A failed report ends in one of these states as well, so a test has to look at
            // Keyword to tell.
            return s == RS_FINISHED || s == RS_FREE;
        }, 20000));
    }
    // Empty for a report that did not fail, so comparing it with an empty string prints the
    // keyword when one did.
    std::string Keyword() const { return report.failed && report.resultText.m_pData ? report.resultText.m_pData : ""; }

    DataSetContext db;
    JournalCapture journal;
    EngineHarness engine;
    ReportData report{};
};

TEST_F(FilterPhasesTest, EveryQueryItemGetsItsFilterSetsAndTheTimeRangeNarrows) {
    // The start comes from item 0 and the end from item 1, yet both narrow the one range of the
    // report, here from 0..2000000000 to 1000..5000.
    Add(0, "start = \"1000\"\n" + FieldFilter("cs_username", {"reportsto:boss", "carol"}), "role");
    Add(0, FieldFilter("cs_host", {"B.EXAMPLE"}), "adhoc");
    Add(1, "end = \"5000\"\n" + FieldFilter("cs_host", {"a.example", "nowhere"}), "group");
    Run();
    ASSERT_EQ(Keyword(), "");
    EXPECT_EQ(report.startTime, 1000);
    EXPECT_EQ(report.endTime, 5000);
    EXPECT_EQ(report.currentQueryItem, 0);
    const FilterSetList& first = report.queryItems[0].filterSets;
    ASSERT_EQ(first.size(), 2u);
    std::vector<uint32_t> users = {Id(kFieldUser, "alice"), Id(kFieldUser, "bob"), Id(kFieldUser, "carol")};
    std::sort(users.begin(), users.end());
    EXPECT_EQ(first[0].fields[kFieldUser][0].ids, users);
    EXPECT_EQ(first[1].fields[kFieldHost][0].ids, std::vector<uint32_t>{Id(kFieldHost, "b.example")});
    const FilterSetList& second = report.queryItems[1].filterSets;
    ASSERT_EQ(second.size(), 1u);
    // nowhere is not in the dataset and drops out, because the other value was found.
    EXPECT_EQ(second[0].fields[kFieldHost][0].ids, std::vector<uint32_t>{Id(kFieldHost, "a.example")});
    EXPECT_FALSE(second[0].fields[kFieldHost][0].obscured);
    // The summary-key test reads the current query item's sets.
    const int32_t fields[] = {kFieldHost, kFieldUser};
    uint32_t key[] = {Id(kFieldHost, "b.example"), Id(kFieldUser, "bob")};
    // currentQueryItem is 0 again, so item 0 decides: b.example passes its host set and bob its
    // user set. The a.example of item 1 would have refused this key.
    EXPECT_TRUE(MatchSummaryKey(&report, fields, key, 2, false, true, 0));
    // boss is not among the people reporting to boss, so the user set refuses the key although the
    // host still passes.
    key[1] = Id(kFieldUser, "boss");
    EXPECT_FALSE(MatchSummaryKey(&report, fields, key, 2, false, true, 0));
}

TEST_F(FilterPhasesTest, FieldsObscuredForTheRoleAreMarked) {
    CfgNode* root = CfgTree::sm_settingsTree;
    root->FindChildPath({"roles", "analysts", "databases", "0", "database"}, true)->SetNodeValue("db1");
    root->FindChildPath({"roles", "analysts", "databases", "0", "fieldsToObscure", "0"}, true)
        ->SetNodeValue("cs_username");
    root->FindChildPath({"dbfields", "cs_username", "dataset_field"}, true)->SetNodeValue("true");
    // Left without a role or database here; the phases have to bind it to report.role before they
    // mark fields. TearDown deletes it.
    report.obscurer = new DBObscureField();
    Add(0, FieldFilter("cs_username", {"alice"}), "adhoc");
    Add(0, FieldFilter("cs_host", {"a.example"}), "adhoc");
    Run();
    ASSERT_EQ(Keyword(), "");
    const FilterSetList& sets = report.queryItems[0].filterSets;
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_TRUE(sets[0].fields[kFieldUser][0].obscured);
    EXPECT_FALSE(sets[1].fields[kFieldHost][0].obscured);
}

TEST_F(FilterPhasesTest, AFailingValueFailsTheReport) {
    // The failure sits in the second item, so the first, which has no filters, must be passed
    // before it shows. 23 is RC_MISSING_VALUE, for the missing name after the colon.
    Add(1, FieldFilter("cs_username", {"alice", "filter_file:"}), "report");
    Run();
    EXPECT_EQ(Keyword(), "ldapNotFound");
    EXPECT_TRUE(JournalCapture::Has("GenerateFilters FAILED 23"));
    EXPECT_TRUE(JournalCapture::Has("Report Generation Failed: reportID=\"0\" statusID=\"23\" error=\"ldapNotFound\""));
}

TEST_F(FilterPhasesTest, AReleaseRequestEndsTheReportAtTheNextPhase) {
    Add(0, FieldFilter("cs_username", {"alice"}), "report");
    // Set before the first phase runs. The filter itself is valid, so the request alone ends the
    // report.
    report.releaseRequested = 1;
    Run();
    EXPECT_EQ(ReportStateOf(&report), RS_FREE);
    EXPECT_EQ(report.queryItems, nullptr);  // freed with the slot
}

}  // namespace
