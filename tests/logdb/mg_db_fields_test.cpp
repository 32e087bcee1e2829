// The database field model: the tables, layout, steps, named fields, parser
// rules and category renames built from settings, including the shipped
// default database.
#include "logdb/mg_db_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "logdb/logdb_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_store.h"
#include "support/journal_capture.h"

namespace {

// The argument depends on the kind: a field index for single and category steps, an index into
// multiDataSets for pairs and triplets, and 0 for the string-bag and record steps.
struct StepWant {
    uint32_t kind;
    uint32_t argument;
};

void ExpectSteps(const ProfileContext* c, const std::vector<StepWant>& want) {
    // Stops before the loop when the counts differ, since want is indexed by the context's step
    // count. An ASSERT leaves this helper only, not the calling test.
    ASSERT_EQ(c->stepCount, want.size());
    for (uint32_t i = 0; i < c->stepCount; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(c->steps[i].stepIndex, i);
        EXPECT_EQ(c->steps[i].kind, want[i].kind);
        EXPECT_EQ(c->steps[i].argument, want[i].argument);
        // Exactly the last step carries the final mark: with 12 steps, that is step 11.
        EXPECT_EQ(c->steps[i].finalStep, i + 1 == c->stepCount ? 1 : 0);
    }
}

class FieldModelTest : public ::testing::Test {
protected:
    // Declared before db, so it is constructed first and destroyed last and also captures what the
    // database journals while it is built and torn down.
    JournalCapture journal{JL_NOR};
    TestDatabase db;
};

TEST_F(FieldModelTest, FixtureBuildsTablesLayoutDatasetsAndSteps) {
    ASSERT_EQ(db.OpenFixture(DatabaseText{}), RC_SUCCESS) << journal.All();
    const ProfileContext* c = db.context.get();

    // Fields 0 and 1 are internal, 2 to 8 are data, 9 and 10 are stored counters and 11 is
    // calculated. The expected numbers below follow from these bounds.
    ASSERT_EQ(c->fields.size(), 12u);
    EXPECT_EQ(c->fields[4].name, "cs_host");
    EXPECT_EQ(c->fields[4].flags, uint32_t(DFF_DATASET_FIELD | DFF_CASE_INSENSITIVE));
    EXPECT_EQ(c->fields[2].flags, uint32_t(DFF_DATASET_FIELD | DFF_IP_FIELD));
    EXPECT_EQ(c->fields[11].flags, uint32_t(DFF_COUNTER_FIELD | DFF_CALCULATED_FIELD));

    const FieldLayout& l = c->layout;
    EXPECT_EQ(l.firstInternalField, 0u);
    EXPECT_EQ(l.firstDataField, 2u);
    EXPECT_EQ(l.firstCounterField, 9u);
    EXPECT_EQ(l.counterCount, 2u);
    EXPECT_EQ(l.calculatedCount, 1u);
    EXPECT_EQ(l.counterBytes, 16u);
    EXPECT_EQ(l.columnCount, 11u);  // 9 - 0 + 2
    // Seven data fields (9 - 2) of four bytes and two counters of eight after the first 8 bytes
    // make 52. The calculated counter takes no room in the record.
    EXPECT_EQ(l.recordSize, 8u + 4 * 7 + 8 * 2);
    EXPECT_EQ(l.entryValuesOffset, kLogEntryHeaderSize);
    // Eleven columns take eight bytes each for the values and then four each for the lengths.
    EXPECT_EQ(l.entryLengthsOffset, kLogEntryHeaderSize + 8 * 11);
    // 88 + 132 = 220, rounded up so that the int64 counters are aligned.
    EXPECT_EQ(l.entryCountersOffset, 224u);
    // A work node has room for 128 rows of nine four-byte values, one for each field before the
    // first counter.
    EXPECT_EQ(c->workNodeSize, kWorkNodeFixedSize + 128 * 9 * 4);

    // Single-field datasets in field order; the category field's step is
    // kind 2; then the string-bag step, the multi-field steps and the
    // record step. "broken" names no field and is left out; "unknown_third"
    // becomes a pair.
    ASSERT_EQ(c->singleDataSets.size(), 6u);
    EXPECT_EQ(c->singleDataSets[0]->type, DST_IPV4);
    EXPECT_EQ(c->singleDataSets[4]->fieldIndex1, 7);
    EXPECT_EQ(c->fields[7].dataSetIndex, 4);
    EXPECT_EQ(c->fields[6].dataSetIndex, -1);
    ASSERT_EQ(c->stringBagFieldCount, 1u);
    EXPECT_EQ(c->stringBagFields[0], 6u);
    ASSERT_EQ(c->multiDataSets.size(), 4u);
    EXPECT_EQ(c->multiDataSets[2]->type, DST_TRIPLET);
    EXPECT_EQ(c->multiDataSets[3]->type, DST_PAIR);
    // The third field could not be found, so the triplet continues as a pair, and -1 marks the
    // unused place.
    EXPECT_EQ(c->multiDataSets[3]->fieldIndex3, -1);
    ExpectSteps(c, {{SK_SINGLE, 2},
                    {SK_SINGLE, 3},
                    {SK_SINGLE, 4},
                    {SK_SINGLE, 5},
                    {SK_CATEGORY, 7},
                    {SK_SINGLE, 8},
                    {SK_STRING_BAG, 0},
                    {SK_PAIR_CATEGORY, 0},
                    {SK_PAIR, 1},
                    {SK_TRIPLET_CATEGORY, 2},
                    {SK_PAIR, 3},
                    {SK_RECORD, 0}});
    // Six single-field steps and the string-bag step come first, so the multi-field steps start at
    // 7. The pair that includes the category field is the first of them.
    EXPECT_EQ(c->firstMultiFieldStep, 7u);
    EXPECT_EQ(c->hostCategoryStep, 7);
}

TEST_F(FieldModelTest, MergedCategoriesChangeTheCategoryStepKinds) {
    DatabaseText text;
    text.options = "        merge_category = \"true\"\n";
    ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS) << journal.All();
    // Merging changes the kind of the three category steps but not their positions, so 4, 7 and 9
    // are the same steps as in the unmerged fixture.
    EXPECT_EQ(db.context->steps[4].kind, uint32_t(SK_CATEGORY_MERGED));
    EXPECT_EQ(db.context->steps[7].kind, uint32_t(SK_PAIR_CATEGORY_MERGED));
    EXPECT_EQ(db.context->steps[9].kind, uint32_t(SK_TRIPLET_CATEGORY_MERGED));
}

TEST_F(FieldModelTest, NamedFieldsColumnsAndUserIndexField) {
    ASSERT_EQ(db.OpenFixture(DatabaseText{}), RC_SUCCESS) << journal.All();
    const NamedFieldIndexes& n = db.context->named;
    EXPECT_EQ(n.field[NF_SC_FILTER_CATEGORY], 7);
    EXPECT_EQ(n.field[NF_CS_HOST], 4);
    EXPECT_EQ(n.field[NF_C_IP], 2);
    // The fixture has no such field, and an absent field is marked by -1.
    EXPECT_EQ(n.field[NF_CS_URI_QUERY], -1);
    // No field before the internal ones: columns equal field indexes.
    EXPECT_EQ(n.column[NC_DATE_TIME], 0);
    EXPECT_EQ(n.column[NC_SEARCH_TERM], 8);
    EXPECT_EQ(n.column[NC_C_IP], 2);
    EXPECT_LT(n.column[NC_TIME_TAKEN], 0);
    EXPECT_EQ(db.context->userIndexField, 3);
}

TEST_F(FieldModelTest, LeadingFieldsShiftColumnNumbersAndAbsentOnesStayNegative) {
    DatabaseText text;
    // Both fields go in front of the internal ones, so every field index of the fixture rises by
    // two while the columns still count from the first internal field.
    text.fieldOrder.insert(text.fieldOrder.begin(), {"hour_of_day", "day_of_week"});
    ASSERT_EQ(db.OpenFixture(text, "",
                             "  hour_of_day = {\n    time_based = \"true\"\n  } # hour_of_day\n"
                             "  day_of_week = {\n    time_based = \"true\"\n  } # day_of_week\n"),
              RC_SUCCESS)
        << journal.All();
    const ProfileContext* c = db.context.get();
    EXPECT_EQ(c->layout.firstInternalField, 2u);
    EXPECT_EQ(c->layout.firstDataField, 4u);
    EXPECT_EQ(c->layout.columnCount, 11u);  // first counter 11 - first internal 2 + 2 counters
    EXPECT_EQ(c->named.column[NC_DATE_TIME], 0);
    EXPECT_EQ(c->named.field[NF_CS_HOST], 6);
    // Field 6 less the two leading fields gives column 4, the same column as without them.
    EXPECT_EQ(c->named.column[NC_CS_HOST], 4);
    // An absent field's -1 goes through the same subtraction and ends at -3. Code that uses
    // columns must therefore test for a negative number, not for -1.
    EXPECT_EQ(c->named.column[NC_TIME_TAKEN], -1 - 2);
    // The value slots of a batch cover the leading fields too.
    EXPECT_EQ(c->workNodeSize, kWorkNodeFixedSize + 128 * 11 * 4);
}

// Settings that leave a field out silently are set against those that refuse the load. The field
// table is inspected in both situations.
TEST_F(FieldModelTest, FieldTableEdgeCases) {
    struct Case {
        const char* what;
        std::function<void(DatabaseText&)> edit;
        ResultCode result;
        // The table is filled before the layout is checked, so it has rows even when the load is
        // refused.
        size_t rows;             // when the table was built
        const char* journalled;  // "" for none
    };
    // In the out-of-order cases the message names the field that comes too late. Swapping entries
    // 1 and 2 puts "time" behind a data field, so "time" is reported, not the field that took its
    // place.
    const Case kCases[] = {
        {"gap in field_order: 011 is never reached",
         [](DatabaseText& t) {
             // Twelve names for twelve fields, but the numbering jumps from 010 to 012. Reading
             // stops at the first missing number, which leaves 11 rows.
             t.orderNames = {"000", "001", "002", "003", "004", "005", "006", "007", "008", "009", "010", "012"};
         },
         RC_SUCCESS, 11, ""},
        {"a field without a dbfields definition is left out",
         [](DatabaseText& t) {
             // The order now has 13 entries, one of which gives no row, so the count stays at 12.
             t.fieldOrder.insert(t.fieldOrder.begin() + 3, "undefined");
         },
         RC_SUCCESS, 12, ""},
        {"no stored counter",
         [](DatabaseText& t) { t.fieldOrder.resize(9); }, RC_INVALID_SETTING, 9,
         "Database 'Label of db1:db1' has no stored counter field"},
        {"a data field after the counters",
         [](DatabaseText& t) { std::swap(t.fieldOrder[8], t.fieldOrder[9]); }, RC_INVALID_SETTING, 12,
         "Field 'search_term' of database 'Label of db1:db1' is out of order (internal, data, "
         "counter, calculated fields)"},
        {"an internal field among the data fields",
         [](DatabaseText& t) { std::swap(t.fieldOrder[1], t.fieldOrder[2]); }, RC_INVALID_SETTING, 12,
         "Field 'time' of database 'Label of db1:db1' is out of order (internal, data, counter, "
         "calculated fields)"},
        {"a stored counter after a calculated one",
         [](DatabaseText& t) { std::swap(t.fieldOrder[10], t.fieldOrder[11]); }, RC_INVALID_SETTING, 12,
         "Field 'sc_bytes' of database 'Label of db1:db1' is out of order (internal, data, counter, "
         "calculated fields)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        TestDatabase fresh;
        DatabaseText text;
        c.edit(text);
        EXPECT_EQ(fresh.OpenFixture(text), c.result) << journal.All();
        // A refused load still leaves a context behind, and the row count is read from it.
        ASSERT_TRUE(fresh.context);
        EXPECT_EQ(fresh.context->fields.size(), c.rows);
        if (*c.journalled) {
            EXPECT_TRUE(journal.Find(c.journalled)) << journal.All();
        }
    }
    // The gap: the last row is sc_bytes and nothing is calculated.
    TestDatabase gap;
    DatabaseText text;
    text.orderNames = {"000", "001", "002", "003", "004", "005", "006", "007", "008", "009", "010", "012"};
    ASSERT_EQ(gap.OpenFixture(text), RC_SUCCESS);
    EXPECT_EQ(gap.context->fields.back().name, "sc_bytes");
    // The calculated field was the entry behind the gap. The layout is valid without one, since
    // just a stored counter is required.
    EXPECT_EQ(gap.context->layout.calculatedCount, 0u);
    // The undefined field shifts every later index down by one: cs_username
    // stays at 3 and cs_host at 4.
    TestDatabase shifted;
    DatabaseText withUndefined;
    withUndefined.fieldOrder.insert(withUndefined.fieldOrder.begin() + 3, "undefined");
    ASSERT_EQ(shifted.OpenFixture(withUndefined), RC_SUCCESS);
    // The left-out field takes no index, so no placeholder row has to be skipped later.
    EXPECT_EQ(FindDatabaseField(shifted.context.get(), "undefined"), -1);
    EXPECT_EQ(FindDatabaseField(shifted.context.get(), "cs_host"), 4);
}

// Every removed node must refuse the load, and the two cases without a message must leave the
// journal empty, so that the result code is their only sign.
TEST_F(FieldModelTest, MissingNodesFailWithInvalidSetting) {
    struct Case {
        const char* what;
        std::string text;
        const char* journalled;  // "" for none
    };
    DatabaseText noStatistics;
    noStatistics.withStatistics = false;
    DatabaseText noProcessing;
    noProcessing.withProcessing = false;
    DatabaseText noFrequency;
    // The processing node exists but holds another setting instead of frequency, which separates
    // this case from the one where the whole node is missing.
    noFrequency.processing = "\n        pvc_max_wait_time = \"5\"\n";
    DatabaseText missingField;
    // Text() writes the name both into the order and under database.fields. Taking out the second
    // leaves an order entry that points at nothing, which fails the load, unlike a missing
    // dbfields definition.
    missingField.fieldOrder.push_back("ghost");
    std::string ghostText = missingField.Text();
    // The order names "ghost" but database.fields has no such child.
    const std::string ghostLine = "      ghost = \"\"\n";
    // If the line were not found, replace would throw for the bad position, so a changed fixture
    // text cannot turn this into a test of nothing.
    ghostText.replace(ghostText.find(ghostLine), ghostLine.size(), "");
    std::string noFields = DatabaseText{}.Text();
    // The new name has the same length and leaves the braces alone, so the text still parses and
    // only the lookup of the node fails.
    noFields.replace(noFields.find("fields = {"), 6, "fieldz");
    std::string noOrder = DatabaseText{}.Text();
    noOrder.replace(noOrder.find("field_order"), 11, "field_ordex");
    const Case kCases[] = {
        {"database.fields", noFields, "Missing node 'database.fields' for database 'Label of db1:db1'"},
        {"database.field_order", noOrder,
         "Missing node 'database.field_order' for database 'Label of db1:db1'"},
        {"a field node", ghostText, "Missing field node 'ghost' for database 'Label of db1:db1'"},
        {"statistics.miscellaneous", noStatistics.Text(), ""},
        {"log.processing", noProcessing.Text(), ""},
        {"log.processing.frequency", noFrequency.Text(),
         "Failed to obtain node 'log.processing.frequency' for database 'Label of db1:db1'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        TestDatabase fresh;
        // The definitions and the edited text are loaded one by one because OpenFixture takes a
        // DatabaseText, not a finished string.
        ASSERT_TRUE(fresh.Load(kFixtureDbFields));
        ASSERT_TRUE(fresh.Load(c.text));
        EXPECT_EQ(fresh.Open("db1"), RC_INVALID_SETTING);
        if (*c.journalled)
            EXPECT_TRUE(journal.Find(c.journalled)) << journal.All();
        else
            EXPECT_TRUE(journal.Empty()) << journal.All();
    }
}

TEST_F(FieldModelTest, MissingDbFieldsLeavesNoFieldAndFailsTheLayout) {
    // The dbfields definitions are not loaded, so no field of the order can be resolved. The load
    // then fails on the missing counter, not on the empty table itself.
    ASSERT_TRUE(db.Load(DatabaseText{}.Text()));
    EXPECT_EQ(db.Open("db1"), RC_INVALID_SETTING);
    EXPECT_TRUE(db.context->fields.empty());
    EXPECT_TRUE(journal.Find("Database 'Label of db1:db1' has no stored counter field"));
}

// A log field can be known and still have no database field, so finding its row does not mean that
// there is a column to fill.
TEST_F(FieldModelTest, LogFieldTable) {
    ASSERT_EQ(db.OpenFixture(DatabaseText{}), RC_SUCCESS) << journal.All();
    const ProfileContext* c = db.context.get();
    ASSERT_EQ(c->logFields.size(), 5u);
    EXPECT_EQ(c->logFields[0].flags, uint32_t(LFF_DATE_AND_TIME));
    // cs_host is case-insensitive: its column is canonised without asking.
    EXPECT_EQ(FindLogField(c, "cs-host")->flags, uint32_t(LFF_CANONIZE));
    // Two rows of one name: the first wins.
    EXPECT_EQ(FindLogField(c, "cs-username")->flags, uint32_t(LFF_EXTRACT_USER_ONLY));
    EXPECT_STREQ(GetDatabaseFieldNameForLogField(c, "cs-username"), "cs_username");
    // The row exists although its database field does not. The name lookup returns null for it,
    // just as it does for a log name without a row.
    EXPECT_EQ(FindLogField(c, "x-unknown")->databaseFieldIndex, -1);
    EXPECT_EQ(GetDatabaseFieldNameForLogField(c, "x-unknown"), nullptr);
    // Log field names are compared with their case, even when the database field itself ignores
    // case in its values.
    EXPECT_EQ(GetDatabaseFieldNameForLogField(c, "CS-HOST"), nullptr);
    EXPECT_EQ(FindLogField(c, "nothing"), nullptr);
}

TEST_F(FieldModelTest, TableOperationsAndCapacities) {
    Profile profile;
    // A bare context is enough here, because the add and find functions work on the tables without
    // any settings loaded.
    ProfileContext c(&profile);
    const DatabaseFieldRow* row = nullptr;
    // Row 41 must make the table grow exactly once and by the fixed step, not by whatever factor
    // the vector would choose.
    for (int i = 0; i < 41; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%d", i);
        ASSERT_TRUE(AddDatabaseField(&c, name, DFF_DATASET_FIELD));
    }
    EXPECT_EQ(c.fields.capacity(), size_t(kFieldTableInitialCapacity + kFieldTableGrowth));
    // A repeated name is accepted and appended as another row, but the lookup below still returns
    // the first one, at index 3.
    ASSERT_TRUE(AddDatabaseField(&c, "f3", DFF_CASE_INSENSITIVE));
    EXPECT_EQ(FindDatabaseField(&c, "f3", &row), 3);
    // The pointer leads into the vector itself, so it holds just until the table grows again.
    EXPECT_EQ(row, &c.fields[3]);
    EXPECT_EQ(FindDatabaseField(&c, "F3", &row), -1);
    // A failed lookup clears the pointer, so the row of the earlier successful call cannot be
    // taken for a result.
    EXPECT_EQ(row, nullptr);
    // The 51 rows share one name, which shows that the log table does not reject duplicates either
    // and grows by its own step.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(AddLogField(&c, "x", "f3", 0));
    EXPECT_EQ(c.logFields.capacity(), size_t(kLogFieldTableInitialCapacity + kLogFieldTableGrowth));
    EXPECT_EQ(c.logFields[0].databaseFieldIndex, 3);
}

TEST_F(FieldModelTest, TooManyStringBagFieldsOrStepsRefuseTheLoad) {
    struct Case {
        const char* flag;
        // Added to what the fixture has: 16 more string-bag fields make 17, and 250 more datasets
        // make 256 single steps plus one string-bag, four multi-field and one record step, 262 in
        // all.
        int extra;
        const char* journalled;
    };
    const Case kCases[] = {
        {"string_bag_field", 16, "Too many string bag fields for database 'Label of db1:db1' (at most 16)"},
        {"dataset_field", 250,
         "Too many datasets for database 'Label of db1:db1' (at most 256 processing steps)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.flag);
        journal.Clear();
        TestDatabase fresh;
        DatabaseText text;
        std::string definitions;
        for (int i = 0; i < c.extra; ++i) {
            std::string name = "extra" + std::to_string(i);
            // Position 8 is just before search_term, so the new fields stay among the data fields
            // and the load cannot fail for their order instead.
            text.fieldOrder.insert(text.fieldOrder.begin() + 8, name);
            definitions += "  " + name + " = {\n    " + c.flag + " = \"true\"\n  } # " + name + "\n";
        }
        EXPECT_EQ(fresh.OpenFixture(text, "", definitions), RC_INVALID_SETTING);
        EXPECT_TRUE(journal.Find(c.journalled)) << journal.All();
    }
    // One fewer of each still loads: 16 string-bag fields, 256 steps.
    TestDatabase bags;
    DatabaseText text;
    std::string definitions;
    // With the fixture's own string-bag field this makes 16, exactly the limit.
    for (int i = 0; i < 15; ++i) {
        std::string name = "extra" + std::to_string(i);
        text.fieldOrder.insert(text.fieldOrder.begin() + 8, name);
        definitions += "  " + name + " = {\n    string_bag_field = \"true\"\n  } # " + name + "\n";
    }
    ASSERT_EQ(bags.OpenFixture(text, "", definitions), RC_SUCCESS) << journal.All();
    EXPECT_EQ(bags.context->stringBagFieldCount, kMaxStringBagFields);

    TestDatabase steps;
    DatabaseText full;
    definitions.clear();
    for (int i = 0; i < 244; ++i) {  // 6 + 244 single, string bag, 4 multi, record = 256
        std::string name = "extra" + std::to_string(i);
        full.fieldOrder.insert(full.fieldOrder.begin() + 8, name);
        definitions += "  " + name + " = {\n    dataset_field = \"true\"\n  } # " + name + "\n";
    }
    ASSERT_EQ(steps.OpenFixture(full, "", definitions), RC_SUCCESS) << journal.All();
    EXPECT_EQ(steps.context->stepCount, kMaxProcessingSteps);
    // The record step still comes last, in slot 255, so the single-field steps have not pushed it
    // out.
    EXPECT_EQ(steps.context->steps[kMaxProcessingSteps - 1].kind, uint32_t(SK_RECORD));
}

// Unusable or surplus parser rules are dropped without failing the load, and the rules kept close
// up without gaps.
TEST_F(FieldModelTest, ParserRulesAndTheirLimits) {
    std::string parser = "parser = {\n  valid_category_filter = \"false\"\n  search_engines = {\n";
    // One character more than a host may have, as the parameter below is for a query parameter.
    // Each is used in a rule that must disappear.
    const std::string longHost(128, 'h');
    const std::string longParam(30, 'p');
    parser += "    good = {\n      host = \"google.\"\n      query_param = \"q\"\n"
              "      exclude_hosts = {\n        a = \"mail.google.\"\n        b = \"" + longHost +
              "\"\n        c = \"maps.google.\"\n      } # exclude_hosts\n    } # good\n";
    parser += "    long_host = {\n      host = \"" + longHost + "\"\n      query_param = \"q\"\n    } # long_host\n";
    parser += "    long_param = {\n      host = \"x.com\"\n      query_param = \"" + longParam +
              "\"\n    } # long_param\n";
    parser += "    no_param = {\n      host = \"y.com\"\n    } # no_param\n";
    // Together with "good" these are 21 usable rules for 16 places, so e0 to e14 are kept and e15
    // to e19 are not.
    for (int i = 0; i < 20; ++i)
        parser += "    e" + std::to_string(i) + " = {\n      host = \"e" + std::to_string(i) +
                  ".com\"\n      query_param = \"" + std::string(29, 'k') + "\"\n    } # e" +
                  std::to_string(i) + "\n";
    parser += "  } # search_engines\n  mimetype = {\n    empty = \"\"\n    long = \"" +
              std::string(256, 'm') + "\"\n";
    // The empty and the overlong type before these take no place, so t0 lands in slot 0 and t63
    // fills the last of the 64.
    for (int i = 0; i < 70; ++i) parser += "    t" + std::to_string(i) + " = \"video/t" + std::to_string(i) + "\"\n";
    parser += "  } # mimetype\n} # parser\n";
    ASSERT_EQ(db.OpenFixture(DatabaseText{}, parser), RC_SUCCESS) << journal.All();
    const ProfileContext* c = db.context.get();

    EXPECT_EQ(c->validCategoryFilter, 0);
    // The settings do not mention this filter, so it keeps its default of 1, while the one set to
    // "false" becomes 0.
    EXPECT_EQ(c->validWebApplicationFilter, 1);
    ASSERT_EQ(c->searchEngineCount, kMaxSearchEngineRules);
    const SearchEngineRule& google = c->searchEngines[0];
    EXPECT_STREQ(google.host, "google.");
    // The parameter may come first in a query or after others, so both forms are stored. They have
    // equal length, and one matchLength serves both.
    EXPECT_STREQ(google.match[0], "&q=");
    EXPECT_STREQ(google.match[1], "?q=");
    EXPECT_EQ(google.matchLength, 3);
    ASSERT_EQ(google.excludedCount, 2u);
    // The overlong host "b" is skipped, which puts the third entry into slot 1.
    EXPECT_STREQ(google.excludedHosts[1], "maps.google.");
    // Hosts of 128 characters, parameters of 30 and rules without a
    // parameter are left out; a 29-character parameter fits.
    EXPECT_STREQ(c->searchEngines[1].host, "e0.com");
    // 29 characters plus the leading sign and the '=' make 31.
    EXPECT_EQ(c->searchEngines[1].matchLength, 31);
    EXPECT_STREQ(c->searchEngines[15].host, "e14.com");

    ASSERT_EQ(c->mimeTypeCount, kMaxMimeTypes);
    EXPECT_STREQ(c->mimeTypes[0], "video/t0");
    EXPECT_STREQ(c->mimeTypes[63], "video/t63");
}

TEST_F(FieldModelTest, SearchEnginesNeedASearchTermField) {
    DatabaseText text;
    // The rule itself is usable, so the count of 0 below comes from the missing field alone. The
    // load still succeeds.
    text.fieldOrder.erase(text.fieldOrder.begin() + 8);  // search_term
    ASSERT_EQ(db.OpenFixture(text, "parser = {\n  search_engines = {\n    g = {\n      host = \"g.\"\n"
                                   "      query_param = \"q\"\n    } # g\n  } # search_engines\n} # parser\n"),
              RC_SUCCESS);
    EXPECT_EQ(db.context->searchEngineCount, 0u);
    EXPECT_EQ(db.context->validCategoryFilter, 1);
}

// Renaming goes through category ids: the table is indexed by the old id and gives the id to use
// in its place.
TEST_F(FieldModelTest, CategoryChangesRenameThroughTheTranslationTable) {
    const char* changes = "preferences = {\n  category_changes = {\n    Web_Mail = \"Email\"\n"
                          "    Games = \"\"\n  } # category_changes\n} # preferences\n";
    ASSERT_EQ(db.OpenFixture(DatabaseText{}, changes), RC_SUCCESS) << journal.All();
    const ProfileContext* c = db.context.get();
    // The category is field 7, but its dataset has another number, so it has to be reached through
    // dataSetIndex.
    DataSet* categories = c->singleDataSets[size_t(c->fields[7].dataSetIndex)];
    // Both names were added to the category dataset, the old one with a
    // blank for the underscore; an empty new name renames nothing.
    const uint32_t webMail = StringToId(categories, "Web Mail", 8);
    const uint32_t email = StringToId(categories, "Email", 5);
    const uint32_t games = StringToId(categories, "Games", 5);
    EXPECT_EQ(webMail, 1u);
    EXPECT_EQ(email, 2u);
    EXPECT_EQ(games, 3u);
    // Id 1 translates to 2, so rows logged as "Web Mail" count as "Email".
    EXPECT_EQ(c->categoryTable[webMail], email);
    EXPECT_EQ(c->categoryTable[games], games);
    // Ids that no change mentions, even unused ones such as 200, map to themselves, so the table
    // can be applied without a check.
    EXPECT_EQ(c->categoryTable[200], 200);
}

TEST_F(FieldModelTest, TypesAndReportTypeOfTheDefinition) {
    struct Case {
        const char* databaseType;
        const char* reportType;
        uint32_t type;
        uint32_t roamlet;
        const char* mainPath;
        const char* videoPath;
    };
    // Only v9_2 keeps main and video data in folders of their own, while the other types use the
    // database directory for both. The report type is compared with its case, so "Roamlet" does
    // not count as "roamlet".
    const Case kCases[] = {
        {"v9_2", "proxy", DBT_V9_2, 0, "/db1/main/", "/db1/video/"},
        {"v9_1", "proxy", DBT_V9_1, 0, "/db1/", "/db1/"},
        {"v8", "roamlet", DBT_OTHER, 1, "/db1/", "/db1/"},
        {"v9_2", "Roamlet", DBT_V9_2, 0, "/db1/main/", "/db1/video/"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.databaseType) + " " + c.reportType);
        TestDatabase fresh;
        DatabaseText text;
        text.databaseType = c.databaseType;
        text.reportType = c.reportType;
        ASSERT_EQ(fresh.OpenFixture(text), RC_SUCCESS) << journal.All();
        EXPECT_EQ(fresh.context->databaseType, c.type);
        EXPECT_EQ(fresh.context->roamlet, c.roamlet);
        const std::string databases = fresh.Databases();
        // The directories end with a slash, so file names can be appended directly.
        EXPECT_EQ(fresh.context->rootDirectory, databases + "/db1/");
        EXPECT_EQ(fresh.context->mainPath, databases + c.mainPath);
        EXPECT_EQ(fresh.context->videoPath, databases + c.videoPath);
    }
}

// The shipped default database must load, and its layout must suit what the
// other components rely on by position.
TEST_F(FieldModelTest, ShippedDefaultDatabase) {
    const std::string shipped = std::string(MG_SOURCE_DIR) + "/data/settings_default";
    // The tree is read from a directory rather than from one text, so the root is marked as a
    // directory before it is filled.
    db.root->SetDirectoryFlag(true);
    ASSERT_TRUE(ReadCfgTree_FromDirectory(db.root.get(), shipped.c_str()));
    ASSERT_EQ(db.Open("default", "databases/"), RC_SUCCESS) << journal.All();
    const ProfileContext* c = db.context.get();

    EXPECT_EQ(c->rootDirectory, db.dir.path() + "/databases/default/");
    EXPECT_EQ(c->videoPath, db.dir.path() + "/databases/default/video/");
    // The log reader takes the time mode from the column feeding field 7;
    // detail reports print fields 5 and 6 as weekday and hour.
    // Summary time columns take their unit from the field's index: 0 year,
    // 1 month, 2 week, 3 day, 4 hour, 5 day of week, 6 hour of day, 7 date
    // and time; the shipped names must say the same.
    const char* timeFields[] = {"year", "month",       "week",        "date",
                                "hour", "day_of_week", "hour_of_day", "date_time"};
    for (uint32_t f = 0; f < 8; ++f) EXPECT_EQ(c->fields[f].name, timeFields[f]) << f;
    // The seven fields from year to hour_of_day lead, and date_time is the first internal field.
    // Its column is therefore 7 - 7 = 0, as in the fixture.
    EXPECT_EQ(c->layout.firstInternalField, 7u);
    // Counters by position: requests, page views, browse time, the two byte
    // counts that make total bytes, cached bytes, server bytes.
    const uint32_t first = c->layout.firstCounterField;
    const char* counters[] = {"requests", "page_views", "browse_time", "cs_bytes",
                              "sc_bytes", "cache_bytes", "rs_bytes"};
    for (uint32_t i = 0; i < std::size(counters); ++i) EXPECT_EQ(c->fields[first + i].name, counters[i]);
    // The layout's size must agree with MainRecordSize for the same numbers of data fields and
    // counters, or the records would be read at wrong offsets.
    EXPECT_EQ(c->layout.recordSize,
              MainRecordSize(c->layout.firstCounterField - c->layout.firstDataField, c->layout.counterCount));
    // The small fixture may leave named columns and fields absent, but the shipped database must
    // provide them all, so no index may be negative.
    for (int i = 0; i < NC_COUNT; ++i) EXPECT_GE(c->named.column[i], 0) << kNamedColumnNames[i];
    for (int i = 0; i < NF_COUNT; ++i) EXPECT_GE(c->named.field[i], 0) << kNamedFieldNames[i];
    for (const LogFieldRow& row : c->logFields) EXPECT_GE(row.databaseFieldIndex, 0) << row.name;
    EXPECT_EQ(c->userIndexField, FindDatabaseField(c, "cs_username"));
    // The cast makes the comparison signed. Compared as unsigned, a step of -1 would turn into a
    // huge number and pass.
    EXPECT_GE(c->hostCategoryStep, int32_t(c->firstMultiFieldStep));
    EXPECT_EQ(c->steps[c->firstMultiFieldStep - 1].kind, uint32_t(SK_STRING_BAG));
    EXPECT_EQ(c->steps[c->stepCount - 1].kind, uint32_t(SK_RECORD));
    EXPECT_GT(c->searchEngineCount, 0u);
    EXPECT_GT(c->mimeTypeCount, 0u);
    EXPECT_EQ(c->persistDataSetFileHandles, 1);
    // The shipped settings must load without a single journal entry, so a message that does not
    // fail the load is caught too.
    EXPECT_TRUE(journal.Empty()) << journal.All();
}

}  // namespace
