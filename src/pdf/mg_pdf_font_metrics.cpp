// Reading a metrics file (AFM syntax, with the extra keys of the CJK .fnt
// files): one key and its values per line, then a block of character
// metrics between "StartCharMetrics" and "EndCharMetrics".
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_result.h"

namespace {

constexpr char kBlanks[] = " \t";
// Character lines separate their fields with semicolons, as in "C 65 ; WX 722 ; N A ;".
constexpr char kMetricDelimiters[] = " \t;";
// A Panose value: twelve bytes, each written as two decimal digits.
constexpr size_t kPanoseDigits = 24;

// Reads one line into `line` without its line end (LF or CR LF); false at
// the end of the file.
bool ReadLine(FILE* file, char (&line)[kAfmLineMax + 1]) {
    if (!fgets(line, sizeof line, file)) return false;
    size_t n = strlen(line);
    // The LF has to go first, because only then is the CR of a CR LF pair the last character. An
    // empty line still returns true, with an empty string.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return true;
}

}  // namespace

size_t NextToken(char* token, size_t size, const char* text, const char* delimiters) {
    size_t at = 0;
    while (text[at] && strchr(delimiters, text[at])) ++at;
    // A token that fills the buffer stops early without consuming anything more, so the next call
    // returns the rest of it.
    size_t n = 0;
    while (text[at] && !strchr(delimiters, text[at]) && n + 1 < size) token[n++] = text[at++];
    token[n] = '\0';
    // strchr also finds the terminator of `delimiters`, so without the test of text[at] the end of
    // the text would count as a delimiter and the index would pass it. At the end the token is
    // empty and the index stays on the NUL, which keeps the callers' running offsets inside the
    // line.
    if (text[at] && strchr(delimiters, text[at])) ++at;
    return at;
}

void PDFFont::readPanose(const char* value) {
    // The value is taken whole or not at all: a wrong length or a single non-digit leaves the
    // stored bytes as they were.
    bool digits = strlen(value) == kPanoseDigits;
    for (size_t i = 0; digits && i < kPanoseDigits; ++i) digits = value[i] >= '0' && value[i] <= '9';
    if (!digits) {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF, "Panose value was not 24 bytes. It will be ignored.");
        return;
    }
    // The pairs are decimal, not hexadecimal: characters 2 and 3 being "1" and "5" make byte 1
    // equal to 1 * 10 + 5 = 15.
    for (size_t i = 0; i < sizeof m_aPanose; ++i)
        m_aPanose[i] = static_cast<unsigned char>((value[2 * i] - '0') * 10 + (value[2 * i + 1] - '0'));
}

void PDFFont::readCharMetrics(FILE* file) {
    char line[kAfmLineMax + 1];
    char token[kAfmLineMax + 1];
    // Shares the file position with parseAFMFile, which goes on with the line after
    // "EndCharMetrics". If that line is missing, the rest of the file is consumed here.
    while (ReadLine(file, line)) {
        size_t at = NextToken(token, sizeof token, line, kBlanks);
        if (strcmp(token, "EndCharMetrics") == 0) return;
        if (strcmp(token, "C") != 0) continue;
        at += NextToken(token, sizeof token, line + at, kMetricDelimiters);
        const long code = atol(token);
        // AFM gives -1 to glyphs outside the font's encoding. Other negative codes are kept, since
        // getStringWidth uses them for the non-ASCII characters of CJK fonts.
        if (code == -1) continue;
        while (line[at]) {
            at += NextToken(token, sizeof token, line + at, kMetricDelimiters);
            if (strcmp(token, "WX") != 0) continue;
            NextToken(token, sizeof token, line + at, kMetricDelimiters);
            const uint64_t width = strtoull(token, nullptr, 10);
            // The maximum is taken before the insert, so it also counts the width of a repeated
            // code that the map then ignores.
            if (width > m_nMaxWidth) m_nMaxWidth = width;
            m_mCharMetrics.emplace(static_cast<int>(code), width);  // the first line for a code wins
            break;
        }
    }
}

int PDFFont::parseAFMFile(const char* path) {
    // Success only means that the file could be opened and read; whether the metrics are usable is
    // told by isValid, which stays false until the checks at the end have passed. Optional keys
    // that the file lacks leave their fields untouched, such as a stem width of 88.
    m_nValid = 0;
    m_nDefaultWidth = m_nMaxWidth = 0;
    m_nAscender = m_nDescender = 0;
    FILE* file = MgxFile_Fopen(path, "r");
    if (!file) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFont::PDFFont: Unable to open font AFM file %s.", path);
        return PDF_FILE_ERROR;
    }
    bool sawCharMetrics = false;
    char line[kAfmLineMax + 1];
    char key[kAfmLineMax + 1];
    char value[kAfmLineMax + 1];
    while (ReadLine(file, line)) {
        size_t at = NextToken(key, sizeof key, line, kBlanks);
        // NextToken returns an index relative to the text it was given, so offsets are added up to
        // stay relative to the line.
        at += NextToken(value, sizeof value, line + at, kBlanks);
        // A descender is stored without its sign: "Descender -217" gives 217.
        if (strcmp(key, "Ascender") == 0) m_nAscender = atoi(value);
        else if (strcmp(key, "Descender") == 0) m_nDescender = abs(atoi(value));
        else if (strcmp(key, "CapHeight") == 0) m_nCapHeight = atoi(value);
        else if (strcmp(key, "StdHW") == 0) m_nStemH = atoi(value);
        else if (strcmp(key, "StdVW") == 0) m_nStemV = atoi(value);
        else if (strcmp(key, "ItalicAngle") == 0) m_nItalicAngle = atoi(value);
        else if (strcmp(key, "DefaultWidth") == 0) m_nDefaultWidth = strtoull(value, nullptr, 10);
        else if (strcmp(key, "Supplement") == 0) m_nSupplement = atoi(value);
        else if (strcmp(key, "FontName") == 0) m_sFontName = value;
        else if (strcmp(key, "Encoding") == 0) m_sEncoding = value;
        else if (strcmp(key, "Registry") == 0) m_sRegistry = value;
        else if (strcmp(key, "Ordering") == 0) m_sOrdering = value;
        else if (strcmp(key, "Panose") == 0) readPanose(value);
        else if (strcmp(key, "FontBBox") == 0) {
            // The first of the four numbers is already in `value`; the other three are taken from
            // the rest of the line.
            m_aBBox[0] = atoi(value);
            for (int i = 1; i < 4; ++i) {
                at += NextToken(value, sizeof value, line + at, kBlanks);
                m_aBBox[i] = atoi(value);
            }
        } else if (strcmp(key, "StartCharMetrics") == 0) {
            sawCharMetrics = true;
            readCharMetrics(file);
        }
    }
    fclose(file);
    // Zero stands for a missing value, so a file that states an ascender or descender of 0 is
    // refused as well. Only the first problem found is logged.
    if (m_nAscender == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFont::PDFFont: Ascender not found in AFM file.");
    } else if (m_nDescender == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFont::PDFFont: Descender not found in AFM file.");
    } else if (!sawCharMetrics) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFont::PDFFont: Char metrics not found in AFM file.");
    } else if (!m_mCharMetrics.empty()) {
        m_nValid = 1;
        // Without a stated default width the truncated mean of the stored widths is used: 300, 500
        // and 501 give 1301 / 3 = 433. The map is not empty here, so the division is defined.
        if (m_nDefaultWidth == 0) {
            uint64_t sum = 0;
            for (const auto& [code, width] : m_mCharMetrics) sum += width;
            m_nDefaultWidth = sum / m_mCharMetrics.size();
        }
    }
    return PDF_OK;
}
