// The one CRC-32 of the log database: counters files, user-index files, the
// previous dataset format and the check words of stored records. It is the
// standard CRC-32 (reflected polynomial 0xEDB88320, initial value all ones,
// final complement), computed by zlib, so files stay readable by any tool
// that checks them with zlib's crc32. Where the processor multiplies
// without carries, long ranges are folded that way (same value, faster).
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of size bytes at data; an empty range gives 0.
uint32_t Crc32(const void* data, size_t size);
// Continues a CRC-32: Crc32Update(Crc32(a), b) equals the CRC of a then b.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);
