// The string bag: appending texts per hour and reading them back by offset.
#include "logdb/mg_strings.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_logdb.h"

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// The header: the offset of the first text, little-endian.
constexpr uint8_t kHeader[kStringBagHeaderSize] = {kStringBagHeaderSize, 0, 0, 0};

// Writes the buffered bytes. On a short write the bytes not written move to
// the head of the buffer, so that the next attempt continues exactly where
// this one stopped and every offset handed out still matches the file.
bool WriteBuffered(StringBag* bag) {
    if (bag->buffered <= 0) return true;
    const size_t wanted = size_t(bag->buffered);
    const size_t written = fwrite(bag->buffer, 1, wanted, bag->file);
    bag->fileLength += written;
    if (written == wanted) {
        bag->buffered = 0;
        return true;
    }
    memmove(bag->buffer, bag->buffer + written, wanted - written);
    bag->buffered = int32_t(wanted - written);
    clearerr(bag->file);
    return false;
}

// Opens the bag's file and sets the next offset from its length. A file
// shorter than its header (a crash while it was being created) gets the
// rest of the header, so no text is ever given an offset inside it. False
// only when the header cannot be written; a file that cannot be opened
// leaves the bag without one.
bool OpenBagFile(StringBag* bag, ProfileContext* context, int64_t hour, bool video) {
    char path[kDatabasePathSize] = "";
    const bool exists =
        OpenDatabaseFile(context, hour, DFK_STRING_BAG, DFM_EXISTS, nullptr, nullptr, path,
                         video) == DFR_OPENED;
    FILE* file = nullptr;
    OpenDatabaseFile(context, hour, DFK_STRING_BAG, exists ? DFM_APPEND : DFM_UPDATE, nullptr,
                     &file, path, video);
    MgxString_Copy(bag->path, sizeof bag->path, path);
    if (!file) return true;
    // The bag buffers for itself: unbuffered, a failed write reports exactly
    // the bytes that reached the file.
    setvbuf(file, nullptr, _IONBF, 0);
    bag->file = file;
    if (fseeko(file, 0, SEEK_END) != 0) {
        bag->nextOffset = 0;
        return true;
    }
    const off_t length = ftello(file);
    if (length < 0 || uint64_t(length) > kStringBagMaxFileSize) {
        bag->nextOffset = 0;  // full (or unmeasurable): stores nothing more
        return true;
    }
    // What the file held at open is not known to be on disk: the first
    // sync forces it there too.
    bag->fileLength = uint64_t(length);
    if (length < off_t(kStringBagHeaderSize)) {
        const size_t missing = kStringBagHeaderSize - size_t(length);
        if (fwrite(kHeader + length, 1, missing, file) != missing || fflush(file) != 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Failure Writing to string bag file: %s", bag->path);
            return false;
        }
        bag->nextOffset = kStringBagHeaderSize;
        bag->fileLength = kStringBagHeaderSize;
        return true;
    }
    bag->nextOffset = uint32_t(length);
    return true;
}

}  // namespace

ResultCode OpenStringBag(StringBag** out, ProfileContext* context, int64_t hour, bool video,
                         int32_t bufferSize) {
    *out = nullptr;
    StringBag* bag = static_cast<StringBag*>(calloc(1, sizeof(StringBag)));
    if (!bag) {
        JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Out of memory in OpenStringBag initial malloc");
        return RC_OUT_OF_MEMORY;
    }
    if (!OpenBagFile(bag, context, hour, video)) {
        fclose(bag->file);
        free(bag);
        return RC_FILE_FORMAT;
    }
    if (bufferSize == kStringBagBufferFromSettings)
        bufferSize = GlobalContext::GetStringBagBufferSize();
    bag->bufferSize = std::max(bufferSize, 0);
    if (bag->bufferSize > 0) {
        bag->buffer = static_cast<char*>(malloc(size_t(bag->bufferSize)));
        if (!bag->buffer) {
            JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Closing %s because of out of memory failure",
                    bag->path);
            if (bag->file) fclose(bag->file);
            free(bag);
            return RC_OUT_OF_MEMORY;
        }
    }
    *out = bag;
    return RC_SUCCESS;
}

uint32_t StringToOffset(StringBag* bag, const char* text, uint32_t length, int* error) {
    *error = RC_SUCCESS;
    if (length == 0 || !bag || !bag->file || bag->nextOffset == 0) return 0;
    if (int64_t(length) >= int64_t(bag->bufferSize)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Corruption detected in StringToOffset() for %s",
                bag->path);
        *error = RC_FILE_FORMAT;
        return 0;
    }
    if (uint64_t(bag->nextOffset) + length + 1 > kStringBagMaxFileSize) {
        bag->nextOffset = 0;
        return 0;
    }
    if (int64_t(bag->buffered) + length >= int64_t(bag->bufferSize) && !WriteBuffered(bag)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Corruption detected in StringToOffset() for %s",
                bag->path);
        *error = RC_FILE_FORMAT;
        return 0;
    }
    memcpy(bag->buffer + bag->buffered, text, length);
    bag->buffer[bag->buffered + int32_t(length)] = '\0';
    bag->buffered += int32_t(length) + 1;
    const uint32_t offset = bag->nextOffset;
    bag->nextOffset += length + 1;
    return offset;
}

ResultCode FlushStringBag(StringBag* bag) {
    if (!bag || !bag->file) return RC_SUCCESS;
    if (!WriteBuffered(bag) || fflush(bag->file) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Failure writing string data in FlushStringBag()");
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

ResultCode SyncStringBag(StringBag* bag) {
    if (!bag || !bag->file || bag->syncedLength == bag->fileLength) return RC_SUCCESS;
    if (!MgxFile_Sync(bag->file)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_STBAG,
                "Failure forcing string bag file %s to disk (errno = %d)", bag->path, errno);
        return RC_FILE_FORMAT;
    }
    bag->syncedLength = bag->fileLength;
    return RC_SUCCESS;
}

ResultCode CloseStringBag(StringBag* bag) {
    if (!bag) return RC_SUCCESS;
    ResultCode result = RC_SUCCESS;
    if (bag->file) {
        const bool written = WriteBuffered(bag);
        if (fclose(bag->file) != 0 || !written) {
            JOURNAL(JL_ALW, JS_ERRO, JC_STBAG, "Failure writing string data in CloseStringBag()");
            result = RC_FILE_FORMAT;
        }
    }
    free(bag->buffer);
    free(bag);
    return result;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

ResultCode InitStringBagReader(StringBagReader* reader) {
    *reader = StringBagReader{};
    reader->block = static_cast<char*>(malloc(size_t(kStringBagBlockSize)));
    if (!reader->block) return RC_OUT_OF_MEMORY;
    reader->blockSize = kStringBagBlockSize;
    return RC_SUCCESS;
}

void CloseStringBagReader(StringBagReader* reader) {
    if (!reader) return;
    if (reader->file) fclose(reader->file);
    free(reader->block);
    *reader = StringBagReader{};
}

namespace {

// The text at `start` in the block, terminated inside the block: up to its
// NUL, or cut after kStringBagMaxTextLength characters. Null when the bytes
// read end before either (the text runs on past what the block holds), so
// the caller reads again at the text's own offset; after such a fresh read
// (`fresh`, start 0) the text is the rest of the file.
const char* TextInBlock(StringBagReader* reader, uint32_t start, uint32_t* length, bool fresh) {
    char* text = reader->block + start;
    const uint32_t limit =
        std::min(uint32_t(reader->blockFill) - start, kStringBagMaxTextLength);
    const char* nul = static_cast<const char*>(memchr(text, '\0', limit));
    if (nul) {
        *length = uint32_t(nul - text);
        return text;
    }
    // A cut text needs room for its terminator within the block; a text that
    // reaches the block's end is read again from its own offset instead.
    const bool cut = limit == kStringBagMaxTextLength;
    if ((cut || fresh) && start + limit < uint32_t(reader->blockSize)) {
        text[limit] = '\0';
        *length = limit;
        return text;
    }
    return nullptr;
}

}  // namespace

const char* OffsetToString(ProfileContext* context, StringBagReader* reader, int64_t hour,
                           uint32_t offset, uint32_t* length, bool video) {
    *length = 0;
    if (offset == 0 || !reader || !reader->block) return "";
    // The cache holds one bag: an hour of one part (the main and video bags
    // of an hour are different files).
    const bool sameBag = reader->file && reader->hour == hour && reader->video == video;
    if (sameBag && offset >= reader->blockOffset &&
        offset - reader->blockOffset < uint32_t(reader->blockFill)) {
        if (const char* text = TextInBlock(reader, offset - reader->blockOffset, length, false))
            return text;
    } else if (!sameBag && reader->file) {
        fclose(reader->file);
        reader->file = nullptr;
    }
    if (!reader->file) {
        reader->blockFill = 0;
        if (OpenDatabaseFile(context, hour, DFK_STRING_BAG, DFM_READ, nullptr, &reader->file,
                             nullptr, video) != DFR_OPENED)
            return "";
        // The block is the reader's buffer.
        setvbuf(reader->file, nullptr, _IONBF, 0);
        reader->hour = hour;
        reader->video = video;
    }
    reader->blockFill = 0;
    if (fseeko(reader->file, off_t(offset), SEEK_SET) != 0) return "";
    const size_t read = fread(reader->block, 1, size_t(reader->blockSize), reader->file);
    if (read == 0) return "";
    reader->blockOffset = offset;
    reader->blockFill = int32_t(read);
    const char* text = TextInBlock(reader, 0, length, true);
    return text ? text : "";
}
