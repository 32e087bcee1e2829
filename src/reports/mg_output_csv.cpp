// cCSVoutput: the report as a comma-separated file in the report's archive
// directory, one header line of column labels and one line per leaf row.
// Every cell is quoted with the quotes inside doubled (RFC 4180), lines are
// separated by CR LF and the last line has no break, so spreadsheet tools
// and CSV readers get exactly the texts of the report; only a text that a
// spreadsheet would evaluate as a formula gets a leading "'".
//
// Group reports: a one-level group report (type 4) passes one text more
// than it has columns, the group's label and the key value, which share the
// first cell as "label: value"; a two-level group report (type 5) writes
// the group's label in its column 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_socket_buffer.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"
#include "settings/mg_cfg_node.h"

namespace {

constexpr char kCsvLineBreak[] = "\r\n";
constexpr char kCsvExtension[] = ".csv";
constexpr int32_t kOneLevelGroupReport = 4;
constexpr int32_t kTwoLevelGroupReport = 5;

// Whether a spreadsheet that opens the file would evaluate the cell: log
// values (user agents, URLs, queries) reach the report unchanged, and
// "=HYPERLINK(...)" or "+1+cmd|..." must stay text. A lone "-" is the
// report's empty cell, which no spreadsheet evaluates.
bool StartsLikeFormula(const std::string& text) {
    if (text.empty() || text == kEmptyCellText) return false;
    return strchr("=+-@\t\r", text[0]) != nullptr;
}

// `text` between double quotes, each quote inside doubled; a text cell that
// starts like a formula is kept text by a leading "'".
std::string Quoted(const std::string& text, bool number) {
    std::string out = "\"";
    if (!number && StartsLikeFormula(text)) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The label of a database field for the report's user: the translated
// value of dbfields.<name>.label, empty when there is none.
std::string FieldLabel(const ReportData* report, int32_t field) {
    const ProfileContext* context = report->databaseContext;
    if (!context || field < 0 || size_t(field) >= context->fields.size()) return std::string();
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) return std::string();
    std::string label;
    ScopedTreeLock hold(settings);
    CfgNode* node = settings->FindChildPath({"dbfields", context->fields[field].name, "label"});
    if (node) node->GetNodeTranslatedValue(report->userName, label);
    return label;
}

}  // namespace

void cCSVoutput::Cell(const char* text, bool comma, bool number) {
    std::string cell = comma ? "," : "";
    cell += Quoted(text ? text : "", number);
    fwrite(cell.data(), 1, cell.size(), m_pArchive->file);
}

int cCSVoutput::ReportSetup(ReportData* report, CfgNode*) {
    if (m_pArchive) {
        m_pArchive->reportLabel = report->reportLabel;
        // A file that cannot be created leaves the archive without one: the
        // rows write nothing and the delivery finds no file.
        if (!m_pArchive->CreateArchiveFile(report->reportLabel, kCsvExtension, true))
            JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::ReportSetup:file not created: %s",
                    report->reportLabel);
    }
    const int result = SetupColumnFormatters(report);
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::ReportSetup:iRet: %d", result);
    return result;
}

int cCSVoutput::ReportHead(ReportData* report) {
    if (!m_pArchive) {
        JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::RowHead:Null Archive Object");
        return kOutputNoTarget;
    }
    if (m_pArchive->file) {
        const ReportQueryItem* item =
            report->queryItems ? &report->queryItems[report->currentQueryItem] : nullptr;
        for (int32_t i = 0; i < report->columnCount; ++i) {
            const ColumnFormatter* column = ColumnFormatterAt(i);
            if (!column || !column->visible) continue;
            const bool groupColumn =
                (report->reportType == kOneLevelGroupReport && i == 0) ||
                (report->reportType == kTwoLevelGroupReport && i == 1);
            const std::string label = groupColumn
                                          ? ReportUserText(report, report->groupLabel)
                                          : FieldLabel(report, item ? item->columnFields[i] : -1);
            Cell(label.c_str(), i > 0);
        }
        fputs(kCsvLineBreak, m_pArchive->file);
    }
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::ReportHead:reportid: %u err: %d",
            report->reportId, 0);
    return RC_SUCCESS;
}

int cCSVoutput::RowOut(int count, const char* const* texts, const uint8_t* numeric, int, int leaf) {
    if (leaf == 0) return RC_SUCCESS;  // group summary rows are not exported
    if (!m_pArchive) {
        JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::RowOut:Null Archive Object");
        return kOutputNoTarget;
    }
    if (!m_pArchive->file) return RC_SUCCESS;
    char formatted[kOutputFormatRoom];
    for (int j = 0, c = 0; j < count; ++j, ++c) {
        const ColumnFormatter* column = ColumnFormatterAt(c);
        const bool visible = column && column->visible;
        if (m_nReportType == kOneLevelGroupReport && j == 0) {
            // The group's label and the key value share the first cell.
            if (visible) {
                std::string cell = ReportUserText(m_pReport, texts[0]);
                if (count > 1) {
                    cell += ": ";
                    cell += column->format(formatted, texts[1], m_pReport, 0);
                }
                Cell(cell.c_str(), false);
            }
            j = 1;  // text j + 1 belongs to column c + 1 from here on
            continue;
        }
        if (!visible) continue;
        if (m_nReportType == kTwoLevelGroupReport && j == 1) {
            Cell(ReportUserText(m_pReport, texts[1]).c_str(), true);
            continue;
        }
        Cell(column->format(formatted, texts[j], m_pReport, 0), j > 0, numeric && numeric[j]);
    }
    return RC_SUCCESS;
}

int cCSVoutput::EmptyRowOut(int count, const char* const* texts, const uint8_t*) {
    if (m_nReportType != kOneLevelGroupReport && m_nReportType != kTwoLevelGroupReport)
        return RC_SUCCESS;
    if (!m_pArchive) {
        JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cCSVoutput::RowOut:Null Archive Object");
        return kOutputNoTarget;
    }
    if (!m_pArchive->file) return RC_SUCCESS;
    char formatted[kOutputFormatRoom];
    // The group's label, then a zero in every other column.
    const int32_t last = m_pReport ? m_pReport->columnCount : 0;
    for (int j = 0, c = 0; j <= last; ++j, ++c) {
        const ColumnFormatter* column = ColumnFormatterAt(c);
        const bool visible = column && column->visible;
        const bool group = (m_nReportType == kOneLevelGroupReport && j == 0) ||
                           (m_nReportType == kTwoLevelGroupReport && j == 1);
        if (group) {
            if (visible) Cell(ReportUserText(m_pReport, j < count ? texts[j] : "").c_str(), j > 0);
            if (m_nReportType == kOneLevelGroupReport) j = 1;
            continue;
        }
        if (!visible) continue;
        Cell(column->format(formatted, "0", m_pReport, 0), j > 0, true);
    }
    return RC_SUCCESS;
}

int cCSVoutput::RowSeparator() {
    if (m_pArchive) {
        if (!m_pArchive->file) return RC_OPEN_FAILED;
        fputs(kCsvLineBreak, m_pArchive->file);
        return RC_SUCCESS;
    }
    if (!m_pResult) return kOutputNoTarget;
    return SBAppend(m_pResult, kCsvLineBreak) == 0 ? RC_SUCCESS : RC_OUT_OF_MEMORY;
}

void cCSVoutput::FinishFile(ReportData* report, const char* failure) {
    if (!m_pArchive) {
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "cOutput::ReportTail:missing report archive object: %s",
                report->reportLabel);
        return;
    }
    if (m_pArchive->file) {
        const bool written = !ferror(m_pArchive->file);
        const bool closed = fclose(m_pArchive->file) == 0;
        m_pArchive->file = nullptr;
        if (!written || !closed)
            JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Unable to write report file %s",
                    m_pArchive->directoryPath.c_str());
    }
    if (!SaveReportArchiveEntry(m_pArchive, report))
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "%s%s", failure, report->reportLabel);
}

int cCSVoutput::ReportTail(ReportData* report, uint32_t) {
    FinishFile(report, "cCSVoutput::ReportTail:failed save archive entry: ");
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cOutput::ReportTail: %u", report->reportId);
    return RC_SUCCESS;
}

int cCSVoutput::NoRecords(ReportData* report) {
    ReportHead(report);
    FinishFile(report, "cCSVoutput::NoRecords:failed save archive entry: ");
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cOutput::NoRecords");
    return RC_SUCCESS;
}
