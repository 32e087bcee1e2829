// The axis grid around the plot of a grid chart. A graph layout is itself
// a chart pane (the one its PDFChartLayout holds): at the first level it
// creates the kind's plot pane, computes the value-axis scale
// (mg_pdf_axis_scale.h), sizes the margins for the labels and the axis
// titles, draws gridlines, value labels, category labels (staggered on
// several rows when they are wider than a category) and both titles, and
// renders the plot inside its margins. Every level is then drawn by the
// plot pane.
//
// Two orientations differ only in the virtual operations below: the
// vertical layout (columns, lines, areas, scatter, stacked columns) has its
// categories along x; the horizontal one (bars, stacked bars) along y, and
// its height follows its number of entries.
//
// Own text is drawn in the document's default font. The owner outlives the
// layout; the plot pane and the titles are owned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pdf/mg_pdf_axis_scale.h"
#include "pdf/mg_pdf_chart_pane.h"

class PDFChartLayout;

// Sizes of the axis texts: titles, value labels and category labels.
constexpr uint64_t kAxisTitleFontSize = 9;
constexpr uint64_t kAxisLabelFontSize = 6;
// The titles drawn when the caller gave none.
inline constexpr char kDefaultXAxisTitle[] = "X Axis";
inline constexpr char kDefaultYAxisTitle[] = "Y Axis";
// Room right of the plot, and above it.
constexpr uint64_t kGridRightGap = 20;
constexpr uint64_t kGridTopGap = 5;
// Value gridlines (and labels) on the value axis, two gaps apart.
constexpr int kValueGridlines = 5;
// The plot is never lower than this.
constexpr uint64_t kGridMinInnerHeight = 75;
// A category label may take at most this width in the horizontal layout,
// and the left margin grows by at most this for the labels.
constexpr double kHorizontalLabelWidth = 100;
// The language key of the suffix that ends a shortened label.
inline constexpr char kTruncSuffixKey[] = "server.pdf.pdf_trunc_suffix";

class PDFGraphChartLayout : public PDFChartPane {
public:
    // A layout of the owner's size for `kind` (1 to 7).
    PDFGraphChartLayout(PDFReport* report, PDFChartLayout* owner, uint64_t width, uint64_t height, int kind);

    // The first call draws the grid (drawGrid); each call then draws the
    // level into the plot. No entries: nothing drawn, 0.
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    // False before the plot exists.
    bool needsLegend() override;
    int finishDrawing() override;
    // The grid, then the plot scaled the same way inside the margins.
    int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) override;
    // The plot's resources (the grid's own text uses the document font,
    // which the plot lists as well).
    int addImagesToPage(PDFPage* page) override;
    int addGraphicsStatesToPage(PDFPage* page) override;
    int addFontsToPage(PDFPage* page) override;

    // Creates the plot pane and draws grid, labels and titles: 0; -201 when
    // the plot cannot be made; -205 when the layout is narrower than its
    // left margin + kGridRightGap or lower than its bottom margin +
    // kGridTopGap.
    int drawGrid(const ChartEntries& entries);

    // Copies the title; false when memory ran out.
    bool setXAxisTitle(const char* title);
    bool setYAxisTitle(const char* title);
    void setShowCategoryLabels(bool show) { m_bShowCategoryLabels = show; }

    PDFGridChartPane* getInnerPane() { return m_pInner.get(); }
    uint64_t getLeftMargin() const { return m_nLeftMargin; }
    uint64_t getBottomMargin() const { return m_nBottomMargin; }
    uint64_t getInnerWidth() const { return m_nInnerWidth; }
    uint64_t getInnerHeight() const { return m_nInnerHeight; }
    double getCategoryStep() const { return m_dCategoryStep; }
    uint64_t getLabelRows() const { return m_nLabelRows; }
    const std::vector<std::string>& getCategoryLabels() const { return m_vCategoryLabels; }
    const AxisScale& getScale() const { return m_scale; }

protected:
    virtual int computeBottomMargin(double titleSpace, double gap, const ChartEntries& entries, uint64_t* margin) = 0;
    virtual int computeLeftMargin(double titleColumn, const ChartEntries& entries, uint64_t* margin) = 0;
    virtual int drawHorizontalLines(const ChartEntries& entries) = 0;
    virtual int drawVerticalLines(const ChartEntries& entries) = 0;
    virtual int computeLabelWidth(const ChartEntries& entries) = 0;
    virtual int drawCategoryLabels() = 0;
    // Shortens each entry label to its room on `rows` staggered rows of
    // `base` width each.
    int buildCategoryLabels(const ChartEntries& entries, uint64_t rows, double base);

    // The y (vertical) or x (horizontal) of value gridline i, from the
    // origin `origin` along `extent`.
    double valueGridline(int i, double origin, double extent, double lastExtra) const;
    // The text of gridline i's value; `formatter` applies the owner's
    // value formatter.
    std::string valueLabel(int i, bool formatter) const;
    // One text line at the cursor y, in the document font.
    int drawLabel(const char* text, uint64_t size, double x, double y);
    // The axis line, drawn at width 1.0 in a state of its own.
    int drawAxisLine(double x1, double y1, double x2, double y2);

    int m_nKind;
    std::unique_ptr<PDFGridChartPane> m_pInner;
    PDFChartLayout* m_pOwner;
    uint64_t m_nLeftMargin = 0;
    uint64_t m_nBottomMargin = 0;
    std::string m_sXAxisTitle = kDefaultXAxisTitle;
    std::string m_sYAxisTitle = kDefaultYAxisTitle;
    uint64_t m_nInnerHeight = 0;
    uint64_t m_nInnerWidth = 0;
    double m_dCategoryStep = 0;
    double m_dFirstOffset = 0;
    std::vector<std::string> m_vCategoryLabels;
    bool m_bShowCategoryLabels = true;
    double m_dLabelWidth = 0;
    AxisScale m_scale{0, 0, false};
    bool m_bGridDrawn = false;
    uint64_t m_nLabelRows = 0;

private:
    int createInnerPane();
    int drawXAxisTitle();
    int drawYAxisTitle();
};

// Columns, lines, areas, scatter and stacked columns: categories along x.
class PDFVerticalGraphChartLayout : public PDFGraphChartLayout {
public:
    using PDFGraphChartLayout::PDFGraphChartLayout;

protected:
    int computeBottomMargin(double titleSpace, double gap, const ChartEntries& entries, uint64_t* margin) override;
    int computeLeftMargin(double titleColumn, const ChartEntries& entries, uint64_t* margin) override;
    int drawHorizontalLines(const ChartEntries& entries) override;
    int drawVerticalLines(const ChartEntries& entries) override;
    int computeLabelWidth(const ChartEntries& entries) override;
    int drawCategoryLabels() override;

private:
    // The x of category i (a single category stands in the middle).
    double categoryX(size_t i, size_t n) const;
};

// Bars and stacked bars: categories along y, one label line apart.
class PDFHorizontalGraphChartLayout : public PDFGraphChartLayout {
public:
    using PDFGraphChartLayout::PDFGraphChartLayout;

protected:
    int computeBottomMargin(double titleSpace, double gap, const ChartEntries& entries, uint64_t* margin) override;
    int computeLeftMargin(double titleColumn, const ChartEntries& entries, uint64_t* margin) override;
    int drawHorizontalLines(const ChartEntries& entries) override;
    int drawVerticalLines(const ChartEntries& entries) override;
    int computeLabelWidth(const ChartEntries& entries) override;
    int drawCategoryLabels() override;
};
