// Base64 encoders and decoder.
#include "core/mg_base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPad = '=';

// Alphabet value of a character, or -1 for any character that ends decoding.
int AlphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The whole result is sized up front and written in one pass, which keeps
// large inputs (mail attachments) to a single allocation. Returns null when
// the size overflows or the allocation fails.
char* Encode(const unsigned char* in, size_t count, size_t lineLength) {
    if (in == nullptr) count = 0;
    // 4 characters per started group of 3 bytes; count / 3 + 1 groups bound it
    // without overflowing first.
    size_t groups = count / 3 + (count % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 6) return nullptr;
    size_t characters = groups * 4;
    size_t breaks = 0;
    if (lineLength != 0 && characters != 0) breaks = (characters - 1) / lineLength;
    char* result = static_cast<char*>(malloc(characters + breaks * 2 + 1));
    if (result == nullptr) return nullptr;

    char* out = result;
    size_t onLine = 0;
    auto put = [&](char c) {
        if (lineLength != 0 && onLine == lineLength) {
            *out++ = '\r';
            *out++ = '\n';
            onLine = 0;
        }
        *out++ = c;
        ++onLine;
    };
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        put(kAlphabet[b0 >> 2]);
        put(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        put(kAlphabet[((b1 & 15) << 2) | (b2 >> 6)]);
        put(kAlphabet[b2 & 63]);
    }
    size_t rest = count - i;
    if (rest != 0) {
        unsigned b0 = in[i], b1 = rest == 2 ? in[i + 1] : 0;
        put(kAlphabet[b0 >> 2]);
        put(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        put(rest == 2 ? kAlphabet[(b1 & 15) << 2] : kPad);
        put(kPad);
    }
    *out = '\0';
    return result;
}

}  // namespace

char* Base64Encode(const void* bytes, size_t count) {
    return Encode(static_cast<const unsigned char*>(bytes), count, 0);
}

char* Base64EncodeMime(const void* bytes, size_t count) {
    return Encode(static_cast<const unsigned char*>(bytes), count, kBase64MimeLineLength);
}

char* Base64Decode(const char* text, size_t count, size_t* length) {
    // A NUL ends decoding anyway, so a count beyond the text is cut to it.
    count = text == nullptr ? 0 : strnlen(text, count);
    // The decoded text never exceeds three bytes for every four characters
    // read, plus two for a pending group.
    char* result = static_cast<char*>(malloc(count / 4 * 3 + 3));
    if (result == nullptr) return nullptr;

    unsigned char* out = reinterpret_cast<unsigned char*>(result);
    unsigned group[4] = {0, 0, 0, 0};
    int pending = 0;
    for (size_t i = 0; i < count; ++i) {
        int value = AlphabetValue(static_cast<unsigned char>(text[i]));
        if (value < 0) break;  // "=", NUL, line breaks and anything else end the input
        group[pending++] = unsigned(value);
        if (pending == 4) {
            *out++ = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
            *out++ = static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2));
            *out++ = static_cast<unsigned char>(((group[2] & 3) << 6) | group[3]);
            pending = 0;
        }
    }
    if (pending >= 2) {
        if (pending == 2) group[2] = 0;
        *out++ = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
        if (pending == 3)
            *out++ = static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2));
    }
    *out = '\0';
    if (length != nullptr) *length = size_t(out - reinterpret_cast<unsigned char*>(result));
    return result;
}
