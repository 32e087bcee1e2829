// Fonts of a PDF document (never embedded). A PDFFont holds what text
// layout needs: character widths, ascender, descender and the characters
// at which lines may break. Two families, by font type:
//   0  a Type1 font described by an AFM file, written with
//      /MacRomanEncoding; its text is converted to Mac OS Roman.
//   1  Japanese, 2 Simplified Chinese, 3 Traditional Chinese: CJK fonts
//      described by a metrics file of the same syntax (pdf/*.fnt below the
//      settings defaults), written as a Type0 font with a CIDFontType0
//      descendant and a CMap that decodes UTF-8; their text is written raw.
// Widths are in 1/1000 of the font size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

class PDFReportImpl;

enum PDFFontType : int {
    PDF_FONT_TYPE1 = 0,
    PDF_FONT_JAPANESE = 1,
    PDF_FONT_SIMPLIFIED_CHINESE = 2,
    PDF_FONT_TRADITIONAL_CHINESE = 3,
};

// Lines of a metrics file longer than this are read in pieces.
constexpr size_t kAfmLineMax = 255;
// The stem width that table cells and the role filter are drawn with.
constexpr int kPdfTextStemV = 50;
// The language key of the line-break characters.
inline constexpr char kLineBreakCharsKey[] = "server.pdf.pdf_line_break_chars";

// The metrics file of a CJK font type below the settings-defaults root
// ("pdf/HeiseiMin-W3.fnt"), or null for any other type.
const char* CjkMetricsFile(int fontType);

// Copies the next token of `text` into `token` (at most size - 1
// characters, terminated): delimiters at the start are skipped and the
// delimiter that ends the token is consumed. Returns the index just past
// the token. The metrics reader strips each line's end ("\n" or "\r\n")
// before it takes tokens, so no line end becomes part of a value.
size_t NextToken(char* token, size_t size, const char* text, const char* delimiters);

class PDFFont {
public:
    // Reads the metrics (an invalid file leaves the font invalid, see
    // isValid) and the line-break characters in the language of the
    // document's user. A valid CJK font registers its encoding's CMap with
    // the document when there is none yet. Without a document (metrics
    // alone) the server language is used and no CMap is registered.
    PDFFont(const char* path, int fontType, PDFReportImpl* document);
    virtual ~PDFFont() = default;

    // Fills the metrics from `path`: 0, or -203 when it cannot be opened.
    // Lines may end in LF or CR LF. Valid afterwards when the file gave an
    // ascender, a descender and at least one character.
    int parseAFMFile(const char* path);

    bool isValid() const { return m_nValid != 0; }
    // The width of one code; the default width when it has none.
    uint64_t getCharWidth(int code) const;
    // The width of UTF-8 text (count 0: up to the NUL). Type1 fonts count
    // every non-ASCII character as the default width; CJK fonts look its
    // Mac OS Roman byte up as a negative code.
    uint64_t getStringWidth(const char* text, uint64_t count) const;
    // True when the first byte of `character` is the first byte of one of
    // the line-break characters.
    bool isLineBreakChar(const char* character) const;
    // True when both fonts would write the same objects (the name, stem V
    // and the widths are not compared).
    bool equals(const PDFFont& other) const;

    int getFontType() const { return m_nFontType; }
    bool isCjk() const { return m_bCjk; }
    int getAscender() const { return m_nAscender; }
    // The stem width written in the font's descriptor.
    void setStemV(int stemV) { m_nStemV = stemV; }
    int getStemV() const { return m_nStemV; }
    // A magnitude: never negative.
    int getDescender() const { return m_nDescender; }
    uint64_t getDefaultWidth() const { return m_nDefaultWidth; }
    uint64_t getMaxWidth() const { return m_nMaxWidth; }
    const std::string& getFontName() const { return m_sFontName; }
    const std::string& getEncoding() const { return m_sEncoding; }
    const std::string& getFontFilePath() const { return m_sFontFilePath; }
    const std::string& getLineBreakChars() const { return m_sLineBreakChars; }
    const std::map<int, uint64_t>& getCharMetrics() const { return m_mCharMetrics; }
    const unsigned char* getPanose() const { return m_aPanose; }

protected:
    int m_nValid = 0;
    std::map<int, uint64_t> m_mCharMetrics;
    uint64_t m_nDefaultWidth = 0;
    uint64_t m_nMaxWidth = 0;
    int m_nAscender = 0;
    int m_nDescender = 0;
    int m_nFontType;
    int m_nStemV = 88;
    int m_nStemH = 76;
    int m_nItalicAngle = 0;
    int m_nCapHeight = 0;
    std::string m_sFontName;
    int m_aBBox[4] = {0, 0, 0, 0};
    std::string m_sFontFilePath;
    std::string m_sLineBreakChars;
    bool m_bCjk;
    std::string m_sEncoding;
    unsigned char m_aPanose[12] = {};
    std::string m_sRegistry;
    std::string m_sOrdering;
    int m_nSupplement = 0;

private:
    void readCharMetrics(FILE* file);
    void readPanose(const char* value);
};
