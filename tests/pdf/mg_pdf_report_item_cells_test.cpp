// The cells of report rows by report type, level and kind.
#include "pdf/mg_pdf_report_item_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Cells = std::vector<std::string>;

// V(x) shows as "v<column>:x", T(x) as "t<column>:x", L(x) as "L:x".
RowCellRules Rules(int type, bool continued, int hiddenColumn = -1) {
    RowCellRules r;
    r.reportType = type;
    r.continued = continued;
    // The default of -1 equals no column index, so every column is visible.
    r.visible = [hiddenColumn](int c) { return c != hiddenColumn; };
    // The prefix records the value flag and column number that BuildRowCells passed, so a cell
    // formatted for the wrong column fails the comparison. A null text shows as nothing after the
    // colon.
    r.format = [](const char* text, int c, bool value) {
        return std::string(value ? "v" : "t") + std::to_string(c) + ":" + (text ? text : "");
    };
    r.localized = [](const char* key) { return std::string("L:") + key; };
    r.totalsText = "Totals";
    return r;
}

// In type 4 the group label shares a cell with the text after it: grp, a, 5 gives two cells, and
// the 5 at text index 2 is formatted for column 1. In type 5 the label has a cell of its own, so
// the third text stays in column 2.
TEST(ReportItemCellsTest, CellsByTypeLevelAndKind) {
    struct Case {
        const char* name;
        int type, level, kind;
        bool continued;
        std::vector<const char*> texts;
        Cells cells;
    } cases[] = {
        {"plain data row", 1, 0, 1, false, {"host", "5"}, {"v0:host", "v1:5"}},
        {"G4 label and value", 4, 0, 1, false, {"grp", "a", "5"}, {"L:grp v0:a", "v1:5"}},
        {"G4 label without value", 4, 0, 1, false, {"grp", "", "5"}, {"L:grp", "v1:5"}},
        {"G4 only a label", 4, 0, 1, false, {"grp"}, {"L:grp"}},
        {"G5 group value", 5, 0, 1, false, {"a", "g", "5"}, {"v0:a", "L:g", "v2:5"}},
        {"level 1 not continued", 2, 1, 1, false, {"a", "b", "5"}, {"", "v1:b", "v2:5"}},
        {"level 1 continued", 2, 1, 1, true, {"a", "b", "5"}, {"(v0:a)", "v1:b", "v2:5"}},
        {"level 1 G4", 4, 1, 1, false, {"grp", "a", "5"}, {"L:grp v0:a", "v1:5"}},
        {"level 1 G5", 5, 1, 1, false, {"a", "g", "5"}, {"", "L:g", "v2:5"}},
        {"level 2", 3, 2, 1, false, {"a", "b", "c", "5"}, {"", "", "v2:c", "v3:5"}},
        {"level 2 continued", 3, 2, 1, true, {"a", "b", "c"}, {"(v0:a)", "(v1:b)", "v2:c"}},
        {"level 2 G5", 5, 2, 1, true, {"a", "g", "c"}, {"(v0:a)", "L:g", "v2:c"}},
        {"level 3", 3, 3, 1, false, {"a", "b"}, {"v0:a", "v1:b"}},
        {"totals level 0", 1, 0, 0, false, {"Totals", "-", "9"}, {"Totals", "-", "t2:9"}},
        {"totals level 1 G4", 4, 1, 0, false, {"grp", "x", "9"}, {"L:grp Totals", "t1:9"}},
        {"totals level 1", 2, 1, 0, false, {"a", "-", "9"}, {"", "", "t2:9"}},
        {"totals level 1 continued", 2, 1, 0, true, {"a", "-", "9"}, {"", "t1:-", "t2:9"}},
        {"totals level 1 G5", 5, 1, 0, false, {"a", "g", "9"}, {"", "", "t2:9"}},
        {"totals level 2", 3, 2, 0, false, {"a", "b", "-", "9"}, {"", "", "", "t3:9"}},
        {"totals level 2 continued", 3, 2, 0, true, {"a", "b", "9"}, {"(t0:a)", "", "t2:9"}},
        {"totals level 3", 3, 3, 0, false, {"a", "9"}, {"t0:a", "t1:9"}},
        {"another kind", 1, 0, 7, false, {"a", "9"}, {"", ""}},
        {"no texts", 1, 0, 1, false, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildRowCells(Rules(c.type, c.continued), int(c.texts.size()), c.texts.data(),
                                c.level, c.kind),
                  c.cells)
            << c.name;
    }
}

// A hidden column yields no cell, yet later texts keep their own column number: the 5 is still
// formatted as v2, not v1.
TEST(ReportItemCellsTest, HiddenColumnsKeepTheirPlace) {
    const char* texts[] = {"a", "b", "5"};
    EXPECT_EQ(BuildRowCells(Rules(1, false, 1), 3, texts, 0, 1), (Cells{"v0:a", "v2:5"}));
    // A group report's label takes two texts but one column.
    const char* group[] = {"grp", "a", "5", "6"};
    // Texts 0 and 1 fill column 0, so text 2 (5) falls in hidden column 1 and is dropped, and text
    // 3 (6) lands in column 2. Hiding by text index would drop the a instead.
    EXPECT_EQ(BuildRowCells(Rules(4, false, 1), 4, group, 0, 1), (Cells{"L:grp v0:a", "v2:6"}));
}

}  // namespace
