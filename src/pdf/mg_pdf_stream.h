// Output streams: every byte of a PDF document passes through one. An
// OutputStream is a growable in-memory buffer with printf-style writes, raw
// byte writes, writes of PDF literal-string bodies and a compressed
// (deflate + ASCII85) copy of its contents. A FileOutputStream appends its
// buffer to a file on each flush; the document writer keeps one for the
// output file and reads its running total as the file offset of the next
// byte, which is what the cross-reference table records.
//
// A stream belongs to one document and is used by one thread at a time; it
// has no lock. Results are 0 or a PDFResult (mg_pdf_result.h); a failed
// write leaves the length, the total and the bytes already written as they
// were.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Every stream of the PDF writer starts with this many KB and grows by
// whole steps of this many KB: a large file stream grows by many small
// steps, and the document writer bounds its size with its flush threshold.
constexpr uint64_t kPdfStreamInitialKB = 1024;
constexpr uint64_t kPdfStreamStepKB = 8;

class OutputStream {
public:
    // Allocates initialKB * 1024 bytes; when that fails the stream exists
    // without a buffer and every later write returns PDF_NO_MEMORY.
    OutputStream(uint64_t initialKB, uint64_t stepKB);
    virtual ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The first byte (null without a buffer). The bytes stay valid until the
    // next write, growth or flush.
    virtual char* getBuffer();
    virtual uint64_t getLength();
    // A new block holding the buffer deflated (zlib's format, default level)
    // and ASCII85-encoded with its closing "~>" (counted in *length; a NUL
    // follows, not counted). Release it with freeCompressedBuffer. The
    // stream itself is unchanged. On failure nothing is handed out: -201,
    // zlib's code, or the encoder's -1.
    virtual int getCompressedBuffer(char** buffer, uint64_t* length);
    virtual int freeCompressedBuffer(char* buffer);
    // Appends the other stream's bytes.
    virtual int writeStream(OutputStream* other);
    // Appends the formatted text. Numbers are formatted in the C locale
    // whatever locale the process is in.
    virtual int write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the body of a PDF literal string (no parentheses): "(", ")"
    // and "\" are escaped; with `raw` (or for ASCII) the bytes go unchanged,
    // otherwise each UTF-8 character becomes its Mac OS Roman byte or "?".
    // A count of 0 means up to the text's NUL. Other bytes (newlines, tabs,
    // malformed UTF-8) are copied as they are.
    virtual int writeString(const char* text, bool raw, uint64_t count);
    virtual int writeBytes(const void* bytes, uint64_t count);
    // Grows the capacity by whole steps until it is at least `minimum`
    // (by one step when it already is).
    virtual int growBuffer(uint64_t minimum);
    // Sets the length (growing the buffer when needed) after bytes were put
    // into the buffer directly; the total is not changed.
    virtual int setLength(uint64_t length);
    // Empties the buffer; the total is not changed.
    virtual int flush();

    // Every byte appended since construction; flush and setLength never
    // lower it. For the document's file stream it is the file offset of the
    // next byte.
    uint64_t getTotal() const { return m_nTotal; }
    uint64_t getCapacity() const { return m_nCapacity; }

protected:
    int vwrite(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Empties the buffer (length 0, first byte NUL).
    void empty();

    char* m_pBuffer = nullptr;
    uint64_t m_nLength = 0;
    uint64_t m_nCapacity = 0;
    uint64_t m_nStepKB;
    uint64_t m_nTotal = 0;
};

// A stream whose buffer goes to a file. The file is created (or truncated)
// on the first flush and appended to by later ones; destroying the stream
// flushes it first, so an abandoned document leaves what it had buffered.
class FileOutputStream : public OutputStream {
public:
    // Keeps a copy of `path`; the file is not touched yet.
    FileOutputStream(const char* path, uint64_t initialKB, uint64_t stepKB);
    ~FileOutputStream() override;
    // Appends the buffer to the file and empties it: 0, -201 without a file
    // name, -203 when the file cannot be opened or the bytes cannot all be
    // written (the buffer then keeps them).
    int flush() override;

private:
    char* m_pszFileName = nullptr;
    FILE* m_pFile = nullptr;
};
