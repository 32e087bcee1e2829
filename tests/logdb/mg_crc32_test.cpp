#include "logdb/mg_crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Crc32, KnownValuesAndPiecewiseUpdate) {
    // The check value of the standard CRC-32 and the empty range.
    EXPECT_EQ(0xCBF43926u, Crc32("123456789", 9));
    EXPECT_EQ(0u, Crc32("", 0));
    const std::string text = "the quick brown fox";
    const uint32_t whole = Crc32(text.data(), text.size());
    EXPECT_EQ(whole, Crc32Update(Crc32(text.data(), 4), text.data() + 4, text.size() - 4));
}
