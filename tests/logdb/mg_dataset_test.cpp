// Datasets (stand-in): registration in the context with its processing
// step, and interning of texts.
#include "logdb/mg_dataset.h"

#include <gtest/gtest.h>

#include <string>

#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "support/journal_capture.h"

namespace {

class DataSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AddDatabaseField(&context, "c_ip", DFF_DATASET_FIELD | DFF_IP_FIELD));
        ASSERT_TRUE(AddDatabaseField(&context, "cs_host", DFF_DATASET_FIELD));
        ASSERT_TRUE(AddDatabaseField(&context, "sc_filter_category", DFF_DATASET_FIELD | DFF_CATEGORY_FIELD));
    }
    Profile profile;
    ProfileContext context{&profile};
};

TEST_F(DataSetTest, RegistrationSetsTheRowAndAppendsTheStep) {
    ASSERT_EQ(CreateDataSet(&context, DST_STRING, 1, -1, -1, true), RC_SUCCESS);
    ASSERT_EQ(CreateDataSet(&context, DST_STRING, 2, -1, -1, true), RC_SUCCESS);
    ASSERT_EQ(CreateDataSet(&context, DST_TRIPLET, 0, 1, 2, true), RC_SUCCESS);
    EXPECT_EQ(context.fields[1].dataSetIndex, 0);
    EXPECT_EQ(context.fields[2].dataSetIndex, 1);
    ASSERT_EQ(context.multiDataSets.size(), 1u);
    const DataSet* triplet = context.multiDataSets[0];
    EXPECT_STREQ(triplet->tag, "=DATSET");
    EXPECT_EQ(triplet->context, &context);
    ASSERT_EQ(context.stepCount, 3u);
    EXPECT_EQ(context.steps[0].kind, uint32_t(SK_SINGLE));
    EXPECT_EQ(context.steps[1].kind, uint32_t(SK_CATEGORY));
    EXPECT_EQ(context.steps[1].argument, 2u);
    EXPECT_EQ(context.steps[2].kind, uint32_t(SK_TRIPLET_CATEGORY));
    EXPECT_EQ(context.steps[2].argument, 0u);
    char ids[kDataSetFieldIdsSize];
    EXPECT_STREQ(FormatDataSetFieldIds(triplet, ids), "000102");
    EXPECT_EQ(CreateDataSet(&context, DST_SINGLE, 0, -1, -1, false), RC_INVALID_SETTING);
}

TEST_F(DataSetTest, ArraysGrowByTheDesignSteps) {
    for (int i = 0; i < 26; ++i) ASSERT_EQ(CreateDataSet(&context, DST_STRING, 1, -1, -1, true), RC_SUCCESS);
    EXPECT_EQ(context.singleDataSets.capacity(), size_t(kSingleDataSetsInitialCapacity + kDataSetsGrowth));
    ASSERT_EQ(CreateDataSet(&context, DST_PAIR, 1, 2, -1, true), RC_SUCCESS);
    EXPECT_EQ(context.multiDataSets.capacity(), size_t(kMultiDataSetsInitialCapacity));
    // Once every step is used, no dataset can be added.
    context.stepCount = kMaxProcessingSteps;
    EXPECT_EQ(CreateDataSet(&context, DST_STRING, 1, -1, -1, true), RC_INVALID_SETTING);
    EXPECT_EQ(context.singleDataSets.size(), 26u);
}

TEST_F(DataSetTest, StringToIdHandsOutIdsInOrderOfFirstUse) {
    JournalCapture journal(JL_NOR);
    ASSERT_EQ(CreateDataSet(&context, DST_STRING, 1, -1, -1, true), RC_SUCCESS);
    ASSERT_EQ(CreateDataSet(&context, DST_IPV4, 0, -1, -1, true), RC_SUCCESS);
    ASSERT_EQ(CreateDataSet(&context, DST_PAIR, 0, 1, -1, true), RC_SUCCESS);
    DataSet* hosts = context.singleDataSets[0];
    DataSet* addresses = context.singleDataSets[1];
    EXPECT_EQ(StringToId(hosts, "a.com", 5), 1u);
    EXPECT_EQ(StringToId(hosts, "b.com", 5), 2u);
    EXPECT_EQ(StringToId(hosts, "a.com", 5), 1u);
    EXPECT_EQ(StringToId(hosts, "A.com", 5), 3u);  // no case folding
    EXPECT_EQ(StringToId(hosts, "", 0), 0u);
    EXPECT_EQ(StringToId(hosts, "", 3), 0u);
    EXPECT_EQ(StringToId(hosts, nullptr, 3), 0u);
    EXPECT_TRUE(journal.Find("'StringToId' received NULL string argument with non-zero (3) length argument"));
    const std::string longText(9000, 'x');
    const uint32_t cut = StringToId(hosts, longText.c_str(), int32_t(longText.size()));
    EXPECT_EQ(cut, 4u);
    EXPECT_EQ(StringToId(hosts, (std::string(8188, 'x') + "...").c_str(), 8191), cut);
    EXPECT_EQ(StringToId(addresses, "10.0.0.1", 8), 1u);
    EXPECT_EQ(StringToId(addresses, "not an address", 14), 0u);
    EXPECT_EQ(StringToId(addresses, "10.0.0.1", 8), 1u);
    EXPECT_EQ(StringToId(context.multiDataSets[0], "x", 1), 0u);
}

}  // namespace
