#include <gtest/gtest.h>

#include "core/mg_journal.h"

TEST(Journal, FunctionNameDropsReturnTypeAndParameters) {
    EXPECT_STREQ(JournalFunctionName("bool JournalDest_File::Write(const JournalEntry&)"),
                 "JournalDest_File::Write");
}
