/*
 * Holds the stateless rules behind a report item's chart: naming its kind, choosing colours,
 * cutting labels, checking the charted column and finding the charted counter's report total. The
 * functions do not call each other and keep nothing between calls except the constant palettes.
 * Input that matches no rule ends in a fallback, such as a pie or a total of 0.
 */
#include "pdf/mg_pdf_report_item_chart.h"

#include <algorithm>
#include <cctype>

ChartKind ChartKindFromName(const std::string& name, bool* pie) {
    std::string lower = name;
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    struct Name {
        const char* text;
        ChartKind kind;
    };
    // "stackcolumn" and "stackbar" are the names the definitions and the
    // browser store; the longer spellings are accepted too.
    static const Name kNames[] = {
        {"column", CK_COLUMN},           {"line", CK_LINE},
        {"area", CK_AREA},               {"scatter", CK_SCATTER},
        {"bar", CK_BAR},                 {"stackedbar", CK_STACKED_BAR},
        {"stackbar", CK_STACKED_BAR},    {"stackedcolumn", CK_STACKED_COLUMN},
        {"stackcolumn", CK_STACKED_COLUMN},
    };
    for (const Name& n : kNames) {
        if (lower == n.text) {
            *pie = false;
            return n.kind;
        }
    }
    *pie = true;
    return CK_PIE;
}

// The count picks a table and does not size it: 0 or 3 gives five colours, 11 or 200 gives twenty,
// so callers must wrap their index. The static tables keep the returned reference valid.
const std::vector<ChartColour>& ChartPalette(int count) {
    static const std::vector<ChartColour> k5 = {
        {0.992, 0.8, 0.388}, {0.698, 0.6, 0.702}, {0.553, 0.69, 0.835},
        {0.486, 0.659, 0.463}, {0.8, 0.6, 0.4}};
    static const std::vector<ChartColour> k10 = {
        {0.992, 0.816, 0.439}, {0.996, 0.89, 0.671}, {0.553, 0.69, 0.835},
        {0.757, 0.831, 0.91},  {0.847, 0.678, 0.855}, {0.875, 0.773, 0.878},
        {0.675, 0.675, 0.675}, {0.8, 0.8, 0.8},       {0.58, 0.722, 0.561},
        {0.765, 0.843, 0.757}};
    static const std::vector<ChartColour> k20 = {
        {0.992, 0.816, 0.439}, {0.996, 0.89, 0.671}, {0.82, 0.635, 0.455},
        {0.89, 0.78, 0.675},   {0.553, 0.69, 0.835}, {0.757, 0.831, 0.91},
        {0.58, 0.608, 0.757},  {0.722, 0.722, 0.89}, {0.91, 0.584, 0.608},
        {0.914, 0.722, 0.733}, {0.847, 0.678, 0.855}, {0.875, 0.773, 0.878},
        {0.58, 0.722, 0.561},  {0.765, 0.843, 0.757}, {0.678, 0.749, 0.29},
        {0.827, 0.871, 0.588}, {0.675, 0.675, 0.675}, {0.8, 0.8, 0.8},
        {0.306, 0.424, 0.557}, {0.502, 0.58, 0.675}};
    if (count <= 5) return k5;
    return count > 10 ? k20 : k10;
}

std::string CutChartLabel(const std::string& label, const std::string& suffix) {
    if (label.size() <= kChartLabelMaxBytes) return label;
    // For a three-byte character at bytes 41 to 43, cut starts on a continuation byte and steps
    // back to 41, dropping the character whole.
    size_t cut = kChartLabelCutBytes;
    // Back off continuation bytes (10xxxxxx) so the cut falls before the
    // character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    return label.substr(0, cut) + suffix;
}

int ChartedColumnOf(int graphColumn, int columnCount) {
    return graphColumn >= 0 && graphColumn < columnCount ? graphColumn : -1;
}

uint64_t ChartedTotal(const ChartedTotalInput& in, bool* outOfBounds) {
    *outOfBounds = false;
    const std::vector<uint64_t>& t = *in.totals;
    if (t.empty()) return 0;
    // A stored total wins, even for a calculated field; the rules below serve only an index past
    // the end.
    if (in.counterIndex < t.size()) return t[in.counterIndex];
    if (!in.calculated) {
        *outOfBounds = true;
        return 0;
    }
    // Seven totals cover t[6], the highest index read below, and the last test keeps the unsigned
    // subtraction in the switch from wrapping.
    if (in.calculatedOff || t.size() < kChartCalculatedTotalsNeeded ||
        in.counterIndex < in.storedCounters)
        return 0;
    switch (in.counterIndex - in.storedCounters) {
        case 0: return t[3] + t[4];
        // Summed as integers, scaled as a double, then truncated: 100 and 51 with a factor of 0.5
        // give 75.
        case 1: return uint64_t(double(t[3] + t[4]) * in.byteCostFactor);
        case 2: return uint64_t(double(t[2]) * in.timeCostFactor);
        // The difference of two counters, never wrapped below zero.
        case 3: return t[4] > t[6] ? t[4] - t[6] : 0;
        default: return 0;
    }
}
