// A PDF 1.4 document, written by the server's own writer. The report
// builder and the dashboard export create one with PDFReport::create, set
// its page size and texts, ask it for fonts, images, transparency states
// and shadings, give it a content pane, call addPage at every page break
// and finalize at the end.
//
// The file is streamed: the header, the information dictionary and every
// page's content stream go into the output file's buffer as soon as they
// exist; shared objects are written at finalize. A document is built by one
// task from start to finish and takes no locks.
//
// Results are 0 or a PDFResult (mg_pdf_result.h). Objects handed out
// (fonts, images, states, shadings) belong to the document and live until
// it is destroyed.
#pragma once

#include <cstdint>
#include <string>

class PDFExtGraphicsState;
class PDFFont;
class PDFImage;
class PDFPane;
class PDFShadingPattern;

// Page size and margin of a new document, in points (US Letter).
constexpr uint64_t kPdfDefaultPageWidth = 612;
constexpr uint64_t kPdfDefaultPageHeight = 792;
constexpr uint64_t kPdfDefaultMargin = 30;
// The output file's buffer is written to disk after a page once it holds
// more bytes than this; memory use stays near it plus one page.
constexpr uint64_t kPdfDefaultFlushThreshold = 104857600;

class PDFReport {
public:
    // A new document writing to `path` for `user`, whose default font is
    // read from `defaultFontPath` (a Type1 .afm for font type 0; types 1 to
    // 3 are the CJK fonts of the settings defaults). Null when it cannot be
    // allocated or its default font is not valid; the file is not created
    // before the first flush.
    static PDFReport* create(const char* path, const char* user, const char* defaultFontPath,
                             int fontType);

    // Deletes pages and resources; an unfinished document's buffered bytes
    // are still written, leaving a truncated file for the caller to remove.
    virtual ~PDFReport() = default;
    // Writes the last page, the resources, the catalog, the page objects,
    // the pages tree, the cross-reference table and the trailer; flushes
    // and closes the file. A failure leaves the document open.
    virtual int finalize() = 0;
    // A JPEG image (img<n>) read from `path`.
    virtual int getImage(const char* path, PDFImage** image) = 0;
    // A transparency state (egs<n>); both alphas start at 0.
    virtual int getExtGraphicsState(PDFExtGraphicsState** state) = 0;
    // An axial RGB shading (shptrn<n>); every value starts at 0.
    virtual int getShadingPattern(PDFShadingPattern** shading) = 0;
    // The default font, or (with `reuse`) an equal one already created.
    virtual int getDefaultFont(bool reuse, PDFFont** font) = 0;
    // A font of the default font's type from `path`; with `reuse` an equal
    // font already created is handed out instead of a new one.
    virtual int getFont(const char* path, bool reuse, PDFFont** font) = 0;
    virtual int setPageWidth(uint64_t width) = 0;
    virtual uint64_t getPageWidth() = 0;
    virtual int setPageHeight(uint64_t height) = 0;
    virtual uint64_t getPageHeight() = 0;
    virtual int setMargin(uint64_t margin) = 0;
    virtual uint64_t getMargin() = 0;
    // Finishes the current page (renders the content pane) and starts a
    // new one.
    virtual int addPage() = 0;
    // The pane rendered into every page; not owned.
    virtual int setContentPane(PDFPane* pane) = 0;
    virtual PDFPane* getContentPane() = 0;
    virtual int setTitle(const char* title) = 0;
    virtual std::string getTitle() = 0;
    virtual std::string getUserName() = 0;
    virtual int setUserLabel(const char* label) = 0;
    virtual std::string getUserLabel() = 0;
    virtual void setFlushThreshold(uint64_t bytes) = 0;
    // Content and CMap streams are deflated and ASCII85-encoded while on.
    virtual void setCompression(bool enabled) = 0;
    virtual bool isCompressionEnabled() = 0;
};
