// Datasets: the value dictionaries of a log database, which intern the
// values of one field (or the ids of two or three fields) into dense 32-bit
// ids handed out 1, 2, 3 ... (0 means "no value" and every failure).
//
// Stand-in, replaced by the dataset files: the record, its registration in
// the context with its processing step, and an in-memory StringToId; no
// ".set" file is read or written and nothing else is interned yet.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/mg_result.h"

class ProfileContext;

// Dataset types.
enum DataSetType : int32_t {
    DST_IPV4 = 0,
    DST_STRING = 1,
    DST_PAIR = 2,
    DST_TRIPLET = 3,
    DST_SINGLE = 4,  // report queries' temporary datasets only
};

// The context's dataset arrays start with room for these many and grow by
// the step.
constexpr uint32_t kSingleDataSetsInitialCapacity = 25;
constexpr uint32_t kMultiDataSetsInitialCapacity = 50;
constexpr uint32_t kDataSetsGrowth = 10;
// Heap tag of a dataset record.
constexpr const char kDataSetTag[8] = "=DATSET";
// Room for the field part of a dataset's file names ("%02d" of up to three
// field indexes) and its terminator.
constexpr size_t kDataSetFieldIdsSize = 40;
// Longest text a string dataset holds.
constexpr int32_t kDataSetMaxStringLength = 8191;

struct DataSet {
    char tag[8];
    int32_t type;         // DataSetType
    int32_t fieldIndex1;  // positions in the field table; -1 unused
    int32_t fieldIndex2;
    int32_t fieldIndex3;
    ProfileContext* context;
    // Stand-in dictionary: value -> id, and the next id to hand out.
    std::map<std::string, uint32_t> ids;
    uint32_t nextIndex = 1;
};

// Creates a dataset of `type` for the fields (-1 where unused) and registers
// it: types 0 and 1 in the single-field array (the field's row gets its
// position), 2 and 3 in the multi-field array, and appends the processing
// step its fields ask for (SingleFieldStepKind / MultiFieldStepKind). 0;
// 2 when memory runs out; 27 when the context has no room for the step (the
// builders check first) or the type cannot be registered. `load` (read the
// ".set" file) is ignored by this stand-in. The context owns the dataset.
ResultCode CreateDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                         int32_t field3, bool load);
// Marks the tag and frees the record; nothing for null.
void FreeDataSet(DataSet* dataSet);
// The id of the NUL-terminated text in a string dataset (an IPv4 dataset
// takes the dotted text), added when new; a text over
// kDataSetMaxStringLength bytes is kept as its first 8188 bytes and "...".
// 0 for length 0, a null or empty text, an unparsable address, or a dataset
// of another type. The caller serialises writers (step lock).
uint32_t StringToId(DataSet* dataSet, const char* text, int32_t length);
// The field part of the dataset's file names ("%02d" per used field index,
// run together) into buffer (kDataSetFieldIdsSize bytes); returns buffer.
char* FormatDataSetFieldIds(const DataSet* dataSet, char* buffer);
