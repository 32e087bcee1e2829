// The chart of a PDF report stays inside its frame: every chart kind with
// one and two charted columns over 1, 5 and 25 rows, checked on the
// rendered first page. The chart's body and its frame are each taken out of
// the page's content stream in turn; the pixels that change are what each
// of them draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_output.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/pdf_output_test_support.h"
#include "reports/mg_rptrowlist.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A balanced q ... Q block of a content stream: [begin, end) in the file.
struct Block {
    size_t begin = 0, end = 0;
};

// The blocks of the chart in an uncompressed PDF: the frame layout's border
// (drawn in the frame's grey) and, right after it, the frame's body with
// the numbers of its "cm". Empty blocks when the file has no frame.
struct ChartBlocks {
    Block frame, body;
    std::vector<double> bodyMatrix;
};

ChartBlocks FindChart(const std::string& pdf) {
    ChartBlocks found;
    const size_t grey = pdf.find("0.698 0.698 0.698 RG");
    if (grey == std::string::npos) return found;
    const size_t start = pdf.rfind("stream\n", grey) + 7;
    const size_t stop = pdf.find("endstream", grey);
    std::vector<size_t> open;
    std::vector<std::string> operands;
    bool inFrame = false, inBody = false;
    size_t frameDepth = 0;
    for (size_t i = start; i < stop;) {
        const char c = pdf[i];
        if (c == '(') {  // a string: skip it whole, escapes and nesting too
            int depth = 0;
            for (; i < stop; ++i) {
                if (pdf[i] == '\\') ++i;
                else if (pdf[i] == '(') ++depth;
                else if (pdf[i] == ')' && --depth == 0) break;
            }
            ++i;
            continue;
        }
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < stop && !isspace(static_cast<unsigned char>(pdf[j])) && pdf[j] != '(') ++j;
        const std::string token = pdf.substr(i, j - i);
        if (token == "q") {
            open.push_back(i);
        } else if (token == "Q") {
            const size_t begin = open.back();
            open.pop_back();
            if (inFrame && open.size() == frameDepth) {
                found.frame = {begin, j};
                inFrame = false;
                inBody = true;  // the body is the next block
            } else if (inBody && open.size() == frameDepth && found.body.end == 0 && found.body.begin == begin) {
                found.body.end = j;
                return found;
            }
        } else if (token == "cm" && inBody && found.body.begin == 0 && open.size() == frameDepth + 1) {
            found.body.begin = open.back();
            for (size_t k = operands.size() - 6; k < operands.size(); ++k)
                found.bodyMatrix.push_back(strtod(operands[k].c_str(), nullptr));
        }
        // The frame pane's render opens a block and its drawing another one
        // inside it, where the grey is set.
        if (i >= grey && !inFrame && found.frame.end == 0 && open.size() >= 2) {
            inFrame = true;
            frameDepth = open.size() - 2;
        }
        operands.push_back(token);
        i = j;
    }
    return found;
}

// The bounding box of the pixels that differ between two renderings.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

// Two renderings of the same size as binary PPM files ("P6").
Box Difference(const std::string& a, const std::string& b) {
    Box box;
    int width = 0, height = 0, max = 0, header = 0;
    if (sscanf(a.c_str(), "P6 %d %d %d%n", &width, &height, &max, &header) != 3 || a.size() != b.size()) return box;
    const size_t first = size_t(header) + 1;
    for (size_t at = first; at + 3 <= a.size(); at += 3) {
        if (a.compare(at, 3, b, at, 3) == 0) continue;
        const int pixel = int((at - first) / 3), x = pixel % width, y = pixel / width;
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
    }
    return box;
}

class PdfChartFrameTest : public PdfReportTest {
protected:
    // Writes a one-level report of `rows` hosts charted as `kind` with one
    // or two charted columns; the path of the uncompressed file.
    std::string Write(const char* kind, int charted, int rows) {
        std::vector<std::pair<const char*, const char*>> settings = {
            {"showChart", "true"}, {"graphs.graph_type", kind}, {"graphs.graph_columns.0", "1"}};
        if (charted == 2) settings.push_back({"graphs.graph_columns.1", "2"});
        Columns(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests, kFieldBytes}, rows);
        report_->action = RA_ARCHIVE;
        report_->chartsBuilt = 0;  // a new run of the report
        cPDFoutput writer;
        report_->output = &writer;
        EXPECT_EQ(writer.Init(report_.get()), 0);
        EXPECT_EQ(writer.ReportSetup(report_.get(), Definition(settings)), PDF_OK);
        writer.builder()->getDocument()->setCompression(false);
        EXPECT_EQ(writer.ReportHead(report_.get()), PDF_OK);
        for (int i = 1; i <= rows; ++i) {
            char host[32], requests[16], bytes[16];
            snprintf(host, sizeof host, "host%03d.example.com", i);
            snprintf(requests, sizeof requests, "%d", 1000 - 37 * i);
            snprintf(bytes, sizeof bytes, "%d", 5000 + 211 * i);
            const char* texts[] = {host, requests, bytes};
            EXPECT_EQ(writer.RowOut(3, texts, nullptr, 0, 1), PDF_OK);
        }
        EXPECT_EQ(writer.ReportTail(report_.get(), uint32_t(rows)), PDF_OK);
        const std::string path = writer.Archive()->directoryPath;
        report_->output = nullptr;
        return path;
    }
    // The first page of `pdf` rendered at one pixel per point, without
    // smoothing, so that every mark shows as whole pixels.
    std::string Render(const std::string& pdf) {
        const std::string file = data_.file("page.pdf");
        WriteFile(file, pdf);
        const std::string prefix = data_.file("page");
        Shell("pdftoppm -r 72 -f 1 -l 1 -singlefile -aa no -aaVector no '" + file + "' '" + prefix + "' 2>&1");
        return ReadFile(prefix + ".ppm");
    }
    static std::string Blank(std::string pdf, const Block& block) {
        for (size_t i = block.begin; i < block.end; ++i)
            if (pdf[i] != '\n') pdf[i] = ' ';
        return pdf;
    }
};

TEST_F(PdfChartFrameTest, EveryKindIsDrawnInsideItsFrameAtItsOwnProportions) {
    for (const char* kind : {"pie", "column", "line", "area", "scatter", "bar", "stackcolumn", "stackbar"})
        for (int charted : {1, 2})
            for (int rows : {1, 5, 25}) {
                SCOPED_TRACE(std::string(kind) + ", " + std::to_string(charted) + " charted, " +
                             std::to_string(rows) + " rows");
                const std::string pdf = ReadFile(Write(kind, charted, rows));
                const ChartBlocks chart = FindChart(pdf);
                ASSERT_GT(chart.frame.end, 0u);
                ASSERT_GT(chart.body.end, 0u);
                ASSERT_EQ(chart.bodyMatrix.size(), 6u);
                // Squeezed or stretched, the body's text and shapes lose
                // their proportions: both axes take the same scale, within
                // what the frame's margins take off the narrower one.
                EXPECT_NEAR(chart.bodyMatrix[0] / chart.bodyMatrix[3], 1.0, 0.03)
                    << chart.bodyMatrix[0] << " x " << chart.bodyMatrix[3];
                const std::string page = Render(pdf);
                const std::string noBody = Render(Blank(pdf, chart.body));
                const std::string noChart = Render(Blank(Blank(pdf, chart.body), chart.frame));
                ASSERT_FALSE(page.empty());
                const Box body = Difference(page, noBody);
                const Box frame = Difference(noBody, noChart);
                ASSERT_FALSE(body.empty());
                ASSERT_FALSE(frame.empty());
                EXPECT_GE(body.left, frame.left);
                EXPECT_LE(body.right, frame.right);
                EXPECT_GE(body.top, frame.top);
                EXPECT_LE(body.bottom, frame.bottom);
            }
}

}  // namespace
