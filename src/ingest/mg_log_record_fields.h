// Fields of the fixed-size records the log sources keep on disk (the
// checkpoint and the history): little-endian integers at fixed offsets and
// zero-padded texts that always end inside their field, whatever a file
// holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace log_record {

template <typename T>
void Put(uint8_t* out, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out[offset + i] = uint8_t(uint64_t(value) >> (8 * i));
}

template <typename T>
T Get(const uint8_t* in, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t(in[offset + i]) << (8 * i);
    return T(value);
}

// The record was zeroed first: the text's padding is already there.
inline void PutText(uint8_t* out, size_t offset, size_t width, const char* text) {
    memcpy(out + offset, text, strnlen(text, width - 1));
}

inline void GetText(const uint8_t* in, size_t offset, size_t width, char* text) {
    memcpy(text, in + offset, width - 1);
    text[width - 1] = '\0';
}

}  // namespace log_record
