// The read side of datasets (mg_dataset.h): ids back to values (reports
// print every key and detail field through these), the id of a value
// without adding it (filters, merging), the pairs that share a first id, and
// walks over all values in order (the browser's field value lists). None of
// these changes a dataset.
//
// Locks:
//   - IdToString, IdToIp, IdToPair, IdToTriplet run beside the dataset's
//     writer without its step lock: they take only the tree's page-table
//     spin word for the read through the page table, and read a node's key
//     fields, which never change once the node is published.
//   - LookupStringId, LookupSingleId, LookupPairId take the step lock whose
//     number they are given for the search through the dataset's hash
//     index (spinning briefly, then yielding); with -1 the caller holds it.
//   - CollectPairSecondIds and the Enumerate walks take no lock: the caller
//     holds the dataset's step lock for the whole call. They first bring
//     the order up to date with the values interned since the last ordered
//     operation (the walks link them into the tree, OrderedDataSetTree; the
//     pairs go into the pair order), which only the step lock's holder may
//     do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "logdb/mg_pagedavl_template.h"

class DBObscureField;
class ProfileContext;
struct DataSet;

// Bytes of the buffer IdToString may format an address into.
constexpr size_t kIdToStringBufferSize = 16;
// What IdToString gives for an id that names no value.
constexpr const char kNoValueText[] = "-";

// The text of `id`: for a string dataset the stored text itself (not a
// copy; valid as long as the dataset); for an IPv4 or single dataset the
// value written as "a.b.c.d" (most significant byte first) into `buffer`
// (kIdToStringBufferSize bytes), which is returned. kNoValueText for id 0,
// an id not below the next index, and for pair and triplet datasets.
const char* IdToString(const DataSet* dataSet, uint32_t id, char* buffer);
// The value of `id` in an IPv4 or single dataset; 0 for an invalid id or
// another type.
uint32_t IdToIp(const DataSet* dataSet, uint32_t id);
// The ids of pair `id`: 0, or 1 (outputs untouched) for an invalid id or a
// dataset that is not a pair dataset.
int IdToPair(const DataSet* dataSet, uint32_t id, uint32_t* first, uint32_t* second);
// Likewise for a triplet dataset.
int IdToTriplet(const DataSet* dataSet, uint32_t id, uint32_t* first, uint32_t* second,
                uint32_t* third);

// The field ids of many ids of one dataset, for a walk over them that may
// run on several threads at once beside the dataset's
// writer: the members of pairs and triplets are read through a copy of the
// page table (AvlNodeReader) rather than under its spin word for each id.
// Split only reads, so threads may share one. It must not outlive the
// dataset.
class DataSetIdSplitter {
public:
    explicit DataSetIdSplitter(const DataSet* dataSet);
    // The field ids of `id` into ids[0..2]: the id itself for a single-
    // field dataset, the members of a pair or triplet (all 0 when the id
    // names none); the unused ones 0.
    void Split(uint32_t id, uint32_t* ids) const;
    // Hints that Split(id) follows soon, so that the members it reads are
    // on their way. Changes nothing.
    void Prefetch(uint32_t id) const;

private:
    std::optional<AvlNodeReader<AvlPairKeysKind>> m_pairs;
    std::optional<AvlNodeReader<AvlTripletKeysKind>> m_triplets;
};

// The id of a value, or 0 when the dataset does not hold it; nothing is
// added. `stepLock` 0 or more names the context's step lock taken for the
// search (below kMaxProcessingSteps, else the search is refused with 0); -1
// takes none (the caller holds it).
//
// LookupStringId: a string dataset searches the text (byte for byte, no
// case folding; longer than 8191 bytes: its stored cut form); an IPv4
// dataset the dotted address text. 0 without locking for a null or empty
// text and other types; 0 for a text that is no address.
uint32_t LookupStringId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                        const char* text);
// Type 4 only (others: 0 without locking).
uint32_t LookupSingleId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                        uint32_t value);
// Type 2 only (others: 0 without locking).
uint32_t LookupPairId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                      uint32_t first, uint32_t second);

// Fills ids[0 .. *count - 1] with the second ids of all pairs whose first id
// is `first`, in ascending order, at most `maximum` of them; a second id of
// 0 is passed over. 0, or 1 with *count 0 for a dataset that is not a pair
// dataset, or 2 with *count 0 when memory for the dataset's pair order
// runs out.
int CollectPairSecondIds(const DataSet* dataSet, uint32_t first, uint32_t maximum,
                         uint32_t* count, uint32_t* ids);

// Per-value callbacks of the walks: 0 goes on, anything else ends the walk
// and becomes its result.
using DataSetValueCallback = int (*)(void* user, const char* text);
using IpValueCallback = int (*)(void* user, const uint32_t* address);

// Calls callback(user, pointer to a copy of the address) for every value of
// an IPv4 dataset in ascending order. 0 (also, without calls, for other
// types) or the first non-zero callback result.
int EnumerateIpDataSetValues(const DataSet* dataSet, IpValueCallback callback, void* user);
// Calls callback(user, text) for every reportable value of a string dataset
// in the string order (other types: 0 without calls). The text is, in this
// order of preference: the value obscured by `obscurer` for `field` (when
// an obscurer is given; the id, not the text, is obscured); for the field
// "cs_host" with `punycode` set, the host decoded from punycode when a label
// decoded; else the stored text. Each double quote in it is preceded by a
// backslash. In the dataset of the database's category field only ids below
// 256 that the category translation table maps to themselves are
// reportable (a category merged into another is not listed). 0 or the
// first non-zero callback result.
int EnumerateDataSetValues(const DataSet* dataSet, DataSetValueCallback callback, void* user,
                           DBObscureField* obscurer, const char* field, bool punycode);
