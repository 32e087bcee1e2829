// Datasets: creation and registration, the ".set" file (load, append,
// conversion of the previous format) and the memory estimate (interning is
// mg_dataset_intern.cpp).
#include "logdb/mg_dataset.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_run_spread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "logdb/mg_crc32.h"
#include "logdb/mg_dataset_internal.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

namespace {

// Offsets of the fields the reader takes from the previous format's header.
constexpr size_t kPreviousTypeOffset = 0;
constexpr size_t kPreviousRootOffset = 16;
constexpr size_t kPreviousCountOffset = 52;

bool IsKnownType(int type) { return type >= DST_IPV4 && type <= DST_SINGLE; }

// Calls f.operator()<Kind>() for the tree kind of `type` (a known type).
template <class F>
int WithKind(int type, F&& f) {
    switch (type) {
        case DST_IPV4: return f.template operator()<AvlIpv4Kind>();
        case DST_STRING: return f.template operator()<AvlStringKind>();
        case DST_PAIR: return f.template operator()<AvlPairKeysKind>();
        case DST_TRIPLET: return f.template operator()<AvlTripletKeysKind>();
        default: return f.template operator()<AvlSingleKind>();
    }
}

}  // namespace

namespace dataset_detail {

std::string LabelOf(const DataSet* dataSet) {
    return dataSet->context ? dataSet->context->Label() : "";
}

const char* HandleOf(const DataSet* dataSet) {
    return dataSet->context ? dataSet->context->handle : "";
}

int LinkPending(DataSet* dataSet) {
    if (AvlAllLinked(dataSet->tree)) return RC_SUCCESS;
    return WithKind(dataSet->type, [&]<class Kind>() {
        if constexpr (kAvlLinked<Kind>)
            return AvlLinkPending<Kind>(dataSet->tree);
        else
            return int(RC_SUCCESS);
    });
}

uint32_t RootForJournal(DataSet* dataSet) {
    LinkPending(dataSet);
    return dataSet->tree.root;
}

}  // namespace dataset_detail

using namespace dataset_detail;

namespace {

int MakeTree(DataSet* dataSet, uint32_t pages) {
    return WithKind(dataSet->type,
                    [&]<class Kind>() { return MakeAvlPages<Kind>(dataSet->tree, pages); });
}

void ReleaseTree(DataSet* dataSet) {
    DataSetIndexRelease(dataSet->index, false);
    WithKind(dataSet->type, [&]<class Kind>() {
        ReleaseAvlPages<Kind>(dataSet->tree);
        return 0;
    });
}

// The kind whose node records the previous file format holds.
template <class Kind>
struct FileKindOf {
    using Type = Kind;
};
template <class Kind>
    requires(!kAvlLinked<Kind>)
struct FileKindOf<Kind> {
    using Type = typename Kind::LinkedKind;
};

// Bytes of a node record in the previous file format.
size_t FileNodeBytes(int type) {
    return size_t(WithKind(type, []<class Kind>() {
        return int(sizeof(typename FileKindOf<Kind>::Type::Node));
    }));
}

AvlPairKey KeyOf(const AvlPairNode& node) { return {node.first, node.second}; }
AvlTripletKey KeyOf(const AvlTripletNode& node) { return {node.first, node.second, node.third}; }

// Reads the previous format's `count` node records of a kind whose nodes
// carry no links: into a linked tree of the records' kind, which checks
// them as any tree read whole, then appended key by key in id order.
template <class Kind>
int LoadLinkedRecords(DataSet* dataSet, uint32_t count, uint32_t root, FILE* file,
                      uint32_t* crc) {
    using Linked = typename Kind::LinkedKind;
    PagedAvlTree records;
    int result = MakeAvlPages<Linked>(records, (count >> 8) + 1);
    if (result != RC_SUCCESS) return result;
    result = LoadAvlPages<Linked>(records, count, root, file, crc);
    for (uint32_t id = 1; id < count && result == RC_SUCCESS; ++id)
        result = AvlAppend<Kind>(dataSet->tree, KeyOf(*AvlNodeAt<Linked>(records, id))).result;
    ReleaseAvlPages<Linked>(records);
    return result;
}

// Makes a record with its fields set and no tree. Null when memory runs out.
DataSet* NewDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                    int32_t field3) {
    DataSet* dataSet = new (std::nothrow) DataSet{};
    if (!dataSet) return nullptr;
    memcpy(dataSet->tag, kDataSetTag, sizeof dataSet->tag);
    dataSet->type = type;
    dataSet->fieldIndex1 = field1;
    dataSet->fieldIndex2 = field2;
    dataSet->fieldIndex3 = field3;
    dataSet->context = context;
    dataSet->savedCount = 1;
    dataSet->stepIndex = -1;
    return dataSet;
}

// Appends the dataset to its array, growing it by the design's steps.
bool Register(std::vector<DataSet*>& list, uint32_t initial, DataSet* dataSet) {
    try {
        if (list.size() == list.capacity())
            list.reserve(list.capacity() == 0 ? initial : list.capacity() + kDataSetsGrowth);
        list.push_back(dataSet);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Puts the dataset into its context's array and appends its step.
bool RegisterDataSet(ProfileContext* context, DataSet* dataSet) {
    const bool single = dataSet->type == DST_IPV4 || dataSet->type == DST_STRING ||
                        dataSet->type == DST_SINGLE;
    std::vector<DataSet*>& list = single ? context->singleDataSets : context->multiDataSets;
    const uint32_t position = uint32_t(list.size());
    if (!Register(list, single ? kSingleDataSetsInitialCapacity : kMultiDataSetsInitialCapacity,
                  dataSet))
        return false;
    dataSet->stepIndex = int32_t(context->stepCount);
    if (single) {
        context->fields[size_t(dataSet->fieldIndex1)].dataSetIndex = int32_t(position);
        AppendProcessingStep(context, SingleFieldStepKind(context, dataSet->fieldIndex1),
                             uint32_t(dataSet->fieldIndex1), false);
    } else {
        AppendProcessingStep(context,
                             MultiFieldStepKind(context, dataSet->type, dataSet->fieldIndex1,
                                                dataSet->fieldIndex2, dataSet->fieldIndex3),
                             position, false);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Items on disk
// ---------------------------------------------------------------------------

template <class T>
bool Write(FILE* file, const T& value) {
    return fwrite(&value, 1, sizeof value, file) == sizeof value;
}

// Writes the items of ids [from, to) at the stream's position and adds
// their bytes to *size. 0, or 6 (journalled) when a write fails; *size then
// covers the items written before it.
int WriteItems(const DataSet* dataSet, FILE* file, uint32_t from, uint32_t to, uint64_t* size) {
    const PagedAvlTree& tree = dataSet->tree;
    for (uint32_t id = from; id < to; ++id) {
        switch (dataSet->type) {
            case DST_STRING: {
                const char* text = AvlNodeAt<AvlStringKind>(tree, id)->text;
                if (!text) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: null string found in dataset");
                    return RC_FILE_FORMAT;
                }
                const int32_t length = int32_t(strlen(text));
                if (!Write(file, length)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                            "ERROR: string length fwrite failed (len = %d)", length);
                    return RC_FILE_FORMAT;
                }
                if (fwrite(text, 1, size_t(length), file) != size_t(length)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: string fwrite failed");
                    return RC_FILE_FORMAT;
                }
                *size += sizeof length + size_t(length);
                break;
            }
            case DST_IPV4:
                if (!Write(file, AvlNodeAt<AvlIpv4Kind>(tree, id)->address)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: ip fwrite failed");
                    return RC_FILE_FORMAT;
                }
                *size += 4;
                break;
            case DST_SINGLE:
                if (!Write(file, AvlNodeAt<AvlSingleKind>(tree, id)->value)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: single fwrite failed");
                    return RC_FILE_FORMAT;
                }
                *size += 4;
                break;
            case DST_PAIR: {
                const AvlPairKeysNode& node = *AvlNodeAt<AvlPairKeysKind>(tree, id);
                const uint32_t item[2] = {node.first, node.second};
                if (!Write(file, item)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: pair fwrite failed");
                    return RC_FILE_FORMAT;
                }
                *size += sizeof item;
                break;
            }
            case DST_TRIPLET: {
                const AvlTripletKeysNode& node = *AvlNodeAt<AvlTripletKeysKind>(tree, id);
                const uint32_t item[3] = {node.first, node.second, node.third};
                if (!Write(file, item)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: triplet fwrite failed");
                    return RC_FILE_FORMAT;
                }
                *size += sizeof item;
                break;
            }
        }
    }
    return RC_SUCCESS;
}

// Writes the whole current-format file (header and every item) under a
// temporary name and puts it in place of `path`. savedCount and sizeWritten
// then describe it. 0 or 6 (journalled; the old file, if any, unchanged).
int WriteDataSetFile(DataSet* dataSet, const char* path) {
    FileRewrite rewrite;
    if (!rewrite.Open(path)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fopen failed opening data set file handle");
        return RC_FILE_FORMAT;
    }
    uint64_t size = 0;
    const int result = WriteDataSetImage(dataSet, rewrite.Stream(), &size);
    if (result != RC_SUCCESS) return result;
    if (!rewrite.Commit()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "ERROR: failed to put data set file '%s' in place (errno = %d)", path, errno);
        return RC_FILE_FORMAT;
    }
    dataSet->sizeWritten = size;
    dataSet->sizeSynced = size;  // the rewrite forced it to disk
    dataSet->savedCount = AvlNextIndex(dataSet->tree);
    return RC_SUCCESS;
}

// How reading one item ended.
enum class ItemRead { kItem, kEnd, kBroken };

// Reads `bytes` of an item: kEnd when the file ends before its first byte
// (and `atStart`), kBroken when it ends inside it.
ItemRead ReadPart(FILE* file, void* data, size_t bytes, bool atStart) {
    const size_t got = fread(data, 1, bytes, file);
    if (got == bytes) return ItemRead::kItem;
    return got == 0 && atStart && feof(file) ? ItemRead::kEnd : ItemRead::kBroken;
}

// Reads the items of a current-format file up to its end and interns them.
// A file that ends inside an item keeps what came before (journalled). 0;
// 6 for a corrupt string length or an item that repeats a value; 2 when an
// item cannot be interned.
int LoadItems(DataSet* dataSet, FILE* file) {
    std::vector<char> text(size_t(kDataSetMaxStringLength) + 1);
    for (;;) {
        const uint32_t expected = AvlNextIndex(dataSet->tree);
        uint32_t id = 0;
        size_t bytes = 0;
        const char* broken = nullptr;
        bool skipped = false;
        ItemRead read = ItemRead::kItem;
        switch (dataSet->type) {
            case DST_STRING: {
                int32_t length = 0;
                read = ReadPart(file, &length, sizeof length, true);
                if (read != ItemRead::kItem) {
                    broken = "Unexpected fread failure while reading dataset string item length.";
                    break;
                }
                if (length < 0 || length > kDataSetMaxStringLength) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: string length is corrupt: %d",
                            length);
                    return RC_FILE_FORMAT;
                }
                read = ReadPart(file, text.data(), size_t(length), false);
                if (read != ItemRead::kItem) {
                    broken = "Unexpected fread failure while reading dataset string item.";
                    break;
                }
                text[size_t(length)] = '\0';
                bytes = sizeof length + size_t(length);
                // An empty text adds nothing and takes no id.
                skipped = text[0] == '\0';
                if (!skipped) id = StringToId(dataSet, text.data(), length);
                break;
            }
            case DST_IPV4:
            case DST_SINGLE: {
                uint32_t value = 0;
                read = ReadPart(file, &value, sizeof value, true);
                if (read != ItemRead::kItem) {
                    broken = dataSet->type == DST_IPV4
                                 ? "Unexpected fread failure while reading ip dataset."
                                 : "Unexpected fread failure while reading single dataset.";
                    break;
                }
                bytes = sizeof value;
                id = dataSet->type == DST_IPV4 ? IpToId(dataSet, value) : SingleToId(dataSet, value);
                break;
            }
            case DST_PAIR: {
                uint32_t item[2];
                read = ReadPart(file, item, sizeof item, true);
                if (read != ItemRead::kItem) {
                    broken = "Unexpected fread failure while reading pair dataset.";
                    break;
                }
                bytes = sizeof item;
                id = PairToId(dataSet, item[0], item[1]);
                break;
            }
            case DST_TRIPLET: {
                uint32_t item[3];
                read = ReadPart(file, item, sizeof item, true);
                if (read != ItemRead::kItem) {
                    broken = "Unexpected fread failure while reading triplet dataset.";
                    break;
                }
                bytes = sizeof item;
                id = TripletToId(dataSet, item[0], item[1], item[2]);
                break;
            }
        }
        if (read == ItemRead::kEnd) return RC_SUCCESS;
        if (read == ItemRead::kBroken) {
            JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS, "%s", broken);
            return RC_SUCCESS;
        }
        if (!skipped) {
            if (id == 0) return RC_OUT_OF_MEMORY;  // journalled by the interning
            // Items are distinct and in id order: a value met again would
            // shift every later id onto another value.
            if (id != expected) {
                JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                           "ERROR: data set item %u repeats the value of id %u", expected, id);
                return RC_FILE_FORMAT;
            }
        }
        dataSet->sizeWritten += bytes;
    }
}

// The file's type must be the one the dataset was made for: its items
// would be read as another kind of value otherwise.
bool CheckFileType(const DataSet* dataSet, int32_t type) {
    if (!IsKnownType(type)) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: invalid data set type encountered in file: %d", type);
        return false;
    }
    if (type != dataSet->type) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: data set file holds type %d, not type %d", type, dataSet->type);
        return false;
    }
    return true;
}

int LoadCurrentFormat(DataSet* dataSet, FILE* file) {
    dataSet->sizeWritten = kDataSetVersionSize;
    int32_t header[4];
    if (fread(header, 1, sizeof header, file) != sizeof header) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "Failed to read correct header in LoadDataSet()");
        return RC_FILE_FORMAT;
    }
    dataSet->sizeWritten = kDataSetFileStart;
    if (!CheckFileType(dataSet, header[0])) return RC_FILE_FORMAT;
    int result = MakeTree(dataSet, 1);
    if (result != RC_SUCCESS) return result;
    result = LoadItems(dataSet, file);
    if (result != RC_SUCCESS) {
        ReleaseTree(dataSet);
        return result;
    }
    dataSet->savedCount = std::max(AvlNextIndex(dataSet->tree), 1u);
    if (dataSet->context && dataSet->context->owner)
        dataSet->context->owner->dbDiskDataSets += int64_t(dataSet->sizeWritten);
    return RC_SUCCESS;
}

int LoadPreviousFormat(DataSet* dataSet, FILE* file) {
    uint8_t header[kDataSetPreviousHeaderSize];
    if (fread(header, 1, sizeof header, file) != sizeof header) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "Failed to read correct # of objects in LoadDataSet()");
        return RC_FILE_FORMAT;
    }
    uint32_t crc = Crc32(header, sizeof header);
    int32_t type;
    uint32_t root, count;
    memcpy(&type, header + kPreviousTypeOffset, sizeof type);
    memcpy(&root, header + kPreviousRootOffset, sizeof root);
    memcpy(&count, header + kPreviousCountOffset, sizeof count);
    if (!CheckFileType(dataSet, type)) return RC_FILE_FORMAT;
    // The count decides the memory taken: the file must hold the node
    // records (and, for strings, a length per node) and the checksum first.
    const uint64_t least =
        uint64_t(count) * (FileNodeBytes(type) + (type == DST_STRING ? sizeof(int32_t) : 0)) +
        sizeof crc;
    if (!AvlFileHolds(file, least)) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "Failed to read correct # of objects in LoadDataSet()");
        return RC_FILE_FORMAT;
    }
    int result = MakeTree(dataSet, (count >> 8) + 1);
    if (result != RC_SUCCESS) return result;
    result = WithKind(type, [&]<class Kind>() {
        if constexpr (kAvlLinked<Kind>)
            return LoadAvlPages<Kind>(dataSet->tree, count, root, file, &crc);
        else
            return LoadLinkedRecords<Kind>(dataSet, count, root, file, &crc);
    });
    if (result != RC_SUCCESS) {
        ReleaseTree(dataSet);  // a linked tree released its pages itself
        return result == RC_OUT_OF_MEMORY ? result : RC_FILE_FORMAT;
    }
    uint32_t stored = 0;
    if (fread(&stored, 1, sizeof stored, file) != sizeof stored) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "Failed to read correct # of objects in LoadDataSet()");
        ReleaseTree(dataSet);
        return RC_FILE_FORMAT;
    }
    if (stored != crc) {
        JOURNAL_AT("LoadDataSet", JL_ALW, JS_ERRO, JC_DATAS, "ERROR: data set file is corrupt");
        ReleaseTree(dataSet);
        return RC_FILE_FORMAT;
    }
    // The index of a tree read whole is built from its nodes; should that
    // fail for want of memory, the first interning tries again.
    WithKind(type, [&]<class Kind>() {
        return int(DataSetIndexMakeRoom<Kind>(dataSet->index, dataSet->tree));
    });
    // Nothing of it counts as saved: the caller writes the file anew.
    dataSet->savedCount = 0;
    dataSet->sizeWritten = 0;
    return RC_SUCCESS;
}

// Opens the persistent handle of an existing file and positions it after
// the last whole item, cutting off whatever follows it (the partial item of
// an interrupted append). 0 or 6 (journalled).
int OpenForAppending(DataSet* dataSet, const char* path, FILE** out) {
    FILE* file = nullptr;
    const int opened = OpenDatabaseFile(dataSet->context, 0, DFK_DATASET, DFM_UPDATE, dataSet,
                                        &file, nullptr, false);
    if (opened != DFR_OPENED) {
        // A file created here would lack its header: it went away meanwhile.
        if (file) {
            fclose(file);
            MgxFile_Remove(path);
        }
        JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: fopen failed opening data set file handle");
        return RC_FILE_FORMAT;
    }
    off_t length = -1;
    if (fseeko(file, 0, SEEK_END) == 0) length = ftello(file);
    if (length >= 0 && uint64_t(length) > dataSet->sizeWritten) {
        JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "Data set file '%s' cut back from %lld to %llu bytes after its last whole item: "
                   "the values after id %u were lost and their ids will be given out again",
                   path, static_cast<long long>(length),
                   static_cast<unsigned long long>(dataSet->sizeWritten),
                   AvlNextIndex(dataSet->tree) - 1);
        if (!MgxFile_Truncate(file, dataSet->sizeWritten)) {
            fclose(file);
            JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: ftruncate failed creating data set (errno = %d)", errno);
            return RC_FILE_FORMAT;
        }
    }
    if (length < 0 || fseeko(file, off_t(dataSet->sizeWritten), SEEK_SET) != 0) {
        fclose(file);
        JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: fseek failed creating data set");
        return RC_FILE_FORMAT;
    }
    *out = file;
    return RC_SUCCESS;
}

// Reads the dataset's file, or writes it anew when there is none or it was
// in the previous format, and opens it for appending. 0, 2 or 6.
int LoadOrStartFile(DataSet* dataSet) {
    ProfileContext* context = dataSet->context;
    char path[kDatabasePathSize] = "";
    FILE* file = nullptr;
    bool current = false;  // the file on disk is whole and in the current format
    if (OpenDatabaseFile(context, 0, DFK_DATASET, DFM_READ, dataSet, &file, path, false) ==
        DFR_OPENED) {
        const int result = LoadDataSet(dataSet, file);
        if (result != RC_SUCCESS) return result;
        current = dataSet->savedCount != 0;
    } else if (OpenDatabaseFile(context, 0, DFK_DATASET, DFM_EXISTS, dataSet, nullptr, path,
                                false) == DFR_OPENED) {
        // There, but not readable: never replace it by an empty file.
        JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: fopen failed opening data set file handle");
        return RC_FILE_FORMAT;
    }
    if (!dataSet->tree.pages) {
        const int result = MakeTree(dataSet, 1);
        if (result != RC_SUCCESS) return result;
    }
    if (!current) {
        if (!RewritePathFits(path, kDatabasePathSize)) {
            JOURNAL_AT("CreateDataSet", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: fopen failed opening data set file handle");
            return RC_FILE_FORMAT;
        }
        const int result = WriteDataSetFile(dataSet, path);
        if (result != RC_SUCCESS) return result;
        if (context->owner) context->owner->dbDiskDataSets += int64_t(dataSet->sizeWritten);
    }
    const int result = OpenForAppending(dataSet, path, &file);
    if (result != RC_SUCCESS) return result;
    if (context->persistDataSetFileHandles)
        dataSet->file = file;
    else
        fclose(file);
    return RC_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

DataSetBatch::~DataSetBatch() {
    for (DataSet* dataSet : m_dataSets) FreeDataSet(dataSet);
}

ResultCode DataSetBatch::Add(int type, int32_t field1, int32_t field2, int32_t field3) {
    if (!IsKnownType(type)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: invalid data set type encountered in file: %d",
                type);
        return RC_FILE_FORMAT;
    }
    if (m_context->stepCount + Pending() >= kMaxProcessingSteps) return RC_INVALID_SETTING;
    CreateDataSetSpaces();
    DataSet* dataSet = NewDataSet(m_context, type, field1, field2, field3);
    try {
        if (dataSet) m_dataSets.push_back(dataSet);
    } catch (const std::bad_alloc&) {
        FreeDataSet(dataSet);
        dataSet = nullptr;
    }
    if (!dataSet) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "Out of memory in CreateDataSet()");
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

ResultCode DataSetBatch::Create(bool load) {
    const size_t count = m_dataSets.size();
    std::vector<int> results;
    try {
        results.resize(count);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    // On a helper thread nothing may be thrown: a load that runs out of
    // memory where it uses the C++ library fails like one that the spaces
    // refuse.
    auto start = [&](size_t i) {
        try {
            results[i] = load ? LoadOrStartFile(m_dataSets[i]) : MakeTree(m_dataSets[i], 1);
        } catch (const std::bad_alloc&) {
            results[i] = RC_OUT_OF_MEMORY;
        }
    };
    // Reading a file (interning its every item) or writing a new one takes
    // far longer than making an empty tree.
    if (load && count > 1)
        RunSpread(count, SpreadThreadCount(kLoadThreads), start);
    else
        for (size_t i = 0; i < count; ++i) start(i);
    ResultCode first = RC_SUCCESS;
    size_t registered = 0;
    for (; registered < count; ++registered) {
        int result = results[registered];
        if (result == RC_SUCCESS && !RegisterDataSet(m_context, m_dataSets[registered]))
            result = RC_OUT_OF_MEMORY;
        if (result != RC_SUCCESS) {
            first = ResultCode(result);
            break;
        }
    }
    // The context owns those registered; the others are freed.
    m_dataSets.erase(m_dataSets.begin(), m_dataSets.begin() + ptrdiff_t(registered));
    for (DataSet* dataSet : m_dataSets) FreeDataSet(dataSet);
    m_dataSets.clear();
    return first;
}

ResultCode CreateDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                         int32_t field3, bool load) {
    DataSetBatch batch(context);
    const ResultCode added = batch.Add(type, field1, field2, field3);
    return added != RC_SUCCESS ? added : batch.Create(load);
}

ResultCode CreateTempDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                             int32_t field3, DataSet** out) {
    *out = nullptr;
    if (!IsKnownType(type)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: invalid data set type encountered in file: %d",
                type);
        return RC_FILE_FORMAT;
    }
    CreateDataSetSpaces();
    DataSet* dataSet = NewDataSet(context, type, field1, field2, field3);
    if (!dataSet) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "Out of memory in CreateDataSet()");
        return RC_OUT_OF_MEMORY;
    }
    const int result = MakeTree(dataSet, 1);
    if (result != RC_SUCCESS) {
        FreeDataSet(dataSet);
        return ResultCode(result);
    }
    *out = dataSet;
    return RC_SUCCESS;
}

void FreeDataSet(DataSet* dataSet) {
    if (!dataSet) return;
    if (dataSet->file) {
        fclose(dataSet->file);
        dataSet->file = nullptr;
    }
    ReleaseTree(dataSet);
    dataSet->tag[0] = '!';
    delete dataSet;
}

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

int LoadDataSet(DataSet* dataSet, FILE* file) {
    dataSet->sizeWritten = 0;
    char version[kDataSetVersionSize + 1] = {};
    int result;
    if (fread(version, 1, kDataSetVersionSize, file) != kDataSetVersionSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "Failed reading dataset version");
        result = RC_FILE_FORMAT;
    } else if (memcmp(version, kDataSetVersion, kDataSetVersionSize) == 0) {
        result = LoadCurrentFormat(dataSet, file);
    } else if (memcmp(version, kDataSetPreviousVersion, kDataSetVersionSize) == 0) {
        result = LoadPreviousFormat(dataSet, file);
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "Failed verifying dataset version: %s", version);
        result = RC_FILE_FORMAT;
    }
    fclose(file);
    return result;
}

int WriteDataSetImage(const DataSet* dataSet, FILE* file, uint64_t* size) {
    *size = 0;
    if (fwrite(kDataSetVersion, 1, kDataSetVersionSize, file) != kDataSetVersionSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "ERROR: fwrite failed writing data set version string: %s", kDataSetVersion);
        return RC_FILE_FORMAT;
    }
    const int32_t header[4] = {dataSet->type, dataSet->fieldIndex1, dataSet->fieldIndex2,
                               dataSet->fieldIndex3};
    if (!Write(file, header)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fwrite failed writing data set header");
        return RC_FILE_FORMAT;
    }
    *size = kDataSetFileStart;
    return WriteItems(dataSet, file, 1, AvlNextIndex(dataSet->tree), size);
}

int SaveDataSet(DataSet* dataSet) {
    if (!dataSet) return RC_SUCCESS;
    ProfileContext* context = dataSet->context;
    const int32_t first = dataSet->fieldIndex1;
    if (context && first >= 0 && size_t(first) < context->fields.size() &&
        (context->fields[size_t(first)].flags & DFF_CALCULATED_FIELD))
        return RC_SUCCESS;
    const uint32_t next = AvlNextIndex(dataSet->tree);
    if (dataSet->savedCount >= next) return RC_SUCCESS;

    FILE* file = dataSet->file;
    if (!file) {
        char path[kDatabasePathSize] = "";
        const int opened =
            OpenDatabaseFile(context, 0, DFK_DATASET, DFM_UPDATE, dataSet, &file, path, false);
        if (opened != DFR_OPENED) {
            // A file made here would lack its header: it went away meanwhile.
            if (file) {
                fclose(file);
                MgxFile_Remove(path);
            }
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fopen failed writing data set");
            return RC_FILE_FORMAT;
        }
    }
    // Also with a kept handle: after a failed save the position is unknown.
    int result = RC_SUCCESS;
    if (fseeko(file, off_t(dataSet->sizeWritten), SEEK_SET) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fseek failed writing data set");
        result = RC_FILE_FORMAT;
    }
    uint64_t size = dataSet->sizeWritten;
    if (result == RC_SUCCESS) result = WriteItems(dataSet, file, dataSet->savedCount, next, &size);
    // The items leave the process now: ids handed out are referenced by
    // records written after this flush.
    if (result == RC_SUCCESS && fflush(file) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fflush failed writing data set");
        result = RC_FILE_FORMAT;
    }
    if (!dataSet->file && fclose(file) != 0 && result == RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "ERROR: fclose failed writing data set");
        result = RC_FILE_FORMAT;
    }
    if (result != RC_SUCCESS) return result;
    dataSet->sizeWritten = size;
    // Released last: DataSetSavedCount may be read without the step lock.
    std::atomic_ref<uint32_t>(dataSet->savedCount).store(next, std::memory_order_release);
    return RC_SUCCESS;
}

int SyncDataSet(DataSet* dataSet) {
    if (!dataSet || dataSet->sizeWritten == dataSet->sizeSynced) return RC_SUCCESS;
    char path[kDatabasePathSize] = "";
    OpenDatabaseFile(dataSet->context, 0, DFK_DATASET, DFM_EXISTS, dataSet, nullptr, path, false);
    const bool synced = dataSet->file ? MgxFile_Sync(dataSet->file) : MgxFile_SyncPath(path);
    if (!synced) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "ERROR: failed to force data set file '%s' to disk (errno = %d)", path, errno);
        return RC_FILE_FORMAT;
    }
    dataSet->sizeSynced = dataSet->sizeWritten;
    return RC_SUCCESS;
}

uint32_t DataSetSavedCount(const DataSet* dataSet) {
    return std::atomic_ref<uint32_t>(const_cast<DataSet*>(dataSet)->savedCount)
        .load(std::memory_order_acquire);
}

const PagedAvlTree& OrderedDataSetTree(const DataSet* dataSet) {
    // The dataset is the caller's to change under its step lock; linking
    // is the part of interning that was put off until now.
    LinkPending(const_cast<DataSet*>(dataSet));
    return dataSet->tree;
}

// ---------------------------------------------------------------------------
// Names and figures
// ---------------------------------------------------------------------------

char* FormatDataSetFieldIds(const DataSet* dataSet, char* buffer) {
    int length = snprintf(buffer, kDataSetFieldIdsSize, "%02d", dataSet->fieldIndex1);
    for (int32_t field : {dataSet->fieldIndex2, dataSet->fieldIndex3}) {
        if (field == -1) continue;
        length += snprintf(buffer + length, kDataSetFieldIdsSize - size_t(length), "%02d", field);
    }
    return buffer;
}

void EstimateDataSetMemory(ProfileContext* context) {
    int64_t total = 0;
    for (const std::vector<DataSet*>* list : {&context->singleDataSets, &context->multiDataSets}) {
        for (const DataSet* dataSet : *list) {
            // The string pages grow under the writer's step lock.
            OptionalStepLock hold(context, dataSet->stepIndex);
            const int64_t pages = int64_t(AvlNextIndex(dataSet->tree) >> kAvlPageShift);
            switch (dataSet->type) {
                case DST_IPV4:
                case DST_SINGLE: total += pages * kEstimate20BytePage + kEstimatePerDataSet; break;
                case DST_STRING:
                    total += pages * kEstimate24BytePage + kEstimatePerDataSet +
                             int64_t(dataSet->tree.strings.pageCount) * kEstimatePerStringPage;
                    break;
                case DST_PAIR: total += pages * kEstimate8BytePage + kEstimatePerDataSet; break;
                case DST_TRIPLET: total += pages * kEstimate12BytePage + kEstimatePerDataSet; break;
            }
        }
    }
    if (context->owner) context->owner->dbMemory = total;
}
