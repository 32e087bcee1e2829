// A content pane whose size never grows: tables and fixed text areas are
// drawn on it, and it refuses what does not fit instead of growing.
#pragma once

#include "pdf/mg_pdf_content_pane.h"

class PDFFixedSizePane : public PDFContentPane {
public:
    PDFFixedSizePane(PDFReport* report, uint64_t width, uint64_t height);

    // Changes nothing: -206 when `below` is more than the cursor (no room
    // left under it), -205 when cursor + above (whole points) passes the
    // height, else 0.
    int reserveSpace(double above, double below, bool allowBelow) override;
};
