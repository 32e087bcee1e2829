/*
 * Encodes a byte buffer as ASCII85 text in one pass: four-byte groups are read as big-endian
 * numbers, then a tail of one to three bytes is padded and shortened. Room for the trailer is part
 * of each check, so the end marker is written unchecked. *outLength is read once as the capacity
 * and set only on success; a failed call may leave partial text in `out`.
 */
#include "pdf/mg_pdf_base85.h"

namespace {
// "~>" and the NUL that every output ends with.
constexpr uint64_t kTrailerSize = 3;
// Room a full group needs: its five digits and the trailer.
constexpr uint64_t kFullGroupRoom = 5 + kTrailerSize;
// Room a "z" needs.
constexpr uint64_t kZeroGroupRoom = 1 + kTrailerSize;

// Writes the `count` most significant base-85 digits of `value`.
void WriteDigits(char* out, uint32_t value, int count) {
    char digits[5];
    for (int i = 4; i >= 0; --i) {
        digits[i] = static_cast<char>('!' + value % 85);
        value /= 85;
    }
    for (int i = 0; i < count; ++i) out[i] = digits[i];
}
}  // namespace

int Base85Encode(char* out, uint64_t* outLength, const unsigned char* in, uint64_t inLength) {
    if (!out || !outLength || !in || inLength == 0 || *outLength < 8) return -1;
    const uint64_t capacity = *outLength;
    uint64_t written = 0;
    uint64_t at = 0;
    for (; inLength - at >= 4; at += 4) {
        uint32_t value = (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) |
                         (uint32_t{in[at + 2]} << 8) | in[at + 3];
        if (value == 0) {
            if (capacity - written < kZeroGroupRoom) return -1;
            out[written++] = 'z';
        } else {
            if (capacity - written < kFullGroupRoom) return -1;
            WriteDigits(out + written, value, 5);
            written += 5;
        }
    }
    const uint64_t rest = inLength - at;
    if (rest > 0) {
        // The tail takes rest + 1 digits plus the three trailer bytes.
        if (capacity - written < rest + 4) return -1;
        uint32_t value = 0;
        // Absent bytes count as zero: the single byte 0x01 becomes 16777216, whose two leading
        // digits 0 and 27 give "!<".
        for (uint64_t i = 0; i < 4; ++i) value = (value << 8) | (i < rest ? in[at + i] : 0);
        WriteDigits(out + written, value, static_cast<int>(rest + 1));
        written += rest + 1;
    } else if (capacity - written < kTrailerSize) {
        return -1;
    }
    out[written++] = '~';
    out[written++] = '>';
    out[written] = '\0';
    *outLength = written;
    return 0;
}
