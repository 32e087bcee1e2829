/*
 * Checks how a node's text value is turned into numbers, booleans, bounded copies, translated text
 * and times, and how the setters write it back. Most tests walk a table and build a fresh node per
 * row, so no row depends on another. Two things reach beyond a single node: the translation
 * look-up is shared by the whole class and has to be restored, and a write to a child shows in the
 * version of its root. The clock is fixed so that "now" has a known text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"

namespace {

class CfgValueTest : public ::testing::Test {
protected:
    JournalCapture journal{JL_NOR};
    FixedClock clock{1700000000};
};

// The type T selects the GetNodeValue overload. A refused read becomes nullopt, which keeps it
// apart from a value that really reads as 0.
template <typename T>
std::optional<T> Read(const char* value) {
    CfgNode node("n", value);
    T out{};
    if (!node.GetNodeValue(out)) return std::nullopt;
    return out;
}

TEST_F(CfgValueTest, NumberReaders) {
    struct Case {
        const char* value;
        std::optional<int> i;
        // The unsigned readers refuse a minus sign outright, and they stop at the largest signed
        // value: 3000000000 would fit into 32 unsigned bits but reads as 2147483647.
        std::optional<unsigned> u;
        std::optional<int64_t> i64;
        // Only this reader takes a leading point or an exponent. "1.9e2" is 190 here, while the
        // integer readers stop at the point and give 1.
        std::optional<double> d;
    };
    const auto no = std::nullopt;
    const Case kCases[] = {
        {"  42abc", 42, 42u, 42, 42.0},
        {"-7", -7, no, -7, -7.0},
        {"+7", 7, 7u, 7, 7.0},
        {"3000000000", INT_MAX, 2147483647u, 3000000000LL, 3e9},
        {"-3000000000", INT_MIN, no, -3000000000LL, -3e9},
        {"99999999999999999999", INT_MAX, 2147483647u, INT64_MAX, 1e20},
        {"abc", no, no, no, no},
        {"", no, no, no, no},
        {" \t\r\n\v\f", no, no, no, no},
        {"\t\n 12", 12, 12u, 12, 12.0},
        {".5", no, no, no, 0.5},
        {"-x", 0, no, 0, 0.0},  // the sign is accepted; the conversion reads nothing
        {"\xA0" "5", no, no, no, no},  // a high-bit byte ends the blanks
        {"1.9e2", 1, 1u, 1, 190.0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Read<int>(c.value), c.i) << "'" << c.value << "'";
        EXPECT_EQ(Read<unsigned>(c.value), c.u) << "'" << c.value << "'";
        EXPECT_EQ(Read<int64_t>(c.value), c.i64) << "'" << c.value << "'";
        EXPECT_EQ(Read<double>(c.value), c.d) << "'" << c.value << "'";
    }
    // The same ceiling in 64 bits: the largest unsigned value comes back as the largest signed
    // one.
    EXPECT_EQ(Read<uint64_t>("18446744073709551615"), uint64_t(INT64_MAX));
    EXPECT_EQ(Read<uint64_t>("-1"), std::nullopt);
    EXPECT_EQ(Read<uint64_t>("+12"), 12u);

    CfgNode node("n", "junk");
    int kept = 5;
    EXPECT_FALSE(node.GetNodeValue(kept));
    // A refused read leaves the caller's variable as it was, so a default set beforehand survives.
    EXPECT_EQ(kept, 5);
    EXPECT_EQ(node.GetNodeIntValue(-1), -1);
    node.SetNodeValue(" 9", false);
    EXPECT_EQ(node.GetNodeIntValue(-1), 9);
}

TEST_F(CfgValueTest, BooleanReader) {
    struct Case {
        const char* value;
        std::optional<bool> expected;
    };
    // The word true is looked for anywhere and first, so "untrue", "false and true" and "0true"
    // are all true. Then comes false, and last a leading 0 or 1 after blanks. Mixed case such as
    // "tRuE" is not recognised.
    const Case kCases[] = {
        {"TRUE", true},   {"  0", false},        {"1x", true},        {"yes", std::nullopt},
        {"", std::nullopt}, {"untrue", true},    {"false and true", true}, {"False", false},
        {"2", std::nullopt}, {"  falsehood", false}, {"0true", true}, {"tRuE", std::nullopt},
        {"FALSE", false}, {" 1", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(Read<bool>(c.value), c.expected) << "'" << c.value << "'";
}

TEST_F(CfgValueTest, TextCopiesAreBounded) {
    CfgNode node("name_long", "0123456789");
    char buffer[16];
    // The filler makes it visible when a call writes nothing, as the check on a size of 0 needs.
    memset(buffer, 'z', sizeof buffer);
    // The size counts the terminator, so 4 leaves room for three characters.
    EXPECT_TRUE(node.GetNodeValue(buffer, 4));
    EXPECT_STREQ(buffer, "012");
    memset(buffer, 'z', sizeof buffer);
    EXPECT_FALSE(node.GetNodeValue(buffer, 0));
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_FALSE(node.GetNodeValue(nullptr, 4));
    EXPECT_TRUE(node.GetNodeName(buffer, 5));
    EXPECT_STREQ(buffer, "name");
    EXPECT_FALSE(node.GetNodeName(buffer, 0));
    std::string text;
    EXPECT_TRUE(node.GetNodeValue(text));
    EXPECT_EQ(text, "0123456789");
    EXPECT_TRUE(node.GetNodeName(text));
    EXPECT_EQ(text, "name_long");
}

TEST_F(CfgValueTest, CompareNodeValueIsByteOrder) {
    struct Case {
        const char* value;
        const char* text;
        int sign;
    };
    // Bytes compare as unsigned: 0xFF sorts after "a", where a signed char would put it before. A
    // null text sorts before "a".
    const Case kCases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1},
                           {"\xFF", "a", 1},  {"", "", 0},        {"a", nullptr, 1},  {"B", "a", -1}};
    for (const auto& c : kCases) {
        CfgNode node("n", c.value);
        int r = node.CompareNodeValue(c.text);
        // Reduced to -1, 0 or 1, because only the sign of the result is promised.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.value;
    }
}

TEST_F(CfgValueTest, FormattedValueTurnsEscapesIntoControls) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Two backslashes are not an escape of their own: in the third case the first is kept and the
    // second joins the n, giving a backslash and a line feed. An unknown pair or a lone backslash
    // at the end stays as it is.
    const Case kCases[] = {
        {"a\\nb", "a\nb"},       {"\\r\\t", "\r\t"},  {"\\\\n", "\\\n"}, {"\\x", "\\x"},
        {"end\\", "end\\"},       {"", ""},            {"plain", "plain"},
    };
    for (const auto& c : kCases) {
        CfgNode node("n", c.value);
        // Old content must be replaced even when the node's value is empty.
        std::string out = "stale";
        EXPECT_TRUE(node.GetNodeFormattedValue(out));
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

int g_lookups = 0;
// Counts its calls so that a test can show when no look-up took place. The result is allocated by
// strdup, so whoever receives it has to free it; null means that there is no translation.
char* FakeTranslate(const char* key, const char* user) {
    ++g_lookups;
    if (strcmp(key, "_unknown") == 0) return nullptr;
    std::string text = std::string("text of ") + key + " for " + (user ? user : "-");
    return strdup(text.c_str());
}

TEST_F(CfgValueTest, TranslatedValuesGoThroughTheLanguageLookup) {
    CfgNode key("n", "_key");
    CfgNode plain("n", "plain");
    CfgNode unknown("n", "_unknown");
    std::string out;
    // No language look-up installed yet: the key stands for itself.
    EXPECT_TRUE(key.GetNodeTranslatedValue("bob", out));
    EXPECT_EQ(out, "_key");

    CfgNode::TranslateFn previous = CfgNode::SetTranslateLookup(FakeTranslate);
    g_lookups = 0;
    EXPECT_TRUE(key.GetNodeTranslatedValue("bob", out));
    EXPECT_EQ(out, "text of _key for bob");
    EXPECT_TRUE(plain.GetNodeTranslatedValue("bob", out));
    EXPECT_EQ(out, "plain");
    EXPECT_EQ(g_lookups, 1);  // values without "_" are never looked up
    // The look-up answers null, so the key itself is returned, and a null user is accepted.
    EXPECT_TRUE(unknown.GetNodeTranslatedValue(nullptr, out));
    EXPECT_EQ(out, "_unknown");
    // The look-up outlives the test. The checks above are EXPECTs, which go on after a failure, so
    // this line is still reached.
    CfgNode::SetTranslateLookup(previous);
}

TEST_F(CfgValueTest, FormattedTimes) {
    CfgNode node("t", "");
    // 86400 seconds are one day after the epoch, and the text shows midnight, so times are written
    // in UTC.
    EXPECT_TRUE(node.SetNodeValue_time_Formatted(86400));
    EXPECT_EQ(node.Value(), "01/02/1970 00:00:00");
    int64_t seconds = 0;
    EXPECT_TRUE(node.GetNodeValue_time_Formatted(seconds));
    EXPECT_EQ(seconds, 86400);
    // Zero stands for the current time, here the 1700000000 of the fixed clock, so the epoch
    // itself cannot be written through this setter.
    EXPECT_TRUE(node.SetNodeValue_time_Formatted(0));  // now
    EXPECT_EQ(node.Value(), "11/14/2023 22:13:20");
    EXPECT_TRUE(node.SetNodeValue_time_Formatted(32535215999));  // the end of 3000
    EXPECT_EQ(node.Value(), "12/31/3000 23:59:59");

    struct Case {
        const char* value;
        std::optional<int64_t> expected;
    };
    // Leading zeros are optional and text after the seconds is ignored. A time before the epoch
    // reads as 0, not as a negative number. An hour of 25 is simply multiplied out, 25 * 3600 =
    // 90000, but the month must lie between 1 and 12.
    const Case kCases[] = {
        {"07/04/2021 13:05:09", 1625403909},
        {"7/4/2021 13:5:9 and more", 1625403909},
        {"02/29/2000 00:00:00", 951782400},
        {"03/01/2000 00:00:00", 951868800},
        {"12/31/1969 23:59:59", 0},
        {"01/01/1970 00:00:-1", 0},
        {"01/01/1970 00:00:00", 0},
        {"01/01/1970 25:00:00", 90000},  // fields are not normalised
        {"13/01/2020 00:00:00", std::nullopt},  // no thirteenth month
        {"00/01/2020 00:00:00", std::nullopt},
        {"07/04/2021", std::nullopt},
        {"07-04-2021 13:05:09", std::nullopt},
        {"", std::nullopt},
        {"99999999999/1/1 0:0:0", std::nullopt},
        {"1/1/99999999999 0:0:0", 67767976201996800},  // the year saturates
    };
    for (const auto& c : kCases) {
        CfgNode t("t", c.value);
        int64_t out = -1;
        bool ok = t.GetNodeValue_time_Formatted(out);
        EXPECT_EQ(ok ? std::optional<int64_t>(out) : std::nullopt, c.expected) << c.value;
    }
}

TEST_F(CfgValueTest, WritersStampUnlessTold) {
    CfgNode root("r", "");
    CfgNode* leaf = root.AddNode("leaf", "same");
    // The leaf is written but the root's version is read, so a stamp has to travel up to the root.
    uint32_t before = root.GetVersion();
    EXPECT_TRUE(leaf->SetNodeValue("same", true));  // unchanged, still stamped
    EXPECT_GT(root.GetVersion(), before);
    before = root.GetVersion();
    EXPECT_TRUE(leaf->SetNodeValue("other", false));
    EXPECT_EQ(root.GetVersion(), before);
    EXPECT_EQ(leaf->Value(), "other");
    // A null text is accepted and empties the value.
    EXPECT_TRUE(leaf->SetNodeValue(nullptr, true));
    EXPECT_EQ(leaf->Value(), "");
    EXPECT_TRUE(leaf->SetNodeValue(-42));
    EXPECT_EQ(leaf->Value(), "-42");
    EXPECT_TRUE(leaf->SetNodeValue(int64_t(-9000000000)));
    EXPECT_EQ(leaf->Value(), "-9000000000");
    // With this flag set, even a setter that would normally stamp leaves the root's version alone.
    leaf->SetNoTouchFlag(true);
    before = root.GetVersion();
    EXPECT_TRUE(leaf->SetNodeValue_time_Formatted(60));
    EXPECT_EQ(root.GetVersion(), before);
}

}  // namespace
