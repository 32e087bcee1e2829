// Writes charts.pdf: every chart kind with one and with two levels, and a
// pie in a narrow frame (legend under it) with one and two levels; one
// chart per page. Beside it, charts-expected.txt lists what outside
// readers must find, computed from each chart's geometry:
//   pixel <page> <x> <y> <red> <green> <blue> <what>
//       the colour (0 to 255) at the point (x, y) in page points from the
//       bottom-left corner: inside each pie slice, at the middle of each
//       column, bar and stacked segment, on each legend swatch, and on the
//       white background beside the bars
//   text <page> <text>
//       a text pdftotext must show on that page (axis labels, legend)
//
// Usage: mg_pdf_chart_smoke <settings_default directory, ending in "/"> <output directory>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_language.h"
#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_axis_scale.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

namespace {

// Where each chart's frame stands on its page, and its size.
constexpr uint64_t kChartX = 50, kChartY = 300, kChartWidth = 500, kChartHeight = 220;
constexpr uint64_t kNarrowPieWidth = 200;
constexpr double kFillAlpha = 0.6;

struct Colour {
    double r, g, b;
};
const char* const kEntryLabels[] = {"Alpha", "Bravo", "Charlie"};
const Colour kEntryColours[] = {{0.8, 0.1, 0.1}, {0.1, 0.6, 0.1}, {0.1, 0.2, 0.8}};
const char* const kLevelLabels[] = {"Morning", "Evening"};
const Colour kLevelColours[] = {{0.9, 0.6, 0.0}, {0.4, 0.0, 0.6}};
const double kValues[2][3] = {{20, 12, 6}, {8, 16, 4}};

class ChartLanguage : public LanguageStore {
public:
    bool GetServerLanguage(std::string* language) override {
        *language = "en";
        return true;
    }
    bool GetUserLanguage(const char*, std::string*) override { return false; }
    LanguageLookupResult LookupString(const char*, const char* path, std::string* text) override {
        const std::string key(path);
        if (key == "server.pdf.pdf_line_break_chars") *text = " -/";
        else if (key == "server.pdf.pdf_trunc_suffix") *text = "...";
        else return LLR_MISSING;
        return LLR_FOUND;
    }
};

// Maps points of a finalized chart onto its page and writes expectations.
class Expectations {
public:
    Expectations(FILE* out, int page, PDFChartLayout* chart) : m_out(out), m_page(page), m_chart(chart) {
        // The frame fits its body into the frame less its margins, scaled
        // by the inner height over the frame's height in both directions.
        const double w = static_cast<double>(chart->getWidth()), h = static_cast<double>(chart->getHeight());
        const double innerHeight = h - 2 * kChartFrameMargin;
        const double bodyWidth = (w - 2 * kChartFrameMargin) * innerHeight / h;
        m_x0 = std::floor((w - bodyWidth) / 2 + kChartX);
        m_y0 = static_cast<double>(kChartY + kChartFrameMargin);
        m_sx = std::floor(bodyWidth) / w;
        m_sy = innerHeight / h;
    }

    // (x, y) in the coordinates of `pane`, one of the chart's placed panes,
    // plus an offset inside it (the plot of a graph layout).
    void pixel(PDFPane* pane, double x, double y, Colour c, int layers, const char* what) {
        const PDFPaneAndLayoutCoords* at = m_chart->findPane(pane);
        const double px = m_x0 + m_sx * (static_cast<double>(at->x) + x);
        const double py = m_y0 + m_sy * (static_cast<double>(at->y) + y);
        // `layers` half-transparent coats over white (0: opaque).
        const double white = layers ? std::pow(1 - kFillAlpha, layers) : 0;
        auto level = [&](double v) { return static_cast<int>(std::lround(255 * (v * (1 - white) + white))); };
        fprintf(m_out, "pixel %d %.2f %.2f %d %d %d %s\n", m_page, px, py, level(c.r), level(c.g), level(c.b), what);
    }
    void text(const std::string& text) { fprintf(m_out, "text %d %s\n", m_page, text.c_str()); }

private:
    FILE* m_out;
    int m_page;
    PDFChartLayout* m_chart;
    double m_x0, m_y0, m_sx, m_sy;
};

std::unique_ptr<PDFChartLayout> MakeChart(PDFReport* doc, int kind, int levels, uint64_t width) {
    auto chart = std::make_unique<PDFChartLayout>(doc, kind, width, kChartHeight);
    for (int i = 0; i < 3; ++i)
        chart->addChartEntry(kEntryLabels[i], kEntryColours[i].r, kEntryColours[i].g, kEntryColours[i].b);
    for (int l = 0; l < levels; ++l) {
        chart->addChartLevel(kLevelLabels[l], kLevelColours[l].r, kLevelColours[l].g, kLevelColours[l].b);
        double total = 0;
        for (double v : kValues[l]) {
            chart->addLevelValue(l, v);
            total += v;
        }
        chart->setLevelTotal(l, total);
    }
    chart->setCategoryAxisTitle("Sites");
    chart->setValueAxisTitle("Requests");
    return chart;
}

// A plot that grew past the height its layout gave it (a stack ends above
// it) is scaled back into that height when rendered.
double Squeeze(PDFGraphChartLayout* graph) {
    const double grown = static_cast<double>(graph->getInnerPane()->getHeight());
    return grown > 0 ? static_cast<double>(graph->getInnerHeight()) / grown : 1;
}

// The pie's slices (the last level drawn covers the others).
void ExpectPie(Expectations* e, PDFChartLayout* chart, int levels) {
    PDFChartPane* pie = chart->getChartPane();
    const double r = static_cast<double>(pie->getWidth()) / 2;
    const double* values = kValues[levels - 1];
    const double total = values[0] + values[1] + values[2];
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        const double middle = (sum + values[i] / 2) * kPieFullTurn / total;
        sum += values[i];
        e->pixel(pie, r + r / 2 * sin(middle), r + r / 2 * cos(middle), kEntryColours[i], 0, kEntryLabels[i]);
    }
}

// Points on a column or bar stand this far off its category's gridline,
// which shows through the half-transparent shapes.
constexpr double kOffGridline = 1.5;

// Columns and bars: entry colours, one half-transparent coat per level
// whose shape covers the point.
void ExpectColumnsOrBars(Expectations* e, PDFChartLayout* chart, int levels, bool bars) {
    auto* graph = static_cast<PDFGraphChartLayout*>(chart->getChartPane());
    PDFGridChartPane* plot = graph->getInnerPane();
    const double w = static_cast<double>(graph->getInnerWidth()), h = static_cast<double>(graph->getInnerHeight());
    const double m = plot->getMaxValue();
    const double left = static_cast<double>(graph->getLeftMargin()), bottom = static_cast<double>(graph->getBottomMargin());
    const double first = 0.625 * (bars ? h : w) / 3;
    for (int i = 0; i < 3; ++i) {
        const double centre = first + i * plot->getCategoryStep() - kOffGridline;
        for (int l = 0; l < levels; ++l) {
            // Columns stand from y = 2 up to their value; bars run from
            // x = 2 for the length of theirs.
            auto end = [&](int level) { return kValues[level][i] / m * (bars ? w : h) + (bars ? 2 : 0); };
            const double middle = (end(l) + 2) / 2;
            int layers = 0;
            for (int k = 0; k < levels; ++k) layers += end(k) > middle ? 1 : 0;
            const double x = bars ? middle : centre, y = (bars ? centre : middle) * Squeeze(graph);
            e->pixel(graph, left + x, bottom + y, kEntryColours[i], layers, kEntryLabels[i]);
        }
    }
    // White beside the bars: between the first two columns high up, or
    // above the bars between two value gridlines.
    const double x = bars ? 3 * w / 9 : first + plot->getCategoryStep() / 2;
    const double y = (bars ? 0.9 * h : 0.95 * h) * Squeeze(graph);
    e->pixel(graph, left + x, bottom + y, {1, 1, 1}, 0, "background");
}

// Stacked segments in level colours, bottom (or left) to top in level
// order; stacked columns are opaque, stacked bars half transparent.
void ExpectStacks(Expectations* e, PDFChartLayout* chart, int levels, bool bars) {
    auto* graph = static_cast<PDFGraphChartLayout*>(chart->getChartPane());
    PDFGridChartPane* plot = graph->getInnerPane();
    const double w = static_cast<double>(graph->getInnerWidth()), h = static_cast<double>(graph->getInnerHeight());
    const double m = plot->getMaxValue();
    const double left = static_cast<double>(graph->getLeftMargin()), bottom = static_cast<double>(graph->getBottomMargin());
    const double squeeze = Squeeze(graph);
    const double first = 0.625 * (bars ? h : w) / 3;
    for (int i = 0; i < 3; ++i) {
        const double centre = first + i * plot->getCategoryStep() - kOffGridline;
        double start = 2;
        for (int l = 0; l < levels; ++l) {
            const double length = kValues[l][i] / m * (bars ? w : h);
            const double middle = start + length / 2;
            start += length;
            const double x = bars ? middle : centre, y = (bars ? centre : middle) * squeeze;
            e->pixel(graph, left + x, bottom + y, kLevelColours[l], bars ? 1 : 0, kLevelLabels[l]);
        }
    }
}

// The legend's swatches: columns of 120 filled top to bottom, beside the
// chart (vertically centred on it) or under it (columns centred).
void ExpectLegend(Expectations* e, PDFChartLayout* chart, int levels) {
    PDFContentPane* legend = chart->getLegendPane();
    if (!legend) return;
    const int items = levels > 1 ? levels : 3;
    const double pitch = legend->getLineHeight(kLegendFontSize) + kLegendRowGap;
    const double chartHeight = static_cast<double>(chart->getChartPane()->getHeight());
    uint64_t rows, columns;
    double firstColumn = 0, start;
    if (chart->isLegendAtRight()) {
        rows = static_cast<uint64_t>(chartHeight / pitch);
        columns = items / rows + 1;
        const double shown = static_cast<double>(static_cast<uint64_t>(items) < rows ? items : rows);
        start = static_cast<double>(rows) * pitch - (chartHeight - shown * pitch) / 2;
    } else {
        columns = std::min<uint64_t>(items, chart->getWidth() / kLegendColumnWidth);
        rows = (items + columns - 1) / columns;
        start = static_cast<double>(rows) * pitch;
        if (static_cast<uint64_t>(items) > columns)
            firstColumn = static_cast<double>((chart->getWidth() - columns * kLegendColumnWidth) / 2);
    }
    if (static_cast<uint64_t>(items) <= columns) firstColumn = 4;
    const double swatch = legend->getLineHeight(kLegendFontSize);
    for (int i = 0; i < items; ++i) {
        const double x = firstColumn + static_cast<double>(i / rows * kLegendColumnWidth) + swatch / 2;
        const double y = start - static_cast<double>(i % rows) * pitch + 1 + swatch / 2;
        e->pixel(legend, x, y, levels > 1 ? kLevelColours[i] : kEntryColours[i], 0, "swatch");
        e->text(levels > 1 ? kLevelLabels[i] : kEntryLabels[i]);
    }
}

void ExpectAxisTexts(Expectations* e, PDFChartLayout* chart) {
    const int kind = chart->getKind();
    if (kind == CK_PIE) return;
    auto* graph = static_cast<PDFGraphChartLayout*>(chart->getChartPane());
    const AxisScale& scale = graph->getScale();
    for (int i = 0; i < 5; ++i) {
        char label[64];
        FormatAxisValue(label, sizeof label, i * scale.tick, scale.tick);
        e->text(label);
    }
    e->text(kind == CK_BAR || kind == CK_STACKED_BAR ? "Requests" : "Sites");
    for (const char* label : kEntryLabels) e->text(label);
}

void Expect(FILE* out, int page, PDFChartLayout* chart, int levels) {
    Expectations e(out, page, chart);
    switch (chart->getKind()) {
        case CK_PIE: ExpectPie(&e, chart, levels); break;
        case CK_COLUMN: ExpectColumnsOrBars(&e, chart, levels, false); break;
        case CK_BAR: ExpectColumnsOrBars(&e, chart, levels, true); break;
        case CK_STACKED_COLUMN: ExpectStacks(&e, chart, levels, false); break;
        case CK_STACKED_BAR: ExpectStacks(&e, chart, levels, true); break;
        default: break;
    }
    ExpectLegend(&e, chart, levels);
    ExpectAxisTexts(&e, chart);
}

int WriteCharts(const std::string& out, const std::string& fontPath) {
    const std::string path = out + "charts.pdf";
    FILE* expected = fopen((out + "charts-expected.txt").c_str(), "w");
    if (!expected) return 1;
    std::unique_ptr<PDFReport> doc(PDFReport::create(path.c_str(), "smoke", fontPath.c_str(), PDF_FONT_TYPE1));
    if (!doc) return 1;
    struct Page {
        int kind, levels;
        uint64_t width;
    };
    std::vector<Page> pages;
    for (int kind = CK_PIE; kind <= CK_STACKED_COLUMN; ++kind)
        for (int levels = 1; levels <= 2; ++levels) pages.push_back({kind, levels, kChartWidth});
    for (int levels = 1; levels <= 2; ++levels) pages.push_back({CK_PIE, levels, kNarrowPieWidth});

    std::vector<std::unique_ptr<PDFChartLayout>> charts;
    std::vector<std::unique_ptr<PDFFixedPaneLayout>> roots;
    int result = PDF_OK;
    for (size_t i = 0; i < pages.size() && result == PDF_OK; ++i) {
        charts.push_back(MakeChart(doc.get(), pages[i].kind, pages[i].levels, pages[i].width));
        PDFChartLayout* chart = charts.back().get();
        result = chart->finalize();
        if (result != PDF_OK) break;
        roots.push_back(std::make_unique<PDFFixedPaneLayout>(doc->getPageWidth(), doc->getPageHeight()));
        result = roots.back()->addPane(chart, kChartX, kChartY, chart->getWidth(), chart->getHeight());
        Expect(expected, static_cast<int>(i) + 1, chart, pages[i].levels);
        doc->setContentPane(roots.back().get());
        if (result == PDF_OK && i + 1 < pages.size()) result = doc->addPage();
    }
    if (result == PDF_OK) result = doc->finalize();
    fclose(expected);
    if (result != PDF_OK) fprintf(stderr, "%s: error %d\n", path.c_str(), result);
    return result == PDF_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <settings_default dir/> <output dir>\n", argv[0]);
        return 2;
    }
    RootPathTable[RPT_SETTINGS_DEFAULT] = argv[1];
    ChartLanguage language;
    SetLanguageStore(&language);
    const int result = WriteCharts(std::string(argv[2]) + "/", std::string(argv[1]) + "pdf/Helvetica.afm");
    SetLanguageStore(nullptr);
    return result;
}
