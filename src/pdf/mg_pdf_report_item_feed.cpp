/*
 * Feeds report rows into a chart and closes it. buildChart creates the chart and adds its level,
 * addChartRow adds entries and values while summing them per level, and finishChart hands those
 * sums over as the level totals, giving a pie one more slice for what is missing from the report
 * total. buildChart must come first: without a chart the other two do nothing, and once m_bDone is
 * set further rows are ignored.
 */
#include "pdf/mg_pdf_report_item_feed.h"

#include <cstdlib>
#include <new>

#include "pdf/mg_pdf_report_item_cells.h"
#include "pdf/mg_pdf_result.h"

int ReportItemFeed::buildChart() {
    const std::vector<ChartColour>& palette = ChartPalette(m_setup.levelCount);
    // The number of totals so far is the index of the level about to be added, so m_vLevelTotals
    // must grow with each level the chart gains.
    const size_t level = m_vLevelTotals.size();
    const ChartColour colour = palette[level % palette.size()];
    if (!m_pChart) {
        m_pChart.reset(new (std::nothrow) PDFChartLayout(m_pDocument, m_setup.kind, m_setup.width,
                                                         kReportItemChartHeight));
        // A chart that failed to set up is dropped, so chart() stays null, rows are skipped and
        // another call can try again.
        if (!m_pChart || !m_pChart->isValid()) {
            m_pChart.reset();
            return PDF_NO_MEMORY;
        }
        m_pChart->setShowCategoryLabels(m_setup.showCategoryLabels);
        if (!m_setup.categoryTitle.empty()) m_pChart->setCategoryAxisTitle(m_setup.categoryTitle.c_str());
        if (!m_setup.valueTitle.empty()) m_pChart->setValueAxisTitle(m_setup.valueTitle.c_str());
        m_pChart->valueFormatter = m_setup.formatter;
        m_pChart->formatterUserData = m_setup.formatterData;
    }
    int result = m_pChart->addChartLevel(m_setup.chartedLabel.c_str(), colour.red, colour.green, colour.blue);
    if (result != PDF_OK) return result;
    if (m_setup.secondChartedColumn >= 0) {
        ++m_nColourIndex;
        const ChartColour& second = palette[size_t(m_nColourIndex) % palette.size()];
        result = m_pChart->addChartLevel(m_setup.secondLabel.c_str(), second.red, second.green, second.blue);
        if (result != PDF_OK) return result;
        m_vLevelTotals.push_back(0);
    }
    m_vLevelTotals.push_back(0);
    return m_pChart->setLevelTotal(level, 0);
}

double ReportItemFeed::ValueAt(int column, int count, const char* const* texts) const {
    if (column < 0 || column >= count || !texts[column]) return 0;
    // strtod reads the leading number and gives 0 for a text without one, so "-" charts as 0.
    return strtod(texts[column], nullptr);
}

int ReportItemFeed::addChartRow(int level, int count, const char* const* texts, const std::string& label) {
    if (m_setup.chartedColumn < 0 || !m_pChart || m_bDone) return PDF_OK;
    if (level < 0 || size_t(level) >= m_vLevelTotals.size()) return PDF_OK;
    const bool twoLevelGroup = m_setup.reportType == kReportTypeTwoLevelGroup;
    const std::vector<ChartColour>& palette = ChartPalette(twoLevelGroup ? m_setup.groupCount : m_setup.rowLimit);
    // Rows of one group share the colour of their level; in other reports the index moves on by
    // one colour per row.
    if (twoLevelGroup) m_nColourIndex = level;
    const ChartColour colour = palette[size_t(m_nColourIndex) % palette.size()];
    const std::string cut = CutChartLabel(label, m_setup.truncSuffix);
    const double value = ValueAt(m_setup.chartedColumn, count, texts);
    const bool hasSecond = m_setup.secondChartedColumn >= 0;
    const double second = hasSecond ? ValueAt(m_setup.secondChartedColumn, count, texts) : 0;

    bool charted = true;
    if (!twoLevelGroup || level + 1 == m_setup.levelCount) {
        int result = m_pChart->addChartEntry(cut.c_str(), colour.red, colour.green, colour.blue);
        if (result == PDF_OK) result = m_pChart->addLevelValue(size_t(level), value);
        // A full chart is no failure. The row's value then stays out of the level total, so with a
        // single charted column a pie's "others" slice takes it in.
        if (result == PDF_CHART_FULL) charted = false;
        else if (result != PDF_OK) return result;
        if (hasSecond) charted = m_pChart->addLevelValue(1, second) == PDF_OK;
    }
    if (charted) {
        m_vLevelTotals[size_t(level)] += value;
        if (hasSecond && m_vLevelTotals.size() > 1) m_vLevelTotals[1] += second;
    }
    ++m_nChartedRows;
    m_nColourIndex = int((size_t(m_nColourIndex) + 1) % palette.size());
    const bool grouped = m_setup.reportType == kReportTypeOneLevelGroup || twoLevelGroup;
    // For grouped reports the limit covers the rows of all levels together: a row limit of 10 with
    // 3 levels finishes the chart at row 30.
    const int limit = grouped ? int(m_vLevelTotals.size()) * m_setup.rowLimit : m_setup.rowLimit;
    if (m_nChartedRows >= limit) return finishChart();
    return PDF_OK;
}

int ReportItemFeed::finishChart() {
    if (!m_pChart || m_bDone) return PDF_OK;
    // One more entry than the rows, so the "others" slice fits.
    m_pChart->maxEntries += 1;
    double others = 0;
    // With a charted total of 1000 and rows adding up to 650, the slice gets 350 and level 0 is
    // raised to 1000 before the totals are handed over. A sum at or above the total gives no
    // slice.
    if (m_setup.pie && !m_vLevelTotals.empty() && m_vLevelTotals[0] < double(m_setup.chartedTotal)) {
        others = double(m_setup.chartedTotal) - m_vLevelTotals[0];
        m_vLevelTotals[0] = double(m_setup.chartedTotal);
    }
    int result = PDF_OK;
    for (size_t i = 0; i < m_vLevelTotals.size() && result == PDF_OK; ++i)
        result = m_pChart->setLevelTotal(i, m_vLevelTotals[i]);
    if (result == PDF_OK && others > 0) {
        const ChartColour& c = kChartOthersColour;
        result = m_pChart->addChartEntry(m_setup.othersText.c_str(), c.red, c.green, c.blue);
        if (result == PDF_OK) result = m_pChart->addLevelValue(0, others);
    }
    if (result == PDF_OK) result = m_pChart->finalize();
    // Set on failure too, so a failure is returned once and later calls give PDF_OK.
    m_bDone = true;
    return result;
}
