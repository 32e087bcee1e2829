// Compressed and plain log streams of a log source.
//
// Two ways in:
//   * InflateGZStream decompresses gzip data that arrives in pieces (an FTP
//     data connection, an MG link connection) from a source's raw buffer
//     into its hold buffer, member after member. The gzip framing (member
//     header and trailer) is handled here around zlib's raw inflater with
//     the member helpers of core/mg_zip.h; each member's CRC-32 and length
//     are checked against its trailer.
//   * LogFileStream reads a local log file, plain or gzip (zlib's gz file
//     functions, which also check every member's trailer), holding an
//     exclusive lock on it while it is open.
//
// Hold buffer convention (LogLineContext, mg_logreader.h): `fill` bytes of
// unread text start at `readPosition`; the buffer has `holdSize` usable bytes
// and one spare byte after them. Callers compact it (CompactHoldBuffer)
// before appending text after the unread rest.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <ctime>

struct LogLineContext;

// Results of InflateGZStream.
enum InflateGZResult : int {
    GZR_TEXT = 0,         // text was produced, or the stream reached a clean end
    GZR_NEED_HEADER = 1,  // at least kGzMinimumHeaderInput bytes are needed for a header
    GZR_NEED_INPUT = 3,   // the input is used up inside the stream
    GZR_ERROR = -1,       // journalled; the session ends with an error
};

// Decompression states kept in GzStreamState::step.
enum GzStreamStep : int32_t {
    GZS_START = 0,           // nothing read yet
    GZS_MEMBER_HEADER = 4,   // a member header comes next
    GZS_GENERAL_HEADER = 5,  // a header of the general form (or a trailer) comes next
    GZS_INFLATING = 6,       // inside a member's deflate body
};

// The short form of a member header; no header is examined on less.
constexpr uint32_t kGzMinimumHeaderInput = 10;
// Bytes of a member trailer: CRC-32 and length (mod 2^32), little-endian.
constexpr uint32_t kGzTrailerBytes = 8;

// Compressed bytes received for a source, before decompression: `fill`
// unread bytes start at `readPosition` inside `buffer` (`size` bytes).
// Owned by the source's context.
struct LogRawBuffer {
    char* buffer = nullptr;
    int32_t size = 0;
    int32_t fill = 0;
    char* readPosition = nullptr;
};

// The decompression state of one incoming gzip stream. Zero-initialised
// before the first call; EndGZStream frees zlib's state (also mid-stream).
struct GzStreamState {
    z_stream stream{};
    int32_t step = GZS_START;
    bool inflaterOpen = false;
    // The current member's check: CRC-32 and length of its text so far, and
    // whether its trailer has been compared yet.
    uint32_t memberCrc = 0;
    uint32_t memberLength = 0;
    bool trailerChecked = false;
};

// How InflateGZStream names its source in messages and what it does with a
// damaged header: an FTP transfer fails, an MG link connection
// resynchronises on the next gzip magic.
struct GzStreamOwner {
    const char* databaseLabel = "";
    const char* sourceLabel = "";
    const char* fileName = "";
    bool resynchronise = false;
};

// Moves the unread text of the hold buffer to its front and clears the
// current line. The byte a handed-out line borrowed must have been put back
// (GetLogLine does so before it reports no further line).
void CompactHoldBuffer(LogLineContext* text);

// Decompresses from `raw` into the free part of `text`'s hold buffer (after
// compacting it) until the hold buffer is full or the input is used up.
// `inputOpen`: the connection that delivers the input is still open; while
// it is, running out of input is GZR_NEED_HEADER / GZR_NEED_INPUT (a header
// split across reads included), unless `raw` is full of unread bytes: a
// member header longer than the raw buffer is journalled and handled as a
// damaged header (an error, or a resynchronisation on the next magic). Once
// the connection is closed, a stream that stops anywhere but after a
// member's trailer is an error. `*bytesRead` grows by the text produced.
// Failures, CRC-32 or length mismatches included, are journalled and answer
// GZR_ERROR. Raw read position and fill and the hold fill are always written
// back.
int InflateGZStream(GzStreamState* state, const GzStreamOwner& owner, LogRawBuffer* raw,
                    LogLineContext* text, bool inputOpen, uint64_t* bytesRead);

// Frees zlib's state of the stream and returns it to GZS_START.
void EndGZStream(GzStreamState* state);

// ---------------------------------------------------------------------------
// Local log files
// ---------------------------------------------------------------------------

// A local log file open for reading. While it is open the stream holds an
// exclusive advisory lock on the file (MgxFile_Open), so a writer that locks
// the file meanwhile waits, and a file that a writer has locked is "busy".
class LogFileStream {
public:
    LogFileStream() = default;
    ~LogFileStream() { Close(); }
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    // Opens `path`; `compressed` reads it through zlib's gzip reader, which
    // refuses data that is no gzip stream. 0, or the errno of the failure
    // (EBUSY while another process holds the file's lock).
    int Open(const char* path, bool compressed);
    // Size and modification time (nanoseconds since 1970) of the open file.
    // False when no file is open or it cannot be examined.
    bool Examine(uint64_t* size, int64_t* modifiedNs) const;
    // Reads up to `size` bytes of text into `into`: the count, 0 at the end
    // of the text, -1 on a read error, a damaged or truncated gzip stream or
    // data that is no gzip stream (ErrorText says which).
    int32_t Read(char* into, int32_t size);
    // What the last failed Read met ("" when none).
    const char* ErrorText() const { return m_error; }
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    void SetError(const char* text);

    int m_fd = -1;
    gzFile m_gz = nullptr;
    bool m_firstRead = true;
    char m_error[128] = "";
};
