// The database field model: the tables that a database's settings turn into
// when it is loaded, and the derived layout that every stored file and every
// parsed log entry of the database follows.
//
// A database's fields come from four places in the settings tree:
//   dbfields.<name>                        the global kind of each field
//                                          (ten booleans, DatabaseFieldFlags)
//   databases.<h>.database.fields.<name>   the database's own fields, with
//                                          their "case_insensitive" flag
//   databases.<h>.database.field_order     "000", "001" ... naming the fields
//                                          in table order
//   databases.<h>.log.fields.<entry>       the W3C columns ("name") and the
//                                          database field each feeds
//                                          ("db_field"), with LogFieldFlags
// plus the multi-field keys (database.multi_datasets), the parser rules
// (parser.search_engines, parser.mimetype) and the category renames
// (preferences.category_changes).
//
// The table order is the file layout. Fields are expected as: leading
// fields without a column (time-based ones, derived from the entry time),
// internal fields (columns of a parsed entry that are not stored), data
// fields (one 32-bit word each in a ".main" record), stored counters (one
// int64 each in records and hour sums), calculated counters (computed by
// reports). Reordering, adding or removing a field of a database that has
// stored hours makes its files unreadable. A table that breaks the order
// would make records, parsed entries and batches disagree on where a value
// lies, so ComputeFieldLayout refuses it.
//
// Loading runs the builders below, and the option readers of
// mg_profile_context.h, in this order (the database loader calls them; each
// takes the context of the database being opened):
//   with the settings-tree lock held:
//     ReadDatabaseOptions, BuildDatabaseFieldTable, BuildLogFieldTable,
//     ReadStatisticsOptions, ReadPersistHandlesOption,
//     ReadLogProcessingOptions, ComputeFieldLayout
//   without it:
//     BuildSingleFieldDataSets, LookUpNamedFields
//   with the lock again:
//     ReadParserSettings, ApplyCategoryChanges, CopyMultiDataSetDefinitions
//   without it:
//     BuildMultiFieldDataSets, then (after the hour discovery)
//     AppendFinalStep
// The context is not shared while it is built, so none of them takes a lock
// of the context; the tables do not change afterwards until the unload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mg_result.h"

class CfgNode;
class ProfileContext;

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// The field table starts with room for this many rows and grows by the step.
constexpr uint32_t kFieldTableInitialCapacity = 40;
constexpr uint32_t kFieldTableGrowth = 10;
// The log-field table likewise.
constexpr uint32_t kLogFieldTableInitialCapacity = 50;
constexpr uint32_t kLogFieldTableGrowth = 10;
// Processing steps of one database (and step locks); more datasets than the
// steps can hold make the load fail with 27.
constexpr uint32_t kMaxProcessingSteps = 256;
// String-bag fields of one database; more make the load fail with 27 (their
// values would otherwise be silently dropped from every record).
constexpr uint32_t kMaxStringBagFields = 16;
// Search-engine rules, and excluded hosts per rule.
constexpr uint32_t kMaxSearchEngineRules = 16;
constexpr uint32_t kMaxSearchEngineExcludedHosts = 16;
// Text sizes of a rule: host names (1..127 characters) and the two match
// texts "&<param>=" and "?<param>=" (the parameter 1..29 characters).
constexpr size_t kSearchEngineHostSize = 128;
constexpr size_t kSearchEngineMatchSize = 32;
constexpr size_t kSearchEngineQueryParamMax = 29;
// MIME types of the page-view step: at most 64 texts of 1..255 characters;
// longer or empty ones are left out.
constexpr uint32_t kMaxMimeTypes = 64;
constexpr size_t kMimeTypeSize = 256;
// Category translation table: one byte per 8-bit category id.
constexpr uint32_t kCategoryTableSize = 256;
// Entries of one batch of log entries (WORK_NODE).
constexpr uint32_t kWorkNodeEntries = 128;
// The fixed header of a parsed log entry (LogEntry) ahead of its three
// arrays: time (8), page-view, streaming flags and status (8), line start and
// end (16), pending-list links (16), copy flag (8), client group (8), search
// term, page host and stream name texts (24). The log reader's record must
// keep this size.
constexpr uint32_t kLogEntryHeaderSize = 88;
// Room for the fixed part of a batch (WORK_NODE) ahead of its value area.
// The log entry processor's record must fit in it; its value area starts at
// this offset.
constexpr uint32_t kWorkNodeFixedSize = 1152;

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

// Global field definitions (below the settings root).
constexpr const char kDbFieldsNode[] = "dbfields";
// Below a database's node.
constexpr const char kDatabaseFieldsPath[] = "database.fields";
constexpr const char kDatabaseFieldOrderPath[] = "database.field_order";
constexpr const char kDatabaseLogFieldsPath[] = "log.fields";
constexpr const char kDatabaseMultiDataSetsPath[] = "database.multi_datasets";
// The field-order entries are named by their position, "%03u".
constexpr const char kFieldOrderNameFormat[] = "%03u";
// Parser rules and category renames (below the settings root).
constexpr const char kParserNode[] = "parser";
constexpr const char kCategoryChangesPath[] = "preferences.category_changes";

// ---------------------------------------------------------------------------
// Field rows
// ---------------------------------------------------------------------------

// Kinds of a database field (`DatabaseFieldFlags`). All but
// DFF_CASE_INSENSITIVE come from the booleans of dbfields.<name>.
enum DatabaseFieldFlags : uint32_t {
    DFF_URL_FIELD = 0x1,
    DFF_COUNTER_FIELD = 0x2,        // a 64-bit number summed per key
    DFF_INTERNAL_FIELD = 0x4,       // a parsed column that is not stored
    DFF_DATASET_FIELD = 0x8,        // values interned in a dataset
    DFF_CATEGORY_FIELD = 0x10,      // packs up to four 8-bit category ids
    DFF_IP_FIELD = 0x20,            // IPv4 values (dataset type 0)
    DFF_STRING_BAG_FIELD = 0x40,    // value in the hour's string bag
    DFF_CASE_INSENSITIVE = 0x80,    // database.fields.<name>.case_insensitive
    DFF_TIME_BASED = 0x100,
    DFF_CALCULATED_FIELD = 0x200,   // counter computed by reports, not stored
    DFF_CATEGORY_TEXT_FIELD = 0x400,
};

// One row of the field table, in field order. The row owns its name.
struct DatabaseFieldRow {
    std::string name;
    uint32_t flags = 0;         // DatabaseFieldFlags
    int32_t dataSetIndex = -1;  // into the single-field datasets; -1 none
};

// Conversions of a log-file column (`LogFieldFlags`), from the booleans of
// the log.fields entry; how the reader applies them is the log reader's.
enum LogFieldFlags : uint32_t {
    LFF_CANONIZE = 0x1,  // also set when the mapped field is case-insensitive
    LFF_ENCODED_SPACES = 0x2,
    LFF_EXTRACT_FROM_LIST = 0x4,
    LFF_LIST = 0x8,
    LFF_DATE_AND_TIME = 0x10,
    LFF_GMTIME = 0x20,
    LFF_LOCALTIME = 0x40,
    LFF_TIMESTAMP = 0x80,
    LFF_CONVERT_FILTER_RESULT = 0x100,
    LFF_CONVERT_EXCEPTION_ID = 0x200,
    LFF_EXTRACT_USER_ONLY = 0x400,
};

// One row of the log-field table, in the order of log.fields. Owns its name.
struct LogFieldRow {
    std::string name;                 // the name in the "#Fields:" line
    int32_t databaseFieldIndex = -1;  // the field it feeds; -1 none
    uint32_t flags = 0;               // LogFieldFlags
};

// What a log entry processor does with a batch at one step (`StepKind`).
enum StepKind : uint32_t {
    SK_SINGLE = 1,                   // argument: field index
    SK_CATEGORY = 2,                 // the category field's dataset
    SK_CATEGORY_MERGED = 3,          // the same, categories merged
    SK_STRING_BAG = 4,               // once, after the single-field datasets
    SK_PAIR = 5,                     // argument: multi-field dataset index
    SK_PAIR_CATEGORY = 6,
    SK_PAIR_CATEGORY_MERGED = 7,
    SK_TRIPLET = 8,
    SK_TRIPLET_CATEGORY = 9,
    SK_TRIPLET_CATEGORY_MERGED = 10,
    SK_RECORD = 11,                  // once, last: record, hour sums, user index
};

// One processing step (`ProcessingStep`); stepIndex is its own position and
// the number of the step lock that guards what it writes.
struct ProcessingStep {
    uint32_t stepIndex;
    uint32_t kind;      // StepKind
    uint32_t argument;
    uint8_t finalStep;  // set on the SK_RECORD step
};

// A search-engine rule of the tokenizer (`SearchEngineRule`).
struct SearchEngineRule {
    char host[kSearchEngineHostSize];
    char match[2][kSearchEngineMatchSize];  // "&<param>=", "?<param>="
    int64_t matchLength;                    // of match[0]
    char excludedHosts[kMaxSearchEngineExcludedHosts][kSearchEngineHostSize];
    uint32_t excludedCount;
};

// Fields looked up by name once the table is built (`NamedFieldIndexes`).
// field[] holds field indexes (-1 absent); column[] holds column numbers of
// a parsed entry, the field index minus the first internal field, so an
// absent field (or one before the internal fields) is negative.
enum NamedField : int {
    NF_SC_FILTER_CATEGORY = 0,
    NF_CS_URI_SCHEME,
    NF_CS_HOST,
    NF_CS_URI_PATH,
    NF_CS_URI_QUERY,
    NF_C_IP,
    NF_COUNT
};
enum NamedColumn : int {
    NC_DATE_TIME = 0,
    NC_TIME,
    NC_CS_REFERER,
    NC_DENIED_CATEGORY,
    NC_SC_FILTER_CATEGORY,
    NC_SC_STATUS,
    NC_S_ACTION,
    NC_CS_URI_SCHEME,
    NC_RS_CONTENT_TYPE,
    NC_SC_FILTER_RESULT,
    NC_CS_HOST,
    NC_CS_URI_PATH,
    NC_CS_URI_QUERY,
    NC_SEARCH_TERM,
    NC_X_STREAMING_RTMP_PAGE_URL,
    NC_TIME_TAKEN,
    NC_X_RS_STREAMING_CONTENT,
    NC_X_CACHE_INFO,
    NC_FILENAME,
    NC_X_STREAMING_RTMP_STREAM_NAME,
    NC_X_STREAMING_RTMP_APP_NAME,
    NC_CS_METHOD,
    NC_S_SESSION_ID,
    NC_X_VIRUS_ID,
    NC_X_VELMORA_APPLICATION_OPERATION,
    NC_X_VELMORA_APPLICATION_NAME,
    NC_C_IP,
    NC_COUNT
};
extern const char* const kNamedFieldNames[NF_COUNT];
extern const char* const kNamedColumnNames[NC_COUNT];

struct NamedFieldIndexes {
    int32_t field[NF_COUNT];
    int32_t column[NC_COUNT];
};

// The layout derived from the field table (ComputeFieldLayout).
struct FieldLayout {
    uint32_t columnCount;          // K: internal and data fields, stored counters
    uint32_t firstInternalField;   // first row with DFF_INTERNAL_FIELD, else 0
    uint32_t firstDataField;       // first row after those without it
    uint32_t recordSize;           // bytes of a ".main" record
    uint32_t firstCounterField;    // first row with DFF_COUNTER_FIELD
    uint32_t counterCount;         // stored counters (C)
    uint32_t counterBytes;         // 8 x C
    uint32_t calculatedCount;
    // Byte positions of the three arrays of a parsed log entry: K value
    // pointers, K 32-bit lengths, C int64 counters. The counters' position
    // is rounded up to 8 so that they are aligned.
    uint32_t entryValuesOffset;
    uint32_t entryLengthsOffset;
    uint32_t entryCountersOffset;
};

// ---------------------------------------------------------------------------
// Table operations
// ---------------------------------------------------------------------------

// Appends a field row (name copied, no dataset). False, nothing added, when
// the table cannot grow.
bool AddDatabaseField(ProfileContext* context, const char* name, uint32_t flags);
// Index of the first row whose name equals `name` exactly, or -1; *row
// (when given) receives the row or null.
int32_t FindDatabaseField(const ProfileContext* context, const char* name,
                          const DatabaseFieldRow** row = nullptr);
// Appends a log-field row feeding the field named `databaseFieldName` (none
// when it names no field); LFF_CANONIZE is added when that field is
// case-insensitive. False, nothing added, when the table cannot grow.
bool AddLogField(ProfileContext* context, const char* logName, const char* databaseFieldName,
                 uint32_t flags);
// The first log-field row named exactly `logName`, or null.
const LogFieldRow* FindLogField(const ProfileContext* context, const char* logName);
// The name of the field that the first log-field row of that name feeds;
// null when there is no such row or it feeds no field. Points into the
// context's table.
const char* GetDatabaseFieldNameForLogField(const ProfileContext* context, const char* logName);

// The step kind of the single-field dataset of `field`, and of a pair or
// triplet (DataSetType 2 or 3) of the given fields (f3 -1 for a pair).
StepKind SingleFieldStepKind(const ProfileContext* context, int32_t field);
StepKind MultiFieldStepKind(const ProfileContext* context, int type, int32_t f1, int32_t f2,
                            int32_t f3);
// Appends a step at the next position; false when all kMaxProcessingSteps
// are used.
bool AppendProcessingStep(ProfileContext* context, StepKind kind, uint32_t argument,
                          bool finalStep);

// ---------------------------------------------------------------------------
// Builders, in load order (see the top of this file)
// ---------------------------------------------------------------------------

// The field table from database.fields in database.field_order (entries
// "000", "001" ... up to the first missing number), each field's kind from
// dbfields.<name>; a field without a global definition is left out.
// `database` is the databases.<handle> node. 27 (journalled) when
// database.fields, database.field_order or a field named in the order is
// missing; 2 when the table cannot grow.
ResultCode BuildDatabaseFieldTable(ProfileContext* context, CfgNode* database);
// The log-field table from log.fields (none when the node is missing).
// 2 when the table cannot grow.
ResultCode BuildLogFieldTable(ProfileContext* context, CfgNode* database);
// The layout values and the work-node size. 27 (journalled) when the table
// has no stored counter or breaks the field order.
ResultCode ComputeFieldLayout(ProfileContext* context);
// One dataset per dataset field from the first data field on (type IPv4 for
// IP fields, else string; loaded from disk), the string-bag field list, then
// the SK_STRING_BAG step. The dataset's failure result (journalled
// "Corruption detected in OpenProfileContext() when creating the data set"),
// or 27 (journalled) when steps or string-bag fields run out of room.
// Without `load` the datasets start empty and their ".set" files are
// neither read nor made (a context of the definitions only).
ResultCode BuildSingleFieldDataSets(ProfileContext* context, bool load = true);
// Fills context->named from the field table.
void LookUpNamedFields(ProfileContext* context);
// The two parser booleans, the search-engine rules (only when the database
// has a "search_term" column) and the MIME types, from `root` (the settings
// root). Entries over their limits or of bad length are left out.
void ReadParserSettings(ProfileContext* context, CfgNode* root);
// Interns the old and new names of each preferences.category_changes entry
// ("_" in the old name stands for a blank) into the category field's dataset
// and points the old id's table entry at the new id. Nothing when the
// database has no category field with a dataset.
void ApplyCategoryChanges(ProfileContext* context, CfgNode* root);
// A detached copy of database.multi_datasets into *copy (null when the
// database has none), which the caller owns. 2 (journalled) when the copy
// fails.
ResultCode CopyMultiDataSetDefinitions(ProfileContext* context, CfgNode* database,
                                       CfgNode** copy);
// Records the first multi-field step, then creates a pair or triplet dataset
// for each valid entry of the copy (entries naming missing fields are left
// out; a missing or unknown "field_three" makes a pair) and notes the step
// of the ("cs_host", "sc_filter_category") pair. Frees the copy. The
// dataset's failure result (journalled as for single-field datasets), or 27
// (journalled) when the steps run out of room. `load` as for the
// single-field datasets.
ResultCode BuildMultiFieldDataSets(ProfileContext* context, CfgNode* copy, bool load = true);
// Appends the SK_RECORD step with the final flag. 27 (journalled) when
// there is no room (the dataset builders keep room for it).
ResultCode AppendFinalStep(ProfileContext* context);
