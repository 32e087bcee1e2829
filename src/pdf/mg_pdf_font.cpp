/*
 * Turns a font type and a path into the widths and line-break characters that text layout asks
 * for. The constructor's order matters: the metrics file is chosen and parsed before a CJK font
 * looks for its CMap, because the encoding, registry, ordering and supplement handed to the CMap
 * come out of that file. The width queries afterwards only read the map and the default width that
 * parsing filled in, and the comparison works on the same parsed values plus the type, path and
 * break characters.
 */
#include "pdf/mg_pdf_font.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_cmap.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_report_impl.h"

const char* CjkMetricsFile(int fontType) {
    switch (fontType) {
        case PDF_FONT_JAPANESE: return "pdf/HeiseiMin-W3.fnt";
        case PDF_FONT_SIMPLIFIED_CHINESE: return "pdf/STSong-Light.fnt";
        case PDF_FONT_TRADITIONAL_CHINESE: return "pdf/MSung-Light.fnt";
        default: return nullptr;
    }
}

PDFFont::PDFFont(const char* path, int fontType, PDFReportImpl* document)
    : m_nFontType(fontType), m_sFontFilePath(path ? path : ""), m_bCjk(fontType != PDF_FONT_TYPE1) {
    std::string user = document ? document->getUserName() : std::string();
    // The returned string is owned here, so it is copied and then released with free. On null the
    // font simply has no break characters.
    if (char* chars = GetLocalizedStringForUser(kLineBreakCharsKey, user.c_str())) {
        m_sLineBreakChars = chars;
        free(chars);
    }
    std::string metrics;
    if (fontType == PDF_FONT_TYPE1) {
        metrics = path ? path : "";
    } else if (const char* file = CjkMetricsFile(fontType)) {
        const char* root = GetRootPath(RPT_SETTINGS_DEFAULT);
        metrics = std::string(root ? root : "") + file;
    }
    parseAFMFile(metrics.c_str());
    // Only a font that will be written takes a CMap: a CMap made for a
    // font that is then refused would keep an object number that the
    // document gives back.
    if (!m_bCjk || !isValid() || !document || document->findCMap(m_sEncoding)) return;
    CMap* cmap = new (std::nothrow) CMap(document, m_sEncoding, m_sRegistry, m_sOrdering,
                                         m_nSupplement, document->nextObjectNumber());
    // The font itself stays valid here. When it is written, addCjkResources looks the CMap up
    // again and returns an error if there still is none.
    if (!cmap) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Insufficient memory to create new CMap object.");
        return;
    }
    document->addCMap(cmap);
}

uint64_t PDFFont::getCharWidth(int code) const {
    auto found = m_mCharMetrics.find(code);
    return found != m_mCharMetrics.end() ? found->second : m_nDefaultWidth;
}

uint64_t PDFFont::getStringWidth(const char* text, uint64_t count) const {
    if (count == 0) count = strlen(text);
    uint64_t width = 0;
    for (uint64_t at = 0; at < count && text[at];) {
        const char* p = text + at;
        const int length = Utf8SequenceLength(p);
        const unsigned char lead = static_cast<unsigned char>(*p);
        if (m_bCjk && lead >= 0x80 && length >= 2) {
            // The cast to signed char makes the key negative: Mac OS Roman byte 0x8A (138) is
            // looked up as code -118. A character that Mac OS Roman lacks gives a negative result
            // and takes the default width.
            int b = Utf8ToMacRoman(p, count - at);
            width += b < 0 ? m_nDefaultWidth : getCharWidth(static_cast<signed char>(b));
        } else {
            width += lead < 0x80 ? getCharWidth(lead) : m_nDefaultWidth;
        }
        at += length;
    }
    return width;
}

bool PDFFont::isLineBreakChar(const char* character) const {
    const char* chars = m_sLineBreakChars.c_str();
    // Steps by whole UTF-8 characters, so a continuation byte in the list is never compared. An
    // empty `character` matches nothing, because the loop ends at the list's terminator.
    for (size_t at = 0; chars[at]; at += Utf8SequenceLength(chars + at))
        if (chars[at] == *character) return true;
    return false;
}

bool PDFFont::equals(const PDFFont& other) const {
    bool same = m_nDefaultWidth == other.m_nDefaultWidth && m_nMaxWidth == other.m_nMaxWidth &&
                m_nAscender == other.m_nAscender && m_nDescender == other.m_nDescender &&
                m_nFontType == other.m_nFontType && m_nStemH == other.m_nStemH &&
                m_nItalicAngle == other.m_nItalicAngle && m_nCapHeight == other.m_nCapHeight &&
                memcmp(m_aBBox, other.m_aBBox, sizeof m_aBBox) == 0 && m_bCjk == other.m_bCjk;
    // These values appear only in the objects of CJK fonts, so they do not count for Type1 fonts.
    if (same && m_bCjk)
        same = m_nSupplement == other.m_nSupplement && m_sEncoding == other.m_sEncoding &&
               m_sRegistry == other.m_sRegistry && m_sOrdering == other.m_sOrdering &&
               memcmp(m_aPanose, other.m_aPanose, sizeof m_aPanose) == 0;
    return same && m_sLineBreakChars == other.m_sLineBreakChars &&
           m_sFontFilePath == other.m_sFontFilePath;
}
