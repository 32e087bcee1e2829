// String buffers: the server's growable, always NUL-terminated text buffer.
//
// HTTP replies, request bodies, report and JSON text and e-mail bodies are
// built in a SocketBuffer with the SB calls. The buffer grows in fixed steps
// rather than by doubling, so a large reply never holds twice its size.
//
// A buffer belongs to one thread at a time; the calls take no lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The smallest block SBInit and a first SBPrintV allocate.
constexpr int kSBMinCapacity = 2048;
// Growth step: SBPrintV grows by multiples of it, SBAppend by it plus the
// length of the appended text.
constexpr int kSBGrowStep = 10240;
// SBPrintV grows before formatting unless at least this many bytes are free,
// so short formats succeed at the first attempt.
constexpr int kSBMinFreeForPrint = 1024;

// A plain record owned by whoever holds it. After every successful call
// m_pData holds m_nLength bytes of text followed by a NUL byte, and
// m_nCapacity >= m_nLength + 1. A freed or never allocated buffer has a null
// m_pData and all counts 0.
struct SocketBuffer {
    char* m_pData = nullptr;  // heap block (malloc), or null
    int m_nLength = 0;        // bytes of text, without the terminator
    int m_nPosition = 0;      // a consumer's read position; reset to 0 when a
                              // new block is allocated, otherwise left alone
    int m_nCapacity = 0;      // size of the block in bytes
};

// Allocates a block of max(size, 2048) bytes holding the empty text.
// A block the buffer already holds is freed first.
// Returns 0, or -1 when the block cannot be allocated (m_pData is then null
// and the counts 0).
int SBInit(SocketBuffer* buffer, int size);

// Frees the block; data null, length, position and capacity 0. Harmless on
// an empty buffer.
void SBFree(SocketBuffer* buffer);

// Appends NUL-terminated `text` (null counts as empty). When fewer than
// strlen(text) + 1 bytes are free the block grows by strlen(text) + 10240
// (a buffer without data gets a new block of that size).
// Returns 0, or -1 when growing fails; the buffer then keeps its old text
// and capacity.
int SBAppend(SocketBuffer* buffer, const char* text);

// Appends printf-formatted text, formatting straight into the block. With
// fewer than 1024 bytes free the block grows by 10240 first (a buffer without
// data gets 2048 bytes); when the text does not fit, the block grows by as
// many 10240-byte steps as the text needs.
// Returns 0, or -1 when growing fails or the format fails; the buffer then
// keeps its old text (NUL-terminated) and stays usable.
int SBPrintV(SocketBuffer* buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int SBPrint(SocketBuffer* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Owns one SocketBuffer, starting empty, and frees it when destroyed.
class ScopedSB {
public:
    ScopedSB() = default;
    ~ScopedSB() { SBFree(&m_sb); }
    ScopedSB(const ScopedSB&) = delete;
    ScopedSB& operator=(const ScopedSB&) = delete;

    // Append formatted text; 0, or throws std::bad_alloc where SBPrintV
    // returns -1.
    int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int PrintV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // The owned block (null while empty); valid until the next call that
    // grows the buffer or until destruction.
    const char* GetText() const { return m_sb.m_pData; }
    // A copy of the text (m_nLength bytes).
    std::string ToString() const;
    // The owned record, for the SB calls and writers built on them.
    SocketBuffer* Buffer() { return &m_sb; }
    const SocketBuffer* Buffer() const { return &m_sb; }

private:
    SocketBuffer m_sb;
};

// printf-style formatting into a standard string; throws std::bad_alloc when
// formatting fails.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Test hook: replaces the allocator of the SB calls so that tests can make
// growth fail. Null arguments restore malloc and realloc.
void SBSetAllocatorForTest(void* (*mallocFn)(size_t), void* (*reallocFn)(void*, size_t));
