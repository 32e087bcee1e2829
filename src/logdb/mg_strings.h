// The string bag: per log hour, the values of the string-bag fields (texts
// kept as they are rather than interned into a dataset). The log entry
// processor appends each value and stores the returned byte offset in the
// hour's record in place of the text; detail reports turn offsets back into
// texts through a StringBagReader. The bag is append-only: a value is
// written once per occurrence, never deduplicated, never changed.
//
// File "<h>.bag" in the hour's day directory (little-endian):
//   offset 0   u32  4, the offset of the first text
//   offset 4   the texts, each followed by one NUL, in the order appended
// A text's offset is the position of its first byte in the file; offset 0
// means "no text". Offsets are 32-bit, so a bag holds at most 4 GiB - 1
// bytes; once full it stores nothing more for its hour.
//
// Writing. A bag buffers appended texts in memory and writes them when the
// buffer fills, on FlushStringBag and on CloseStringBag. The file always
// holds exactly the bytes whose offsets were handed out, in order: a write
// that fails part-way keeps the bytes not written at the head of the buffer,
// and the next write continues from there.
//
// Concurrency. A bag has no lock: its appends and flushes are serialised by
// the database context's step lock of the string-bag processing step. A
// reader belongs to one report task; it reads the file independently of the
// writer and sees what the writer has written so far.
//
// Journal entries: level 0, ERRO, component STBAG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/mg_result.h"

class ProfileContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Bytes of the header: the value it holds is the offset of the first text.
constexpr uint32_t kStringBagHeaderSize = 4;
// Largest offset a text may end at (with its NUL): the file never holds
// more than 4 GiB - 1 bytes.
constexpr uint32_t kStringBagMaxFileSize = 0xFFFFFFFFu;
// Characters of a bag's path kept for messages; a longer path is cut.
constexpr size_t kStringBagPathSize = 256;
// Bytes of a reader's block: consecutive offsets within one block are served
// without touching the file.
constexpr int32_t kStringBagBlockSize = 8192;
// Characters OffsetToString returns at most; a longer text is cut.
constexpr uint32_t kStringBagMaxTextLength = 4096;
// OpenStringBag's `bufferSize` meaning "the server's setting":
// preferences.log.processing.string_bag_buffer_size as the global context
// read it at start-up (0 when the setting is missing).
constexpr int32_t kStringBagBufferFromSettings = -1;

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// One hour's bag, owned by its hour table from OpenStringBag to
// CloseStringBag.
struct StringBag {
    // The offset the next appended text receives (file length plus the
    // bytes buffered); 0 when the bag is full and refuses all appends.
    uint32_t nextOffset;
    FILE* file;                      // null: the bag stores nothing
    char path[kStringBagPathSize];   // for messages
    char* buffer;                    // bufferSize bytes (null when 0)
    int32_t buffered;
    int32_t bufferSize;
    // Bytes of the file written, and forced to disk by this process
    // (SyncStringBag).
    uint64_t fileLength;
    uint64_t syncedLength;
};

// Opens the bag of `hour` in the main or (with `video`) the video part:
// creates "<h>.bag" with its header when missing, else continues at the
// file's end (a file of 4 GiB or more is full). A file that cannot be
// opened leaves the bag without one: every append then gives 0 (the failed
// open is journalled by OpenDatabaseFile). The write buffer holds
// `bufferSize` bytes (kStringBagBufferFromSettings: the server's setting).
// Returns 0 with *bag set (the caller closes it with CloseStringBag); 2 out
// of memory ("Out of memory in OpenStringBag initial malloc" or "Closing %s
// because of out of memory failure"); 6 when the header of a new file
// cannot be written ("Failure Writing to string bag file: %s"). *bag is
// null on failure.
ResultCode OpenStringBag(StringBag** bag, ProfileContext* context, int64_t hour, bool video,
                         int32_t bufferSize = kStringBagBufferFromSettings);

// Appends `length` bytes of `text` and a NUL; returns the text's offset.
// Returns 0 with *error 0 when nothing is stored: an empty text, a null bag,
// a bag without file, a full bag, or a text that would carry the bag past
// 4 GiB - 1 (the bag is full from then on). Returns 0 with *error 6
// ("Corruption detected in StringToOffset() for %s") when the text does not
// fit the buffer with its NUL (length >= buffer size; with a buffer of 0
// nothing is ever stored) or when writing the full buffer fails; the text
// is then not stored. `error` must not be null.
uint32_t StringToOffset(StringBag* bag, const char* text, uint32_t length, int* error);

// Writes the buffered bytes and flushes the file. 0 (also for a null bag or
// one without file), or 6 when the write fails ("Failure writing string
// data in FlushStringBag()"); the bytes not written stay buffered.
ResultCode FlushStringBag(StringBag* bag);
// Forces the bytes written to the file (not those still buffered) to disk,
// unless they are there already. 0 (also for a null bag or one without
// file), or 6 when the sync fails ("Failure forcing string bag file %s to
// disk (errno = %d)").
ResultCode SyncStringBag(StringBag* bag);

// Writes the buffered bytes, closes the file and frees the bag (always,
// also on failure). 0, or 6 when the final write fails ("Failure writing
// string data in CloseStringBag()"). Nothing for null.
ResultCode CloseStringBag(StringBag* bag);

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// A reader of one report task: one bag file open at a time and one block of
// it in memory. Set up with InitStringBagReader, ended with
// CloseStringBagReader.
struct StringBagReader {
    int64_t hour;          // of the open file
    bool video;            // part of the open file
    FILE* file;            // null: none open
    char* block;           // blockSize bytes
    int32_t blockSize;     // kStringBagBlockSize
    uint32_t blockOffset;  // file offset of the block's first byte
    int32_t blockFill;     // bytes of the block read from the file
};

// Zeroes the reader and allocates its block: 0, or 2 without memory.
ResultCode InitStringBagReader(StringBagReader* reader);
// Closes the reader's file and frees its block; the reader may be set up
// again. Nothing for null.
void CloseStringBagReader(StringBagReader* reader);

// The text at `offset` in the bag of `hour` (main part, or video part with
// `video`), at most kStringBagMaxTextLength characters, and its length in
// *length. The text lives in the reader's block until the reader's next
// call. The reader keeps the bag of one hour and part open and serves
// offsets from its block; another hour or part reopens. Offsets beyond the
// bytes the block was filled with are read afresh, so texts appended after
// an earlier read are found. Never fails loudly: offset 0, a missing file,
// a bad offset or a read error give the constant "" with length 0.
const char* OffsetToString(ProfileContext* context, StringBagReader* reader, int64_t hour,
                           uint32_t offset, uint32_t* length, bool video);
