// The W3C token rule with its separators found a block at a time, against a
// byte-by-byte reading of the same rule, over lines whose tokens, quotes and
// separators fall on every side of the 64-byte blocks. Each line lies at
// the very end of its own allocation, so a read past its terminating NULs
// is caught by the sanitizer build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ingest/mg_w3c_token.h"

namespace {

// The rule read byte by byte: a quoted token runs to the next quote (or the
// line's end), any other to the first byte of code 32 or less; bytes of
// code 1 to 32 then separate.
std::vector<std::string> ReferenceTokens(const std::string& line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    const auto at = [&](size_t k) { return k < line.size() ? static_cast<unsigned char>(line[k]) : 0; };
    while (at(i) != 0) {
        size_t start, end;
        if (at(i) == '"') {
            start = i + 1;
            end = start;
            while (at(end) != 0 && at(end) != '"') ++end;
            i = at(end) == '"' ? end + 2 : end;
        } else {
            start = i;
            end = i;
            while (at(end) > 32) ++end;
            i = at(end) != 0 ? end + 1 : end;
        }
        tokens.push_back(line.substr(start, end - start));
        while (at(i) >= 1 && at(i) <= 32) ++i;
    }
    return tokens;
}

// The tokens of `line` read with NextW3CToken from a copy that ends its
// allocation with the line's two NULs.
std::vector<std::string> ScannedTokens(const std::string& line) {
    const size_t size = line.size() + 2;
    std::unique_ptr<char[]> buffer(new char[size]);
    memcpy(buffer.get(), line.data(), line.size());
    buffer[size - 2] = buffer[size - 1] = '\0';
    char* cursor = buffer.get();
    W3CSeparators separators(cursor, cursor + line.size() + 1);
    std::vector<std::string> tokens;
    char* value;
    int32_t length;
    while (NextW3CToken(cursor, value, length, separators)) {
        EXPECT_EQ(strlen(value), size_t(length)) << "value not cut at its length";
        tokens.emplace_back(value, size_t(length));
    }
    return tokens;
}

TEST(W3CToken, SeparatorsFoundByBlockGiveTheTokensOfTheRule) {
    const std::string filler(150, 'x');
    struct Case {
        const char* what;
        std::string line;
    };
    const std::vector<Case> kCases = {
        {"empty line", ""},
        {"one byte", "a"},
        {"leading separators", "  \t a b"},
        {"trailing separators", "a b \t "},
        {"a token of 63 bytes then one", filler.substr(0, 63).append(" b")},
        {"a token of 64 bytes then one", filler.substr(0, 64).append(" b")},
        {"a token of 65 bytes then one", filler.substr(0, 65).append(" b")},
        {"a token over three blocks", "a " + filler + " " + filler + " z"},
        {"a separator at byte 63 and 64", filler.substr(0, 63) + "  " + filler.substr(0, 10)},
        {"a quoted token across a block", "a \"" + filler.substr(0, 70) + " q\" b"},
        {"a quote closed at the line's end", "a \"q r\""},
        {"an unclosed quote", "a \"q r"},
        {"an empty quoted token", "\"\" a"},
        {"bytes of 128 and above inside tokens", "\xc3\xa9t\xc3\xa9 \xff\x80 z"},
        {"control bytes separate",
         "a\x01\x1f"
         "b\x7f"
         "c"},
        {"code 32 and 33 at the edge", "a !b ! !"},
    };
    for (const Case& c : kCases) EXPECT_EQ(ScannedTokens(c.line), ReferenceTokens(c.line)) << c.what;

    // Lines of random tokens and separators, from a fixed seed.
    std::mt19937 random(20261213);
    const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int round = 0; round < 2000; ++round) {
        std::string line;
        const uint32_t tokens = pick(40);
        for (uint32_t t = 0; t < tokens; ++t) {
            if (pick(6) == 0) line += '"';
            const uint32_t length = pick(5) == 0 ? pick(140) : pick(16);
            for (uint32_t k = 0; k < length; ++k) {
                const uint32_t kind = pick(20);
                line += kind == 0 ? char(128 + pick(128)) : kind == 1 ? '"' : char('!' + pick(94));
            }
            const uint32_t separators = 1 + pick(3);
            for (uint32_t k = 0; k < separators; ++k) line += pick(4) == 0 ? char(1 + pick(32)) : ' ';
        }
        ASSERT_EQ(ScannedTokens(line), ReferenceTokens(line)) << "round " << round;
    }
}

}  // namespace
