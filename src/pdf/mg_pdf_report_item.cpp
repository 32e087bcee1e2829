// The report item builder: table columns from the field definitions, the
// chart settings, the charted total, and the table rows.
#include "pdf/mg_pdf_report_item.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "logdb/mg_profile_context.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_report_item_cells.h"
#include "pdf/mg_pdf_report_item_chart.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"
#include "reports/mg_report_format.h"
#include "reports/mg_reports.h"
#include "reports/mg_rptrowlist.h"
#include "settings/mg_cfg_node.h"

namespace {

// Right-aligns a table column (number fields).
constexpr int kAlignRight = 1;
constexpr int kAlignDefault = 0;

}  // namespace

PDFReportItemBuilder::PDFReportItemBuilder(ReportData* report, PDFBuilder* frame)
    : m_pReport(report), m_pFrame(frame) {}

// The report and the frame belong to the caller and are left alone.
PDFReportItemBuilder::~PDFReportItemBuilder() { delete m_pTable; }

// Appends, so several calls build up one list, and a null array adds nothing. The totals must be
// here before configureGraphs() runs, since the charted total is worked out there.
void PDFReportItemBuilder::addCounterTotals(const uint64_t* totals, int count) {
    for (int i = 0; totals && i < count; ++i) m_vCounterTotals.push_back(totals[i]);
}

// ------------------------------------------------------------ report look-ups

int PDFReportItemBuilder::columnCount() const {
    // The cap keeps column indexes inside the fixed per-column arrays of the report and its query
    // items.
    return m_pReport ? std::min<int>(m_pReport->columnCount, kReportMaxColumns) : 0;
}

// Maps a report column to its field number through the current query item, or through the first
// item when the current index is out of range. The result -1 means no field, and the look-ups
// below accept it.
int32_t PDFReportItemBuilder::fieldOf(int column) const {
    if (!m_pReport || !m_pReport->queryItems || column < 0 || column >= kReportMaxColumns) return -1;
    const int item = m_pReport->currentQueryItem >= 0 && m_pReport->currentQueryItem < m_pReport->queryItemCount
                         ? m_pReport->currentQueryItem
                         : 0;
    return m_pReport->queryItems[item].columnFields[column];
}

std::string PDFReportItemBuilder::fieldName(int32_t field) const {
    const ProfileContext* context = m_pReport ? m_pReport->databaseContext : nullptr;
    if (!context || field < 0 || size_t(field) >= context->fields.size()) return std::string();
    return context->fields[size_t(field)].name;
}

// Reads dbfields, the field's name and label from the settings tree under its lock, in the report
// user's language. An unknown field, a missing tree or a missing node gives an empty label.
std::string PDFReportItemBuilder::fieldLabel(int32_t field) const {
    const std::string name = fieldName(field);
    CfgNode* settings = CfgTree::sm_settingsTree;
    std::string label;
    if (name.empty() || !settings) return label;
    ScopedTreeLock lock(settings);
    if (CfgNode* node = settings->FindChildPath({"dbfields", name, "label"}))
        node->GetNodeTranslatedValue(m_pReport->userName, label);
    return label;
}

// Looks up a language text for the report's user. When the key has no text, the caller's `missing`
// is returned if it was given, otherwise whatever the look-up gave back. The column headers pass
// an empty `missing` so that an absent time zone text adds nothing instead of showing its key.
std::string PDFReportItemBuilder::userText(const char* key, const char* missing) const {
    if (!key) key = "";
    char* text = GetLocalizedStringForUser(key, m_pReport ? m_pReport->userName : nullptr);
    // A key without a text comes back as itself.
    const bool found = text && strcmp(text, key) != 0 && strcmp(text, LanguageKeyPath(key)) != 0;
    std::string value = found || !missing ? (text ? text : key) : missing;
    // The look-up's buffer is ours to release, and only after its text has been copied into
    // `value`.
    free(text);
    return value;
}

bool PDFReportItemBuilder::isCounterColumn(int column) const {
    return m_pReport && IsCounterColumn(m_pReport->databaseContext, fieldOf(column));
}

// ------------------------------------------------------------ columns

int PDFReportItemBuilder::processColumnHeaders() {
    // The table is created here, so this has to run before setSort() and writeTableRow() can use
    // it. If a column fails, the table stays with the builder and the destructor deletes it.
    PDFReport* document = m_pFrame ? m_pFrame->getDocument() : nullptr;
    if (!document || !m_pReport) return PDF_NO_MEMORY;
    m_pTable = new (std::nothrow) PDFTable(document, m_nTableWidth, kReportItemTableHeight);
    if (!m_pTable || !m_pTable->isValid()) {
        delete m_pTable;
        m_pTable = nullptr;
        return PDF_NO_MEMORY;
    }
    const cOutput* output = m_pReport->output;
    CfgNode* settings = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(settings);
    for (int c = 0; c < columnCount(); ++c) {
        const ColumnFormatter* formatter = output ? output->ColumnFormatterAt(c) : nullptr;
        // A hidden column gets no table column, so table positions can be lower than report column
        // indexes. configureGraphs() allows for this when it marks the sorted column.
        if (formatter && !formatter->visible) continue;
        std::string name;
        int width = 1;
        int alignment = kAlignDefault;
        // The grouping value stands in column 0 of a one-level report and in column 1 of a
        // two-level one. That column is headed by the report's group label, not by a field's
        // label.
        const bool groupColumn = (m_pReport->reportType == RPT_ONE_LEVEL_GROUP && c == 0) ||
                                 (m_pReport->reportType == RPT_TWO_LEVEL_GROUP && c == 1);
        if (groupColumn) {
            name = m_pReport->groupLabel ? userText(m_pReport->groupLabel) : "";
        } else {
            const std::string field = fieldName(fieldOf(c));
            CfgNode* node = settings && !field.empty() ? settings->FindChildPath({"dbfields", field}) : nullptr;
            if (node) {
                if (CfgNode* label = node->FindChild("label")) label->GetNodeTranslatedValue(m_pReport->userName, name);
                if (!name.empty() && field == "date_time") name += userText(kPdfTimeZoneInfoKey, "");
                node->GetChildValue(width, "relative_width", 0);
                std::string type;
                node->GetChildValue(type, "type", "");
                if (type == "number") alignment = kAlignRight;
            }
        }
        // A negative display row means no row was set, and the column goes into the first band.
        const int band = m_pReport->columnDisplayRow[c] >= 0 ? m_pReport->columnDisplayRow[c] : 0;
        const int result = m_pTable->addColumn(name.c_str(), width, alignment, band);
        if (result != PDF_OK) {
            JOURNAL_AT("PDFReportItemBuilder::processColumnHeaders", JL_ALW, JS_ERRO, JC_PDF,
                       "Error %d adding column to table. Column name: %s, relative width: %d, alignment: %d", result,
                       name.c_str(), width, alignment);
            return result;
        }
    }
    return PDF_OK;
}

// ------------------------------------------------------------ chart settings

void PDFReportItemBuilder::setGraphType(const std::string& text) {
    m_nChartKind = ChartKindFromName(text, &m_bPie);
}

// The order matters: the headers create the table, then the default chart column is found from the
// sort field, then the definition's graph settings are read, and setGraphColumn() decides last
// from all of these.
int PDFReportItemBuilder::configureGraphs(CfgNode* definition) {
    int result = processColumnHeaders();
    if (result != PDF_OK) return result;
    m_nRowLimit = m_pReport->firstLevelRowsShown;
    // A two-level report is charted as one level per query item, with at least one level even when
    // the item count is zero.
    m_nLevelCount = m_pReport->reportType == RPT_TWO_LEVEL_GROUP ? std::max(1, m_pReport->queryItemCount) : 1;

    // The report's sortColumn is a field number, not a column index. With columns showing fields
    // 3, 7 and 9 and a sort on field 7, the default becomes column 1. If no column shows the sort
    // field, the first counter column is taken.
    m_nDefaultGraphColumn = -1;
    int sortColumn = -1;
    if (m_pReport->sortColumn >= 0) {
        for (int c = 0; c < columnCount() && sortColumn < 0; ++c)
            if (fieldOf(c) == m_pReport->sortColumn) sortColumn = c;
        m_nDefaultGraphColumn = sortColumn;
        for (int c = 0; c < columnCount() && m_nDefaultGraphColumn < 0; ++c)
            if (isCounterColumn(c)) m_nDefaultGraphColumn = c;
    }
    const ColumnFormatter* sortFormatter =
        m_pReport->output && sortColumn >= 0 ? m_pReport->output->ColumnFormatterAt(sortColumn) : nullptr;
    if (sortColumn >= 0 && (!sortFormatter || sortFormatter->visible) && m_pReport->reportType != RPT_LOG_DETAIL) {
        int position = 0;
        // Counts the visible columns before the sorted one. With sort column 3 and column 1
        // hidden, the table position is 2. A column without a formatter counts as visible, as it
        // does for the headers.
        for (int c = 0; c < sortColumn; ++c) {
            const ColumnFormatter* f = m_pReport->output ? m_pReport->output->ColumnFormatterAt(c) : nullptr;
            position += !f || f->visible;
        }
        m_pTable->setSort(position, m_pReport->sortDirection != 1 ? 1 : 0);
    }

    if (definition) {
        ScopedTreeLock lock(definition);
        if (CfgNode* graphs = definition->FindChild("graphs")) {
            if (CfgNode* type = graphs->FindChild("graph_type")) setGraphType(type->Value());
            if (CfgNode* columns = graphs->FindChild("graph_columns")) {
                try {
                    int index = 0;
                    for (CfgNode* child = columns->GetFirstChild(index); child; child = columns->GetNextChild(index)) {
                        const std::string& text = child->Value();
                        char* end = nullptr;
                        const long value = strtol(text.c_str(), &end, 10);
                        // The whole text must be a number: "3" gives 3, while "3x" or an empty
                        // text gives -1. The bad entry is kept as -1 so that a second column stays
                        // second in the list.
                        const bool numeric = !text.empty() && end && *end == '\0';
                        m_vGraphColumns.push_back(numeric && value >= INT32_MIN && value <= INT32_MAX ? int(value) : -1);
                    }
                } catch (const std::bad_alloc&) {
                    return 1;
                }
            }
        }
    }
    return setGraphColumn();
}

// Picks the charted column from the definition, then from the default, then from the first counter
// column. Once a column is set, a later call returns at once; otherwise the shift for one-level
// groups at the end would be applied again.
int PDFReportItemBuilder::setGraphColumn() {
    if (m_nChartedColumn != -1) return PDF_OK;
    const int columns = columnCount();
    if (!m_vGraphColumns.empty()) {
        // The columns come from a definition the user may edit: anything
        // outside the report's columns means no charted column.
        m_nChartedColumn = ChartedColumnOf(m_vGraphColumns[0], columns);
        // One-level groups never get a second charted column, so the shift below has just one
        // index to move.
        if (m_vGraphColumns.size() >= 2 && m_pReport->reportType != RPT_ONE_LEVEL_GROUP)
            m_nSecondChartedColumn = ChartedColumnOf(m_vGraphColumns[1], columns);
    }
    if (m_nChartedColumn == -1) {
        // The default may be the sort column, and that can be a field that is not a counter, such
        // as a name or a date. It is used only after this check.
        if (m_nDefaultGraphColumn >= 0 && isCounterColumn(m_nDefaultGraphColumn)) {
            m_nChartedColumn = m_nDefaultGraphColumn;
        } else {
            for (int c = 0; c < columns && m_nChartedColumn < 0; ++c)
                if (isCounterColumn(c)) m_nChartedColumn = c;
        }
        if (m_vGraphColumns.empty()) m_vGraphColumns.push_back(m_nChartedColumn);
        else m_vGraphColumns[0] = m_nChartedColumn;
    }
    // With the charted column at -1, buildChart() and addChartRow() do nothing and still report
    // success, so a report without a chart needs no special handling by its caller.
    if (m_nChartedColumn < 0 || m_pReport->reportType == RPT_LOG_DETAIL) {
        m_nChartedColumn = -1;
        m_nSecondChartedColumn = -1;
        return PDF_OK;
    }
    // When two columns are charted, the second one supplies the values, so the value title and the
    // formatter come from it.
    const int valueColumn = m_nSecondChartedColumn >= 0 ? m_nSecondChartedColumn : m_nChartedColumn;
    m_sValueTitle = fieldLabel(fieldOf(valueColumn));
    const ColumnFormatter* formatter = m_pReport->output ? m_pReport->output->ColumnFormatterAt(valueColumn) : nullptr;
    m_pValueFormatter = formatter ? formatter->format : nullptr;
    m_sCategoryTitle = fieldLabel(fieldOf(0));
    if (m_pFrame)
        m_pFrame->setSubtitle(
            ReplaceTokens(userText(kPdfCalculatedByKey), {{"pluralFieldName", m_sValueTitle}}).c_str());
    // This must come before the shift below, because fieldOf() expects a report column. For a
    // one-level group, charted column 2 becomes 3 afterwards, which would name the wrong field.
    computeChartedTotal(fieldOf(m_nChartedColumn));
    if (m_pReport->reportType == RPT_ONE_LEVEL_GROUP) {
        // The group label takes the first text of every row.
        ++m_nChartedColumn;
        m_vGraphColumns[0] = m_nChartedColumn;
    }
    return PDF_OK;
}

// Leaves the charted total as it was when there are no totals, no database context or no field, or
// when the field lies before the first counter and so has no total.
void PDFReportItemBuilder::computeChartedTotal(int32_t chartedField) {
    const ProfileContext* context = m_pReport->databaseContext;
    if (m_vCounterTotals.empty() || !context || chartedField < 0) return;
    const FieldLayout& layout = context->layout;
    if (uint32_t(chartedField) < layout.firstCounterField) return;
    // The totals come in the database's counter order, stored counters
    // first and the calculated ones after them, as the field table has
    // them: the charted field's place there picks its total, whichever
    // counters the report shows.
    ChartedTotalInput in{};
    in.totals = &m_vCounterTotals;
    // With the first counter at field 20, charted field 23 gives counter index 3.
    in.counterIndex = uint32_t(chartedField) - layout.firstCounterField;
    in.calculated = size_t(chartedField) < context->fields.size() &&
                    (context->fields[size_t(chartedField)].flags & DFF_CALCULATED_FIELD) != 0;
    in.calculatedOff = context->roamlet != 0;
    in.storedCounters = layout.counterCount;
    in.byteCostFactor = m_pReport->costPerByte;
    in.timeCostFactor = m_pReport->costPerSecond;
    bool outOfBounds = false;
    m_nChartedTotal = ChartedTotal(in, &outOfBounds);
    if (outOfBounds)
        JOURNAL_AT("PDFReportItemBuilder::setGraphColumn", JL_NOR, JS_WARN, JC_PDF,
                   "Counter total index is out of bounds: %d, max: %d", int(in.counterIndex),
                   int(m_vCounterTotals.size()));
}

// ------------------------------------------------------------ chart

namespace {
// The chart's value-axis labels through the charted column's formatter.
const char* FormatChartValue(char* buffer, const char* label, void* userData) {
    // The pointer is the builder's m_formatterData, handed over by buildChart(). Without a format
    // function the label is shown unchanged.
    auto* data = static_cast<ReportItemValueFormat*>(userData);
    if (!data || !data->format) return label;
    // The formatters write at most kOutputFormatRoom bytes; the chart's
    // buffer holds more.
    static_assert(kChartFormatterBufferBytes >= kOutputFormatRoom);
    return data->format(buffer, label, data->report, 0);
}
}  // namespace

// Starts the chart for one level. The first call gathers the settings into the feed, and later
// calls reuse that feed, so changes to the chart settings after the first call have no effect on
// it.
int PDFReportItemBuilder::buildChart(const char*, int limit) {
    if (m_nChartedColumn < 0 || !m_pFrame || !m_pFrame->getDocument()) return PDF_OK;
    if (!m_pFeed) {
        ReportItemChartSetup setup;
        setup.kind = m_nChartKind;
        setup.pie = m_bPie;
        setup.width = m_nTableWidth;
        setup.rowLimit = m_nRowLimit;
        setup.levelCount = m_nLevelCount;
        setup.reportType = m_pReport->reportType;
        setup.groupCount = m_pReport->queryItemCount;
        setup.chartedColumn = m_nChartedColumn;
        setup.secondChartedColumn = m_nSecondChartedColumn;
        setup.chartedTotal = m_nChartedTotal;
        setup.showCategoryLabels = m_bShowCategoryLabels;
        setup.categoryTitle = m_sCategoryTitle;
        setup.valueTitle = m_sValueTitle;
        // Type 4 moved the charted column past the group label's text.
        const int chartedReportColumn =
            m_pReport->reportType == RPT_ONE_LEVEL_GROUP ? m_nChartedColumn - 1 : m_nChartedColumn;
        setup.chartedLabel = fieldLabel(fieldOf(chartedReportColumn));
        if (m_nSecondChartedColumn >= 0) setup.secondLabel = fieldLabel(fieldOf(m_nSecondChartedColumn));
        setup.othersText = userText(kPdfOthersKey);
        setup.truncSuffix = userText(kPdfTruncSuffixKey);
        if (m_pValueFormatter) {
            // Kept in a member because the feed holds on to its address after this method returns;
            // a local would be gone by the time a label is formatted.
            m_formatterData.format = m_pValueFormatter;
            m_formatterData.report = m_pReport;
            setup.formatter = &FormatChartValue;
            setup.formatterData = &m_formatterData;
        }
        m_pFeed.reset(new (std::nothrow) ReportItemFeed(m_pFrame->getDocument(), std::move(setup)));
        if (!m_pFeed) return PDF_NO_MEMORY;
    }
    // Read before the feed builds, so the limit goes to the level that was next when this call
    // began: level 0 while no totals are stored.
    const size_t level = m_pFeed->levelTotals().size();
    int result = m_pFeed->buildChart();
    // A successful build may still leave no chart, and then there is nothing to set the limit on.
    if (result == PDF_OK && m_pFeed->chart()) result = m_pFeed->chart()->setLevelTotal(level, limit);
    return result;
}

// Needs buildChart() first, since without a feed the row is dropped and the call succeeds. The raw
// texts go to the feed along with a readable label for the category.
int PDFReportItemBuilder::addChartRow(int level, int count, const char* const* texts) {
    if (m_nChartedColumn < 0 || !m_pFeed) return PDF_OK;
    std::string label;
    if (count > 0 && texts && texts[0]) {
        // In a one-level group the first text is a language key and is translated; in other
        // reports it is a value of column 0 and goes through that column's formatter.
        label = m_pReport->reportType == RPT_ONE_LEVEL_GROUP ? userText(texts[0]) : formatCellValue(texts[0], 0, true);
    }
    return m_pFeed->addChartRow(level, count, texts, label);
}

int PDFReportItemBuilder::finishChart() { return m_pFeed ? m_pFeed->finishChart() : PDF_OK; }

// ------------------------------------------------------------ rows

std::string PDFReportItemBuilder::formatCellValue(const char* text, int column, bool valueFormatter) {
    if (!text || !*text) return std::string();
    // The marker for an empty value becomes a sentence naming the field. For the field date_time,
    // the name comes from the key shared.date_time_fld.
    if (strcmp(text, kEmptyCellText) == 0) {
        const std::string label = userText(("shared." + fieldName(fieldOf(column)) + "_fld").c_str());
        return ReplaceTokens(userText(kPdfNoDataKey), {{"fieldName", label}});
    }
    const cOutput* output = m_pReport ? m_pReport->output : nullptr;
    const ColumnFormatter* formatter = output ? output->ColumnFormatterAt(column) : nullptr;
    // The flag selects between the column's two functions: the value format for ordinary cells, or
    // the totals label. A column without the chosen function shows its text as it is.
    const OutputFormatFn format = formatter ? (valueFormatter ? formatter->format : formatter->totalsLabel) : nullptr;
    if (!format) return text;
    char buffer[kOutputScratchSize];
    // The result may point into the local buffer, so it is copied into the returned string before
    // the buffer goes away.
    return format(buffer, text, m_pReport, 0);
}

// Turns the texts into cells by the rules for the report type, level and row kind, then lets the
// table draw them. processColumnHeaders() must have made the table.
int PDFReportItemBuilder::writeTableRow(cOutput* output, int count, const char* const* texts, int level,
                                        int kind) {
    if (!m_pTable) return PDF_NO_PANE;
    std::vector<std::string> cells;
    try {
        RowCellRules rules;
        rules.reportType = m_pReport->reportType;
        rules.continued = m_bContinued;
        // The rules reach back into this builder through these functions, so BuildRowCells() can
        // do visibility, formatting and translation without knowing the report.
        rules.visible = [output](int column) {
            const ColumnFormatter* f = output ? output->ColumnFormatterAt(column) : nullptr;
            return f && f->visible;
        };
        rules.format = [this](const char* text, int column, bool value) {
            return formatCellValue(text, column, value);
        };
        rules.localized = [this](const char* key) { return userText(key); };
        rules.totalsText = userText(kPdfTotalsKey);
        cells = BuildRowCells(rules, count, texts, level, kind);
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY;
    }
    // These pointers refer to the strings in `cells`, which must stay unchanged until renderRows()
    // returns.
    std::vector<const char*> pointers;
    pointers.reserve(cells.size());
    for (const std::string& cell : cells) pointers.push_back(cell.c_str());
    const double before = m_pTable->getCursor();
    int result = m_pTable->renderRows(pointers.data(), pointers.size());
    if (result != PDF_OK) return result;
    // PDF heights grow upwards, so a drawn row lowers the cursor: from 300 to 285, the line goes
    // at 300. If the cursor rises, say from 40 to 700, the table has started again higher up and
    // the old height no longer marks the top of this row, so no line is drawn.
    if (kind == kRowKindTotals && m_pTable->getCursor() <= before) {
        // A line above the totals row, across the table.
        const double grey = level == 0 ? kReportItemTotalsLineGrey : kReportItemGroupTotalsLineGrey;
        // The state is saved and restored around the line so that its grey and width do not carry
        // over to later rows. Each step runs only if the one before it succeeded.
        result = m_pTable->pushState();
        if (result == PDF_OK) result = m_pTable->setStrokeColor(grey, grey, grey);
        if (result == PDF_OK) result = m_pTable->setLineWidth(kReportItemTotalsLineWidth);
        if (result == PDF_OK) result = m_pTable->setFillStrokeOp(FS_STROKE, nullptr);
        if (result == PDF_OK) result = m_pTable->insertLine(0, before, double(m_pTable->getWidth()), before);
        if (result == PDF_OK) result = m_pTable->popState();
    }
    // The continued mark applies to one row. When renderRows() fails, the method has already
    // returned and the mark stays set.
    m_bContinued = false;
    return result;
}
