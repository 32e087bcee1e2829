// Report cell formatting: escaping (checked by a real JSON parser),
// obscured and punycode values, the composed URL, calculated columns and
// the category names of a host.
#include "reports/mg_report_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_punycode_url.h"
#include "settings/settings_root_support.h"
#include "support/shell.h"

namespace {

constexpr const char* kDatabase = "db1";
constexpr const char* kRole = "analysts";

// Role analysts obscures cs_uri_query and cs_username for db1 but not cs_host. The tests need that
// difference: a host on its own is shown in clear, while a composed URL that contains the query is
// hidden as a whole.
const char* const kSettings = R"(
roles = {
  analysts = {
    databases = {
      0 = {
        database = "db1"
        fieldsToObscure = {
          0 = "cs_uri_query"
          1 = "cs_username"
        }
      }
    }
  }
}
dbfields = {
  cs_uri_query = {
    dataset_field = "true"
  }
  cs_username = {
    dataset_field = "true"
  }
  cs_host = {
    dataset_field = "true"
  }
}
)";

// Calls EscapeReportText on a buffer one byte longer than the room it is told of. The buffer
// starts as all '#', so a write past the room shows in the spare last byte. For "abcdef" with room
// 4 the text takes bytes 0 to 2, the terminator byte 3, and byte 4 must still be '#'.
std::string Format(const ReportFormatScope& scope, const char* text, size_t room = 256) {
    std::vector<char> out(room + 1, '#');
    const size_t n = EscapeReportText(scope, out.data(), room, text);
    if (room == 0) {
        EXPECT_EQ(out[0], '#');
        return {};
    }
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[room], '#');  // nothing beyond the room
    return std::string(out.data(), n);
}

// Parses `document` with Python's JSON parser and returns what it printed
// (the decoded strings, one per line, as Python's repr of bytes), or the
// parser's complaint.
std::string ParseWithPython(const std::string& document, const std::string& dir) {
    const std::string path = dir + "/cells.json";
    std::ofstream(path, std::ios::binary) << document;
    // Reading the file as UTF-8 is strict, so one ill-formed byte fails the whole load. The repr
    // of the encoded bytes keeps each string on one ASCII line, even one with a line break in it,
    // and 2>&1 puts a parser error into the returned text.
    const std::string command =
        "python3 -c \"import json,sys; [print(repr(s.encode('utf-8'))) for s in "
        "json.load(open(sys.argv[1], encoding='utf-8'))]\" " + path + " 2>&1";
    return Shell(command);
}

// `text` as Python prints the repr of its bytes (b'...').
std::string PythonBytesRepr(const std::string& text) {
    std::string line = "b'";
    // The unsigned type matters: as a negative signed char, byte 0xC3 would print as \xffffffc3
    // instead of \xc3.
    for (unsigned char c : text) {
        char hex[8];
        if (c == '\\') line += "\\\\";
        else if (c == '\'') line += "\\'";
        else if (c == '\t') line += "\\t";
        else if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else if (c < 0x20 || c >= 0x7f) { snprintf(hex, sizeof hex, "\\x%02x", c); line += hex; }
        else line += char(c);
    }
    return line + "'";
}

class ReportFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.Load(kSettings);
        browser.context = db.get();
        // The copy is taken after the context is set, so both scopes use the same db. What a test
        // later sets on browser, such as obscurer or decodePunycode, does not reach csv.
        csv = browser;
        csv.format = ROF_CSV;
    }

    SettingsRoot settings;
    DataSetContext db;
    ReportFormatScope browser;
    ReportFormatScope csv;
};

TEST_F(ReportFormatTest, BrowserTextsAreValidJsonStringBodiesAndOtherFormatsCopy) {
    const std::vector<std::string> texts = {
        "plain", "say \"hi\"", "C:\\dir\\file", "tab\there", "cr\rlf\nend", "bell\x07 and \x1f",
        "\xc3\xa9t\xc3\xa9", "", "\\\"", "</script>",
    };
    std::string document = "[";
    for (const std::string& t : texts) {
        if (document.size() > 1) document += ",";
        document += "\"" + Format(browser, t.c_str()) + "\"";
        EXPECT_EQ(Format(csv, t.c_str()), t);
    }
    document += "]";
    std::string expected;
    for (const std::string& t : texts) expected += PythonBytesRepr(t) + "\n";
    EXPECT_EQ(ParseWithPython(document, db.dir.path()), expected) << document;
    // A parser accepts several escapes for one character, so the round trip alone does not fix the
    // spelling. This line does: short forms where JSON has them, and six characters for the
    // control byte 1.
    EXPECT_EQ(Format(browser, "a\"b\\c\td\re\nf\x01"), "a\\\"b\\\\c\\td\\re\\nf\\u0001");
}

// Log values are the log's bytes: for the browser each ill-formed UTF-8
// sequence becomes one U+FFFD per maximal subpart, so a strict reader takes
// the document; other formats copy the bytes.
TEST_F(ReportFormatTest, IllFormedUtf8BecomesTheReplacementCharacterForTheBrowser) {
#define R "\xEF\xBF\xBD"
    struct Case {
        const char* what;
        const char* text;
        const char* browser;
    };
    // A maximal subpart is the longest start of a valid sequence. After 0xED only 0x80 to 0x9F may
    // follow, so the surrogate ED A0 80 breaks at once and gives three replacements. E2 82 is a
    // valid start that lacks its last byte, so it gives one. The last text is split before the b
    // because \xC2b would be read as one hex escape.
    const Case kCases[] = {
        {"two bytes", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC 5 \xEF\xBF\xBD", "\xE2\x82\xAC 5 \xEF\xBF\xBD"},
        {"four bytes", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"a Latin-1 log", "caf\xE9 cr\xE8me", "caf" R " cr" R "me"},
        {"overlong", "\xC0\xAF \xE0\x80\xAF \xF0\x8F\xBF\xBF", R R " " R R R " " R R R R},
        {"surrogate", "\xED\xA0\x80", R R R},
        {"past U+10FFFF", "\xF4\x90\x80\x80 \xF8\xFF", R R R R " " R R},
        {"cut short", "x\xE2\x82 \xF0\x9F\x98", "x" R " " R},
        {"stray continuation", "\x80-\xBF", R "-" R},
        {"maximal subparts", "a\xF1\x80\x80\xE1\x80\xC2" "b", "a" R R R "b"},
    };
#undef R
    std::string document = "[";
    std::string expected;
    for (const Case& c : kCases) {
        EXPECT_EQ(Format(browser, c.text), c.browser) << c.what;
        EXPECT_EQ(Format(csv, c.text), c.text) << c.what;
        if (document.size() > 1) document += ",";
        document += "\"" + Format(browser, c.text) + "\"";
        expected += PythonBytesRepr(c.browser) + "\n";
    }
    document += "]";
    EXPECT_EQ(ParseWithPython(document, db.dir.path()), expected);
}

TEST_F(ReportFormatTest, CutsKeepTheRoomAndNeverSplitAnEscape) {
    EXPECT_EQ(Format(browser, "abcdef", 4), "abc");
    // A cut ends the text: the c after the quote would still fit in the byte left over, but it is
    // not taken.
    EXPECT_EQ(Format(browser, "ab\"c", 4), "ab");       // \" would need 2 more
    EXPECT_EQ(Format(browser, "ab\"c", 5), "ab\\\"");
    EXPECT_EQ(Format(browser, "a\x01", 7), "a");        // \u0001 needs 6
    // Nor a character, nor its replacement.
    EXPECT_EQ(Format(browser, "ab\xE2\x82\xAC", 5), "ab");
    EXPECT_EQ(Format(browser, "ab\xE2\x82\xAC", 6), "ab\xE2\x82\xAC");
    // An ill-formed byte counts by what is written for it. 2 + 3 + 1 makes 6, so room 5 drops it
    // although the input byte alone would fit.
    EXPECT_EQ(Format(browser, "ab\xFF", 5), "ab");
    EXPECT_EQ(Format(browser, "ab\xFF", 6), "ab\xEF\xBF\xBD");
    EXPECT_EQ(Format(csv, "abcdef", 1), "");
    Format(browser, "abc", 0);
}

TEST_F(ReportFormatTest, ValuesAreObscuredForTheRoleOrDecodedFromPunycode) {
    ASSERT_TRUE(LoadLibIDNLibrary());
    DBObscureField obscurer;
    ASSERT_EQ(obscurer.SetRoleDatabase(kDatabase, kRole), RC_SUCCESS);
    browser.obscurer = &obscurer;
    char out[256];
    char expected[kObscuredValueBufferSize];
    // The expected text comes from the obscurer itself with the same field, value and id, so the
    // test does not fix how an obscured value looks. The comparison with "bob" below proves that
    // the value changed at all.
    obscurer.ObscureValue("cs_username", "bob", 7, expected);
    FormatReportValue(browser, out, sizeof out, "bob", 7, "cs_username");
    EXPECT_STREQ(out, expected);
    EXPECT_STRNE(out, "bob");
    FormatReportValue(browser, out, sizeof out, "x\"n--", 3, "cs_host");
    EXPECT_STREQ(out, "x\\\"n--");  // not decoded: the flag is clear
    browser.decodePunycode = true;
    FormatReportValue(browser, out, sizeof out, "xn--mnchen-3ya.de", 3, "cs_host");
    EXPECT_STREQ(out, "m\xc3\xbcnchen.de");
    // The same value in a field other than cs_host stays encoded although the flag is set:
    // decoding depends on the field name too.
    FormatReportValue(browser, out, sizeof out, "xn--mnchen-3ya.de", 3, "cs_referer");
    EXPECT_STREQ(out, "xn--mnchen-3ya.de");
}

TEST_F(ReportFormatTest, ComposedUrlIsObscuredWhenAnyOfItsPartsIs) {
    // Adding the fields is not enough for a URL. LookUpNamedFields has to run after them, and
    // until then the composed text is "-".
    for (const char* name : {"cs_uri_scheme", "cs_uri_path", "cs_uri_query"})
        ASSERT_TRUE(AddDatabaseField(db.get(), name, DFF_DATASET_FIELD));
    UrlParts parts;
    parts.schemeId = 1;
    parts.scheme = "https";
    parts.hostId = 4;
    parts.host = "xn--mnchen-3ya.de";
    parts.path = "/a\"b";
    parts.query = "?secret=1";
    char out[256];
    FormatComposedUrl(browser, out, sizeof out, parts);
    EXPECT_STREQ(out, "-");  // the named fields are not looked up yet
    LookUpNamedFields(db.get());
    FormatComposedUrl(browser, out, sizeof out, parts);
    EXPECT_STREQ(out, "https://xn--mnchen-3ya.de/a\\\"b?secret=1");
    ASSERT_TRUE(LoadLibIDNLibrary());
    browser.decodePunycode = true;
    // csv was copied in SetUp and does not see the flag set on browser, so its host stays encoded
    // and its quote bare.
    FormatComposedUrl(csv, out, sizeof out, parts);
    EXPECT_STREQ(out, "https://xn--mnchen-3ya.de/a\"b?secret=1");
    FormatComposedUrl(browser, out, sizeof out, parts);
    EXPECT_STREQ(out, "https://m\xc3\xbcnchen.de/a\\\"b?secret=1");
    parts.schemeId = 0;
    FormatComposedUrl(browser, out, sizeof out, parts);
    EXPECT_STREQ(out, "-");
    parts.schemeId = 1;

    // The role obscures the query: no part of the URL is shown in clear.
    DBObscureField obscurer;
    ASSERT_EQ(obscurer.SetRoleDatabase(kDatabase, kRole), RC_SUCCESS);
    browser.obscurer = &obscurer;
    char expected[kObscuredValueBufferSize];
    // One obscured part hides the whole URL. What is shown instead is the obscured host, made from
    // the host's text and id, even though cs_host itself is not in the role's list.
    obscurer.ObscureValue("cs_host", parts.host, parts.hostId, expected);
    FormatComposedUrl(browser, out, sizeof out, parts);
    EXPECT_STREQ(out, expected);
    EXPECT_EQ(std::string(out).find("secret"), std::string::npos);
}

// Calculated columns are numbered on from the stored counters, so with seven of those the first is
// position 7. Total bytes are 1000 + 24 = 1024, their cost is 1024 x 0.5 = 512.00, and the cost of
// time is 30 x 0.25 = 7.50.
TEST_F(ReportFormatTest, CalculatedColumnsFollowTheStoredCounters) {
    db->layout.counterCount = 7;
    const int64_t counters[7] = {1, 2, 30, 1000, 24, 0, 25};
    browser.costPerByte = 0.5;
    browser.costPerSecond = 0.25;
    struct Case {
        uint32_t position;
        const char* text;
    } cases[] = {
        {7, "1024"},                  // total bytes
        {8, "512.00"},                // cost of bytes
        {9, "7.50"},                  // cost of time
        {10, "18446744073709551615"}, // 24 - 25 in unsigned 64-bit
        {11, ""},                     // no such column
        {3, ""},                      // a stored counter
    };
    char out[64];
    for (const Case& c : cases) {
        out[0] = '\0';
        const size_t n = FormatCalculatedValue(browser, out, sizeof out, counters, c.position);
        EXPECT_EQ(std::string(out, n), c.text) << c.position;
    }
    // Room 3 holds two digits and the terminator. The result is the length written, not the length
    // the full number needs.
    EXPECT_EQ(FormatCalculatedValue(browser, out, 3, counters, 7), 2u);
    EXPECT_STREQ(out, "10");
    db->roamlet = 1;
    EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, counters, 7), 0u);
    db->roamlet = 0;
    db->layout.counterCount = 2;  // too few stored counters for any column
    EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, counters, 2), 0u);
}

TEST_F(ReportFormatTest, ACostThatIsNotANumberGivesNoText) {
    // The browser's document takes a calculated text as a bare number: a
    // cost setting of "1e999" or "-nan", or a product past the double
    // range, must not write "inf" or "nan" there.
    db->layout.counterCount = 7;
    const int64_t counters[7] = {1, 2, 30, 1000, 24, 0, 25};
    const double kInf = std::numeric_limits<double>::infinity();
    // The last pair is finite but its products are not: 1e308 x 1024 and 1e308 x 30 both pass the
    // double maximum of about 1.8e308.
    const struct {
        double perByte, perSecond;
    } cases[] = {
        {kInf, -kInf},
        {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()},
        {1e308, 1e308},
    };
    char out[64];
    for (const auto& c : cases) {
        browser.costPerByte = c.perByte;
        browser.costPerSecond = c.perSecond;
        // Set anew in each round because the round's last call writes "1024". A refused value must
        // leave the buffer alone, its first byte included.
        strcpy(out, "untouched");
        EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, counters, 8), 0u) << c.perByte;
        EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, counters, 9), 0u) << c.perSecond;
        EXPECT_STREQ(out, "untouched");
        // The columns without a cost keep their numbers.
        EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, counters, 7), 4u);
    }
    const int64_t none[7] = {};
    browser.costPerByte = kInf;
    EXPECT_EQ(FormatCalculatedValue(browser, out, sizeof out, none, 8), 0u);  // 0 x inf
}

TEST_F(ReportFormatTest, CategoriesOfAHostAreListedOnceInIdOrder) {
    char out[256];
    FormatCategoriesText(browser, out, sizeof out, 1, false);
    EXPECT_STREQ(out, "-");  // no host-and-category dataset
    ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldCategory, -1, -1, false), RC_SUCCESS);
    ASSERT_EQ(CreateDataSet(db.get(), DST_PAIR, kFieldHost, kFieldCategory, -1, false), RC_SUCCESS);
    DataSet* names = db->singleDataSets.back();
    DataSet* pairs = db->multiDataSets.back();
    db->hostCategoryStep = pairs->stepIndex;
    for (uint32_t id = 1; id <= 12; ++id) {
        const std::string name = id == 7 ? "News \"Daily\"" : "cat" + std::to_string(id);
        ASSERT_EQ(StringToId(names, name.c_str(), int32_t(name.size())), id);
    }
    // The second half of a pair packs category ids into eight-bit slots, lowest first: 7 | (3 <<
    // 8) is 775 and stands for 7 and 3. The next pair repeats 3, which must still be listed once.
    // Host 1 thus has 7, 3, 3 and 12, shown as 3, 7, 12.
    PairToId(pairs, 1, 7 | (3 << 8));
    PairToId(pairs, 1, 3);
    PairToId(pairs, 1, 12 | (0 << 8) | (5 << 16));  // 5 lies after a zero slot
    PairToId(pairs, 2, 4);
    FormatCategoriesText(browser, out, sizeof out, 1, false);
    EXPECT_STREQ(out, "cat3, News \\\"Daily\\\", cat12");
    FormatCategoriesText(csv, out, sizeof out, 1, false);
    EXPECT_STREQ(out, "cat3, News \"Daily\", cat12");
    FormatCategoriesText(browser, out, sizeof out, 9, false);
    EXPECT_STREQ(out, "-");
    // The calls above must give the step lock back, including the one that found no pair for host
    // 9.
    EXPECT_FALSE(db->stepLocks[pairs->stepIndex].IsHeld());

    DBObscureField obscurer;
    ASSERT_EQ(obscurer.SetRoleDatabase(kDatabase, kRole), RC_SUCCESS);
    browser.obscurer = &obscurer;
    char four[kObscuredValueBufferSize];
    obscurer.ObscureValue("sc_filter_category", "cat4", 4, four);
    FormatCategoriesText(browser, out, sizeof out, 2, true);
    EXPECT_STREQ(out, four);
}

TEST_F(ReportFormatTest, CounterColumnsAreStoredOrCalculatedCounters) {
    EXPECT_FALSE(IsCounterColumn(db.get(), kFieldHost));
    EXPECT_TRUE(IsCounterColumn(db.get(), kFieldRequests));
    EXPECT_TRUE(IsCounterColumn(db.get(), kFieldTotal));
    EXPECT_FALSE(IsCounterColumn(db.get(), -1));
    EXPECT_FALSE(IsCounterColumn(db.get(), 99));
}

}  // namespace
