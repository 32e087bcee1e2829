// Filter matching: records, summary keys and hours against filter sets
// built by hand, as the filter phases leave them.
#include "reports/mg_filter_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "logdb/dataset_test_support.h"

namespace {

// Feeds hand-built filter sets to MatchRecordConditions, MatchSummaryKey and MatchHourConditions
// and compares the verdicts with expected ones. Clause, Set and Pack build filters and category
// values, and Record lays out the bytes the record matcher reads. Clauses on one field are
// alternatives, while different fields of a set and different sets must all accept. Matching can
// rewrite a category value in place, so the category cases also check what is left of it, on
// rejection too.
constexpr uint32_t kDataFields = 4;  // c_ip, cs_host, category, cs_username

// Type 1 is must match, type 2 must not match. The ids are stored as listed, without sorting, so a
// case has to give them in the ascending order that compiled clauses have.
FilterClause Clause(int32_t type, std::initializer_list<uint32_t> ids, bool obscured = false) {
    FilterClause c;
    c.type = type;
    c.obscured = obscured;
    c.ids = ids;
    return c;
}

// A set with the given clauses per field (fields 0 .. 6).
FilterSet Set(std::initializer_list<std::pair<int32_t, FilterClause>> clauses) {
    FilterSet set;
    set.fields.resize(7);
    // Clauses of one field are appended in the order listed, which the case of an obscured clause
    // before an accepting one relies on. The field number indexes the seven slots unchecked.
    for (const auto& [field, clause] : clauses) set.fields[size_t(field)].push_back(clause);
    return set;
}

// Puts one category in each byte, the first in the lowest: Pack({3, 7}) is 3 | 7 << 8 = 1795.
// There is room for four ids below 256.
uint32_t Pack(std::initializer_list<uint32_t> categories) {
    uint32_t value = 0, slot = 0;
    for (uint32_t c : categories) value |= c << (8 * slot++);
    return value;
}

class FilterMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        db->layout.firstDataField = 0;
        db->layout.firstCounterField = kDataFields;
    }
    // A ".main" record: head, then one word per data field.
    std::vector<uint8_t> Record(uint32_t ip, uint32_t host, uint32_t category, uint32_t user) {
        std::vector<uint8_t> r(kMainRecordHeadSize + 4 * kDataFields, 0);
        const uint32_t words[] = {ip, host, category, user};
        std::memcpy(r.data() + kMainRecordHeadSize, words, sizeof words);
        return r;
    }
    uint32_t CategoryOf(const std::vector<uint8_t>& r) {
        uint32_t v;
        std::memcpy(&v, r.data() + kMainRecordHeadSize + 4 * kFieldCategory, 4);
        return v;
    }
    bool Match(const FilterSetList& sets, std::vector<uint8_t>& r, bool keep = true) {
        return MatchRecordConditions(db.get(), sets, r.data(), keep);
    }

    DataSetContext db;
};

// Host 5 fails {7} but passes the exclusion of {8}, so one set holding both accepts it. With {5,
// 7} and {7} in two sets the second rejects it, and with it the record. In the first obscured case
// the host is not the excluded 99, so the flag alone causes the rejection.
TEST_F(FilterMatchTest, ClausesOfOneFieldAreAlternativesAndSetsMustAllAccept) {
    struct Case {
        const char* what;
        FilterSetList sets;
        uint32_t host;
        bool accepted;
    } cases[] = {
        {"no filter sets", {}, 5, true},
        {"must match, in the ids", {Set({{kFieldHost, Clause(1, {2, 5, 9})}})}, 5, true},
        {"must match, not in the ids", {Set({{kFieldHost, Clause(1, {2, 9})}})}, 5, false},
        {"must not match, in the ids", {Set({{kFieldHost, Clause(2, {5})}})}, 5, false},
        {"must not match, not in the ids", {Set({{kFieldHost, Clause(2, {6})}})}, 5, true},
        {"value not in the dataset, must match", {Set({{kFieldHost, Clause(1, {kFilterIdNotFound})}})}, 5, false},
        {"value not in the dataset, must not match", {Set({{kFieldHost, Clause(2, {kFilterIdNotFound})}})}, 5, true},
        {"must and must not on one field: either passes",
         {Set({{kFieldHost, Clause(1, {7})}, {kFieldHost, Clause(2, {8})}})}, 5, true},
        {"two field filters on one field widen",
         {Set({{kFieldHost, Clause(1, {7})}, {kFieldHost, Clause(1, {5})}})}, 5, true},
        {"role and ad-hoc filter on one field narrow",
         {Set({{kFieldHost, Clause(1, {5, 7})}}), Set({{kFieldHost, Clause(1, {7})}})}, 5, false},
        {"role and ad-hoc filter both satisfied",
         {Set({{kFieldHost, Clause(1, {5, 7})}}), Set({{kFieldUser, Clause(1, {3})}})}, 5, true},
        {"unknown clause type neither accepts nor rejects", {Set({{kFieldHost, Clause(9, {5})}})}, 5, false},
        {"large ids compare unsigned", {Set({{kFieldHost, Clause(1, {1, 0x80000000u, kFilterIdNotFound})}})},
         0x80000000u, true},
        {"obscured field rejects every record", {Set({{kFieldHost, Clause(2, {99}, true)}})}, 5, false},
        {"obscured clause ends the test before an accepting one",
         {Set({{kFieldHost, Clause(1, {5}, true)}, {kFieldHost, Clause(1, {5})}})}, 5, false},
    };
    for (auto& c : cases) {
        auto r = Record(1, c.host, 0, 3);
        EXPECT_EQ(Match(c.sets, r), c.accepted) << c.what;
    }
}

TEST_F(FilterMatchTest, FieldsThatAreNotDatasetFieldsAreNotTested) {
    // With its flags cleared the field is no longer a dataset field. User 3 is not 42, so the
    // record would be rejected if the clause were still tested.
    db->fields[kFieldUser].flags = 0;
    FilterSetList sets{Set({{kFieldUser, Clause(1, {42})}})};
    auto r = Record(1, 5, 0, 3);
    EXPECT_TRUE(Match(sets, r));
}

// With keep true the value stays whole: one listed slot satisfies must match, and one listed slot
// fails must not match. With keep false the unwanted slots are dropped and the rest move down, so
// 3,7 without 3 becomes 7 in slot 0. If no slot survives, as with 3 alone, the record is rejected
// and its value left as it was.
TEST_F(FilterMatchTest, CategoriesPassByAnySlotAndAreRewrittenOnlyWhenAllowed) {
    struct Case {
        const char* what;
        FilterClause clause;
        uint32_t categories;
        bool keep;
        bool accepted;
        uint32_t after;
    } cases[] = {
        {"must match 7 of 3,7, kept", Clause(1, {7}), Pack({3, 7}), true, true, Pack({3, 7})},
        {"must match 7 of 3,7, rewritten", Clause(1, {7}), Pack({3, 7}), false, true, Pack({7})},
        {"must match 9 of 3,7", Clause(1, {9}), Pack({3, 7}), false, false, Pack({3, 7})},
        {"must not match 3 of 3,7, rewritten", Clause(2, {3}), Pack({3, 7}), false, true, Pack({7})},
        {"must not match 3 of 3 alone", Clause(2, {3}), Pack({3}), false, false, Pack({3})},
        {"must not match 3 of 3,7, kept", Clause(2, {3}), Pack({3, 7}), true, false, Pack({3, 7})},
        {"must not match 9 of 3,7, kept", Clause(2, {9}), Pack({3, 7}), true, true, Pack({3, 7})},
        {"slots after a zero slot are not examined", Clause(1, {7}), Pack({3, 0, 7}), true, false, Pack({3, 0, 7})},
        {"slot 0 is examined even when zero", Clause(1, {0}), 0, false, true, 0},
        {"no category, must not match 5", Clause(2, {5}), 0, false, true, 0},
    };
    for (auto& c : cases) {
        FilterSetList sets{Set({{kFieldCategory, c.clause}})};
        auto r = Record(1, 5, c.categories, 3);
        EXPECT_EQ(Match(sets, r, c.keep), c.accepted) << c.what;
        EXPECT_EQ(CategoryOf(r), c.after) << c.what;
    }
}

// Must match {9} finds neither 3 nor 7. Had it stored its empty result, the next clause would have
// no 3 left to find; instead {3} accepts and cuts the value to 3.
TEST_F(FilterMatchTest, ARejectedCategoryAlternativeLeavesTheValueForTheNext) {
    FilterSetList sets{Set({{kFieldCategory, Clause(1, {9})}, {kFieldCategory, Clause(1, {3})}})};
    auto r = Record(1, 5, Pack({3, 7}), 3);
    EXPECT_TRUE(Match(sets, r, false));
    EXPECT_EQ(CategoryOf(r), Pack({3}));
}

// Unlike the record test, must match on a key drops the other categories even with keep true: {7}
// turns 3,7 into 7. Must not match still follows keep, rejecting 3,7 for {3} when it is true.
TEST_F(FilterMatchTest, SummaryKeysTestEachComponentAgainstItsField) {
    const int32_t fields[] = {kFieldHost, kFieldCategory};
    struct Case {
        const char* what;
        FilterSetList sets;
        uint32_t host, categories;
        bool keep;
        bool accepted;
        uint32_t after;
    } cases[] = {
        {"host must match", {Set({{kFieldHost, Clause(1, {5})}})}, 5, Pack({3}), true, true, Pack({3})},
        {"host must match, other host", {Set({{kFieldHost, Clause(1, {5})}})}, 6, Pack({3}), true, false, Pack({3})},
        {"a field outside the key is passed over", {Set({{kFieldUser, Clause(1, {1})}})}, 6, Pack({3}), true, true, Pack({3})},
        {"must match rewrites even when kept", {Set({{kFieldCategory, Clause(1, {7})}})}, 5, Pack({3, 7}), true, true, Pack({7})},
        {"must not match rewrites when allowed", {Set({{kFieldCategory, Clause(2, {3})}})}, 5, Pack({3, 7}), false, true, Pack({7})},
        {"must not match rejects when kept", {Set({{kFieldCategory, Clause(2, {3})}})}, 5, Pack({3, 7}), true, false, Pack({3, 7})},
        {"obscured host", {Set({{kFieldHost, Clause(2, {1}, true)}})}, 5, Pack({3}), true, false, Pack({3})},
    };
    for (auto& c : cases) {
        uint32_t ids[] = {c.host, c.categories};
        EXPECT_EQ(MatchSummaryKey(c.sets, fields, ids, 2, true, c.keep, 1), c.accepted) << c.what;
        EXPECT_EQ(ids[1], c.after) << c.what;
    }
    // Without the category flag the category component is a plain id.
    FilterSetList sets{Set({{kFieldCategory, Clause(1, {7})}})};
    // Compared as a whole this is 1795, not 7, so the clause rejects it although one of its bytes
    // is 7.
    uint32_t ids[] = {5, Pack({3, 7})};
    EXPECT_FALSE(MatchSummaryKey(sets, fields, ids, 2, false, false, 1));
}

TEST_F(FilterMatchTest, HoursPassByLocalDayOfWeekAndHourOfDay) {
    // The matcher is handed a time already broken down; days count from Sunday as 0, and the
    // members left unset stay zero.
    struct tm sunday10{};
    sunday10.tm_wday = 0;
    sunday10.tm_hour = 10;
    struct tm monday10 = sunday10;
    monday10.tm_wday = 1;
    struct tm sunday23 = sunday10;
    sunday23.tm_hour = 23;
    const FilterSetList sundays{Set({{kDayOfWeekField, Clause(1, {0})}})};
    EXPECT_TRUE(MatchHourConditions(sundays, sunday10));
    EXPECT_FALSE(MatchHourConditions(sundays, monday10));
    // Both clauses sit in one set but on different fields, so Sunday 23:00 passes the day and
    // still fails the hour.
    const FilterSetList sundayMornings{Set({{kDayOfWeekField, Clause(1, {0})}, {kHourOfDayField, Clause(1, {8, 9, 10})}})};
    EXPECT_TRUE(MatchHourConditions(sundayMornings, sunday10));
    EXPECT_FALSE(MatchHourConditions(sundayMornings, sunday23));
    const FilterSetList notAtNight{Set({{kHourOfDayField, Clause(2, {23})}})};
    EXPECT_TRUE(MatchHourConditions(notAtNight, monday10));
    EXPECT_FALSE(MatchHourConditions(notAtNight, sunday23));
    // A field that is neither day nor hour is passed over here, just as one outside a summary key
    // is.
    EXPECT_TRUE(MatchHourConditions({Set({{kFieldHost, Clause(1, {5})}})}, monday10));
    EXPECT_FALSE(MatchHourConditions({Set({{kHourOfDayField, Clause(1, {10}, true)}})}, sunday10));
    EXPECT_FALSE(MatchHourConditions({sundays[0], Set({{kHourOfDayField, Clause(1, {11})}})}, sunday10));
}

}  // namespace
