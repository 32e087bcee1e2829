// The eight chart kinds. The pie is placed directly in its chart layout;
// the others are the plot areas of a graph layout: columns, lines, areas,
// scatter markers and stacked columns in the vertical one, bars and
// stacked bars in the horizontal one.
//
// In each pane W and H are its width and height, n the number of entries,
// M its max value, S its category step and F its first category offset; a
// value v stands v / M x H (v / M x W for bars) from the baseline. Pie,
// column and bar colour each category with its entry's colour; line, area
// and scatter use the level's colour; the stacked kinds colour each
// segment with its level's colour.
#pragma once

#include "pdf/mg_pdf_chart_pane.h"

// The pie's slice angles: a full turn, the largest sweep one Bézier curve
// covers, and the divisor that gives a curve's handle from its sweep.
// These exact values (not full-precision 2 pi and pi / 2) decide where
// every slice ends.
constexpr double kPieFullTurn = 6.28318;
constexpr double kPieMaxCurveSweep = 1.570795;
constexpr double kPieHandleDivisor = 2.837;
// The language key of the text a pie without a positive total shows.
inline constexpr char kPieNoValuesKey[] = "server.pdf.pdf_no_values";
// The text size of the graph kinds' warnings and the pie's no-values text.
constexpr uint64_t kPieNoValuesFontSize = 6;

// A circle divided into slices of the level's total, clockwise from twelve
// o'clock in entry order. The pane becomes a square of side 2r, r being
// the smaller of half its height and a quarter of its width when the first
// level is drawn; further levels are drawn over it at the same size.
class PDFPieChartPane : public PDFChartPane {
public:
    using PDFChartPane::PDFChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    bool needsLegend() override { return true; }

private:
    int drawSlice(double radius, double start, double sweep);

    double m_dRadius = 0;  // set by the first level drawn
};

class PDFColumnChartPane : public PDFGridChartPane {
public:
    using PDFGridChartPane::PDFGridChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    // Five eighths of a category slot (W / n).
    double firstCategoryOffset(const ChartEntries& entries) override;
};

class PDFLineChartPane : public PDFGridChartPane {
public:
    using PDFGridChartPane::PDFGridChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    double firstCategoryOffset(const ChartEntries&) override { return 0; }
};

class PDFAreaChartPane : public PDFGridChartPane {
public:
    using PDFGridChartPane::PDFGridChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    double firstCategoryOffset(const ChartEntries&) override { return 0; }

private:
    int drawArea(size_t n, const std::vector<double>& values, double red, double green, double blue);
    int drawMarkers(size_t n, const std::vector<double>& values, double red, double green, double blue);
};

// Scatter markers stand this far from the plot's left edge at the first
// category, and never lower than kScatterMinY.
constexpr double kScatterFirstOffset = 5;
constexpr double kScatterMinY = 4;

class PDFScatterChartPane : public PDFGridChartPane {
public:
    using PDFGridChartPane::PDFGridChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    double firstCategoryOffset(const ChartEntries&) override { return kScatterFirstOffset; }
};

class PDFBarChartPane : public PDFGridChartPane {
public:
    using PDFGridChartPane::PDFGridChartPane;
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    // Five eighths of a category slot (H / n).
    double firstCategoryOffset(const ChartEntries& entries) override;
};

// One segment of a stacked category.
struct LevelEntry {
    double value;
    double red, green, blue;
};
// The segments of one category, first level first.
using LevelEntries = std::vector<LevelEntry>;

// What both stacked kinds share: drawChartLevel collects the segments of
// every category, finishDrawing draws them, and the value axis reaches the
// largest category sum.
class PDFStackedCollector {
public:
    double stackedMax(const ChartEntries& entries, const ChartLevels& levels, double currentMax) const;
    // Appends one level's values as the next segment of each category:
    // 0, or -201.
    int collect(const ChartEntries& entries, const std::vector<double>& values, double red, double green,
                double blue);

protected:
    double m_dFirstOffset = 0;
    double m_dCategoryCount = 0;
    std::vector<LevelEntries> m_vCategories;
};

class PDFStackcolumnChartPane : public PDFColumnChartPane, private PDFStackedCollector {
public:
    using PDFColumnChartPane::PDFColumnChartPane;
    double computeMaxValue(const ChartEntries& entries, const ChartLevels& levels, double currentMax) override {
        return stackedMax(entries, levels, currentMax);
    }
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    bool needsLegend() override { return true; }
    int finishDrawing() override;
};

class PDFStackbarChartPane : public PDFBarChartPane, private PDFStackedCollector {
public:
    using PDFBarChartPane::PDFBarChartPane;
    double computeMaxValue(const ChartEntries& entries, const ChartLevels& levels, double currentMax) override {
        return stackedMax(entries, levels, currentMax);
    }
    int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values, double red,
                       double green, double blue) override;
    bool needsLegend() override { return true; }
    int finishDrawing() override;
};
