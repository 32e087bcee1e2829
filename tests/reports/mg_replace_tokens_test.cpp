// "${name}" tokens: present, missing and unclosed, and texts too short to
// hold a token.
#include "reports/mg_replace_tokens.h"

#include <gtest/gtest.h>

namespace {

TEST(ReplaceTokensTest, Cases) {
    const std::map<std::string, std::string> values = {{"dateRange", "(1/1/26 - 1/2/26)"},
                                                       {"x", "X"}};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Requests ${dateRange}.", "Requests (1/1/26 - 1/2/26)."},
        {"${x}${x}", "XX"},
        {"${missing} here", "{missing} here"},
        {"open ${dateRange", "open {dateRange"},
        {"cost $", "cost $"},
        {"${}", "${}"},      // two characters after the "$"
        {"a${x", "a${x"},    // likewise
        {"${x}", "X"},       // exactly three
        {"$${x}", "$X"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceTokens(c.text, values), c.expected) << c.text;
    EXPECT_EQ(ReplaceTokens("${dateRange}", {}), "{dateRange}");
}

}  // namespace
