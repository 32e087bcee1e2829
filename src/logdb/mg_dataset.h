// Datasets: the value dictionaries of a log database. A dataset interns the
// values of one database field, or the id combinations of two or three
// fields, into dense 32-bit ids handed out 1, 2, 3 ... in the order in which
// values first occur, so that hour records and counters tables store ids
// instead of values. Id 0 means "no value" and is also the result of every
// failure. A value keeps its id for the life of the database (only the
// database rebuild renumbers); nothing is ever removed.
//
// The dictionary is the paged AVL tree (mg_pagedavl_*) of the dataset's
// type; a value's id is its node index. A hash index beside it
// (mg_dataset_index.h) finds known values without walking the tree; a new
// value is appended as the next node at once and linked into the tree's key
// order only before the next operation that needs the order (the walks and
// searches of mg_dataset_lookup.h, which call OrderedDataSetTree). Linking
// in id order gives the very tree that linking on arrival would have. Pair
// and triplet datasets keep their nodes' keys only, never linked (see
// AvlPairKeysKind): their index alone finds values, and the pairs of a
// first id are found through an order kept beside them (pairOrder).
//
//   type  name     item                                      tree kind
//   0     IPv4     u32 address, first octet most significant  AvlIpv4Kind
//   1     string   text of 1 to 8191 bytes                    AvlStringKind
//   2     pair     two u32 ids (first, second)                AvlPairKeysKind
//   3     triplet  three u32 ids                              AvlTripletKeysKind
//   4     single   u32 value (report queries' own datasets)   AvlSingleKind
//
// Every dataset field has a single-field dataset (type 0 for IP fields, else
// 1); each database.multi_datasets entry a pair or triplet of the member
// fields' ids. Report queries make temporary datasets (CreateTempDataSet) of
// their own, without a file.
//
// Dataset file "<fields>.set" in the database directory (named by
// OpenDatabaseFile kind DFK_DATASET), little-endian:
//   0   12  "VERSION_4.00" (no NUL)
//   12  4   i32 type
//   16  4   i32 field index 1
//   20  4   i32 field index 2 (-1 when none)
//   24  4   i32 field index 3 (-1 when none)
//   28  ... the items of ids 1, 2, 3 ... in id order, up to the end of the
//           file: string = i32 length (1..8191) and that many bytes, no NUL;
//           IPv4 and single = u32; pair = 2 x u32; triplet = 3 x u32.
// No count, no checksum. Loading re-interns every item in order, so each
// value gets its old id back. New ids are appended by SaveDataSet.
//
// The previous format ("VERSION_3.00": a 96-byte header, the tree's node
// records, for strings one item per node, and a CRC-32 of everything after
// the version) is read and converted on load: the new file is written under
// a temporary name, forced to disk and renamed over the old one, so a crash
// leaves either file whole.
//
// A file that ends inside an item (a crash during an append) loads the
// items before it; the file is then cut back to its last whole item
// (journalled), so later appends follow whole items. The ids of the lost
// values are given out again.
//
// Concurrency. Interning into one dataset, SaveDataSet, the look-ups and
// walks of mg_dataset_lookup.h (which use the index, and link pending nodes
// into the tree) are serialised by the caller with the database context's
// step lock of the dataset's processing step (DataSet::stepIndex; temporary
// datasets belong to one report task). The id-to-value reads of
// mg_dataset_lookup.h may run beside that writer: they take only the tree's
// page-table spin word for each read and read nodes' key fields, which
// never change once the node is published; linking changes links and
// balances only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/mg_result.h"
#include "logdb/mg_dataset_index.h"
#include "logdb/mg_pagedavl_template.h"

class ProfileContext;

// Dataset types.
enum DataSetType : int32_t {
    DST_IPV4 = 0,
    DST_STRING = 1,
    DST_PAIR = 2,
    DST_TRIPLET = 3,
    DST_SINGLE = 4,  // report queries' temporary datasets
};

// The context's dataset arrays start with room for these many and grow by
// the step.
constexpr uint32_t kSingleDataSetsInitialCapacity = 25;
constexpr uint32_t kMultiDataSetsInitialCapacity = 50;
constexpr uint32_t kDataSetsGrowth = 10;
// Heap tag of a dataset record; the first byte becomes '!' when it is freed.
constexpr const char kDataSetTag[8] = "=DATSET";
// Room for the field part of a dataset's file names ("%02d" of up to three
// field indexes) and its terminator.
constexpr size_t kDataSetFieldIdsSize = 40;
// Longest text a string dataset holds; longer texts are kept as their first
// 8188 bytes and "...".
constexpr int32_t kDataSetMaxStringLength = int32_t(kAvlMaxStringLength);
// The version text of the current and of the previous file format (12
// bytes, no NUL), and the sizes of their headers after it.
constexpr const char kDataSetVersion[] = "VERSION_4.00";
constexpr const char kDataSetPreviousVersion[] = "VERSION_3.00";
constexpr size_t kDataSetVersionSize = 12;
constexpr size_t kDataSetHeaderSize = 16;
constexpr size_t kDataSetPreviousHeaderSize = 96;
// The current format's bytes ahead of the first item.
constexpr uint64_t kDataSetFileStart = kDataSetVersionSize + kDataSetHeaderSize;
// Bytes that EstimateDataSetMemory counts per 256 ids (a node page and its
// page-table share), per dataset, and per string page.
constexpr int64_t kEstimate8BytePage = 2056;
constexpr int64_t kEstimate12BytePage = 3080;
constexpr int64_t kEstimate20BytePage = 5128;
constexpr int64_t kEstimate24BytePage = 6152;
constexpr int64_t kEstimatePerDataSet = 128;
constexpr int64_t kEstimatePerStringPage = 8208;

struct DataSet {
    char tag[8];
    int32_t type;         // DataSetType
    int32_t fieldIndex1;  // positions in the field table; -1 unused
    int32_t fieldIndex2;
    int32_t fieldIndex3;
    ProfileContext* context;
    // The persistent handle of the ".set" file while the database keeps
    // dataset files open, else null.
    FILE* file;
    // Byte position after the last whole item on disk: where the next save
    // appends.
    uint64_t sizeWritten;
    // Bytes of the file forced to disk by this process (SyncDataSet): a
    // resume point syncs the file when sizeWritten passes it.
    uint64_t sizeSynced;
    // Ids below it are on disk (1 for a dataset without items).
    uint32_t savedCount;
    // The processing step (and step lock) that guards the dataset; -1 for a
    // temporary dataset.
    int32_t stepIndex;
    // The dictionary: the tree of the type's kind.
    PagedAvlTree tree;
    // Finds known values of the tree; memory only.
    DataSetIndex index;
    // Texts an address dataset turned away since it was made. A log of
    // IPv6 clients has one on nearly every line, so only the first and
    // each doubling of the count are journalled.
    uint64_t refusedAddresses;
    // Pair datasets: the ids 1 .. pairOrder.size() sorted by their pairs,
    // made by the first look-up of the pairs of a first id and brought up
    // to date by each later one (under the step lock).
    std::vector<uint32_t> pairOrder;
};

// Creates a dataset of `type` for the fields (-1 where unused) of `context`
// and registers it: types 0, 1 and 4 in the single-field array (the field's
// row gets its position), 2 and 3 in the multi-field array, and appends the
// processing step its fields ask for (whose number becomes the dataset's
// stepIndex). With `load`, the ".set" file is read when it exists (the
// previous format converted) or made anew, and kept open when the database
// keeps dataset files open. The context owns the dataset (FreeDataSet).
// Returns 0; 2 when memory runs out; 6 for a damaged or unusable file or an
// unknown type (journalled); 27 when the context has no room for the step
// (the builders check first). Nothing is registered on failure.
ResultCode CreateDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                         int32_t field3, bool load);

// Datasets created together, as a database's builders make them when it
// loads: Add checks and makes each as CreateDataSet does, Create reads or
// starts all their files at once on up to kLoadThreads threads (a restart
// waits for the largest file rather than for all of them one after
// another), then registers them in the order they were added. The batch
// frees whatever it has not registered. Used by one thread.
class DataSetBatch {
public:
    // Threads that read or start the files of a batch at most.
    static constexpr size_t kLoadThreads = 8;

    explicit DataSetBatch(ProfileContext* context) : m_context(context) {}
    ~DataSetBatch();
    DataSetBatch(const DataSetBatch&) = delete;
    DataSetBatch& operator=(const DataSetBatch&) = delete;

    // The datasets added and not yet created: each will append one step.
    uint32_t Pending() const { return uint32_t(m_dataSets.size()); }
    // 0; 2 when memory runs out; 6 for an unknown type (both journalled);
    // 27 when the context has no room for one more step.
    ResultCode Add(int type, int32_t field1, int32_t field2, int32_t field3);
    // Creates and registers what was added, as CreateDataSet with `load`
    // would one after another. 0, or the first failure in the order added
    // (CreateDataSet's results): the datasets before it stay registered,
    // it and the rest are freed. The batch is empty afterwards.
    ResultCode Create(bool load);

private:
    ProfileContext* m_context;
    std::vector<DataSet*> m_dataSets;
};

// An unregistered in-memory dataset of `type` with one page and no file, in
// *out (the caller frees it with FreeDataSet). 0; 2 (journalled) when
// memory runs out; 6 for an unknown type.
ResultCode CreateTempDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                             int32_t field3, DataSet** out);
// Closes the dataset's file, releases its tree, marks the tag and frees the
// record; nothing for null. No other thread may use the dataset.
void FreeDataSet(DataSet* dataSet);

// Reads the dataset file `file` (opened for reading at its start; closed
// here in every case) into `dataSet`, which holds no tree yet. Current
// format: every item interned in order, savedCount = next index and
// sizeWritten = the bytes of the whole items read; the file's type must be
// the dataset's. Previous format: the tree read as stored, checked and
// checksummed, savedCount 0 and sizeWritten 0 to tell CreateDataSet to
// write the file anew. 0; 6 for a damaged file (journalled; the tree
// released); 2 when memory runs out.
int LoadDataSet(DataSet* dataSet, FILE* file);
// Writes the whole current-format image of the dataset (version, header and
// the items of every id) to `file` at its position, and its byte count into
// *size. For writers that place the file themselves (the database
// optimiser). 0, or 6 when a write fails (journalled; *size covers what was
// written). The caller serialises it with the dataset's writers.
int WriteDataSetImage(const DataSet* dataSet, FILE* file, uint64_t* size);
// Appends the items of ids savedCount .. next index - 1 to the ".set" file
// at sizeWritten and writes them out to the system; savedCount then equals
// the next index. Nothing (0) for null, for a dataset whose first field is
// a calculated field, or when nothing is new. 6 when the file cannot be
// opened, positioned or written (journalled): savedCount and sizeWritten
// stay as they were, so the next save writes the same items again at the
// same place. Caller holds the dataset's step lock.
int SaveDataSet(DataSet* dataSet);
// Forces the items saved since the last sync to disk (nothing when there are
// none): a power cut then keeps every id a record written before could hold.
// 0, or 6 (journalled "ERROR: failed to force data set file '%s' to disk
// (errno = %d)"). Caller holds the dataset's step lock.
int SyncDataSet(DataSet* dataSet);
// The dataset's savedCount: every id below it is in the ".set" file. May be
// read without the step lock, beside a SaveDataSet (which raises it only
// once the items have left the process).
uint32_t DataSetSavedCount(const DataSet* dataSet);

// Interning: the id of the value, added when new; 0 for a dataset of
// another type and on failure. Caller holds the dataset's step lock.
//
// StringToId: string datasets take the text (NUL-terminated; `length` only
// tells 0 from not 0), IPv4 datasets a dotted address text. 0 for length
// 0, an empty text, a null text (journalled) or a text that is no address.
uint32_t StringToId(DataSet* dataSet, const char* text, int32_t length);
uint32_t IpToId(DataSet* dataSet, uint32_t address);   // type 0
uint32_t SingleToId(DataSet* dataSet, uint32_t value);  // type 4
uint32_t PairToId(DataSet* dataSet, uint32_t first, uint32_t second);  // type 2
// PairToId with *isNew 1 when this call added the pair (0 otherwise, also
// on failure).
uint32_t PairToId_FlagNew(DataSet* dataSet, uint32_t first, uint32_t second, int* isNew);
uint32_t TripletToId(DataSet* dataSet, uint32_t first, uint32_t second, uint32_t third);  // 3

// Runs of values for the log entry processor: ids[i] is what StringToId
// (texts[i], lengths[i]), or PairToId / TripletToId (keys[i][0..1] /
// keys[i][0..2], by the dataset's type), gives, the values interned in
// order, so ids and files come out as with one call per value; what each
// value's look-up reads is fetched into the cache ahead of its turn.
// MultiKeysToIds gives ids 0 for a dataset of another type. Caller holds
// the dataset's step lock.
void StringsToIds(DataSet* dataSet, const char* const* texts, const int32_t* lengths,
                  uint32_t count, uint32_t* ids);
void MultiKeysToIds(DataSet* dataSet, const uint32_t (*keys)[3], uint32_t count, uint32_t* ids);

// The dataset's tree with every value linked into its key order, for the
// walks and searches that follow links. Linking changes no value or id,
// only links and balances, which is why it is allowed on a const dataset;
// the caller holds the dataset's step lock (as every walk's caller does).
const PagedAvlTree& OrderedDataSetTree(const DataSet* dataSet);

// The field part of the dataset's file names ("%02d" per used field index,
// run together) into buffer (kDataSetFieldIdsSize bytes); returns buffer.
char* FormatDataSetFieldIds(const DataSet* dataSet, char* buffer);
// Stores the estimated bytes held by all datasets of the context in its
// owner's dbMemory. Takes each dataset's step lock in turn, so the caller
// must hold none.
void EstimateDataSetMemory(ProfileContext* context);
