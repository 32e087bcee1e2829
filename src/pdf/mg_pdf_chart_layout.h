// A chart as the report item builder and the dashboard export make it: a
// frame layout that is given a ChartKind, entries (categories), levels
// (series) with their values and totals, and then finalize. Finalize draws
// every level into the kind's chart pane (a pie, or a graph layout around
// the kind's plot), builds a legend of coloured swatches and labels where
// one is needed, and places chart and legend: the legend right of the
// chart when its columns fit beside it, else below it; the chart centred.
//
// Once finalized the layout is an ordinary pane layout, rendered and asked
// for its resources by its page. It owns its entries, levels, chart pane
// and legend pane; the legend font belongs to the document. One task
// builds a chart; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "pdf/mg_pdf_chart_data.h"
#include "pdf/mg_pdf_frame_layout.h"

class PDFChartPane;
class PDFContentPane;
class PDFFont;
class PDFReport;

// The frame's margin around chart and legend.
constexpr uint64_t kChartFrameMargin = 4;
// How many entries, and values per level, a chart takes by default.
constexpr int kChartDefaultMaxEntries = 25;
// addLevelValue and setLevelTotal name a level that does not exist.
constexpr int kChartNoSuchLevel = -28;
// Legend geometry: the width of a column, the most a label may take in it,
// the text size, and the gap between rows (added to a line height).
constexpr uint64_t kLegendColumnWidth = 120;
constexpr double kLegendLabelWidth = 100;
constexpr uint64_t kLegendFontSize = 7;
constexpr double kLegendRowGap = 4;
// A label starts this far right of its column's swatch.
constexpr double kLegendLabelIndent = 10;
// The legend font's stem width.
constexpr int kLegendFontStemV = 50;

class PDFChartLayout : public PDFFramePaneLayout {
public:
    // A chart of `kind` in a frame of width x height. An unknown kind (or
    // no memory) is journalled and leaves the layout without a chart pane;
    // finalize then fails.
    PDFChartLayout(PDFReport* report, int kind, uint64_t width, uint64_t height);
    ~PDFChartLayout() override;

    // Registers the chart pane's, then the legend pane's resources.
    int addImagesToPage(PDFPage* page) override;
    int addGraphicsStatesToPage(PDFPage* page) override;
    int addFontsToPage(PDFPage* page) override;

    // Valid when the frame's title copy could be made.
    bool isValid() const { return getTitle() != nullptr; }

    // Appends a category: 0; -212 when maxEntries are there; -201.
    int addChartEntry(const char* label, double red, double green, double blue);
    // Appends a level without values: 0, or -201. Levels are unlimited.
    int addChartLevel(const char* label, double red, double green, double blue);
    // Appends a value to level `level` while it holds fewer than
    // maxEntries (beyond that the value is dropped): 0, or
    // kChartNoSuchLevel. A value that is not finite is kept as 0.
    int addLevelValue(size_t level, double value);
    // The sum the pie's slices are fractions of: 0, or kChartNoSuchLevel.
    int setLevelTotal(size_t level, double total);
    // The graph kinds' category labels (not the pie).
    void setShowCategoryLabels(bool show);
    // The title along the categories, resp. the values: false for a pie or
    // when the copy cannot be made. The category axis is x for kinds 1, 2,
    // 3, 4 and 7 and y for the bars.
    bool setCategoryAxisTitle(const char* title);
    bool setValueAxisTitle(const char* title);

    // Draws, builds the legend and places the panes; once, after all data.
    // 0 without entries or levels (nothing placed); -201 without a chart
    // pane; the panes' codes; -205 for a frame too small for its chart or
    // legend.
    virtual int finalize();

    // Set directly by callers that need them (the dashboard export lowers
    // the limit and chooses whether a legend is shown).
    int maxEntries = kChartDefaultMaxEntries;
    bool legendNeeded = false;
    ChartValueFormatter valueFormatter = nullptr;
    void* formatterUserData = nullptr;

    int getKind() const { return m_nKind; }
    const ChartEntries& getEntries() const { return m_vEntries; }
    const ChartLevels& getLevels() const { return m_vLevels; }
    double getMaxValue() const { return m_dMaxValue; }
    PDFChartPane* getChartPane() { return m_pChartPane; }
    PDFContentPane* getLegendPane() { return m_pLegendPane; }
    bool isLegendAtRight() const { return m_bLegendAtRight; }
    PDFReport* getDocument() { return m_pDocument; }

private:
    int placeLegend();
    int buildLegendBottom(const ChartEntries& list);
    int buildLegendRightSide(const ChartEntries& list);
    int populateLegend(const ChartEntries& list, uint64_t rows, uint64_t columns, bool centredColumns,
                       bool verticallyCentred);
    int drawLegendItem(const PDFChartEntry& item, double x, const char* suffix);
    // Rows of legend items beside the chart pane (0 when it is lower than
    // one row).
    uint64_t legendRowsBesideChart();
    double legendPitch(PDFContentPane* pane);
    // Places chart and legend in a frame of `width`.
    int placePanes(uint64_t width);

    int m_nKind;
    bool m_bLegendAtRight = false;
    ChartEntries m_vEntries;  // owned
    double m_dMaxValue = 0;
    ChartLevels m_vLevels;  // owned
    PDFChartPane* m_pChartPane = nullptr;      // owned
    PDFContentPane* m_pLegendPane = nullptr;  // owned
    PDFReport* m_pDocument;
    PDFFont* m_pLegendFont = nullptr;  // the document's
};
