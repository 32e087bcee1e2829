// The pane interface as the document writer uses it: a page is drawn by
// rendering one root pane into the page's content stream, after the pane
// (and its children) added the resources it draws with to the page.
#pragma once

#include <cstdint>

class OutputStream;
class PDFPage;

class PDFPane {
public:
    virtual ~PDFPane() = default;
    // Writes the pane into `target`, scaled into the rectangle (points,
    // origin bottom-left).
    virtual int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width,
                       uint64_t height) = 0;
    // Add the images, transparency states, shadings and fonts the pane uses
    // to the page's resources.
    virtual int addImagesToPage(PDFPage* page) = 0;
    virtual int addGraphicsStatesToPage(PDFPage* page) = 0;
    virtual int addShadingsToPage(PDFPage* page) = 0;
    virtual int addFontsToPage(PDFPage* page) = 0;
    // Layouts drop their children; a content pane does nothing.
    virtual int removeAllPanes() = 0;
};
