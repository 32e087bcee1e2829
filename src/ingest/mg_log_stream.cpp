// Incoming gzip streams (member framing, CRC-32 and length checks) and local
// log files, plain or gzip.
#include "ingest/mg_log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "core/mg_zip.h"
#include "ingest/mg_logreader.h"

namespace {

// zlib's internal input buffer for local gzip files: large reads keep the
// number of system calls low on big logs.
constexpr unsigned kGzFileBufferBytes = 128 * 1024;

uint32_t ReadLittleEndian32(const Bytef* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StartMemberCheck(GzStreamState* state) {
    state->memberCrc = uint32_t(crc32(0L, Z_NULL, 0));
    state->memberLength = 0;
    state->trailerChecked = false;
}

// Compares the trailer at the stream's input with the member's text once
// all 8 bytes are there. False on a mismatch (journalled).
bool CheckTrailer(GzStreamState* state, const GzStreamOwner& owner) {
    if (state->trailerChecked || state->stream.avail_in < kGzTrailerBytes) return true;
    state->trailerChecked = true;
    uint32_t crc = ReadLittleEndian32(state->stream.next_in);
    uint32_t length = ReadLittleEndian32(state->stream.next_in + 4);
    if (crc == state->memberCrc && length == state->memberLength) return true;
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
            "Unzip check failed (crc %08x length %u, expected crc %08x length %u) for log "
            "source '%s:%s:%s'",
            state->memberCrc, state->memberLength, crc, length, owner.databaseLabel,
            owner.sourceLabel, owner.fileName);
    return false;
}

// Drops the first byte of a damaged header (at least one byte is there),
// then input bytes until it starts with the gzip magic (1F 8B) or at most 2
// bytes remain.
void SkipDamagedHeader(z_stream* stream) {
    ++stream->next_in;
    --stream->avail_in;
    while (stream->avail_in > 2 && !(stream->next_in[0] == 0x1F && stream->next_in[1] == 0x8B)) {
        ++stream->next_in;
        --stream->avail_in;
    }
}

// One pass of the state machine: a result, or GZR_ERROR with *code set.
int Inflate(GzStreamState* state, const GzStreamOwner& owner, bool inputOpen, uint64_t* bytesRead,
            int* code) {
    z_stream* s = &state->stream;
    for (;;) {
        switch (state->step) {
            case GZS_START:
                state->step = GZS_MEMBER_HEADER;
                break;
            case GZS_MEMBER_HEADER: {
                // Nothing at all after a finished member: the stream ended cleanly.
                if (s->avail_in == 0 && !inputOpen) return GZR_TEXT;
                if (s->avail_in < kGzMinimumHeaderInput) return GZR_NEED_HEADER;
                if (state->inflaterOpen) {
                    inflateEnd(s);
                    state->inflaterOpen = false;
                }
                int rc = InflateGZMemberStart(s);
                if (rc < 0) {
                    *code = rc;
                    return GZR_ERROR;
                }
                state->inflaterOpen = true;
                StartMemberCheck(state);
                state->step = rc == 0 ? GZS_INFLATING : GZS_GENERAL_HEADER;
                break;
            }
            case GZS_GENERAL_HEADER: {
                if (s->avail_in < kGzMinimumHeaderInput) return GZR_NEED_HEADER;
                int rc = InflateGZMemberNext(s);
                if (rc == 0) {
                    StartMemberCheck(state);
                    state->step = GZS_INFLATING;
                    break;
                }
                // A long general header (FNAME, FEXTRA) split across reads.
                if (rc == 1) return GZR_NEED_HEADER;
                JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                        "Initial unzip for log source '%s' failed with GZ error %d", owner.fileName,
                        rc);
                if (!owner.resynchronise) {
                    *code = rc;
                    return GZR_ERROR;
                }
                SkipDamagedHeader(s);
                break;
            }
            case GZS_INFLATING: {
                if (s->avail_out == 0) return GZR_TEXT;  // the hold buffer is full
                if (s->avail_in == 0) return GZR_NEED_INPUT;
                Bytef* out = s->next_out;
                uInt space = s->avail_out;
                int rc = inflate(s, Z_NO_FLUSH);
                uInt produced = space - s->avail_out;
                *bytesRead += produced;
                state->memberCrc = uint32_t(crc32(state->memberCrc, out, produced));
                state->memberLength += uint32_t(produced);
                if (rc == Z_OK) {
                    if (s->avail_out == 0) return GZR_TEXT;
                    break;
                }
                if (rc != Z_STREAM_END) {
                    *code = rc;
                    return GZR_ERROR;
                }
                if (!CheckTrailer(state, owner)) {
                    *code = Z_DATA_ERROR;
                    return GZR_ERROR;
                }
                uInt before = s->avail_in;
                rc = InflateGZMemberNext(s);
                if (rc == 0) {
                    StartMemberCheck(state);
                    break;
                }
                if (rc < 0 && owner.resynchronise) {
                    // A damaged header after a checked trailer: past the
                    // trailer it is handled as when the trailer ended a read,
                    // so where the connection split the data does not matter.
                    s->next_in += kGzTrailerBytes;
                    s->avail_in -= kGzTrailerBytes;
                    state->step = GZS_MEMBER_HEADER;
                    break;
                }
                if (rc != 1) {
                    *code = rc;
                    return GZR_ERROR;
                }
                if (s->avail_in > 0) return GZR_NEED_INPUT;
                // The trailer of the last member was consumed: a new member (or
                // the end) comes next.
                if (before > 0) state->step = GZS_MEMBER_HEADER;
                return GZR_TEXT;
            }
            default:
                *code = Z_STREAM_ERROR;
                return GZR_ERROR;
        }
    }
}

}  // namespace

void CompactHoldBuffer(LogLineContext* text) {
    if (text->readPosition != text->holdBuffer && text->fill > 0)
        memmove(text->holdBuffer, text->readPosition, size_t(text->fill));
    text->readPosition = text->holdBuffer;
    text->currentLine = text->currentLineEnd = nullptr;
}

int InflateGZStream(GzStreamState* state, const GzStreamOwner& owner, LogRawBuffer* raw,
                    LogLineContext* text, bool inputOpen, uint64_t* bytesRead) {
    CompactHoldBuffer(text);
    z_stream* s = &state->stream;
    s->next_in = reinterpret_cast<Bytef*>(raw->readPosition);
    s->avail_in = uInt(raw->fill);
    s->next_out = reinterpret_cast<Bytef*>(text->holdBuffer + text->fill);
    s->avail_out = uInt(text->holdSize - text->fill);

    int code = 0;
    int result = Inflate(state, owner, inputOpen, bytesRead, &code);
    // Nothing more can arrive while the raw buffer is full of unread bytes:
    // a member header longer than the buffer (a stored name or comment of a
    // megabyte, or any header with a tiny buffer) would be waited for for
    // ever. It is handled as a damaged header.
    while ((result == GZR_NEED_HEADER || result == GZR_NEED_INPUT) && inputOpen &&
           s->avail_in > 0 && s->avail_in >= uInt(raw->size)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Unzip header of log source '%s:%s:%s' is longer than its buffer (%d bytes)",
                owner.databaseLabel, owner.sourceLabel, owner.fileName, raw->size);
        if (!owner.resynchronise) {
            code = Z_BUF_ERROR;
            break;
        }
        SkipDamagedHeader(s);
        state->step = GZS_MEMBER_HEADER;
        result = Inflate(state, owner, inputOpen, bytesRead, &code);
    }
    if ((result == GZR_NEED_HEADER || result == GZR_NEED_INPUT) && !inputOpen) code = result;
    if (code != 0) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Unzip failed (%d) while processing log source '%s:%s:%s'", code,
                owner.databaseLabel, owner.sourceLabel, owner.fileName);
        result = GZR_ERROR;
    }

    raw->readPosition = reinterpret_cast<char*>(s->next_in);
    raw->fill = int32_t(s->avail_in);
    text->fill = text->holdSize - int32_t(s->avail_out);
    return result;
}

void EndGZStream(GzStreamState* state) {
    if (state->inflaterOpen) inflateEnd(&state->stream);
    state->stream = z_stream{};
    state->inflaterOpen = false;
    state->step = GZS_START;
}

// ---------------------------------------------------------------------------
// LogFileStream
// ---------------------------------------------------------------------------

int LogFileStream::Open(const char* path, bool compressed) {
    Close();
    m_error[0] = '\0';
    m_firstRead = true;
    m_fd = MgxFile_Open(path, O_RDONLY);
    if (m_fd < 0) return errno != 0 ? errno : EIO;
    if (!compressed) return 0;
    m_gz = gzdopen(m_fd, "rb");
    if (m_gz == nullptr) {
        int error = errno != 0 ? errno : ENOMEM;
        Close();
        return error;
    }
    gzbuffer(m_gz, kGzFileBufferBytes);
    return 0;
}

bool LogFileStream::Examine(uint64_t* size, int64_t* modifiedNs) const {
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0) return false;
    *size = uint64_t(st.st_size);
    *modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

int32_t LogFileStream::Read(char* into, int32_t size) {
    if (m_fd < 0 || size <= 0) return size == 0 ? 0 : -1;
    if (m_gz == nullptr) {
        for (;;) {
            ssize_t n = read(m_fd, into, size_t(size));
            if (n >= 0) return int32_t(n);
            if (errno == EINTR) continue;
            SetError(strerror(errno));
            return -1;
        }
    }
    int n = gzread(m_gz, into, unsigned(size));
    if (n > 0 && m_firstRead && gzdirect(m_gz)) {
        // zlib would hand back bytes that are no gzip data unchanged.
        SetError("not a gzip stream");
        return -1;
    }
    m_firstRead = false;
    if (n > 0) return n;
    int errnum = Z_OK;
    const char* message = gzerror(m_gz, &errnum);
    // zlib reports a stream cut short as Z_BUF_ERROR and a zero read.
    if (n < 0 || errnum != Z_OK) {
        SetError(message != nullptr && *message ? message : "gzip read error");
        return -1;
    }
    return 0;
}

void LogFileStream::SetError(const char* text) {
    snprintf(m_error, sizeof m_error, "%s", text);
}

void LogFileStream::Close() {
    if (m_gz != nullptr) {
        gzclose(m_gz);  // closes the descriptor too
        m_gz = nullptr;
        m_fd = -1;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}
