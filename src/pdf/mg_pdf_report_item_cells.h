// The cells of one report row in a PDF table. The report engine gives each
// row a level (0 the top level, 1 and 2 the sub-levels of multi-level
// reports) and a kind (1 a data row, 0 a totals row; any other kind gives
// empty cells). Texts and report columns advance together, except that a
// one-level group report's group label takes two texts. Sub-level key
// cells repeat their key in parentheses only on the first row after a page
// break, so a continued group stays readable.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Report types whose rows carry a group label.
constexpr int kReportTypeOneLevelGroup = 4;
constexpr int kReportTypeTwoLevelGroup = 5;

// Row kinds.
constexpr int kRowKindTotals = 0;
constexpr int kRowKindData = 1;

struct RowCellRules {
    int reportType = 0;
    bool continued = false;  // first row after a page break
    // Whether report column `column` makes a cell.
    std::function<bool(int column)> visible;
    // A text formatted for `column` with its value formatter (`value`) or
    // its totals formatter.
    std::function<std::string(const char* text, int column, bool value)> format;
    // The text of a language key (group labels and values are keys).
    std::function<std::string(const char* key)> localized;
    std::string totalsText;  // the text of "Totals" in the user's language
};

// The cells of the visible columns for `count` texts (no text is read at or
// past `count`; a null text counts as empty).
std::vector<std::string> BuildRowCells(const RowCellRules& rules, int count,
                                       const char* const* texts, int level, int kind);
