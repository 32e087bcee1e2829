// Strict extractor of the cloud portal's stored zip archives.
#include "core/mg_zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_xplat.h"

namespace {

// Code reported when a read ends early at the end of the archive: no call
// failed, but the data is not there.
constexpr int kZipShortRead = EIO;

// Byte counts of the fixed parts of the records, signature included. Names and extra fields follow
// them and are added separately.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// 4 bytes each for signature, CRC and the two sizes make 16; the zip64 form has 8-byte sizes, so 4
// + 4 + 8 + 8 = 24.
constexpr size_t kDescriptorSize = 16;
constexpr size_t kZip64DescriptorSize = 24;
constexpr uint16_t kVersionPlain = 10;
constexpr uint16_t kVersionZip64 = 45;
// Set when CRC and sizes follow the data, which is why the local header must hold zeros for them.
constexpr uint16_t kFlagDataDescriptor = 8;
constexpr uint16_t kZip64ExtraId = 1;

// Put together byte by byte, so neither alignment nor the byte order of the host matters: 2D 03
// reads as 0x032D.
uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; a top byte of 0x80 or more would not fit a signed int
// after moving up 24 bits.
uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// message against its arguments.
int Fail(ZipExtractRecord* record, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The code of the last failure, set as errno once every file is closed
// (closing may change errno).
thread_local int t_failureCode = 0;

// Writes the message (cut to the buffer), notes the code, returns -1.
int Fail(ZipExtractRecord* record, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(record->message, sizeof record->message, format, args);
    va_end(args);
    // Callers pass errno as an argument, so it is read before vsnprintf can change it.
    t_failureCode = code;
    return -1;
}

// The error of the last failed read: errno for a failing call, or the short
// read code at the end of the file.
int ReadError(FILE* file) { return ferror(file) && errno ? errno : kZipShortRead; }

// Reads exactly size bytes at the current position.
bool ReadExact(FILE* file, void* buffer, size_t size) {
    // Cleared first so that ReadError does not report a value left by an earlier call.
    errno = 0;
    return fread(buffer, 1, size, file) == size;
}

// Moves to an absolute position: 0, or the error code.
int SeekTo(FILE* file, uint64_t position) {
    // Offsets come from the archive as unsigned 64-bit values; one above INT64_MAX would turn
    // negative as off_t. A position past the end of the file passes here and shows up as a short
    // read.
    if (position > uint64_t(INT64_MAX)) return EINVAL;
    return fseeko(file, off_t(position), SEEK_SET) == 0 ? 0 : errno;
}

// Closes a file descriptor or stream on every way out.
struct ScopedFile {
    FILE* file = nullptr;
    ~ScopedFile() {
        if (file) fclose(file);
    }
};
// -1 means nothing to close. ExtractStored sets it after closing the descriptor itself, so the
// same number is not closed twice.
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() {
        if (fd >= 0) close(fd);
    }
};

// write may take only part of the data, so the loop moves on by what was accepted. On false, errno
// is that of the failed write and the bytes before it are already in the file.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

// Names come from a downloaded archive: they become file names in the
// target directory only when they cannot point anywhere else, and they are
// journalled, so no control character may pass either.
bool ZipIsSafeEntryName(const char* name, size_t length) {
    if (name == nullptr || length == 0 || name[0] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, because bytes from 0x80 up would be negative as signed char and fail the
        // control character test; UTF-8 names pass.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
        // Refuses two dots anywhere: "a.b" passes, "a..b" does not. The length test comes first
        // because the name need not end in a NUL.
        if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
    }
    return true;
}

struct ZipExtractBuffer {
    ZipExtractBuffer* next;
};

// Has to run before ZipExtractRelease, which acts on whatever archive and bufferChain hold.
void ZipExtractInit(ZipExtractRecord* record) {
    record->archive = nullptr;
    record->reserved = 0;
    record->bufferChain = nullptr;
    record->currentBuffer = nullptr;
    record->message[0] = '\0';
}

// Points into the record, so it lives as long as the record and changes with the next failure. A
// successful extraction does not clear an older message; look at it only after -1.
const char* ZipExtractMessage(const ZipExtractRecord* record) { return record->message; }

void ZipExtractRelease(ZipExtractRecord* record) {
    if (record->archive) {
        fclose(record->archive);
        record->archive = nullptr;
    }
    while (ZipExtractBuffer* buffer = record->bufferChain) {
        // The head moves on before the node is deleted, while its link can still be read. With the
        // pointers cleared, a second release does nothing.
        record->bufferChain = buffer->next;
        delete buffer;
    }
    record->currentBuffer = nullptr;
}

namespace {

// Reads the archive from its tail: the end record, the zip64 records if the offset needs them,
// then the central directory. For each central record it visits the local header, copies the data
// to a file while computing the CRC, and checks the descriptor behind it. Sizes come from the
// central directory, since the local header holds zeros. Each failure returns through Fail, and
// the scoped objects close what is open.
int ExtractStored(ZipExtractRecord* record, const char* archivePath, const char* directory,
                  char* name, size_t nameSize) {
    const int kBad = kZipInvalidParameter;
    if (!archivePath || !directory || strlen(directory) >= kZipDirectoryLimit)
        return Fail(record, kBad, "(%d) Invalid parameters", kBad);

    ScopedFile archive;
    archive.file = MgxFile_Fopen(archivePath, "rb");
    if (!archive.file) return Fail(record, errno, "Failed (%d) to open archive", errno);
    FILE* f = archive.file;
    std::vector<unsigned char> buffer(kZipTransferBuffer);
    // One buffer serves all records and the data, so values needed later are copied to locals
    // before the next read overwrites them.
    unsigned char* b = buffer.data();

    // End of central directory record: the last 22 bytes, so no comment.
    if (fseeko(f, -off_t(kEndRecordSize), SEEK_END) != 0)
        return Fail(record, errno, "Failed (%d) to seek to end record", errno);
    // Taken before the read moves on: the zip64 locator is found relative to the start of this
    // record.
    off_t endOffset = ftello(f);
    if (!ReadExact(f, b, kEndRecordSize))
        return Fail(record, ReadError(f), "Failed (%d) to read end record", ReadError(f));
    if (Get32(b) != kZipEndSignature)
        return Fail(record, kBad, "Failed (%d) to validate end record signature", kBad);
    uint16_t entries = Get16(b + 10);
    uint32_t centralOffset32 = Get32(b + 16);
    // Refuses archives split over disks, without entries, with a directory too small for one
    // record, or with a comment.
    if (Get16(b + 4) != 0 || Get16(b + 6) != 0 || Get16(b + 8) == 0 ||
        Get16(b + 10) != Get16(b + 8) || Get32(b + 12) < kCentralHeaderSize ||
        centralOffset32 == 0 || Get16(b + 20) != 0)
        return Fail(record, kBad, "Failed (%d) to validate expected end record contents", kBad);
    uint64_t centralOffset = centralOffset32;

    // All ones means that the offset did not fit and stands in the zip64 end record. The locator
    // lies directly before the end record: with that at 1000, it is read from 980. The number of
    // entries still comes from the plain record.
    if (centralOffset32 == kZipUseZip64) {
        int error = endOffset < off_t(kZip64LocatorSize)
                        ? EINVAL
                        : SeekTo(f, uint64_t(endOffset) - kZip64LocatorSize);
        if (error) return Fail(record, error, "Failed (%d) to seek to zip64 end locator", error);
        if (!ReadExact(f, b, kZip64LocatorSize))
            return Fail(record, ReadError(f), "Failed (%d) to read zip64 end locator",
                        ReadError(f));
        if (Get32(b) != kZip64LocatorSignature)
            return Fail(record, kBad, "Failed (%d) to validate zip64 end locator signature",
                        kBad);
        uint64_t zip64EndOffset = Get64(b + 8);
        if (Get32(b + 4) != 0 || zip64EndOffset == 0 || Get32(b + 16) != 1)
            return Fail(record, kBad,
                        "Failed (%d) to validate expected zip64 end locator contents", kBad);
        if (int seekError = SeekTo(f, zip64EndOffset))
            return Fail(record, seekError, "Failed (%d) to seek to end record", seekError);
        if (!ReadExact(f, b, kZip64EndRecordSize))
            return Fail(record, ReadError(f), "Failed (%d) to read end record", ReadError(f));
        if (Get32(b) != kZip64EndSignature)
            return Fail(record, kBad, "Failed (%d) to validate zip64 end record signature", kBad);
        centralOffset = Get64(b + 48);
        // The record's own size field leaves out the signature and itself: 56 - 4 - 8 = 44.
        if (Get64(b + 4) != 44 || Get16(b + 12) != kVersionZip64 ||
            Get16(b + 14) != kVersionZip64 || Get32(b + 16) != 0 || Get32(b + 20) != 0 ||
            Get64(b + 24) == 0 || Get64(b + 32) == 0 || Get64(b + 40) == 0 ||
            centralOffset == 0)
            return Fail(record, kBad, "Failed (%d) to validate expected zip64 end record contents",
                        kBad);
    }

    // Kept apart from the file position, because each pass leaves the central directory to read
    // the entry's data and must find its way back.
    uint64_t position = centralOffset;
    // The portal writes its entries one after the other. Central records
    // that point back into an entry already extracted would copy the same
    // bytes again and again (up to 65535 times), so each local header must
    // start at or after the end of the previous entry.
    uint64_t previousEnd = 0;
    for (unsigned entry = 0; entry < entries; ++entry) {
        // Central directory file header.
        if (int seekError = SeekTo(f, position))
            return Fail(record, seekError, "Failed (%d) to seek to central directory file header",
                        seekError);
        if (!ReadExact(f, b, kCentralHeaderSize))
            return Fail(record, ReadError(f), "Failed (%d) to read central directory file header",
                        ReadError(f));
        if (Get32(b) != kZipCentralSignature)
            return Fail(record, kBad, "Failed (%d) to validate central directory file signature",
                        kBad);
        uint16_t version = Get16(b + 6);
        uint32_t centralCrc = Get32(b + 16);
        uint32_t size32 = Get32(b + 24);
        uint16_t nameLength = Get16(b + 28);
        uint16_t extraLength = Get16(b + 30);
        uint32_t localOffset32 = Get32(b + 42);
        // Method 0 means stored. A zero CRC or size is refused, so an archive with an empty file
        // in it fails here.
        bool contentsOk = Get16(b + 4) == kZipMadeByUnix45 &&
                          (version == kVersionPlain || version == kVersionZip64) &&
                          Get16(b + 8) == kFlagDataDescriptor && Get16(b + 10) == 0 &&
                          Get32(b + 12) != 0 && centralCrc != 0 && Get32(b + 20) != 0 &&
                          size32 != 0 && nameLength < kZipNameLimit && Get16(b + 32) == 0 &&
                          Get16(b + 34) == 0 && Get16(b + 36) == 0 &&
                          Get32(b + 38) == kZipExternalAttributes;
        // A plain entry has nowhere else to keep its size or offset.
        if (version == kVersionPlain && (size32 == kZipUseZip64 || localOffset32 == kZipUseZip64))
            contentsOk = false;
        if (!contentsOk)
            return Fail(record, kBad,
                        "Failed (%d) to validate expected central directory file contents", kBad);

        uint64_t entrySize = size32;
        uint64_t localOffset = localOffset32;
        bool sizesInZip64 = false;
        if (version == kVersionPlain) {
            if (extraLength != 0)
                return Fail(record, kBad,
                            "Failed (%d) with unexpected populated central directory zip64 field",
                            kBad);
        } else {
            if (extraLength == 0)
                return Fail(record, kBad,
                            "Failed (%d) to find populated central directory zip64 field", kBad);
            // Name and extra field are read together into the buffer, and each length can be up to
            // 65535, so the sum is checked before the read.
            if (size_t(nameLength) + extraLength > kZipTransferBuffer)
                return Fail(record, kBad,
                            "Failed (%d) to validate expected central directory zip64 field "
                            "contents",
                            kBad);
            if (!ReadExact(f, b, size_t(nameLength) + extraLength))
                return Fail(record, ReadError(f), "Failed (%d) to read central directory file name",
                            ReadError(f));
            const unsigned char* extra = b + nameLength;
            size_t dataSize = Get16(extra + 2);
            // Only values marked as all ones are expected in the field: two sizes take 16 bytes
            // and the offset 8. With both marked, 24 bytes are needed and extraLength is at least
            // 28.
            size_t needed = (size32 == kZipUseZip64 ? 16 : 0) +
                            (localOffset32 == kZipUseZip64 ? 8 : 0);
            // With fewer than 4 extra bytes, dataSize was taken from leftovers in the buffer; the
            // length test refuses that case.
            if (extraLength < 4 || Get16(extra) != kZip64ExtraId || dataSize != extraLength - 4u ||
                dataSize < needed)
                return Fail(record, kBad,
                            "Failed (%d) to validate expected central directory zip64 field "
                            "contents",
                            kBad);
            const unsigned char* data = extra + 4;
            if (size32 == kZipUseZip64) {
                uint64_t uncompressed = Get64(data);
                uint64_t compressed = Get64(data + 8);
                // Stored data is not compressed, so both sizes must agree.
                if (uncompressed != compressed || uncompressed == 0)
                    return Fail(record, kBad,
                                "Failed (%d) to validate central directory zip64 file sizes",
                                kBad);
                entrySize = uncompressed;
                // Selects the 24-byte descriptor later on. An entry with just its offset in the
                // zip64 field keeps the 16-byte one.
                sizesInZip64 = true;
                // The offset comes after the sizes when they are there, and at the start of the
                // data when they are not.
                data += 16;
            }
            if (localOffset32 == kZipUseZip64) localOffset = Get64(data);
        }
        // Steps over name and extra field whether they were read or not: 46 + 12 + 28 moves on by
        // 86.
        position += kCentralHeaderSize + nameLength + extraLength;

        // Local file header and the entry's name.
        if (localOffset < previousEnd)
            return Fail(record, kBad, "Failed (%d) to validate local file header offset", kBad);
        if (int seekError = SeekTo(f, localOffset))
            return Fail(record, seekError, "Failed (%d) to seek to local file header", seekError);
        if (!ReadExact(f, b, kLocalHeaderSize))
            return Fail(record, ReadError(f), "Failed (%d) to read local file header",
                        ReadError(f));
        if (Get32(b) != kZipLocalSignature)
            return Fail(record, kBad, "Failed (%d) to validate local file signature", kBad);
        uint16_t localNameLength = Get16(b + 26);
        // The version is the plain one even for zip64 entries. The extra field must be empty, so
        // the data starts right after the name. A name of at most 63 bytes leaves room for its
        // terminator in entryName.
        if (Get16(b + 4) != kVersionPlain || Get16(b + 6) != kFlagDataDescriptor ||
            Get16(b + 8) != 0 || Get32(b + 10) == 0 || Get32(b + 14) != 0 || Get32(b + 18) != 0 ||
            Get32(b + 22) != 0 || localNameLength == 0 || localNameLength >= kZipNameLimit ||
            Get16(b + 28) != 0)
            return Fail(record, kBad, "Failed (%d) to validate expected local file contents", kBad);
        char entryName[kZipNameLimit];
        if (!ReadExact(f, entryName, localNameLength))
            return Fail(record, ReadError(f), "Failed (%d) to read local file entry name",
                        ReadError(f));
        if (!ZipIsSafeEntryName(entryName, localNameLength))
            return Fail(record, kBad, "Failed (%d) to validate local file entry name", kBad);
        entryName[localNameLength] = '\0';
        // Done before the data is copied, so the caller has the name even if this entry fails
        // later. With nameSize 8, a longer name is cut to 7 characters and a NUL.
        if (entry == 0 && name && nameSize > 0) {
            size_t n = localNameLength < nameSize - 1 ? localNameLength : nameSize - 1;
            memcpy(name, entryName, n);
            name[n] = '\0';
        }

        // The entry file: never written through an existing symbolic link.
        std::string path = std::string(directory) + "/" + entryName;
        ScopedFd out;
        // O_NOFOLLOW looks at the last path component only; links within directory itself are
        // still followed.
        out.fd = MgxFile_Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (out.fd < 0)
            return Fail(record, errno, "Failed (%d) to open entry file '%.96s'", errno,
                        path.c_str());
        uLong crc = crc32(0L, Z_NULL, 0);
        for (uint64_t left = entrySize; left > 0;) {
            // An entry of 40000 bytes is copied as 16384, 16384 and 7232.
            size_t chunk = left < kZipTransferBuffer ? size_t(left) : kZipTransferBuffer;
            if (!ReadExact(f, b, chunk))
                return Fail(record, ReadError(f), "Failed (%d) to read archived file data",
                            ReadError(f));
            crc = crc32(crc, b, uInt(chunk));
            if (!WriteAll(out.fd, b, chunk))
                return Fail(record, errno, "Failed (%d) to write entry file data", errno);
            left -= chunk;
        }
        // Closed by hand because close can report a write error that write did not. The descriptor
        // is gone even when it fails, so it is set to -1 on both ways out.
        if (close(out.fd) != 0) {
            out.fd = -1;
            return Fail(record, errno, "Failed (%d) to write entry file data", errno);
        }
        out.fd = -1;

        // Data descriptor: the CRC of the data as read and both sizes.
        if (!sizesInZip64) {
            if (!ReadExact(f, b, kDescriptorSize))
                return Fail(record, ReadError(f), "Failed (%d) to read data descriptor footer",
                            ReadError(f));
            if (Get32(b) != kZipDescriptorSignature)
                return Fail(record, kBad, "Failed (%d) to validate data descriptor signature",
                            kBad);
            // The CRC must agree in three places: computed, descriptor and central directory. The
            // file is already written and closed here, so a mismatch leaves it in the directory.
            if (Get32(b + 4) != crc || Get32(b + 4) != centralCrc || Get32(b + 8) != entrySize ||
                Get32(b + 12) != entrySize)
                return Fail(record, kBad,
                            "Failed (%d) to validate expected data descriptor contents", kBad);
        } else {
            if (!ReadExact(f, b, kZip64DescriptorSize))
                return Fail(record, ReadError(f),
                            "Failed (%d) to read zip64 data descriptor footer", ReadError(f));
            if (Get32(b) != kZipDescriptorSignature)
                return Fail(record, kBad,
                            "Failed (%d) to validate zip64 data descriptor signature", kBad);
            // The same checks with 8-byte sizes, which moves the second one from offset 12 to 16.
            if (Get32(b + 4) != crc || Get32(b + 4) != centralCrc || Get64(b + 8) != entrySize ||
                Get64(b + 16) != entrySize)
                return Fail(record, kBad,
                            "Failed (%d) to validate expected zip64 data descriptor contents",
                            kBad);
        }
        off_t end = ftello(f);
        if (end < 0) return Fail(record, errno, "Failed (%d) to read data descriptor footer", errno);
        // First byte behind the descriptor. An entry at 0 with an 8-byte name and 100 bytes of
        // data ends at 30 + 8 + 100 + 16 = 154, so the next one may start at 154 but not at 153.
        previousEnd = uint64_t(end);
    }
    return 0;
}

} // namespace

int ZipExtractStored(ZipExtractRecord* record, const char* archivePath, const char* directory,
                     char* name, size_t nameSize) {
    int result = ExtractStored(record, archivePath, directory, name, nameSize);
    // By now the files of ExtractStored are closed, so nothing can overwrite errno any more. The
    // code is kept per thread, so extractions running side by side do not mix theirs. After
    // success errno is not set and says nothing.
    if (result != 0) errno = t_failureCode;
    return result;
}
