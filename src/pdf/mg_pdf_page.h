// One page of a document: its object number, the number of its content
// stream (known once the page is finished) and the resources its content
// uses, each listed once, for the page's resource dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/mg_pdf_data_writer.h"

class PDFExtGraphicsState;
class PDFFont;
class PDFImage;
class PDFReportImpl;
class PDFShadingPattern;

class PDFPage : public PDFDataWriter {
public:
    PDFPage(PDFReportImpl* document, uint64_t objectNumber);

    // Each adds the resource unless the page lists it already; 0.
    int addImage(PDFImage* image);
    int addExtGraphicsState(PDFExtGraphicsState* state);
    int addShadingPattern(PDFShadingPattern* shading);
    int addFont(PDFFont* font);

    void setContentsObjectNumber(uint64_t number) { m_nContents = number; }
    uint64_t getObjectNumber() override { return m_nObject; }
    // Writes the page object with its resource dictionary, using the
    // document's current page size and pages tree number.
    int writeData(OutputStream* file) override;

private:
    struct Resource {
        std::string name;  // the name content streams select it by
        uint64_t objectNumber;
        const void* identity;
    };
    static int addOnce(std::vector<Resource>* list, const void* identity, const std::string& name,
                       uint64_t objectNumber);
    int writeGroup(OutputStream* file, const std::vector<Resource>& list, const char* open,
                   const char* close, const char* what);

    PDFReportImpl* m_pDocument;
    uint64_t m_nObject;
    uint64_t m_nContents = 0;
    std::vector<Resource> m_vImages;
    std::vector<Resource> m_vGraphicsStates;
    std::vector<Resource> m_vShadings;
    std::vector<Resource> m_vFonts;
};
