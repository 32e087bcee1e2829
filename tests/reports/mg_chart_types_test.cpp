/*
 * Checks that IsChartTypeName accepts the listed names only in their exact spelling and refuses
 * null, and pins the default and the seventh name.
 */
#include "reports/mg_chart_types.h"

#include <gtest/gtest.h>

TEST(ChartTypeNames, ExactCaseSensitiveMembership) {
    for (const char* name : ChartTypeNames) EXPECT_TRUE(IsChartTypeName(name)) << name;
    for (const char* refused : {"pie", "PIE", "Pie ", "Pi", "", "stackbar", "StackedBar", "Stackbar\n"})
        EXPECT_FALSE(IsChartTypeName(refused)) << refused;
    EXPECT_FALSE(IsChartTypeName(nullptr));
    EXPECT_STREQ(kDefaultChartTypeName, "Pie");
    EXPECT_STREQ(ChartTypeNames[6], "Stackcolumn");
}
