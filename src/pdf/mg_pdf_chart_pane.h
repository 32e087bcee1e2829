// Chart panes: content panes that turn a chart's entries (categories) and
// levels (series of values) into drawing operators. PDFChartPane is what
// the chart layout drives: one drawChartLevel per level in level order,
// then one finishDrawing. PDFGridChartPane is the plot area of the kinds
// drawn inside an axis grid; its graph layout (mg_pdf_graph_layout.h) gives
// it its size, the category step and the value that fills its extent.
//
// The entries and values handed in belong to the chart layout and live
// while the call runs. A level may hold fewer values than there are
// entries: the missing values count as 0 (ChartValueAt); values beyond the
// entries are not drawn. Results are 0 or a PDFResult; no exception
// leaves a pane.
#pragma once

#include "pdf/mg_pdf_chart_data.h"
#include "pdf/mg_pdf_content_pane.h"

class PDFExtGraphicsState;

// Transparency of the filled shapes of the grid kinds (their outlines and
// markers stay opaque).
constexpr double kChartFillOpacity = 0.6;
constexpr double kChartStrokeOpacity = 1.0;

class PDFChartPane : public PDFContentPane {
public:
    using PDFContentPane::PDFContentPane;

    // The largest value the value axis must show over `entries`, given the
    // largest value added (`currentMax`). The stacked kinds sum each
    // category over the levels.
    virtual double computeMaxValue(const ChartEntries& entries, const ChartLevels& levels, double currentMax) {
        (void)entries;
        (void)levels;
        return currentMax;
    }
    // Draws (or, for the stacked kinds, collects) one level.
    virtual int drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values,
                               double red, double green, double blue) = 0;
    // True when the chart needs a legend even with one level.
    virtual bool needsLegend() { return false; }
    // Called once after every level was passed to drawChartLevel.
    virtual int finishDrawing() { return 0; }
};

class PDFGridChartPane : public PDFChartPane {
public:
    // Asks `report` for the pane's transparency state; without one the
    // pane is not valid.
    PDFGridChartPane(PDFReport* report, uint64_t width);

    bool isValid() override { return PDFContentPane::isValid() && m_pGraphicsState != nullptr; }
    virtual void setCategoryStep(double step) { m_dCategoryStep = step; }
    // The distance from the plot's origin to the first category centre.
    virtual double firstCategoryOffset(const ChartEntries& entries) = 0;
    virtual void setMaxValue(double value) { m_dMaxValue = value; }
    double getMaxValue() const { return m_dMaxValue; }
    double getCategoryStep() const { return m_dCategoryStep; }

protected:
    // `value` as a distance from the baseline along `extent`.
    double scaled(double value, uint64_t extent) const {
        return value / m_dMaxValue * static_cast<double>(extent);
    }

    double m_dMaxValue = 1;
    double m_dCategoryStep = 0;
    PDFExtGraphicsState* m_pGraphicsState = nullptr;  // the document's
};
