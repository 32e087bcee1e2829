/*
 * Checks the text layer of the configuration format: cutting a buffer into trimmed lines, taking
 * one token from a line, and deciding when a value or name needs quotes or escapes. The token
 * reader also judges the writing side: ReadBackQuoted puts text between quotes and
 * ExtractLineToken has to return the same bytes. Tables hold the chosen edge cases, and a seeded
 * random run mixes the awkward characters further.
 */
#include "settings/mg_cfg_lexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "settings/cfg_test_support.h"

namespace {

std::vector<std::string> Split(const std::string& text, bool keepAll) {
    std::vector<std::string> lines;
    EXPECT_TRUE(ConvertCstringToLineVector(text.c_str(), text.size(), lines, keepAll));
    return lines;
}

TEST(ConvertCstringToLineVector, TrimsAndKeepsOrDropsBlankAndCommentLines) {
    const std::string text = "  a = \"1\"  \r\n\n\t# note\n}\t\r\nlast";
    EXPECT_EQ(Split(text, true), (std::vector<std::string>{"a = \"1\"", "", "# note", "}", "last"}));
    EXPECT_EQ(Split(text, false), (std::vector<std::string>{"a = \"1\"", "}", "last"}));
    EXPECT_TRUE(Split("", true).empty());
    // A final line feed ends the last line and opens no empty one, so this gives one line, not
    // two.
    EXPECT_EQ(Split("x\n", true), (std::vector<std::string>{"x"}));
    // UTF-8 bytes are never blanks, so they survive at either end.
    EXPECT_EQ(Split("\xc2\xa0x\xc2\xa0", true), (std::vector<std::string>{"\xc2\xa0x\xc2\xa0"}));
}

TEST(ConvertCstringToLineVector, RefusesNullAndUnterminatedTextAndStopsAtNul) {
    std::vector<std::string> lines{"kept"};
    EXPECT_FALSE(ConvertCstringToLineVector(nullptr, 0, lines, true));
    const char raw[4] = {'a', 'b', 'c', 'd'};
    // With length 3 the byte at index 3 is 'd' instead of a zero, so the text counts as
    // unterminated. The array has that fourth byte so the check stays in bounds.
    EXPECT_FALSE(ConvertCstringToLineVector(raw, 3, lines, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"kept"}));
    const char withNul[] = "a\n\0b\n";
    lines.clear();
    // The length is 5, without the literal's own closing zero. Reading ends at the zero at index
    // 2, so b is dropped and the call still succeeds.
    EXPECT_TRUE(ConvertCstringToLineVector(withNul, sizeof withNul - 1, lines, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
}

TEST(ExtractLineToken, Cases) {
    // next is where a following call resumes: 5 for the quoted "a b" with more text behind it,
    // just past the closing quote, or kCfgNoPosition once the line is used up. endOfLine tells a
    // blank or comment line from a broken quoted token, since both return false.
    struct Case {
        const char* line;
        size_t start;
        bool quotesAllowed;
        bool result;
        const char* token;
        size_t next;
        bool quoted;
        bool endOfLine;
    } const kCases[] = {
        {"abc def", 0, true, true, "abc", 3, false, false},
        {"abc#x", 0, true, true, "abc", 3, false, false},
        {"  # comment", 0, true, false, "", kCfgNoPosition, false, true},
        {"", 0, true, false, "", kCfgNoPosition, false, true},
        {"abc", kCfgNoPosition, true, false, "", kCfgNoPosition, false, true},
        {"\"a b\" = x", 0, true, true, "a b", 5, true, false},
        {"\"a b\"", 0, true, true, "a b", kCfgNoPosition, true, false},
        {"\"a b\"", 0, false, true, "\"a", 2, false, false},
        {"\"x\"y", 0, true, false, "", kCfgNoPosition, true, false},
        {"\"x", 0, true, false, "", kCfgNoPosition, true, false},
        {"\"a\\\"b\\\"\"", 0, true, true, "a\\\"b\\\"", kCfgNoPosition, true, false},
        {"\"a\\\\\"", 0, true, true, "a\\\\", kCfgNoPosition, true, false},
        {"\"\" x", 0, true, true, "", 2, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        std::string token = "junk";
        size_t next = 99;
        bool quoted = true, endOfLine = true;
        EXPECT_EQ(ExtractLineToken(c.line, c.start, c.quotesAllowed, token, next, quoted, endOfLine), c.result);
        if (c.result) {
            EXPECT_EQ(token, c.token);
            EXPECT_EQ(next, c.next);
        }
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_EQ(endOfLine, c.endOfLine);
    }
}

// A name or value is written so that ExtractLineToken gives it back.
std::string ReadBackQuoted(const std::string& text) {
    std::string line = "\"" + text + "\"";
    std::string token;
    size_t next;
    bool quoted, endOfLine;
    // A position left over means the quotes closed early: the text x" y would give the token x and
    // next 3.
    if (!ExtractLineToken(line, 0, true, token, next, quoted, endOfLine) || next != kCfgNoPosition)
        return "<unreadable>";
    return token;
}

TEST(CfgValueEscape, ReadableValuesStayVerbatimOthersRoundTrip) {
    // What matters is the run of backslashes before a quote or the end. An even run pairs up, so
    // the closing quote still closes; an odd run at the end would escape that quote and leave the
    // token open.
    struct Case {
        std::string value;
        bool needsEscape;
    } const kCases[] = {
        {"", false},
        {"plain", false},
        {"say \\\"hi\\\"", false},     // quotes held escaped, as the tree keeps them
        {"ends in two \\\\", false},
        {"line\\nbreak", false},       // the two characters, not a line feed
        {"caf\xc3\xa9 #1", false},
        {"tab\there\rcr", false},
        {"raw \"quote", true},
        {"\"", true},
        {"ends in \\", true},
        {"three \\\\\\", true},
        {"even then quote \\\\\"", true},
        {"line\nfeed", true},
        {"\n", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(CfgValueNeedsEscape(c.value), c.needsEscape);
        if (!c.needsEscape) {
            EXPECT_EQ(ReadBackQuoted(c.value), c.value);
            continue;
        }
        const std::string escaped = EscapeCfgValue(c.value);
        EXPECT_FALSE(CfgValueNeedsEscape(escaped));
        std::string back;
        ASSERT_TRUE(UnescapeCfgValue(ReadBackQuoted(escaped), back));
        EXPECT_EQ(back, c.value);
    }
    std::string out;
    EXPECT_FALSE(UnescapeCfgValue("bad \\x", out));
    EXPECT_FALSE(UnescapeCfgValue("trailing \\", out));
}

TEST(CfgValueEscape, RandomValuesRoundTrip) {
    // A fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const std::string alphabet = "ab \\\"\n\r\t#{}=\xc3\xa9";
    for (int i = 0; i < 2000; ++i) {
        std::string value;
        for (int n = rng() % 12; n > 0; --n) value += alphabet[rng() % alphabet.size()];
        const std::string written = CfgValueNeedsEscape(value) ? EscapeCfgValue(value) : value;
        std::string back = ReadBackQuoted(written);
        // The written text carries no mark of having been escaped, so the original value decides
        // whether to decode.
        if (CfgValueNeedsEscape(value)) {
            std::string decoded;
            ASSERT_TRUE(UnescapeCfgValue(back, decoded));
            back = decoded;
        }
        ASSERT_EQ(back, value);
    }
}

TEST(IsWritableNodeName, Cases) {
    // A blank or # forces quotes, and then the name must also be readable between them. So a"b can
    // be written bare, while two "quotes" cannot be written at all: its blank forces quotes and
    // its own quotes would close them early.
    struct Case {
        const char* name;
        bool needsQuotes;
        bool writable;
    } const kCases[] = {
        {"plain", false, true},
        {"my name", true, true},
        {"a#b", true, true},
        {"a\\\"b", true, true},
        {"a\"b", false, true},
        {"\xe6\x97\xa5\xe6\x9c\xac", false, true},
        {"}", false, true},
        {"\"lead", false, false},
        {"\"lead blank", true, false},
        {"odd end \\", true, false},
        {"bare\\", false, true},
        {"two \"quotes\"", true, false},
        {"line\nfeed", true, false},
        {"", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CfgNameNeedsQuotes(c.name), c.needsQuotes);
        EXPECT_EQ(IsWritableNodeName(c.name), c.writable);
        if (c.writable && c.needsQuotes) {
            EXPECT_EQ(ReadBackQuoted(c.name), c.name);
        }
    }
    EXPECT_FALSE(IsWritableNodeName(static_cast<const char*>(nullptr)));
}

}  // namespace
