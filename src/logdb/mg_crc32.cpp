#include "logdb/mg_crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
    auto* bytes = static_cast<const Bytef*>(data);
    uLong value = crc;
    // zlib takes 32-bit lengths; long ranges go in pieces.
    while (size > 0) {
        const uInt piece = uInt(std::min<size_t>(size, UINT_MAX));
        value = crc32(value, bytes, piece);
        bytes += piece;
        size -= piece;
    }
    return uint32_t(value);
}

uint32_t Crc32(const void* data, size_t size) {
    return Crc32Update(uint32_t(crc32(0L, Z_NULL, 0)), data, size);
}
