// A font as an object of its document: resource name F<n>, object number,
// and the objects it writes at finalize (a Type1 font and its descriptor;
// or a Type0 font, its descriptor and its CIDFontType0 font). Fonts are
// created only through the document (getFontOfType), which numbers them.
#pragma once

#include <cstdint>
#include <string>

#include "pdf/mg_pdf_data_writer.h"
#include "pdf/mg_pdf_font.h"

// The tag that marks a font name as a subset: six capital letters and "+".
constexpr size_t kSubsetPrefixLength = 7;

// The subset tag of font index `index`: the index in base 26 written with
// six letters A to Z (A for 0), then "+". Index 1 gives "AAAAAB+", 25
// "AAAAAZ+", 26 "AAAABA+"; every index below 26^6 gets its own tag.
std::string SubsetPrefix(uint64_t index);

class PDFFontImpl : public PDFFont, public PDFDataWriter {
public:
    // Constructs and validates the font: 0, or -201 when it cannot be
    // allocated or its metrics are not valid.
    static int getInstance(const char* path, int fontType, PDFReportImpl* document,
                           uint64_t objectNumber, uint64_t fontIndex, PDFFontImpl** font);

    uint64_t getObjectNumber() override { return m_nObject; }
    // Type 0: addDefaultResources; 1 to 3: addCjkResources; else nothing.
    int writeData(OutputStream* file) override;
    const std::string& getResourceName() const { return m_sResourceName; }
    const std::string& getSubsetPrefix() const { return m_sSubsetPrefix; }

private:
    PDFFontImpl(const char* path, int fontType, PDFReportImpl* document);
    int addDefaultResources(OutputStream* file);
    int addCjkResources(OutputStream* file);

    uint64_t m_nObject = 0;
    std::string m_sResourceName;
    std::string m_sSubsetPrefix;
    PDFReportImpl* m_pDocument;
};
