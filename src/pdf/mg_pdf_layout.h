// Layouts: panes that draw nothing of their own but place child panes at
// coordinates in their own space (points, origin bottom-left) and render
// them scaled into the rectangle their parent gives them.
//
// A layout never owns its children: it keeps a record per child (pane and
// rectangle) and frees the records, never the panes; their owners must
// keep them alive while they are in a layout. Layouts belong to the task
// that builds the document; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdf/mg_pdf_pane.h"

// One child of a layout: its pane (not owned) and the rectangle it is
// rendered into, bottom-left corner (x, y), in the layout's space.
struct PDFPaneAndLayoutCoords {
    PDFPane* pane;
    uint64_t x, y, width, height;
};

// A layout whose size follows its children: the largest x + width and
// y + height over them, at least 1 once a child was added (0 x 0 before).
class PDFFixedPanePositionLayout : public PDFPane {
public:
    PDFFixedPanePositionLayout() = default;
    ~PDFFixedPanePositionLayout() override;
    PDFFixedPanePositionLayout(const PDFFixedPanePositionLayout&) = delete;
    PDFFixedPanePositionLayout& operator=(const PDFFixedPanePositionLayout&) = delete;

    // "q\nsx 0 0 sy x y cm\n", every child in insertion order, "Q\n"; the
    // scale is 1 on an axis where the layout or the target is 0. The first
    // failure is returned.
    int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) override;
    // Each calls the same operation of every child in order and returns the
    // first failure.
    int addImagesToPage(PDFPage* page) override;
    int addGraphicsStatesToPage(PDFPage* page) override;
    int addShadingsToPage(PDFPage* page) override;
    int addFontsToPage(PDFPage* page) override;
    // Empties the layout (each child's own removeAllPanes is called first);
    // the size stays.
    int removeAllPanes() override;

    // Appends a child and recomputes the size: 0, or -201.
    virtual int addPane(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height);
    // Removes the first record of `pane` (the size stays): 0, or -210.
    virtual int removePane(PDFPane* pane);

    // The first record of `pane`, or null.
    PDFPaneAndLayoutCoords* findPane(PDFPane* pane);
    uint64_t getWidth() const { return m_nWidth; }
    uint64_t getHeight() const { return m_nHeight; }
    void setWidth(uint64_t width) { m_nWidth = width; }
    void setHeight(uint64_t height) { m_nHeight = height; }
    size_t getPaneCount() const { return m_vChildren.size(); }

protected:
    // Appends the record alone: 0, or -201 (journalled).
    int appendRecord(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height, const char* function);

    std::vector<PDFPaneAndLayoutCoords*> m_vChildren;  // records owned, panes not
    uint64_t m_nWidth = 0;
    uint64_t m_nHeight = 0;
};

// A position layout of a fixed size that refuses children reaching beyond
// it: the page's root pane and the fixed areas of a page.
class PDFFixedPaneLayout : public PDFFixedPanePositionLayout {
public:
    PDFFixedPaneLayout(uint64_t width, uint64_t height);
    // 0; -205 (journalled) when x + width or y + height passes the
    // layout's size; -201. The size never changes.
    int addPane(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height) override;
};
