// A position layout in a thin frame: it draws a border and, with
// showTitle, a title box with rounded top corners into a frame pane of its
// own, and fits its children inside the margins under the title. Charts
// and dashboard items are framed this way.
//
// The users set the layout's width and height after construction and call
// computeTitleHeight once the width is known. The frame pane is redrawn
// from scratch at every render. Children are not owned (see
// mg_pdf_layout.h); the frame pane and the title copy are.
#pragma once

#include <cstdint>

#include "pdf/mg_pdf_layout.h"

class PDFContentPane;
class PDFReport;

// The title's font size, and what the title box adds around its lines.
constexpr uint64_t kFrameTitleFontSize = 10;
constexpr uint64_t kFrameTitlePadding = 6;
// The x of the title text in the box.
constexpr double kFrameTitleIndent = 6;
// The largest corner radius of the title box.
constexpr double kFrameCornerRadius = 5;
// Room for the title's line ends when its lines are counted.
constexpr uint64_t kFrameTitleBreaks = 32;

class PDFFramePaneLayout : public PDFFixedPanePositionLayout {
public:
    // `title` (may be null) is copied. When the copy cannot be made the
    // layout has no frame pane and its render answers -201.
    PDFFramePaneLayout(PDFReport* report, uint64_t margin, const char* title);
    ~PDFFramePaneLayout() override;

    // The frame (when showFrame) and the children, fitted inside it when
    // insetBody is set too. -201 without a frame pane; -205 and nothing
    // drawn for a height of 0.
    int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) override;
    // Empties the frame pane's drawing: 0, or its clearContent's result.
    virtual int clearTitlePane();
    virtual bool hasTitle() { return m_pszTitle != nullptr; }

    // The title box's height: one line of the title font plus padding, times
    // the number of lines the title takes at the layout's width. Without a
    // frame pane it stays as it is.
    void computeTitleHeight();
    // The margin, plus the title height when showTitle is set.
    uint64_t getTitleAreaHeight() const;
    // The width less both margins, or 0.
    uint64_t getInnerWidth() const;
    uint64_t getTitleHeight() const { return m_nTitleHeight; }
    uint64_t getMargin() const { return m_nMargin; }
    const char* getTitle() const { return m_pszTitle; }
    PDFContentPane* getFramePane() { return m_pFramePane; }
    void setShowFrame(bool show) { m_bShowFrame = show; }
    void setShowTitle(bool show) { m_bShowTitle = show; }
    void setInsetBody(bool inset) { m_bInsetBody = inset; }
    bool getShowFrame() const { return m_bShowFrame; }
    bool getShowTitle() const { return m_bShowTitle; }

private:
    // False when the title copy or the frame pane could not be made; the
    // layout then draws nothing.
    bool hasFramePane();
    // Draws border and title box into the frame pane at w x h.
    int drawFrame(uint64_t w, uint64_t h);
    int drawTitleBox(double w, double h);

    uint64_t m_nMargin;
    char* m_pszTitle = nullptr;  // owned
    PDFContentPane* m_pFramePane = nullptr;  // owned
    uint64_t m_nTitleHeight = 0;
    bool m_bShowFrame = true;
    bool m_bShowTitle = false;
    bool m_bInsetBody = true;
};
