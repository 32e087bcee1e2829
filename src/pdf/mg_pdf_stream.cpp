/*
 * Appends text, bytes and PDF string bodies to one heap block and hands it on, compressed or to a
 * file. Formatted text goes through vwrite, which tries, grows the block and tries again;
 * writeBytes, which also serves writeStream and writeString, makes room first and then copies.
 * These two advance the running total along with the length, while emptying the buffer resets the
 * length alone. A null m_pBuffer marks a failed allocation in the constructor, which vwrite,
 * writeBytes and growBuffer answer with PDF_NO_MEMORY.
 */
#include "pdf/mg_pdf_stream.h"

#include <locale.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_base85.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_result.h"

namespace {

// Formats with the C locale on this thread for as long as it lives: a
// library that sets the process locale must not turn "0.500" into "0,500"
// inside a content stream.
class CLocaleScope {
public:
    CLocaleScope() {
        // One locale object is made on first use and kept; uselocale switches the calling thread
        // alone, so other threads keep theirs.
        static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        m_previous = cLocale ? uselocale(cLocale) : nullptr;
    }
    ~CLocaleScope() {
        if (m_previous) uselocale(m_previous);
    }

private:
    // The locale to put back; null when nothing was switched, and then the destructor restores
    // nothing.
    locale_t m_previous;
};

bool NeedsEscape(char c) { return c == '(' || c == ')' || c == '\\'; }

}  // namespace

OutputStream::OutputStream(uint64_t initialKB, uint64_t stepKB) : m_nStepKB(stepKB) {
    uint64_t size = initialKB * 1024;
    // Zero KB still allocates one byte, because a null buffer means failure; that byte is not
    // counted in the capacity.
    m_pBuffer = static_cast<char*>(malloc(size ? size : 1));
    if (!m_pBuffer) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "OutputStream::OutputStream: Unable to allocate %" PRIu64 " bytes for stream buffer\n",
                size);
        return;
    }
    m_nCapacity = size;
    if (m_nCapacity) m_pBuffer[0] = '\0';
}

OutputStream::~OutputStream() { free(m_pBuffer); }

char* OutputStream::getBuffer() { return m_pBuffer; }

uint64_t OutputStream::getLength() { return m_nLength; }

void OutputStream::empty() {
    m_nLength = 0;
    if (m_pBuffer && m_nCapacity) m_pBuffer[0] = '\0';
}

// With 1048576 bytes, a step of 8192 and a minimum of 1070000, the capacity goes through 1056768
// and 1064960 to 1073152, with a single realloc for all three steps.
int OutputStream::growBuffer(uint64_t minimum) {
    if (!m_pBuffer) return PDF_NO_MEMORY;
    const uint64_t step = m_nStepKB * 1024;
    uint64_t capacity = m_nCapacity + step;
    // With a step of 0 the loop below would never end, so the minimum itself becomes the capacity.
    if (step == 0 && capacity < minimum) capacity = minimum;
    while (capacity < minimum) capacity += step;
    // Held apart from m_pBuffer until the check: a failed realloc leaves the old block allocated,
    // and the stream keeps using it.
    char* grown = static_cast<char*>(realloc(m_pBuffer, capacity));
    if (!grown) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "OutputStream::growBuffer: Unable to allocate %" PRIu64 " bytes for buffer.\n",
                capacity);
        return PDF_NO_MEMORY;
    }
    m_pBuffer = grown;
    m_nCapacity = capacity;
    return PDF_OK;
}

int OutputStream::write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vwrite(format, args);
    va_end(args);
    return result;
}

int OutputStream::vwrite(const char* format, va_list args) {
    if (!m_pBuffer) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "OutputStream::write: Internal buffer is NULL.");
        return PDF_NO_MEMORY;
    }
    CLocaleScope cLocale;
    for (;;) {
        const uint64_t free = m_nCapacity - m_nLength;
        // A formatting call uses up its va_list, so each attempt works on a fresh copy.
        va_list attempt;
        va_copy(attempt, args);
        int n = MgxString_Vsnprintf(m_pBuffer + m_nLength, free, format, attempt);
        va_end(attempt);
        if (n >= 0) {
            m_nLength += n;
            m_nTotal += n;
            return PDF_OK;
        }
        // -2: the text did not fit; -1 with no free space at all: the same.
        // Any other -1 is a format the formatter refuses, which more room
        // would never cure.
        if (n == -1 && free > 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "OutputStream::write: Unable to format \"%s\".", format);
            return 1;
        }
        // A minimum of 0 asks for one step. The size the text needs is not known here, so a long
        // text may take several rounds.
        int grown = growBuffer(0);
        if (grown != PDF_OK) return grown;
    }
}

int OutputStream::writeBytes(const void* bytes, uint64_t count) {
    if (!m_pBuffer) return PDF_NO_MEMORY;
    if (m_nLength + count > m_nCapacity) {
        int grown = growBuffer(m_nLength + count);
        if (grown != PDF_OK) return grown;
    }
    if (count) memcpy(m_pBuffer + m_nLength, bytes, count);
    m_nLength += count;
    m_nTotal += count;
    return PDF_OK;
}

int OutputStream::writeStream(OutputStream* other) {
    return writeBytes(other->getBuffer(), other->getLength());
}

int OutputStream::writeString(const char* text, bool raw, uint64_t count) {
    if (count == 0) count = strlen(text);
    for (uint64_t at = 0; at < count;) {
        const char* p = text + at;
        const int length = Utf8SequenceLength(p);
        int result = PDF_OK;
        if (length == 1 && NeedsEscape(*p)) result = writeBytes("\\", 1);
        if (result == PDF_OK) {
            if (raw || length == 1) {
                // A sequence that reaches past the count is cut at the count.
                result = writeBytes(p, length <= static_cast<int64_t>(count - at) ? length : count - at);
            } else {
                // An e with acute accent, two bytes in UTF-8, becomes the single byte 0x8E, while
                // the index still advances by both bytes.
                int b = Utf8ToMacRoman(p, count - at);
                char c = b < 0 ? '?' : static_cast<char>(b);
                result = writeBytes(&c, 1);
            }
        }
        if (result != PDF_OK) return result;
        // Advances by the full sequence even when the copy was cut, which can carry the index past
        // the count; the loop's < test ends it there too.
        at += length;
    }
    return PDF_OK;
}

int OutputStream::setLength(uint64_t length) {
    if (!m_pBuffer) return PDF_NO_MEMORY;
    if (length > m_nCapacity) {
        int grown = growBuffer(length);
        if (grown != PDF_OK) return grown;
    }
    m_nLength = length;
    return PDF_OK;
}

int OutputStream::flush() {
    empty();
    return PDF_OK;
}

int OutputStream::getCompressedBuffer(char** buffer, uint64_t* length) {
    *buffer = nullptr;
    *length = 0;
    if (!m_pBuffer) return PDF_NO_MEMORY;
    // compressBound is the worst case, so compress cannot run out of room. compress then
    // overwrites this with the size really used, which the encoding below works from.
    uLongf deflatedSize = compressBound(m_nLength);
    unsigned char* deflated = static_cast<unsigned char*>(malloc(deflatedSize));
    if (!deflated) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "OutputStream::getCompressedBuffer: Unable to allocate %" PRIu64
                " bytes for compressed buffer.\n",
                static_cast<uint64_t>(deflatedSize));
        return PDF_NO_MEMORY;
    }
    int z = compress(deflated, &deflatedSize, reinterpret_cast<const Bytef*>(m_pBuffer), m_nLength);
    if (z != Z_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "OutputStream::getCompressedBuffer: Error %d from compress.\n", z);
        free(deflated);
        return z;
    }
    // Five characters for every four bytes, plus a short group and "~>".
    uint64_t encodedSize = static_cast<uint64_t>(deflatedSize * 1.25 + 8);
    // Ten deflated bytes get 20 bytes of room and need 16: two groups of five, three characters
    // for the last two bytes, the "~>" and the NUL.
    char* encoded = static_cast<char*>(malloc(encodedSize));
    if (!encoded) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "OutputStream::getCompressedBuffer: Unable to allocate %" PRIu64
                " bytes for compressed buffer.\n",
                encodedSize);
        free(deflated);
        return PDF_NO_MEMORY;
    }
    int e = Base85Encode(encoded, &encodedSize, deflated, deflatedSize);
    free(deflated);
    if (e != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "OutputStream::getCompressedBuffer: Error %d from Base85Encode.\n", e);
        free(encoded);
        return e;
    }
    *buffer = encoded;
    *length = encodedSize;
    return PDF_OK;
}

int OutputStream::freeCompressedBuffer(char* buffer) {
    free(buffer);
    return PDF_OK;
}

FileOutputStream::FileOutputStream(const char* path, uint64_t initialKB, uint64_t stepKB)
    : OutputStream(initialKB, stepKB) {
    m_pszFileName = path ? strdup(path) : nullptr;
    if (path && !m_pszFileName)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "FileOutputStream::FileOutputStream: Unable to allocate %zu bytes for file name buffer\n",
                strlen(path) + 1);
}

FileOutputStream::~FileOutputStream() {
    // Must happen here: once the base destructor runs, flush() would be the version that only
    // empties the buffer. It reads the file name, so that is freed afterwards. Its result is
    // dropped, so a caller that needs to know of a failure has to flush first.
    flush();
    free(m_pszFileName);
    if (m_pFile) fclose(m_pFile);
}

int FileOutputStream::flush() {
    if (!m_pszFileName) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "FileOutputStream::flush: File name is NULL\n");
        return PDF_NO_MEMORY;
    }
    if (!m_pFile) {
        m_pFile = MgxFile_Fopen(m_pszFileName, "wb");
        if (!m_pFile) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "FileOutputStream::flush: Unable to open file %s\n",
                    m_pszFileName);
            return PDF_FILE_ERROR;
        }
    }
    const uint64_t length = getLength();
    // An empty buffer skips fwrite and counts as written, 0 of 0, but the file has been created by
    // now.
    uint64_t written = length ? fwrite(getBuffer(), 1, length, m_pFile) : 0;
    // The C library's own buffer is pushed out too, so that a full disk is
    // reported here and not lost in fclose.
    if (written == length && fflush(m_pFile) != 0) written = 0;
    if (written != length) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "FileOutputStream::flush: Attempted to write %" PRIu64 " bytes, but only %" PRIu64
                " bytes were written.\n",
                length, written);
        clearerr(m_pFile);
        return PDF_FILE_ERROR;
    }
    empty();
    return PDF_OK;
}
