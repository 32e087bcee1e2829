#include "logdb/mg_crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// Long ranges may be folded rather than table-driven: every length, start
// alignment and split into two updates must give zlib's own value.
TEST(Crc32, EveryLengthAlignmentAndSplitEqualsZlib) {
    std::string bytes(1 << 20, '\0');
    uint32_t seed = 12345;
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    auto zlib = [&](uint32_t crc, size_t at, size_t size) {
        return uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), uInt(size)));
    };
    int mismatches = 0;
    for (size_t at = 0; at < 17; ++at) {
        for (size_t size = 0; size <= 700; ++size) {
            if (Crc32(bytes.data() + at, size) != zlib(0, at, size)) ++mismatches;
            const size_t split = size / 3;
            const uint32_t first = Crc32(bytes.data() + at, split);
            if (Crc32Update(first, bytes.data() + at + split, size - split) != zlib(0, at, size)) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    for (const size_t size : {bytes.size(), bytes.size() - 13, size_t(4096 * 16 + 28)})
        EXPECT_EQ(Crc32(bytes.data(), size), zlib(0, 0, size)) << size;
}
