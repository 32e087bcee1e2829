// The drawing surface of a PDF page: a content pane owns a stream of PDF
// content operators in a coordinate space of its own (points, origin at
// its bottom-left corner, y upward) and is placed on the page only when it
// is rendered, scaled into the rectangle its parent gives it.
//
// Height: a pane starts 0 high and grows to hold what is drawn around its
// vertical cursor (reserveSpace); PDFFixedSizePane never grows and refuses
// instead. Drawing operations reserve the space they reach (see each),
// write their operators and return the write's result; the first failure
// ends the operation and is returned unchanged.
//
// Resources: the fonts, images, transparency states and shadings drawn
// with are listed once each (by identity) and handed to the page when it
// is built. They belong to the document, which must outlive the pane.
//
// A pane belongs to the one task that builds its document; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "pdf/mg_pdf_pane.h"

class OutputStream;
class PDFExtGraphicsState;
class PDFFont;
class PDFImage;
class PDFReport;
class PDFReportImpl;
class PDFShadingPattern;

// Fill/stroke operator flags: how a finished path is painted.
enum PDFFillStroke : int {
    FS_STROKE = 1,
    FS_FILL = 2,
    FS_SHADE = 4,  // clip to the path and paint the shading pattern
};

// The most line ends one insertText call stores; lines beyond them are
// drawn as one last line, shortened with kPdfTruncationSuffix.
constexpr uint64_t kPdfMaxTextBreaks = 1024;
constexpr char kPdfTruncationSuffix[] = "...";
// insertText and insertTextLine use this size when given 0.
constexpr uint64_t kPdfDefaultFontSize = 12;
// Bézier handle length of a quarter circle, as a fraction of the radius.
constexpr double kPdfCircleKappa = 0.552;
// Tokens a pane with replace tokens set fills in when it is rendered.
inline constexpr const char* kPdfPageTokens[] = {"${PageNum}", "${Date}", "${ReportTitle}", "${UserLabel}"};

// What pushState saves and popState restores (the current font is not).
struct PDFContentState {
    int fillStrokeOp;
    double charSpacing;
    PDFShadingPattern* shading;  // not owned
};

class PDFContentPane : public PDFPane {
public:
    // A pane of `width` points in `report` (a document made by
    // PDFReport::create; not owned) drawing with the document's default
    // font. Test isValid afterwards: false means out of memory.
    PDFContentPane(PDFReport* report, uint64_t width);
    ~PDFContentPane() override;
    PDFContentPane(const PDFContentPane&) = delete;
    PDFContentPane& operator=(const PDFContentPane&) = delete;

    // "q\nsx 0 0 sy x y cm\n", the content (tokens filled in when replace
    // tokens is set), "Q\n"; the scale is 1 on an axis where the pane or
    // the target is 0.
    int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) override;
    int addImagesToPage(PDFPage* page) override;
    int addGraphicsStatesToPage(PDFPage* page) override;
    int addShadingsToPage(PDFPage* page) override;
    int addFontsToPage(PDFPage* page) override;
    int removeAllPanes() override { return 0; }

    // Ends the current path with the operator the flags choose ("B", "S",
    // "f"), or `defaultOp` when no flag is set; nothing while a path is
    // open. A shading flag paints the shading clipped to the path first.
    virtual int paintPath(const char* defaultOp);
    // Makes room for `above` points above the cursor and `below` under it.
    // Below the bottom: -205 unless allowBelow, which raises the cursor.
    virtual int reserveSpace(double above, double below, bool allowBelow);
    virtual int copyContentWithTokens(OutputStream* target);
    virtual int writeTokenValue(OutputStream* target, const char* token);
    virtual int addGraphicsStateResource(PDFExtGraphicsState* state);
    virtual int addShadingResource(PDFShadingPattern* shading);
    virtual int addFontResource(PDFFont* font);
    virtual bool isValid() { return m_pContent != nullptr; }
    virtual uint64_t getWidth() { return m_nWidth; }
    virtual uint64_t getHeight() { return m_nHeight; }
    virtual int setHeight(uint64_t height);
    virtual int setWidth(uint64_t width);
    // Empties the content and the image list; nothing else changes.
    virtual int clearContent();
    virtual void setReplaceTokens(bool replace) { m_bReplaceTokens = replace; }
    virtual int pushState();
    // -209 when nothing was pushed.
    virtual int popState();
    virtual int setFillColor(double r, double g, double b);
    virtual int setStrokeColor(double r, double g, double b);
    virtual int setLineWidth(double width);
    // A block of text at the cursor, wrapped at `wrapWidth` (0: one line),
    // aligned 0 left, 1 centred, else right within the wrap width; size 0
    // means 12. Only the first line's height is reserved; the cursor does
    // not move.
    virtual int insertText(const char* text, uint64_t size, double x, uint64_t wrapWidth, int alignment);
    // One line in the document's default font (F1) at the cursor.
    virtual int insertTextLine(const char* text, uint64_t size, double x);
    virtual int moveCursorUp(double dy);
    // -206 when dy is more than the cursor.
    virtual int moveCursorDown(double dy);
    virtual int setCursor(double y);
    virtual int getFillStrokeOp() { return m_nFillStrokeOp; }
    virtual int setFillStrokeOp(int flags, PDFShadingPattern* shading);
    virtual int insertRectangle(double x, double y, double width, double height);
    virtual int insertLine(double x1, double y1, double x2, double y2);
    // -211 while a path is open.
    virtual int insertCircle(double x, double y, double radius);
    // Centred on (x, y); negative sizes point it down. -211 while a path is open.
    virtual int insertTriangle(double x, double y, double width, double height);
    virtual int setDash(double on, double off, double phase);
    virtual int setEvenDash(double length, double phase);
    virtual int clearDash();
    virtual int moveTo(double x, double y);
    virtual int lineTo(double x, double y);
    virtual int curveTo(double x1, double y1, double x2, double y2, double x3, double y3);
    virtual int closePath();
    virtual int setGraphicsState(PDFExtGraphicsState* state);
    virtual int setCurrentFont(PDFFont* font);
    virtual PDFFont* getCurrentFont() { return m_pCurrentFont; }
    virtual int setCharSpacing(double spacing);
    // Draws the image with its lower-left corner at (x, y), at its natural
    // size or (when larger, or with stretch) at width x height. -205 when
    // it reaches beyond the pane's width or under its bottom.
    virtual int addImage(PDFImage* image, uint64_t x, uint64_t y, uint64_t width, uint64_t height, bool stretch);

    // Text measuring and layout with the current font, in points.
    double getLineHeight(uint64_t size);
    double getAscent(uint64_t size);
    double getDescent(uint64_t size);
    double getMaxCharWidth(uint64_t size);
    // The width of the first `count` bytes (0: all); character spacing is
    // counted only for a byte count. 0 for a null text.
    double getStringWidth(const char* text, uint64_t size, uint64_t count);
    // The number of lines `text` takes at `width`; the byte offsets where
    // lines end go to breaks[0..] while *capacityCount allows, and
    // *capacityCount becomes the number of line ends found (which may be
    // more than were stored). Any pointer may be null.
    uint64_t computeTextLines(const char* text, uint64_t size, uint64_t width, bool* brokeInWord,
                              uint64_t* breaks, uint64_t* capacityCount);
    // `text` cut to fit `width` with `suffix` appended (or whole when it
    // fits) in a new malloc block for the caller to free: 0, or -201.
    int shortenString(const char* text, const char* suffix, uint64_t size, double width, char** out);

    double getCursor() const { return m_dCursor; }
    bool isPathOpen() const { return m_bPathOpen; }
    double getCharSpacing() const { return m_dCharSpacing; }
    OutputStream* getContent() { return m_pContent; }

protected:
    // The resource name of the current font (F<n>).
    const char* currentFontName() const;
    bool currentFontIsCjk() const;
    // Writes one "BT /name size Tf x y Td (text)Tj ET" object; `closing`
    // is the text after the string.
    int writeTextObject(const char* fontName, uint64_t size, double x, double y, const char* text,
                        uint64_t count, const char* closing);

    uint64_t m_nWidth;
    uint64_t m_nHeight = 0;
    PDFReportImpl* m_pReport;
    OutputStream* m_pContent = nullptr;  // owned
    double m_dCursor = 0;
    std::vector<PDFImage*> m_vImages;
    std::vector<PDFExtGraphicsState*> m_vGraphicsStates;
    std::vector<PDFShadingPattern*> m_vShadings;
    std::vector<PDFFont*> m_vFonts;
    PDFShadingPattern* m_pShading = nullptr;
    PDFFont* m_pCurrentFont = nullptr;
    int m_nFillStrokeOp = 0;
    std::vector<PDFContentState*> m_vStates;  // owned
    bool m_bPathOpen = false;
    bool m_bReplaceTokens = false;
    double m_dCharSpacing = 0;
};
