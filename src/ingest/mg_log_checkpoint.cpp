// LOG_CHECKPOINT records and their file; the ordered file queue.
#include "ingest/mg_log_checkpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_record_fields.h"

namespace {

using log_record::Get;
using log_record::GetText;
using log_record::Put;
using log_record::PutText;

// Field offsets of the record on disk.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffKind = 2;
constexpr size_t kOffCompressed = 4;
constexpr size_t kOffSubdirectories = 5;
constexpr size_t kOffAcknowledgement = 6;
constexpr size_t kOffLinesRead = 8;
constexpr size_t kOffFileSize = 16;
constexpr size_t kOffPort = 24;
constexpr size_t kOffHost = 28;
// The text fields follow one another without gaps: 28 + 512 = 540, 540 + 128 = 668, 668 + 256 =
// 924, 924 + 512 = 1436. A changed field width has to be carried through every later offset.
constexpr size_t kOffPattern = 540;
constexpr size_t kOffUser = 668;
constexpr size_t kOffDirectory = 924;
constexpr size_t kOffFileName = 1436;
// 1436 + 512 + 4 = 1952: the 4 are the bytes after the last text, which belong to no field.
static_assert(kOffFileName + kLogPathSize + 4 == kLogCheckpointSize);

// The file-name part of the path: after the last '/'.
const char* FileNamePart(const char* name) {
    // The result points into `name` and lives only as long as it does; a name that ends in '/'
    // gives an empty text.
    const char* slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Where the extension of `name` begins (see LogOrderingKey).
const char* ExtensionStart(const char* name) {
    // The longer extension is tried first because ".log" may also occur earlier: in
    // "a.log.7.log.gz" this finds offset 7, just after the digit 7, where ".log" alone would stop
    // at offset 1 with no digit before it.
    const char* at = strstr(name, ".log.gz");
    if (at == nullptr) at = strstr(name, ".log");
    if (at == nullptr) at = strrchr(name, '.');
    if (at == nullptr) at = name + strlen(name);
    return at;
}

// Digits kept by the numeric methods 1 to 8 (0: all).
constexpr int kMethodDigits[] = {0, 13, 10, 13, 11, 9, 14, 12, 10};

}  // namespace

// ---------------------------------------------------------------------------
// Checkpoint record
// ---------------------------------------------------------------------------

void EncodeLogCheckpoint(const LogCheckpoint& r, uint8_t out[kLogCheckpointSize]) {
    // No Put below reaches the last four bytes, so they are zero on disk only through this.
    memset(out, 0, kLogCheckpointSize);
    Put<uint16_t>(out, kOffVersion, r.version);
    Put<uint16_t>(out, kOffKind, r.kind);
    Put<uint8_t>(out, kOffCompressed, r.compressed);
    Put<uint8_t>(out, kOffSubdirectories, r.processSubdirectories);
    Put<uint16_t>(out, kOffAcknowledgement, r.acknowledgementId);
    Put<uint64_t>(out, kOffLinesRead, r.linesRead);
    Put<uint64_t>(out, kOffFileSize, r.fileSize);
    Put<uint32_t>(out, kOffPort, r.port);
    PutText(out, kOffHost, kCheckpointHostSize, r.host);
    PutText(out, kOffPattern, kCheckpointPatternSize, r.pattern);
    PutText(out, kOffUser, kCheckpointUserSize, r.user);
    PutText(out, kOffDirectory, kLogPathSize, r.directory);
    PutText(out, kOffFileName, kLogPathSize, r.fileName);
}

// Nothing here compares the version or the kind with the values expected; they are handed over as
// read, for the caller to judge.
void DecodeLogCheckpoint(const uint8_t in[kLogCheckpointSize], LogCheckpoint* r) {
    r->version = Get<uint16_t>(in, kOffVersion);
    r->kind = Get<uint16_t>(in, kOffKind);
    r->compressed = Get<uint8_t>(in, kOffCompressed);
    r->processSubdirectories = Get<uint8_t>(in, kOffSubdirectories);
    r->acknowledgementId = Get<uint16_t>(in, kOffAcknowledgement);
    r->linesRead = Get<uint64_t>(in, kOffLinesRead);
    r->fileSize = Get<uint64_t>(in, kOffFileSize);
    r->port = Get<uint32_t>(in, kOffPort);
    GetText(in, kOffHost, kCheckpointHostSize, r->host);
    GetText(in, kOffPattern, kCheckpointPatternSize, r->pattern);
    GetText(in, kOffUser, kCheckpointUserSize, r->user);
    GetText(in, kOffDirectory, kLogPathSize, r->directory);
    GetText(in, kOffFileName, kLogPathSize, r->fileName);
}

bool MakeCheckpointPath(const char* databaseDirectory, const char* handle, char* path) {
    // The parts are joined as they stand, so the directory must bring its own closing '/'.
    int n =
        snprintf(path, kLogPathSize, "%s%s%s", databaseDirectory, handle, kCheckpointFileSuffix);
    // snprintf returns the full length without the NUL, even when it cut the text: 511 fits, 512
    // does not. After false, `path` may hold a cut name and must not be used.
    return n > 0 && size_t(n) < kLogPathSize;
}

int WriteCheckpointRecord(const char* path, const LogCheckpoint& record, bool* created) {
    *created = false;
    char temporary[kLogPathSize + 8];
    // The temporary name differs only by its suffix, so it lies in the target's directory and the
    // rename stays within one file system.
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    uint8_t bytes[kLogCheckpointSize];
    EncodeLogCheckpoint(record, bytes);
    FILE* file = MgxFile_Fopen(temporary, "wb", 0600);
    if (file == nullptr) return errno != 0 ? errno : EIO;
    *created = true;
    // The sync runs only after a complete write, and both must succeed before the file may take
    // its final name.
    bool written = fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes && MgxFile_Sync(file);
    // Saved before fclose can change errno. After a good write this value is not used; a later
    // failure sets its own.
    int error = errno != 0 ? errno : EIO;
    // A failing close counts only when all went well before, so the first error is the one
    // reported.
    if (fclose(file) != 0 && written) {
        written = false;
        error = errno != 0 ? errno : EIO;
    }
    if (written && MgxFile_RenameDurably(temporary, path, true)) return 0;
    if (written) error = errno != 0 ? errno : EIO;
    MgxFile_Remove(temporary);
    return error;
}

int ReadCheckpointRecord(const char* path, LogCheckpoint* record, CheckpointReadStep* step) {
    *step = CRS_NONE;
    // The usual case of no checkpoint is settled before the step becomes CRS_OPEN, so the caller
    // can tell it from a file that would not open.
    if (!MgxFile_Exists(path)) return ENOENT;
    *step = CRS_OPEN;
    FILE* file = MgxFile_Fopen(path, "rb");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    uint8_t bytes[kLogCheckpointSize];
    size_t got = fread(bytes, 1, sizeof bytes, file);
    // Without a stream error a short read says nothing through errno, hence EIO; this too is taken
    // before fclose.
    int error = ferror(file) && errno != 0 ? errno : EIO;
    fclose(file);
    // Returns before the removal, so a short file stays on disk.
    if (got != sizeof bytes) {
        *step = CRS_READ;
        return error;
    }
    // Durably: a checkpoint back after a power cut would resume a file that
    // was read on and finished since.
    if (!MgxFile_RemoveDurably(path) && MgxFile_Exists(path)) {
        *step = CRS_REMOVE;
        return errno != 0 ? errno : EIO;
    }
    // Decoded last: on every error return *record is left as the caller passed it.
    DecodeLogCheckpoint(bytes, record);
    *step = CRS_NONE;
    return 0;
}

// ---------------------------------------------------------------------------
// File queue
// ---------------------------------------------------------------------------

int64_t LogOrderingKey(uint32_t method, const char* name) {
    // Keeps the index inside the table, whose entries are 0 to 8; methods 9 and 10 would also land
    // on LOM_NUMERIC here.
    if (method >= sizeof kMethodDigits / sizeof kMethodDigits[0]) method = LOM_NUMERIC;
    const char* file = FileNamePart(name);
    const char* end = ExtensionStart(file);
    if (end == file) return 0;
    const char* begin = end;
    while (begin > file && begin[-1] >= '0' && begin[-1] <= '9') --begin;
    int keep = kMethodDigits[method];
    // With method 5 "app2024031120000.log" has a run of 13 digits; the last 9, "031120000", remain
    // and the key is 31120000.
    if (keep > 0 && end - begin > keep) begin = end - keep;
    int64_t key = 0;
    for (const char* p = begin; p < end; ++p) {
        int digit = *p - '0';
        // Tests before multiplying, as signed overflow is undefined. At key 922337203685477580 a
        // digit 7 still gives INT64_MAX exactly, while an 8 returns here.
        if (key > (INT64_MAX - digit) / 10) return INT64_MAX;
        key = key * 10 + digit;
    }
    return key;
}

bool LogFileQueue::Insert(uint32_t method, const char* name, uint64_t size, bool compressed,
                          int64_t modifiedNs) {
    // Makes the strcpy below fit, NUL included.
    if (strlen(name) >= kLogPathSize) return false;
    auto* node = new (std::nothrow) CacheNode;
    if (node == nullptr) return false;
    strcpy(node->name, name);
    node->size = size;
    node->compressed = compressed ? 1 : 0;
    node->modifiedNs = modifiedNs;
    // The comparison follows this call's method for nodes already queued too, so one queue must
    // keep to one method: a node queued by number has a null sortText. As sortText points into the
    // node's own name, a node must not be copied.
    bool byText = method == LOM_FILENAME || method == LOM_PATH;
    if (byText)
        node->sortText = method == LOM_FILENAME ? FileNamePart(node->name) : node->name;
    else
        node->key = LogOrderingKey(method, node->name);
    ++count;
    bytes += int64_t(size);

    // < 0 when a sorts before b.
    auto compare = [byText](const CacheNode* a, const CacheNode* b) {
        if (byText) return strcmp(a->sortText, b->sortText);
        return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
    };
    if (head == nullptr) {
        head = tail = node;
    } else if (compare(node, head) < 0) {
        // Only a strictly smaller node gets here; one equal to the head goes behind it.
        node->next = head;
        head = node;
    } else if (compare(node, tail) >= 0) {
        tail->next = node;
        tail = node;
    } else {
        // A listing holds runs of keys in order (the dated logs of one
        // appliance, then another's): each goes on from the node before it
        // rather than from the head, or many files took quadratic time.
        CacheNode* after =
            lastInserted != nullptr && compare(lastInserted, node) <= 0 ? lastInserted : head;
        while (after->next != nullptr && compare(after->next, node) <= 0) after = after->next;
        // The new node sorts before the tail, so the search stopped at a node with a successor and
        // the tail stays. With keys 1, 5, 9 and 5 queued last, a 7 starts at 5, stops before 9 and
        // goes between them.
        node->next = after->next;
        after->next = node;
    }
    lastInserted = node;
    return true;
}

CacheNode* LogFileQueue::TakeFirst() {
    CacheNode* node = head;
    if (node == nullptr) return nullptr;
    head = node->next;
    if (head == nullptr) tail = nullptr;
    // The caller will delete the node, and the next Insert would otherwise compare with freed
    // memory.
    if (lastInserted == node) lastInserted = nullptr;
    node->next = nullptr;
    --count;
    // Subtracts what Insert added, so a node's size must not change while it is queued.
    bytes -= int64_t(node->size);
    return node;
}

void LogFileQueue::Clear() {
    while (CacheNode* node = TakeFirst()) delete node;
    count = 0;
    bytes = 0;
}
