// Results of the PDF writer. Every PDF operation returns an int: 0 for
// success, one of these, or a code of a lower layer passed through
// unchanged (zlib's, or -1 from the ASCII85 encoder).
#pragma once

enum PDFResult : int {
    PDF_OK = 0,
    PDF_NO_MEMORY = -201,      // memory ran out, or a stream has no buffer
    PDF_TOO_LARGE = -202,      // a file (or an offset in one) too large for the format
    PDF_FILE_ERROR = -203,     // a file cannot be examined, opened, read or written
    PDF_BAD_JPEG = -204,       // not an acceptable JPEG file
    PDF_OUT_OF_BOUNDS = -205,  // outside the bounds of a pane or layout
    PDF_NO_ROOM = -206,        // no room left under the cursor
    PDF_STACK_EMPTY = -209,    // the state stack is empty
    PDF_NO_PANE = -210,        // no content pane, or the pane is not in the layout
    PDF_PATH_OPEN = -211,      // a path is still open
    PDF_CHART_FULL = -212,     // the chart is full
};
