// The document writer behind PDFReport (mg_pdf_report.h).
//
// Object numbers are handed out in creation order from 1: the default font
// (1), its CMap for a CJK font, the information dictionary, the first page;
// then every new resource, every finished page's content stream and every
// new page as they are made; at finalize the fonts' further objects, the
// pages tree and the catalog. A resource whose creation fails gives its
// numbers back, so the numbers stay dense and every number from 1 to the
// counter names exactly one object in the file.
//
// Offsets and object numbers are 64-bit; a cross-reference entry holds ten
// digits, so a document whose objects lie past 9999999999 bytes fails with
// PDF_TOO_LARGE instead of writing a corrupt table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pdf/mg_pdf_report.h"

class CMap;
class FileOutputStream;
class OutputStream;
class PDFDataWriter;
class PDFFontImpl;
class PDFPage;

// The largest offset a cross-reference entry can hold.
constexpr uint64_t kPdfMaxXRefOffset = 9999999999ull;

class PDFReportImpl : public PDFReport {
public:
    PDFReportImpl(const char* path, const char* user, const char* defaultFontPath, int fontType);
    ~PDFReportImpl() override;

    int finalize() override;
    int getImage(const char* path, PDFImage** image) override;
    int getExtGraphicsState(PDFExtGraphicsState** state) override;
    int getShadingPattern(PDFShadingPattern** shading) override;
    int getDefaultFont(bool reuse, PDFFont** font) override;
    int getFont(const char* path, bool reuse, PDFFont** font) override;
    int setPageWidth(uint64_t width) override;
    uint64_t getPageWidth() override;
    int setPageHeight(uint64_t height) override;
    uint64_t getPageHeight() override;
    int setMargin(uint64_t margin) override;
    uint64_t getMargin() override;
    int addPage() override;
    int setContentPane(PDFPane* pane) override;
    PDFPane* getContentPane() override;
    int setTitle(const char* title) override;
    std::string getTitle() override;
    std::string getUserName() override;
    int setUserLabel(const char* label) override;
    std::string getUserLabel() override;
    void setFlushThreshold(uint64_t bytes) override;
    void setCompression(bool enabled) override;
    bool isCompressionEnabled() override;

    // A font of `fontType` (0 Type1 from `path`; 1 to 3 CJK); with `reuse`
    // the first equal font already created is handed out instead.
    virtual int getFontOfType(const char* path, int fontType, bool reuse, PDFFont** font);

    // True when the constructor left a file stream (the document is open).
    bool isOpen() const { return m_pFile != nullptr; }
    // Takes the next object number.
    uint64_t nextObjectNumber() { return ++m_nObjectCount; }
    uint64_t getObjectCount() const { return m_nObjectCount; }
    // The file offset of the next byte written.
    uint64_t getFileTotal() const;
    // Records the offset of an object; the first offset recorded wins.
    void addXRef(uint64_t objectNumber, uint64_t offset);
    // The same at the current file offset.
    void addXRef(uint64_t objectNumber);
    // The number of the pages tree node (known at finalize).
    uint64_t getPagesObjectNumber() const { return m_nPagesObject; }
    // The CMap registered for `encoding`, or null.
    CMap* findCMap(const std::string& encoding);
    // Registers the CMap under its name (unless taken) and keeps it among
    // the data writers (unless already there). Owned from then on.
    void addCMap(CMap* cmap);
    // The number of pages so far; while a page is built, its number.
    uint64_t getPageCount() const { return m_vPages.size(); }
    // The font created with the document (resource F1), which every content
    // pane starts drawing with.
    PDFFont* getDocumentFont() const;

private:
    int initialize(const char* path);
    int buildPage();
    // Writes one cross-reference line for `offset`.
    int writeXRef(uint64_t offset);
    // Appends a page with the next object number.
    int appendPage();
    int writeCatalogAndPages(uint64_t* catalog);
    int writeXRefAndTrailer(uint64_t catalog);

    FileOutputStream* m_pFile = nullptr;
    uint64_t m_nPageWidth = kPdfDefaultPageWidth;
    uint64_t m_nPageHeight = kPdfDefaultPageHeight;
    uint64_t m_nMargin = kPdfDefaultMargin;
    PDFPane* m_pContentPane = nullptr;
    uint64_t m_nFlushThreshold = kPdfDefaultFlushThreshold;
    std::vector<PDFDataWriter*> m_vDataWriters;  // owned, creation order
    std::map<uint64_t, uint64_t> m_mXRef;       // object number -> file offset
    uint64_t m_nObjectCount = 0;
    uint64_t m_nImageCount = 0;
    uint64_t m_nGraphicsStateCount = 0;
    uint64_t m_nShadingCount = 0;
    uint64_t m_nFontCount = 0;
    PDFFontImpl* m_pDefaultFont = nullptr;
    uint64_t m_nPagesObject = 0;
    uint64_t m_nInfoObject = 0;
    std::vector<PDFPage*> m_vPages;       // owned; the last is the current page
    std::vector<PDFFontImpl*> m_vFonts;   // creation order, for reuse
    std::map<std::string, CMap*> m_mCMaps;
    bool m_bCompression = true;
    std::string m_sTitle;
    std::string m_sUserName;
    std::string m_sUserLabel;
};
