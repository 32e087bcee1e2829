// Gzip member headers and trailers around zlib's raw inflater (RFC 1952).
#include <cstring>
#include <initializer_list>

#include "core/mg_zip.h"

namespace {

constexpr size_t kGzHeaderSize = 10;
constexpr size_t kGzTrailerSize = 8;
constexpr unsigned char kGzId1 = 0x1F;
constexpr unsigned char kGzId2 = 0x8B;
constexpr unsigned char kGzDeflate = 8;
constexpr unsigned char kGzFlagText = 0x01;
constexpr unsigned char kGzFlagHeaderCrc = 0x02;
constexpr unsigned char kGzFlagExtra = 0x04;
constexpr unsigned char kGzFlagName = 0x08;
constexpr unsigned char kGzFlagComment = 0x10;
constexpr unsigned char kGzFlagsLimit = 0x20;

constexpr int kNeedInput = 1;

bool IsPlainHeader(const Bytef* p) {
    return p[0] == kGzId1 && p[1] == kGzId2 && p[2] == kGzDeflate &&
           (p[3] == 0 || p[3] == kGzFlagText);
}

// Measures the member header at p: 0 with *length set, 1 when the input
// ends inside it, Z_DATA_ERROR for a method or flags zlib cannot handle or
// a header CRC that does not match, Z_BUF_ERROR when the bytes are no gzip
// header.
int ParseHeader(const Bytef* p, size_t available, size_t* length) {
    if ((available >= 1 && p[0] != kGzId1) || (available >= 2 && p[1] != kGzId2))
        return Z_BUF_ERROR;
    if (available < kGzHeaderSize) return kNeedInput;
    if (p[2] != kGzDeflate) return Z_DATA_ERROR;
    unsigned flags = p[3];
    if (flags >= kGzFlagsLimit) return Z_DATA_ERROR;
    size_t at = kGzHeaderSize;
    if (flags & kGzFlagExtra) {
        if (available < at + 2) return kNeedInput;
        size_t extra = size_t(p[at]) | (size_t(p[at + 1]) << 8);
        at += 2 + extra;
        if (available < at) return kNeedInput;
    }
    for (unsigned text : {unsigned(kGzFlagName), unsigned(kGzFlagComment)}) {
        if (!(flags & text)) continue;
        const void* end = memchr(p + at, 0, available - at);
        if (!end) return kNeedInput;
        at = size_t(static_cast<const Bytef*>(end) - p) + 1;
    }
    if (flags & kGzFlagHeaderCrc) {
        at += 2;
        if (available < at) return kNeedInput;
        // The low 16 bits of the CRC-32 of every header byte before it.
        const unsigned stored = unsigned(p[at - 2]) | (unsigned(p[at - 1]) << 8);
        if ((crc32(0L, p, uInt(at - 2)) & 0xFFFFu) != stored) return Z_DATA_ERROR;
    }
    *length = at;
    return Z_OK;
}

void Skip(z_stream* strm, size_t bytes) {
    strm->next_in += bytes;
    strm->avail_in -= uInt(bytes);
}

// True when the inflater has reached the end of a member, so its 8-byte
// trailer comes next. An inflater in that state answers Z_STREAM_END again
// when called with no input; one that was reset (or never ran) asks for
// input. Nothing is consumed or produced by the question.
bool MemberEnded(z_stream* strm) {
    Bytef* nextIn = strm->next_in;
    uInt availIn = strm->avail_in;
    Bytef* nextOut = strm->next_out;
    uInt availOut = strm->avail_out;
    int dataType = strm->data_type;
    Bytef none = 0;
    strm->next_in = &none;
    strm->avail_in = 0;
    strm->next_out = &none;
    strm->avail_out = 0;
    int rc = inflate(strm, Z_NO_FLUSH);
    strm->next_in = nextIn;
    strm->avail_in = availIn;
    strm->next_out = nextOut;
    strm->avail_out = availOut;
    strm->data_type = dataType;
    return rc == Z_STREAM_END;
}

} // namespace

int InflateGZMemberStart(z_stream* strm) {
    if (!strm || !strm->next_in || !strm->next_out) return Z_BUF_ERROR;
    strm->zalloc = Z_NULL;
    strm->zfree = Z_NULL;
    strm->opaque = Z_NULL;
    int rc = inflateInit2(strm, -MAX_WBITS);
    if (rc != Z_OK) return rc;
    if (strm->avail_in < kGzHeaderSize) return kNeedInput;
    if (!IsPlainHeader(strm->next_in)) return kNeedInput;
    Skip(strm, kGzHeaderSize);
    inflateReset(strm);
    return Z_OK;
}

int InflateGZMemberNext(z_stream* strm) {
    if (!strm) return Z_BUF_ERROR;
    size_t headerAt = 0;
    if (MemberEnded(strm)) {
        if (strm->avail_in < kGzTrailerSize) return kNeedInput;
        if (strm->avail_in == kGzTrailerSize) {
            // The trailer of the last member so far: consumed, and the
            // inflater leaves the ended state so that a header arriving in a
            // later read is taken as a header.
            Skip(strm, kGzTrailerSize);
            inflateReset(strm);
            return kNeedInput;
        }
        headerAt = kGzTrailerSize;
    }
    if (strm->avail_in <= headerAt) return kNeedInput;
    size_t length = 0;
    int rc = ParseHeader(strm->next_in + headerAt, strm->avail_in - headerAt, &length);
    if (rc != Z_OK) return rc;
    Skip(strm, headerAt + length);
    inflateReset(strm);
    return Z_OK;
}
