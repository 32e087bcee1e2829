// The shared row buffer of report output: a text that reaches the end of
// the buffer is cut at a UTF-8 character boundary, and every later text of
// the row is empty, so a row never writes past its buffer.
#include "reports/mg_report_row_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

TEST(ReportRowTexts, ATextAtTheEndOfTheBufferIsCutAtACharacter) {
    struct Case {
        size_t roomLeft;   // bytes left before the text, its terminator included
        const char* text;  // added with numeric flag 1
        const char* kept;  // what the row holds of it
    };
    const Case kCases[] = {
        {32, "abc", "abc"},                   // fits: the row goes on
        {3, "ab", "ab"},                      // fills the buffer exactly
        {3, "abcdef", "ab"},                  // ASCII cut anywhere
        {3, "\xC3\xA9\xC3\xA9", "\xC3\xA9"},  // a whole two-byte character stays
        {3, "\xE2\x82\xAC", ""},              // a three-byte character never half
        {4, "a\xF0\x9F\x98\x80", "a"},        // nor a four-byte one
        {1, "abc", ""},                       // no room at all
    };
    auto row = std::make_unique<ReportRowTexts>();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        row->Clear();
        row->Add(std::string(kReportRowTextSize - c.roomLeft - 1, 'x').c_str(), 0);
        row->Add(c.text, 1);
        row->Add("after", 1);
        ASSERT_EQ(row->Count(), 3);
        EXPECT_EQ(std::string(row->Texts()[0]).size(), kReportRowTextSize - c.roomLeft - 1);
        EXPECT_EQ(std::string(row->Texts()[1]), c.kept);
        const bool fitted = c.roomLeft > strlen(c.text) + 1 + strlen("after");
        EXPECT_EQ(std::string(row->Texts()[2]), fitted ? "after" : "");
        EXPECT_EQ(row->Numeric()[2], fitted ? 1 : 0);
    }
}

}  // namespace
