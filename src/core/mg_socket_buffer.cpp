#include "core/mg_socket_buffer.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"

// The entries of the SB calls name the public call, also when a helper
// writes them.
#define SB_JOURNAL(function, ...) JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_WEBSE, __VA_ARGS__)

namespace {

void* (*g_sbMalloc)(size_t) = malloc;
void* (*g_sbRealloc)(void*, size_t) = realloc;

// A capacity beyond int cannot be represented in the record; such a request
// fails like an allocation failure.
int ClampCapacity(int64_t capacity) { return capacity > INT_MAX ? INT_MAX : int(capacity); }

// Grows an allocated block to `newCapacity`; on failure journals and leaves
// the buffer as it was.
bool Regrow(SocketBuffer* buffer, int64_t newCapacity, const char* function) {
    void* grown = newCapacity > INT_MAX ? nullptr : g_sbRealloc(buffer->m_pData, size_t(newCapacity));
    if (!grown) {
        SB_JOURNAL(function, "Failed to realloc %d total buffer memory.",
                   ClampCapacity(newCapacity));
        return false;
    }
    buffer->m_pData = static_cast<char*>(grown);
    buffer->m_nCapacity = int(newCapacity);
    return true;
}

// Gives a buffer without data its first block of `size` bytes.
bool FirstBlock(SocketBuffer* buffer, int64_t size, const char* function) {
    void* block = size > INT_MAX ? nullptr : g_sbMalloc(size_t(size));
    if (!block) {
        SB_JOURNAL(function, "Failed to malloc %d initial buffer memory.", ClampCapacity(size));
        return false;
    }
    buffer->m_pData = static_cast<char*>(block);
    buffer->m_pData[0] = '\0';
    buffer->m_nCapacity = int(size);
    buffer->m_nLength = 0;
    buffer->m_nPosition = 0;
    return true;
}

}  // namespace

void SBSetAllocatorForTest(void* (*mallocFn)(size_t), void* (*reallocFn)(void*, size_t)) {
    g_sbMalloc = mallocFn ? mallocFn : malloc;
    g_sbRealloc = reallocFn ? reallocFn : realloc;
}

int SBInit(SocketBuffer* buffer, int size) {
    SBFree(buffer);
    if (size < kSBMinCapacity) size = kSBMinCapacity;
    void* block = g_sbMalloc(size_t(size));
    if (!block) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "SBInitbuf failed to malloc initial buffer memory.");
        return -1;
    }
    buffer->m_pData = static_cast<char*>(block);
    buffer->m_pData[0] = '\0';
    buffer->m_nCapacity = size;
    buffer->m_nLength = 0;
    buffer->m_nPosition = 0;
    return 0;
}

void SBFree(SocketBuffer* buffer) {
    free(buffer->m_pData);
    buffer->m_pData = nullptr;
    buffer->m_nLength = 0;
    buffer->m_nPosition = 0;
    buffer->m_nCapacity = 0;
}

int SBAppend(SocketBuffer* buffer, const char* text) {
    if (!text) text = "";
    size_t n = strlen(text);
    if (n > size_t(INT_MAX)) {
        SB_JOURNAL("SBAppend", "Failed to realloc %d total buffer memory.", INT_MAX);
        return -1;
    }
    int64_t room = int64_t(buffer->m_nCapacity) - buffer->m_nLength;
    if (room < int64_t(n) + 1) {
        int64_t grow = int64_t(n) + kSBGrowStep;
        if (buffer->m_pData) {
            if (!Regrow(buffer, buffer->m_nCapacity + grow, "SBAppend")) return -1;
        } else if (!FirstBlock(buffer, grow, "SBAppend")) {
            return -1;
        }
    }
    memcpy(buffer->m_pData + buffer->m_nLength, text, n + 1);
    buffer->m_nLength += int(n);
    return 0;
}

int SBPrintV(SocketBuffer* buffer, const char* format, va_list args) {
    // The size the text needs with its terminator, once an attempt has shown
    // it does not fit; 0 before the first attempt.
    int64_t needed = 0;
    for (;;) {
        int64_t room = int64_t(buffer->m_nCapacity) - buffer->m_nLength;
        if (room < kSBMinFreeForPrint || needed > room) {
            if (buffer->m_pData) {
                // Grow straight to the size the text needs, in whole steps, so
                // the capacity is the same as growing one step per attempt.
                int64_t steps = needed > room ? (needed - room + kSBGrowStep - 1) / kSBGrowStep : 1;
                if (!Regrow(buffer, buffer->m_nCapacity + steps * kSBGrowStep, "SBPrintV"))
                    return -1;
            } else if (!FirstBlock(buffer, kSBMinCapacity, "SBPrintV")) {
                return -1;
            }
            room = int64_t(buffer->m_nCapacity) - buffer->m_nLength;
        }
        int count = -1;
        if (format) {
            // Each attempt formats from its own copy: a va_list that was read
            // once cannot be read again.
            va_list attempt;
            va_copy(attempt, args);
            count = vsnprintf(buffer->m_pData + buffer->m_nLength, size_t(room), format, attempt);
            va_end(attempt);
        }
        if (count < 0) {
            buffer->m_pData[buffer->m_nLength] = '\0';
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                    "Internal Error: 'vsnprintf' failed after %d of %d bytes processed (%s)",
                    buffer->m_nLength, buffer->m_nCapacity, format ? format : "(null)");
            return -1;
        }
        if (count < room) {
            buffer->m_nLength += count;
            return 0;
        }
        // Did not fit: vsnprintf wrote a truncated text, which the next
        // attempt overwrites; the old text is still NUL-terminated after it.
        buffer->m_pData[buffer->m_nLength] = '\0';
        needed = int64_t(count) + 1;
    }
}

int SBPrint(SocketBuffer* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = SBPrintV(buffer, format, args);
    va_end(args);
    return rc;
}

int ScopedSB::PrintV(const char* format, va_list args) {
    if (SBPrintV(&m_sb, format, args) != 0) throw std::bad_alloc();
    return 0;
}

int ScopedSB::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = SBPrintV(&m_sb, format, args);
    va_end(args);
    if (rc != 0) throw std::bad_alloc();
    return 0;
}

std::string ScopedSB::ToString() const {
    if (!m_sb.m_pData) return std::string();
    return std::string(m_sb.m_pData, size_t(m_sb.m_nLength));
}

std::string FormatStringV(const char* format, va_list args) {
    ScopedSB temp;
    temp.PrintV(format, args);
    return temp.ToString();
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ScopedSB temp;
    int rc = SBPrintV(temp.Buffer(), format, args);
    va_end(args);
    if (rc != 0) throw std::bad_alloc();
    return temp.ToString();
}
