// The report header's subtitle: the text after the title, cut into runs
// of plain and marked ("<tag>...</tag>", drawn in the oblique font) text
// that continue the title's last line and wrap under it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PDFContentPane;
class PDFFont;

// Header sizes, in points.
constexpr uint64_t kHeaderTitleSize = 18;
constexpr uint64_t kHeaderSubtitleSize = 12;
constexpr double kHeaderLogoMaxHeight = 75;
constexpr double kHeaderLogoMaxWidth = 150;
constexpr double kHeaderLogoGap = 5;
constexpr double kHeaderStripeMaxHeight = 75;
// Line ends kept when the title and one subtitle run are wrapped.
constexpr uint64_t kHeaderTitleBreaks = 32;
constexpr uint64_t kHeaderRunBreaks = 64;
// A run starts on a new line when less than this is left of the line.
constexpr double kHeaderMinRunRoom = 20;

// One run of subtitle text, drawn at x on the current line.
class PDFStringAndFont {
public:
    PDFStringAndFont(std::string text, PDFFont* font, double size)
        : m_sText(std::move(text)), m_pFont(font), m_dSize(size) {}
    virtual ~PDFStringAndFont() = default;

    // Draws the run with its font (no wrapping, left aligned) and, with an
    // advance, moves the pane's cursor down by it.
    int write(PDFContentPane* pane);
    std::string getString() const { return m_sText; }

    std::string m_sText;
    PDFFont* m_pFont;  // the document's
    double m_dX = 0;        // from the pane's left edge
    double m_dAdvance = 0;  // cursor move after the run; 0 stays on the line
    double m_dSize;
};

using PDFRunList = std::vector<std::unique_ptr<PDFStringAndFont>>;

// Cuts `subtitle` into runs starting on a line with *remaining points
// left of `fullWidth`; *remaining is what the last run leaves. A text that
// ends inside a tag (or after marked text without a closing tag) is
// journalled and the runs made so far stay. 0, or -201.
int buildSubTitleStringList(PDFContentPane* pane, double* remaining, double fullWidth, uint64_t size,
                            const char* subtitle, PDFFont* plainFont, PDFFont* markedFont, PDFRunList* runs);
// Appends `text` in `font` as runs (see above).
int addSubTitleSegment(PDFContentPane* pane, double* remaining, double fullWidth, uint64_t size,
                       const std::string& text, PDFFont* font, PDFRunList* runs);
// Appends an empty run that only moves to the next line.
int addSubTitleLineBreak(PDFFont* font, uint64_t size, double advance, PDFRunList* runs);
