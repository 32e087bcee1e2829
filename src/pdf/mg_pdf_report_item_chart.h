// The chart rules of a report item: the chart kind named by a report
// definition's `graph_type`, the charted column taken from its
// `graph_columns`, the entry palettes, label cuts and the charted total
// (the report total of the charted counter, from which a pie's "others"
// slice is made).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/mg_pdf_chart_data.h"

// Chart labels longer than kChartLabelMaxBytes are cut to at most
// kChartLabelCutBytes, at a character boundary, followed by the
// truncation suffix.
constexpr size_t kChartLabelMaxBytes = 50;
constexpr size_t kChartLabelCutBytes = 42;
// Calculated counters are made from the stored counters up to this many.
constexpr size_t kChartCalculatedTotalsNeeded = 7;

struct ChartColour {
    double red, green, blue;
};
// The fill of a pie's "others" slice.
inline constexpr ChartColour kChartOthersColour = {0.941, 0.859, 0.682};

// The chart kind of a `graph_type` text in any letter case (the report
// definitions' and the browser's names, "Stackcolumn" and "Stackbar" among
// them); anything unknown is a pie. `pie` is set for a pie.
ChartKind ChartKindFromName(const std::string& name, bool* pie);

// The palette for `count` levels or entries: 5 colours up to 5, 10 up to
// 10, else 20.
const std::vector<ChartColour>& ChartPalette(int count);

// `label` when at most kChartLabelMaxBytes bytes, else its first
// kChartLabelCutBytes bytes or fewer, never splitting a UTF-8 character,
// followed by `suffix`.
std::string CutChartLabel(const std::string& label, const std::string& suffix);

// A `graph_columns` entry as a report column: -1 (no charted column) for
// anything outside [0, columnCount), negative values among them.
int ChartedColumnOf(int graphColumn, int columnCount);

// What a charted total is made from. `counterIndex` is the charted
// counter's place among the counter columns; past the stored counters a
// calculated counter's `calculatedIndex` (0 the total bytes, 1 their cost,
// 2 the time cost, 3 the bytes difference) picks its rule.
struct ChartedTotalInput {
    const std::vector<uint64_t>* totals;
    size_t counterIndex;
    bool calculated;           // the charted field is a calculated counter
    bool calculatedOff;        // the database switches calculated counters off
    size_t storedCounters;
    double byteCostFactor;
    double timeCostFactor;
};
// The report total of the charted counter; 0 when it cannot be told
// (calculated counters need kChartCalculatedTotalsNeeded totals).
// `outOfBounds` is set when the index names no counter and no calculated
// field, which the caller journals.
uint64_t ChartedTotal(const ChartedTotalInput& in, bool* outOfBounds);
