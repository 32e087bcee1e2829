/*
 * Creates fonts that are PDF objects and writes their dictionaries to the output. getInstance
 * builds the font, which parses its metrics, and gives it a number and names only when those
 * metrics are valid; writeData later relies on that, since a valid font has at least one character
 * width. Writing branches on the font type and draws the numbers of the dependent objects from the
 * document before the first byte goes out. In both branches a failed write skips the remaining
 * ones, and its code is returned.
 */
#include "pdf/mg_pdf_font_impl.h"

#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_cmap.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// Flags of the Type1 descriptor (nonsymbolic) and of the CJK one
// (serif, symbolic).
constexpr int kType1DescriptorFlags = 32;
}  // namespace

std::string SubsetPrefix(uint64_t index) {
    std::string prefix(kSubsetPrefixLength, '+');
    // Fills the letters from the right, starting at index 5, and leaves the "+" at index 6 alone.
    // Index 28 puts 28 % 26 = 2, "C", last, then 28 / 26 = 1, "B", before it, and zeros, "A", in
    // front: "AAAABC+".
    for (int i = static_cast<int>(kSubsetPrefixLength) - 2; i >= 0; --i) {
        prefix[i] = static_cast<char>('A' + index % 26);
        index /= 26;
    }
    return prefix;
}

PDFFontImpl::PDFFontImpl(const char* path, int fontType, PDFReportImpl* document)
    : PDFFont(path, fontType, document), m_pDocument(document) {}

int PDFFontImpl::getInstance(const char* path, int fontType, PDFReportImpl* document,
                             uint64_t objectNumber, uint64_t fontIndex, PDFFontImpl** font) {
    *font = nullptr;
    PDFFontImpl* created = new (std::nothrow) PDFFontImpl(path, fontType, document);
    // An allocated font with unusable metrics is deleted here and never reaches the caller, whose
    // pointer stays null. Deleting a null pointer does nothing, so both failures can share this
    // branch.
    if (!created || !created->isValid()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFontImpl::getInstance: Unable to construct PDFFont object");
        delete created;
        return PDF_NO_MEMORY;
    }
    created->m_nObject = objectNumber;
    created->m_sResourceName = "F" + std::to_string(fontIndex);
    created->m_sSubsetPrefix = SubsetPrefix(fontIndex);
    *font = created;
    return PDF_OK;
}

int PDFFontImpl::writeData(OutputStream* file) {
    if (m_nFontType == PDF_FONT_TYPE1) return addDefaultResources(file);
    // The file name is not used: a non-null result only tells that the type is one of the three
    // CJK types.
    if (CjkMetricsFile(m_nFontType)) return addCjkResources(file);
    return PDF_OK;
}

int PDFFontImpl::addDefaultResources(OutputStream* file) {
    // The font dictionary refers to its descriptor, which is written after it, so the descriptor's
    // number has to be known first.
    const uint64_t descriptor = m_pDocument->nextObjectNumber();
    m_pDocument->addXRef(m_nObject);
    // The map is ordered by code, so its ends are the lowest and highest codes, and a valid font
    // never has an empty map. /Widths needs one entry for every code in this range: metrics for
    // 32, 33 and 35 give /FirstChar 32, /LastChar 35 and four widths, the third of them 0.
    const int first = m_mCharMetrics.begin()->first;
    const int last = m_mCharMetrics.rbegin()->first;
    // Text is written in Mac OS Roman, whose 0xDB is the euro sign; PDF's
    // standard Mac Roman encoding still names the general currency sign
    // there, so the difference names the glyph the text means.
    int result = file->write("%" PRIu64 " 0 obj\n<< /Type /Font /Subtype /Type1 /FontDescriptor %" PRIu64
                             " 0 R /BaseFont /%s%s /Encoding << /Type /Encoding /BaseEncoding /MacRomanEncoding"
                             " /Differences [%d /Euro] >> /FirstChar %d /LastChar %d /Widths[",
                             m_nObject, descriptor, m_sSubsetPrefix.c_str(), m_sFontName.c_str(), kMacRomanEuro,
                             first, last);
    // A code without metrics is 0 wide, not the default width: the font has
    // no glyph there.
    for (int code = first; result == PDF_OK && code <= last; ++code) {
        auto found = m_mCharMetrics.find(code);
        result = file->write(" %" PRIu64, found != m_mCharMetrics.end() ? found->second : 0);
    }
    if (result == PDF_OK) result = file->write("] >>\nendobj\n");
    if (result == PDF_OK) {
        m_pDocument->addXRef(descriptor);
        // /FontName must carry the same subset tag as /BaseFont above. The descender is held as a
        // magnitude, while PDF expects a negative /Descent below the baseline, hence the minus
        // sign: 217 is written as -217.
        result = file->write("%" PRIu64 " 0 obj\n<< /Type /FontDescriptor /FontName /%s%s /StemV %d /StemH %d /Flags %d"
                             " /FontBBox[%d %d %d %d] /ItalicAngle %d /Ascent %d /Descent %d /CapHeight %d >>\nendobj\n",
                             descriptor, m_sSubsetPrefix.c_str(), m_sFontName.c_str(), m_nStemV, m_nStemH,
                             kType1DescriptorFlags, m_aBBox[0], m_aBBox[1], m_aBBox[2], m_aBBox[3],
                             m_nItalicAngle, m_nAscender, -m_nDescender, m_nCapHeight);
    }
    if (result != PDF_OK)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "Error: PDFFont::addFontResources: Error writing font resources to output buffer.");
    return result;
}

int PDFFontImpl::addCjkResources(OutputStream* file) {
    const uint64_t descriptor = m_pDocument->nextObjectNumber();
    const uint64_t cidFont = m_pDocument->nextObjectNumber();
    // Finds the CMap under the encoding name with which the constructor registered it. Only its
    // object number is used here. The check comes before the first write, so a missing CMap leaves
    // no half-written font in the output.
    CMap* cmap = m_pDocument->findCMap(m_sEncoding);
    if (!cmap) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "Unable to locate the CMap for encoding %s. Make sure this file exists in settings_default/pdf.",
                m_sEncoding.c_str());
        return PDF_FILE_ERROR;
    }
    // PDF names a Type0 font with a CIDFontType0 descendant after the descendant and the encoding:
    // font "Abc" with encoding "Xyz-H" becomes /Abc-Xyz-H. The descriptor and the descendant keep
    // the bare font name, and no subset tag is used.
    int result = file->write("%" PRIu64 " 0 obj\n<< /Type /Font /Subtype /Type0 /Name /F1 /BaseFont /%s-%s /Encoding %" PRIu64
                             " 0 R /DescendantFonts [ %" PRIu64 " 0 R ] >>\nendobj\n",
                             m_nObject, m_sFontName.c_str(), m_sEncoding.c_str(), cmap->getObjectNumber(), cidFont);
    if (result == PDF_OK) {
        m_pDocument->addXRef(descriptor);
        result = file->write("%" PRIu64 " 0 obj\n<< /Type /FontDescriptor /Ascent %d /CapHeight %d /Descent %d /Flags 6"
                             " /FontBBox [%d %d %d %d] /FontName /%s /ItalicAngle 0 /StemV %d /MaxWidth %" PRIu64
                             " /AvgWidth %" PRIu64 " /Style << /Panose (",
                             descriptor, m_nAscender, m_nCapHeight, -m_nDescender, m_aBBox[0], m_aBBox[1],
                             m_aBBox[2], m_aBBox[3], m_sFontName.c_str(), m_nStemV, m_nMaxWidth, m_nDefaultWidth);
    }
    // The Panose bytes are digit pairs 0 to 99: 40, 41 and 92 are "(", ")"
    // and "\", escaped like any literal string.
    if (result == PDF_OK)
        result = file->writeString(reinterpret_cast<const char*>(m_aPanose), true, sizeof m_aPanose);
    if (result == PDF_OK) result = file->write(") >> >>\nendobj\n");
    if (result == PDF_OK) {
        m_pDocument->addXRef(cidFont);
        result = file->write("%" PRIu64 " 0 obj\n<< /Type /Font /Subtype /CIDFontType0 /BaseFont /%s /FontDescriptor %" PRIu64
                             " 0 R /DW %" PRIu64 " /CIDSystemInfo << /Registry (%s) /Ordering (%s) /Supplement %d >> /W [",
                             cidFont, m_sFontName.c_str(), descriptor, m_nDefaultWidth, m_sRegistry.c_str(),
                             m_sOrdering.c_str(), m_nSupplement);
    }
    // Each code gets a list of its own, so code 32 with width 500 is written as "32 [500] ".
    // Characters that /W leaves out fall back to /DW, the same default width that getCharWidth
    // returns for a code without metrics.
    for (auto it = m_mCharMetrics.begin(); result == PDF_OK && it != m_mCharMetrics.end(); ++it)
        result = file->write("%d [%" PRIu64 "] ", it->first, it->second);
    if (result == PDF_OK) result = file->write("] >>\nendobj\n");
    return result;
}
