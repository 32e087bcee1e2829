// Readers of compressed containers for the log ingestion.
//
// ZipExtractStored extracts the hourly archives of the cloud log portal. It
// accepts exactly the shape the portal writes (stored entries with data
// descriptors, plain or zip64, no comments, made by Unix 4.5) and refuses
// anything else with a precise message.
//
// InflateGZMemberStart/Next walk the members of a gzip stream held in
// memory: they skip member headers and trailers and set up zlib's raw
// inflater, so a stream of concatenated members inflates member by member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <zlib.h>

// Size of the record's message buffer (text and terminator).
constexpr size_t kZipMessageSize = 128;
// Chunk in which entry data is copied; the central name and extra field
// together must fit it too.
constexpr size_t kZipTransferBuffer = 16384;
// Entry names are shorter than this.
constexpr unsigned kZipNameLimit = 64;
// The target directory is shorter than this (its length plus kZipNameLimit
// stays below 512).
constexpr size_t kZipDirectoryLimit = 448;
// The "invalid parameter" code reported for every content check.
constexpr int kZipInvalidParameter = 87;

// Signatures and the fields the portal's archives carry.
constexpr uint32_t kZipLocalSignature = 0x04034b50;
constexpr uint32_t kZipCentralSignature = 0x02014b50;
constexpr uint32_t kZipEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZipDescriptorSignature = 0x08074b50;
constexpr uint16_t kZipMadeByUnix45 = 0x032D;
constexpr uint32_t kZipExternalAttributes = 0x11200000;
constexpr uint32_t kZipUseZip64 = 0xFFFFFFFF;

struct ZipExtractBuffer;

// State of one extraction. Call ZipExtractInit before use and
// ZipExtractRelease when done, after success or failure.
struct ZipExtractRecord {
    FILE* archive;                 // not used by ZipExtractStored
    uint32_t reserved;
    ZipExtractBuffer* bufferChain; // freed by ZipExtractRelease
    ZipExtractBuffer* currentBuffer;
    char message[kZipMessageSize]; // last error, cut to 127 characters
};

void ZipExtractInit(ZipExtractRecord* record);

// True when the first `length` bytes of `name` can only name a file inside
// the directory they are joined to: not empty, no leading ".", no "/", "\\",
// "..", and no control character (bytes below 0x20, NUL included, and 0x7F).
bool ZipIsSafeEntryName(const char* name, size_t length);

// Extracts every entry of the archive at archivePath into directory, as
// directory + "/" + entry name, replacing files of that name, and copies the
// first entry's name into name (at most nameSize - 1 characters and a NUL).
// Returns 0, or -1 with the message set and errno set to the code shown in
// it. Entry names that ZipIsSafeEntryName refuses are refused, and an
// existing symbolic link is never written through. Entries lie one after the
// other in central directory order; one that starts before the end of the
// previous entry is refused. Files extracted before a failure stay.
int ZipExtractStored(ZipExtractRecord* record, const char* archivePath, const char* directory,
                     char* name, size_t nameSize);

const char* ZipExtractMessage(const ZipExtractRecord* record);

// Closes record->archive when set and frees the work buffers.
void ZipExtractRelease(ZipExtractRecord* record);

// strm->next_in points at the start of gzip data and strm has an output
// buffer. Initialises strm as a raw inflater (call once per stream; the
// caller ends it with inflateEnd) and, when the input starts with a complete
// plain 10-byte header, skips it: 0. Returns 1 when the header needs more
// input or the full parse of InflateGZMemberNext; -5 without input or output
// buffer; a zlib error from the initialisation.
int InflateGZMemberStart(z_stream* strm);

// Called after InflateGZMemberStart returned 1, or after inflate reported
// the end of a member, with the unconsumed input of the stream followed by
// whatever arrived since. Skips the member trailer (when one is pending) and
// the next member's header, resets the inflater and returns 0. Returns 1
// when more input is needed, nothing being consumed (and, after exactly the
// trailer of the last member, with the trailer consumed and no input left:
// the end of the data); -3 for a header zlib cannot inflate or whose header
// CRC (FHCRC) does not match; -5 when the input is not a gzip header. Any
// split of a valid stream into reads is accepted: whether a trailer is
// pending is taken from the inflater's state, not guessed from the bytes.
int InflateGZMemberNext(z_stream* strm);
