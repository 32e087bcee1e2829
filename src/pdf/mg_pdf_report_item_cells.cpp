/*
 * Turns the texts of one report row into the strings of its table cells. BuildRowCells walks a
 * text index and a column index side by side and hands each pair to the data or the totals rules,
 * which choose by row level between formatting, translating, bracketing and blanking. Those rules
 * may move the text index on themselves, so the two indexes can drift apart. Formatting,
 * translation and column visibility come from the callbacks in the rules.
 */
#include "pdf/mg_pdf_report_item_cells.h"

#include <cstring>

namespace {

bool Present(const char* text) { return text && *text; }
bool IsDash(const char* text) { return text && strcmp(text, "-") == 0; }

class RowCells {
public:
    RowCells(const RowCellRules& rules, int count, const char* const* texts)
        : r_(rules), count_(count), texts_(texts) {}

    std::string V(int k, int c) const { return r_.format(Text(k), c, true); }
    std::string T(int k, int c) const { return r_.format(Text(k), c, false); }
    std::string L(int k) const { return Present(Text(k)) ? r_.localized(Text(k)) : ""; }
    std::string Bracketed(const std::string& cell) const {
        return r_.continued ? "(" + cell + ")" : "";
    }
    const char* Text(int k) const { return k >= 0 && k < count_ ? texts_[k] : nullptr; }

    // The group label of a one-level group report, then its first value;
    // `k` moves to the value's text.
    std::string GroupLabelAndValue(int& k, int c) const {
        // The column index stays put while two texts are used up. Texts {key, "a", "b"} give
        // "Label a" for column 0, and the caller's loop goes on with text 2 and column 1.
        std::string cell = L(0);
        k = 1;
        if (Present(Text(k))) cell += (cell.empty() ? "" : " ") + V(k, c);
        return cell;
    }

    std::string DataCell(int& k, int c, int level) const {
        const bool g4 = r_.reportType == kReportTypeOneLevelGroup;
        const bool g5 = r_.reportType == kReportTypeTwoLevelGroup;
        switch (level) {
            case 0:
                if (g4 && k == 0) return GroupLabelAndValue(k, c);
                // In a two-level group report text 1 is a language key, so it is translated
                // instead of formatted.
                if (g5 && k == 1) return L(1);
                return V(k, c);
            case 1:
                if (k == 0) return g4 ? GroupLabelAndValue(k, c) : Bracketed(V(0, c));
                if (g5 && k == 1) return L(1);
                return V(k, c);
            case 2:
                if (k <= 1) return g5 && k == 1 ? L(1) : Bracketed(V(k, c));
                return V(k, c);
            default: return V(k, c);
        }
    }

    std::string TotalsCell(int& k, int c, int level) const {
        const bool g4 = r_.reportType == kReportTypeOneLevelGroup;
        const bool g5 = r_.reportType == kReportTypeTwoLevelGroup;
        switch (level) {
            case 0:
                if (k == 0) return Text(0) ? Text(0) : "";
                return IsDash(Text(k)) ? "-" : T(k, c);
            case 1:
                if (k == 0) {
                    if (!g4) return "";
                    std::string cell = L(0) + " " + r_.totalsText;
                    k = 1;
                    return cell;
                }
                if (g5 && k == 1) return "";
                // A dash is blanked here, except on the first row after a page break, where it
                // goes to the formatter like other texts.
                return !r_.continued && IsDash(Text(k)) ? "" : T(k, c);
            case 2:
                if (k == 0) return Bracketed(T(0, c));
                if (k == 1) return "";
                return IsDash(Text(k)) ? "" : T(k, c);
            default: return T(k, c);
        }
    }

private:
    const RowCellRules& r_;
    int count_;
    const char* const* texts_;
};

}  // namespace

std::vector<std::string> BuildRowCells(const RowCellRules& rules, int count,
                                       const char* const* texts, int level, int kind) {
    const RowCells row(rules, count, texts);
    std::vector<std::string> cells;
    for (int k = 0, c = 0; k < count; ++k, ++c) {
        std::string cell;
        // The cell is made even for a hidden column, because making it may advance k; skipping it
        // would shift later texts onto the wrong columns.
        if (kind == kRowKindData) cell = row.DataCell(k, c, level);
        else if (kind == kRowKindTotals) cell = row.TotalsCell(k, c, level);
        if (rules.visible(c)) cells.push_back(std::move(cell));
    }
    return cells;
}
