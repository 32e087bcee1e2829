// What a chart is made of: its kind, its categories (entries) and its
// series of values (levels), as a PDFChartLayout collects them from the
// report item builder or the dashboard export and hands them to the chart
// panes. Entries and levels are owned by the chart layout; panes only read
// them during finalize.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The kinds of chart a PDFChartLayout draws.
enum ChartKind : int {
    CK_PIE = 0,
    CK_COLUMN = 1,
    CK_LINE = 2,
    CK_AREA = 3,
    CK_SCATTER = 4,
    CK_BAR = 5,
    CK_STACKED_BAR = 6,
    CK_STACKED_COLUMN = 7,
};

// Prints a value-axis label in the caller's own units: receives a buffer of
// kChartFormatterBufferBytes, the plain number as text and the user data
// given with it, and returns the text to draw (the buffer or any text that
// outlives the call).
using ChartValueFormatter = const char* (*)(char* buffer, const char* label, void* userData);
constexpr size_t kChartFormatterBufferBytes = 4096;

// One category: a label and the colour (0 to 1) it is drawn in.
class PDFChartEntry {
public:
    // Copies the label; throws std::bad_alloc (callers catch it at once).
    PDFChartEntry(const char* label, double red, double green, double blue)
        : red(red), green(green), blue(blue), label(label ? label : "") {}
    virtual ~PDFChartEntry() = default;

    double red, green, blue;
    std::string label;
};

// One series: a label, a colour, the total the pie's slices are fractions
// of, and one value per entry in entry order.
class LevelChart : public PDFChartEntry {
public:
    using PDFChartEntry::PDFChartEntry;

    double total = 0;
    std::vector<double> values;
};

using ChartEntries = std::vector<PDFChartEntry*>;
using ChartLevels = std::vector<LevelChart*>;

// Value `i` of a level, or 0 when the level holds fewer values: a ragged
// level is drawn with its missing values as 0 instead of reading past its
// end.
inline double ChartValueAt(const std::vector<double>& values, size_t i) { return i < values.size() ? values[i] : 0.0; }

// Appends to a vector without letting an allocation failure escape as an
// exception: false when memory ran out.
template <typename T, typename V>
bool TryAppend(std::vector<T>* list, V&& value) {
    try {
        list->push_back(std::forward<V>(value));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
