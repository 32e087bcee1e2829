/*
 * Builds the in-memory side of a PDF document and opens its output stream. Creation runs in a
 * fixed order: default font, information dictionary number, first page, then the file header.
 * Images, graphics states, shadings and fonts then draw on one shared object counter plus a
 * counter of their own kind, and end up in one list of data writers that owns them. The offset
 * table ties object numbers to places in the file, and the setters keep page size, margin, title
 * and similar values for later use.
 */
#include "pdf/mg_pdf_report_impl.h"

#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_cmap.h"
#include "pdf/mg_pdf_font_impl.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// The information dictionary names the program that wrote the file.
constexpr char kPdfCreator[] = "Velmora Tallyvane";
}  // namespace

// Returns null when allocation fails or the constructor ends without a file stream. In the second
// case the half-built object is deleted here, which also releases a default font or page it had
// already made.
PDFReport* PDFReport::create(const char* path, const char* user, const char* defaultFontPath,
                             int fontType) {
    PDFReportImpl* document = new (std::nothrow) PDFReportImpl(path, user, defaultFontPath, fontType);
    if (document && !document->isOpen()) {
        delete document;
        document = nullptr;
    }
    return document;
}

// The default font is made before initialize() because it takes the first object and font numbers.
// If it cannot be made, the constructor returns with m_pFile still null, and isOpen() reports the
// failure to create().
PDFReportImpl::PDFReportImpl(const char* path, const char* user, const char* defaultFontPath,
                             int fontType)
    : m_sUserName(user ? user : "") {
    PDFFont* font = nullptr;
    if (getFontOfType(defaultFontPath, fontType, true, &font) != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "Error: PDFReportImpl::PDFReportImpl: Unable to construct font object from file %s.\n",
                defaultFontPath ? defaultFontPath : "");
        return;
    }
    m_pDefaultFont = static_cast<PDFFontImpl*>(font);
    initialize(path);
}

// The fonts and CMaps are also held in m_vFonts and m_mCMaps, but those are plain references. They
// are deleted once, through m_vDataWriters. The content pane is not deleted here.
PDFReportImpl::~PDFReportImpl() {
    for (PDFPage* page : m_vPages) delete page;
    for (PDFDataWriter* writer : m_vDataWriters) delete writer;
    delete m_pFile;
}

int PDFReportImpl::initialize(const char* path) {
    // The font and object counters are left out of this reset on purpose: the default font has
    // already taken its numbers, and starting again would hand them out twice.
    m_nImageCount = m_nGraphicsStateCount = m_nShadingCount = 0;
    m_nMargin = kPdfDefaultMargin;
    m_nPageHeight = kPdfDefaultPageHeight;
    m_nPageWidth = kPdfDefaultPageWidth;
    m_nFlushThreshold = kPdfDefaultFlushThreshold;
    m_pContentPane = nullptr;
    m_bCompression = true;
    // The first page is made before the file stream: a document without it
    // is refused by the factory and leaves no file behind.
    m_nInfoObject = nextObjectNumber();
    if (appendPage() != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::initialize: Unable to allocate new PDFPage object.");
        return PDF_NO_MEMORY;
    }
    m_pFile = new (std::nothrow) FileOutputStream(path, kPdfStreamInitialKB, kPdfStreamStepKB);
    if (!m_pFile) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::initialize: Error opening output file %s.", path);
        return PDF_OK;
    }
    // write() takes a printf-style format, so the doubled percent sign reaches the file as a
    // single one.
    int result = m_pFile->write("%%PDF-1.4\n");
    if (result == PDF_OK) {
        // The offset has to be recorded before the object is written, while the file total still
        // points at its first byte.
        addXRef(m_nInfoObject);
        result = m_pFile->write("%" PRIu64 " 0 obj\n<< /Creator (%s) >>\nendobj\n", m_nInfoObject, kPdfCreator);
    }
    if (result != PDF_OK)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::initialize: Error writing to output buffer.");
    return result;
}

int PDFReportImpl::appendPage() {
    PDFPage* page = new (std::nothrow) PDFPage(this, nextObjectNumber());
    if (!page) {
        --m_nObjectCount;
        return PDF_NO_MEMORY;
    }
    m_vPages.push_back(page);
    return PDF_OK;
}

// Zero until the stream exists.
uint64_t PDFReportImpl::getFileTotal() const { return m_pFile ? m_pFile->getTotal() : 0; }

void PDFReportImpl::addXRef(uint64_t objectNumber, uint64_t offset) { m_mXRef.emplace(objectNumber, offset); }

void PDFReportImpl::addXRef(uint64_t objectNumber) { addXRef(objectNumber, getFileTotal()); }

CMap* PDFReportImpl::findCMap(const std::string& encoding) {
    auto found = m_mCMaps.find(encoding);
    return found != m_mCMaps.end() ? found->second : nullptr;
}

// The scan of the writers keeps one CMap from being listed twice, which would make the destructor
// delete it twice.
void PDFReportImpl::addCMap(CMap* cmap) {
    m_mCMaps.emplace(cmap->getName(), cmap);
    for (PDFDataWriter* writer : m_vDataWriters)
        if (writer == cmap) return;
    m_vDataWriters.push_back(cmap);
}

// ------------------------------------------------------------ resources
// Each takes the next index of its kind and the next object number before
// the object is made, and gives both back when that fails.

int PDFReportImpl::getImage(const char* path, PDFImage** image) {
    *image = nullptr;
    // The counters are saved before either is raised. With 6 objects and 2 images the new image
    // gets object 7 and index 3; on failure both go back to 6 and 2, so the next resource takes
    // those numbers.
    const uint64_t objects = m_nObjectCount, images = m_nImageCount;
    PDFImageImpl* created = nullptr;
    int result = PDFImageImpl::getImage(path, nextObjectNumber(), ++m_nImageCount, &created);
    if (result != PDF_OK) {
        m_nObjectCount = objects;
        m_nImageCount = images;
        return result;
    }
    // The document owns the image from here on; the caller's pointer is valid as long as the
    // document is.
    m_vDataWriters.push_back(created);
    *image = created;
    return PDF_OK;
}

int PDFReportImpl::getExtGraphicsState(PDFExtGraphicsState** state) {
    *state = nullptr;
    const uint64_t objects = m_nObjectCount, states = m_nGraphicsStateCount;
    PDFExtGraphicsStateImpl* created = nullptr;
    int result = PDFExtGraphicsStateImpl::getInstance(nextObjectNumber(), ++m_nGraphicsStateCount, &created);
    if (result != PDF_OK) {
        m_nObjectCount = objects;
        m_nGraphicsStateCount = states;
        return result;
    }
    m_vDataWriters.push_back(created);
    *state = created;
    return PDF_OK;
}

int PDFReportImpl::getShadingPattern(PDFShadingPattern** shading) {
    *shading = nullptr;
    const uint64_t objects = m_nObjectCount, shadings = m_nShadingCount;
    PDFShadingPatternImpl* created = nullptr;
    int result = PDFShadingPatternImpl::getInstance(nextObjectNumber(), ++m_nShadingCount, &created);
    if (result != PDF_OK) {
        m_nObjectCount = objects;
        m_nShadingCount = shadings;
        return result;
    }
    m_vDataWriters.push_back(created);
    *shading = created;
    return PDF_OK;
}

int PDFReportImpl::getFontOfType(const char* path, int fontType, bool reuse, PDFFont** font) {
    *font = nullptr;
    // Saved values are restored instead of counting down by one, because the font gets the
    // document itself and may take more object numbers while it is being made.
    const uint64_t objects = m_nObjectCount, fonts = m_nFontCount;
    const uint64_t index = ++m_nFontCount;
    const uint64_t number = nextObjectNumber();
    PDFFontImpl* created = nullptr;
    int result = PDFFontImpl::getInstance(path, fontType, this, number, index, &created);
    if (result != PDF_OK) {
        m_nObjectCount = objects;
        m_nFontCount = fonts;
        return result;
    }
    if (reuse) {
        // Equality can be tested only on a finished font, so the new one is made first and thrown
        // away on a match. With one font and 4 objects, the candidate takes index 2 and number 5,
        // and a match puts the counters back to 1 and 4.
        for (PDFFontImpl* existing : m_vFonts) {
            if (!created->equals(*existing)) continue;
            delete created;
            m_nObjectCount = objects;
            m_nFontCount = fonts;
            *font = existing;
            return PDF_OK;
        }
    }
    m_vDataWriters.push_back(created);
    m_vFonts.push_back(created);
    *font = created;
    return PDF_OK;
}

int PDFReportImpl::getDefaultFont(bool reuse, PDFFont** font) {
    // Goes through the font's path and type again, so without reuse the caller gets a separate
    // font with its own index and object number.
    return getFontOfType(m_pDefaultFont->getFontFilePath().c_str(), m_pDefaultFont->getFontType(), reuse, font);
}

PDFFont* PDFReportImpl::getDocumentFont() const { return m_pDefaultFont; }

int PDFReportImpl::getFont(const char* path, bool reuse, PDFFont** font) {
    // The path is read with the default font's type, so that type decides how fonts added later
    // are loaded.
    return getFontOfType(path, m_pDefaultFont->getFontType(), reuse, font);
}

// ------------------------------------------------------------ settings

int PDFReportImpl::setPageWidth(uint64_t width) {
    m_nPageWidth = width;
    return PDF_OK;
}
uint64_t PDFReportImpl::getPageWidth() { return m_nPageWidth; }
int PDFReportImpl::setPageHeight(uint64_t height) {
    m_nPageHeight = height;
    return PDF_OK;
}
uint64_t PDFReportImpl::getPageHeight() { return m_nPageHeight; }
int PDFReportImpl::setMargin(uint64_t margin) {
    m_nMargin = margin;
    return PDF_OK;
}
uint64_t PDFReportImpl::getMargin() { return m_nMargin; }
int PDFReportImpl::setContentPane(PDFPane* pane) {
    m_pContentPane = pane;
    return PDF_OK;
}
PDFPane* PDFReportImpl::getContentPane() { return m_pContentPane; }
int PDFReportImpl::setTitle(const char* title) {
    m_sTitle = title ? title : "";
    return PDF_OK;
}
std::string PDFReportImpl::getTitle() { return m_sTitle; }
std::string PDFReportImpl::getUserName() { return m_sUserName; }
int PDFReportImpl::setUserLabel(const char* label) {
    m_sUserLabel = label ? label : "";
    return PDF_OK;
}
std::string PDFReportImpl::getUserLabel() { return m_sUserLabel; }
void PDFReportImpl::setFlushThreshold(uint64_t bytes) { m_nFlushThreshold = bytes; }
void PDFReportImpl::setCompression(bool enabled) { m_bCompression = enabled; }
bool PDFReportImpl::isCompressionEnabled() { return m_bCompression; }
