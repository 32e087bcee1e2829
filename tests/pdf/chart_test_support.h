// Test helpers of the chart panes: a document with the shipped Helvetica
// metrics and the chart language strings, charts built from a table of
// values, and a reader of content streams that turns operators into
// records a test can walk.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_stream.h"
#include "pdf/pdf_test_support.h"
#include "reports/report_text_support.h"

inline constexpr char kTestTruncSuffix[] = "...";
inline constexpr char kTestNoValues[] = "Nothing to show";

// One content operator with its operands; a text string operand is kept
// in `text`.
struct ContentOp {
    std::string op;
    std::vector<double> args;
    std::string text;
};

// The operators of a content stream, in order.
inline std::vector<ContentOp> ParseContent(const std::string& content) {
    std::vector<ContentOp> ops;
    ContentOp current;
    size_t i = 0;
    while (i < content.size()) {
        const char c = content[i];
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(') {
            int depth = 0;
            size_t j = i;
            for (; j < content.size(); ++j) {
                if (content[j] == '\\') {
                    ++j;
                    continue;
                }
                if (content[j] == '(') ++depth;
                if (content[j] == ')' && --depth == 0) break;
            }
            current.text = content.substr(i + 1, j - i - 1);
            i = j + 1;
        } else {
            size_t j = i;
            while (j < content.size() && !isspace(static_cast<unsigned char>(content[j])) && content[j] != '(') ++j;
            const std::string token = content.substr(i, j - i);
            i = j;
            char* end = nullptr;
            const double number = strtod(token.c_str(), &end);
            if (end && *end == '\0' && !token.empty() && token[0] != '/') {
                current.args.push_back(number);
            } else if (token[0] == '/') {
                current.text = token;
            } else {
                current.op = token;
                ops.push_back(current);
                current = ContentOp();
            }
        }
    }
    return ops;
}

inline std::string ContentText(PDFContentPane* pane) {
    return std::string(pane->getContent()->getBuffer(), pane->getContent()->getLength());
}

// The texts of the text objects ("Tj") of a content stream.
inline std::vector<std::string> ShownTexts(PDFContentPane* pane) {
    std::vector<std::string> texts;
    for (const ContentOp& op : ParseContent(ContentText(pane)))
        if (op.op == "Tj") texts.push_back(op.text);
    return texts;
}

// The operators named `name`.
inline std::vector<ContentOp> OpsNamed(PDFContentPane* pane, const std::string& name) {
    std::vector<ContentOp> found;
    for (const ContentOp& op : ParseContent(ContentText(pane)))
        if (op.op == name) found.push_back(op);
    return found;
}

struct TestLevel {
    const char* label;
    double red, green, blue;
    std::vector<double> values;
    double total;
};

class ChartTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings_.map = {{"server.pdf.pdf_line_break_chars", " -/"},
                        {"server.pdf.pdf_trunc_suffix", kTestTruncSuffix},
                        {"server.pdf.pdf_no_values", kTestNoValues}};
        SetLanguageStore(&strings_);
        path_ = data_.file("chart.pdf");
        doc_.reset(PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        ASSERT_TRUE(doc_);
    }
    void TearDown() override {
        chart_.reset();
        doc_.reset();
        SetLanguageStore(nullptr);
    }

    // A chart of `kind` with entries named by `labels` (entry i in colour
    // (i / 10, 0, 1 - i / 10)) and the given levels.
    PDFChartLayout* Make(int kind, uint64_t width, uint64_t height, const std::vector<std::string>& labels,
                         const std::vector<TestLevel>& levels) {
        chart_ = std::make_unique<PDFChartLayout>(doc_.get(), kind, width, height);
        for (size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(chart_->addChartEntry(labels[i].c_str(), EntryRed(i), 0, 1 - EntryRed(i)), 0);
        for (size_t l = 0; l < levels.size(); ++l) {
            const TestLevel& level = levels[l];
            EXPECT_EQ(chart_->addChartLevel(level.label, level.red, level.green, level.blue), 0);
            for (double v : level.values) EXPECT_EQ(chart_->addLevelValue(l, v), 0);
            EXPECT_EQ(chart_->setLevelTotal(l, level.total), 0);
        }
        return chart_.get();
    }
    static double EntryRed(size_t i) { return static_cast<double>(i) / 10; }

    MapLanguageStore strings_;
    PdfDataDir data_;
    std::string path_;
    std::unique_ptr<PDFReport> doc_;
    std::unique_ptr<PDFChartLayout> chart_;
};
