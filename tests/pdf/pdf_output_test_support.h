// A finished report as the PDF writer and the report item builder get it:
// a report slot over the small test database (host, category, user,
// requests, bytes and the calculated total bytes), its field labels in the
// settings, the user's texts, the PDF data files, and the archive and
// system directories its files go to. The pdftotext, pdfinfo and qpdf of
// the machine read what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "pdf/pdf_test_support.h"
#include "reports/archive_test_support.h"
#include "core/mg_global_context.h"
#include "reports/mg_output.h"
#include "settings/mg_cfg_node.h"
#include "reports/mg_reports.h"
#include "reports/report_text_support.h"
#include "support/shell.h"

class PdfReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        strings_.map = {{"server.pdf.pdf_calculated_by", "Calculated by ${pluralFieldName}"},
                        {"server.pdf.pdf_no_data", "No ${fieldName}"},
                        {"server.pdf.pdf_others", "Others"},
                        {"server.pdf.pdf_trunc_suffix", "..."},
                        {"server.pdf.pdf_totals", "Totals"},
                        {"server.pdf.pdf_report_filter", "Filter: "},
                        {"server.pdf.pdf_inflated_total_message", "Totals count a request once per category."},
                        {"shared.cs_host_fld", "host"},
                        {"_shared.timeZoneInfoLbl", " (UTC)"},
                        {"gregorian.dateFormat-short", "M/d/yy"},
                        {"number.group", ","},
                        {"groups.sites", "Sites"}};
        SetLanguageStore(&strings_);
        CfgNode* settings = roots_.Settings().Settings();
        const struct {
            const char* field;
            const char* label;
            const char* width;
            const char* type;
        } kFields[] = {{"cs_host", "Host", "3", "string"},
                       {"sc_filter_category", "Category", "2", "string"},
                       {"cs_username", "User", "2", "string"},
                       {"requests", "Requests", "1", "number"},
                       {"sc_bytes", "Bytes", "1", "number"},
                       {"total_bytes", "Total bytes", "1", "number"}};
        for (const auto& f : kFields) {
            const std::string base = std::string("dbfields.") + f.field + ".";
            settings->SetChildValue((base + "label").c_str(), f.label);
            settings->SetChildValue((base + "relative_width").c_str(), f.width);
            settings->SetChildValue((base + "type").c_str(), f.type);
        }
        db_->layout.firstCounterField = kFieldRequests;
        GlobalContext::SetMasterClock(1706694310);
        report_ = std::make_unique<ReportData>();
        strcpy(report_->userName, "ann");
        strcpy(report_->role, "analyst");
        strcpy(report_->reportLabel, "Top hosts");
        report_->format = RF_PDF;
        report_->reportId = 7;
        report_->databaseContext = db_.get();
        report_->startTime = 1706659200;  // 2024-01-31
        report_->endTime = 1706745599;
        report_->sortColumn = -1;
        items_.resize(1);
        report_->queryItems = items_.data();
        report_->queryItemCount = 1;
    }
    void TearDown() override {
        report_->queryItems = nullptr;
        report_->databaseContext = nullptr;
        free(report_->grandTotals);
        SBFree(&report_->resultText);
        SetLanguageStore(nullptr);
    }

    // The report's columns (fields of the test database), all visible, and
    // its type and first-level rows shown.
    void Columns(int32_t type, const std::vector<int32_t>& fields, int rows = 10) {
        report_->reportType = type;
        report_->columnCount = int32_t(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            for (ReportQueryItem& item : items_) item.columnFields[i] = fields[i];
            report_->columnVisible[i] = 1;
        }
        report_->firstLevelRows = report_->firstLevelRowsShown = rows;
    }
    // Grand totals of the two stored counters.
    void Totals(uint64_t requests, uint64_t bytes) {
        report_->grandTotals = static_cast<uint64_t*>(calloc(kTestCounters, sizeof(uint64_t)));
        report_->grandTotals[0] = requests;
        report_->grandTotals[1] = bytes;
    }
    // A detached report definition of (path, value) settings.
    CfgNode* Definition(const std::vector<std::pair<const char*, const char*>>& values) {
        definition_ = std::make_unique<CfgNode>("top", "");
        for (const auto& [path, value] : values) EXPECT_TRUE(definition_->SetChildValue(path, value)) << path;
        return definition_.get();
    }

    // What pdftotext reads from a file, in layout order.
    static std::string PdfText(const std::string& path) {
        return Shell("pdftotext -layout '" + path + "' - 2>&1");
    }
    static std::string PdfInfo(const std::string& path) { return Shell("pdfinfo '" + path + "' 2>&1"); }
    static bool QpdfClean(const std::string& path) {
        return Shell("qpdf --check '" + path + "' >/dev/null 2>&1; echo $?") == "0\n";
    }

    MapLanguageStore strings_;
    PdfDataDir data_;
    ArchiveRoots roots_;
    DataSetContext db_;
    std::vector<ReportQueryItem> items_;
    std::unique_ptr<ReportData> report_;
    std::unique_ptr<CfgNode> definition_;
};
