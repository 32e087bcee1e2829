// The database field model: field and log-field tables, layout, datasets and
// processing steps, named fields, parser rules and category renames.
#include "logdb/mg_db_fields.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

// Indexed by the NF_ values: LookUpNamedFields stores the row found for entry i in named.field[i],
// so the order here must match the enumeration.
const char* const kNamedFieldNames[NF_COUNT] = {
    "sc_filter_category", "cs_uri_scheme", "cs_host", "cs_uri_path", "cs_uri_query", "c_ip",
};

// Indexed by the NC_ values in the same way, for named.column. A name inserted here without its
// enumerator at the same position would shift the entries after it.
const char* const kNamedColumnNames[NC_COUNT] = {
    "date_time",
    "time",
    "cs_referer",
    "denied_category",
    "sc_filter_category",
    "sc_status",
    "s_action",
    "cs_uri_scheme",
    "rs_content_type",
    "sc_filter_result",
    "cs_host",
    "cs_uri_path",
    "cs_uri_query",
    "search_term",
    "x_streaming_rtmp_page_url",
    "time_taken",
    "x_rs_streaming_content",
    "x_cache_info",
    "filename",
    "x_streaming_rtmp_stream_name",
    "x_streaming_rtmp_app_name",
    "cs_method",
    "s_session_id",
    "x_virus_id",
    "x_velmora_application_operation",
    "x_velmora_application_name",
    "c_ip",
};

namespace {

// Pairs the name of a boolean setting with the bit it sets, so that one loop in ReadFlags serves
// both tables below.
struct FlagName {
    const char* name;
    uint32_t flag;
};

// The booleans of dbfields.<name>.
constexpr FlagName kDbFieldFlags[] = {
    {"url_field", DFF_URL_FIELD},
    {"counter_field", DFF_COUNTER_FIELD},
    {"internal_field", DFF_INTERNAL_FIELD},
    {"dataset_field", DFF_DATASET_FIELD},
    {"category_field", DFF_CATEGORY_FIELD},
    {"ip_field", DFF_IP_FIELD},
    {"string_bag_field", DFF_STRING_BAG_FIELD},
    {"time_based", DFF_TIME_BASED},
    {"calculated_field", DFF_CALCULATED_FIELD},
    {"category_text_field", DFF_CATEGORY_TEXT_FIELD},
};

// The booleans of a log.fields entry.
constexpr FlagName kLogFieldFlags[] = {
    {"canonize", LFF_CANONIZE},
    {"encoded_spaces", LFF_ENCODED_SPACES},
    {"extract_from_list", LFF_EXTRACT_FROM_LIST},
    {"list", LFF_LIST},
    {"date_and_time", LFF_DATE_AND_TIME},
    {"gmtime", LFF_GMTIME},
    {"localtime", LFF_LOCALTIME},
    {"timestamp", LFF_TIMESTAMP},
    {"convert_filter_result", LFF_CONVERT_FILTER_RESULT},
    {"convert_exception_id", LFF_CONVERT_EXCEPTION_ID},
    {"extract_user_only", LFF_EXTRACT_USER_ONLY},
};

// With kHostFieldName, picks out the host and category pair whose step BuildMultiFieldDataSets
// records.
const char kCategoryFieldName[] = "sc_filter_category";
const char kHostFieldName[] = "cs_host";

// Ors together the bits of the booleans that are true under `node`. A missing child falls back to
// false and leaves its bit clear, and `on` is reset in each round so that no value carries over
// from the previous name.
uint32_t ReadFlags(CfgNode* node, const FlagName* table, size_t count) {
    uint32_t flags = 0;
    for (size_t i = 0; i < count; ++i) {
        bool on = false;
        node->GetChildValue(on, table[i].name, false);
        if (on) flags |= table[i].flag;
    }
    return flags;
}

// Makes room for one more row: the first growth gives `initial` rows, each
// later one `growth` more. False when memory runs out.
template <typename T>
bool MakeRoom(std::vector<T>& rows, uint32_t initial, uint32_t growth) {
    // With a spare slot the push_back that follows does not reallocate. Without one, reserve moves
    // the rows, and pointers or references to them become invalid.
    if (rows.size() < rows.capacity()) return true;
    try {
        rows.reserve(rows.capacity() == 0 ? initial : rows.capacity() + growth);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A calculated field may carry the counter flag as well; it does not count as stored, so
// ComputeFieldLayout gives it no bytes in the record.
bool IsStoredCounter(uint32_t flags) {
    return (flags & DFF_COUNTER_FIELD) && !(flags & DFF_CALCULATED_FIELD);
}

// True when one more dataset step fits beside the `pending` steps of the
// datasets added to a batch and not yet registered, and the steps the
// builders still append: the string-bag step (until it is done) and the
// record step.
bool StepRoomFor(ProfileContext* context, bool stringBagStepDone, uint32_t pending) {
    // Two steps are kept back while the string-bag step is outstanding and one afterwards. A
    // single-field dataset is therefore accepted while stepCount + pending is at most
    // kMaxProcessingSteps - 3, a multi-field one up to kMaxProcessingSteps - 2.
    const uint32_t stillNeeded = (stringBagStepDone ? 0 : 1) + 1;
    if (context->stepCount + pending + 1 + stillNeeded <= kMaxProcessingSteps) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
            "Too many datasets for database '%s:%s' (at most %u processing steps)",
            context->Label().c_str(), context->handle, kMaxProcessingSteps);
    return false;
}

// Journals the failure and hands `rc` back unchanged, so the builder returns the code that the
// batch reported.
ResultCode DataSetFailed(ResultCode rc) {
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
            "Corruption detected in OpenProfileContext() when creating the data set");
    return rc;
}

// Copies text into a fixed buffer of `size` bytes; false (buffer untouched)
// when it is empty or does not fit.
bool CopyBounded(char* buffer, size_t size, const std::string& text, size_t maxLength) {
    // Text that is too long is refused, not cut, so no partial name gets into a table. The last
    // test leaves room for the terminator: an 8-byte buffer takes 7 characters and refuses 8.
    if (text.empty() || text.size() > maxLength || text.size() >= size) return false;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Appends rules to the context's fixed table until it is full; further engines are ignored. An
// engine with an unusable host or parameter is skipped without a journal entry.
void ReadSearchEngines(ProfileContext* context, CfgNode* engines) {
    int i;
    for (CfgNode* engine = engines->GetFirstChild(i);
         engine && context->searchEngineCount < kMaxSearchEngineRules;
         engine = engines->GetNextChild(i)) {
        // The rule is filled in place, but searchEngineCount moves on only at the end of the
        // round. A `continue` before that leaves the slot to be overwritten by the next engine.
        SearchEngineRule& rule = context->searchEngines[context->searchEngineCount];
        std::string host, param;
        engine->GetChildValue(host, "host", "");
        engine->GetChildValue(param, "query_param", "");
        if (!CopyBounded(rule.host, sizeof rule.host, host, kSearchEngineHostSize - 1)) continue;
        if (param.empty() || param.size() > kSearchEngineQueryParamMax) continue;
        // A query parameter is preceded by '?' when it is the first in the query and by '&'
        // otherwise. For "q" the two patterns are "&q=" and "?q=", both 3 long, so one matchLength
        // serves both.
        snprintf(rule.match[0], sizeof rule.match[0], "&%s=", param.c_str());
        snprintf(rule.match[1], sizeof rule.match[1], "?%s=", param.c_str());
        rule.matchLength = int64_t(strlen(rule.match[0]));
        // Must be zero before the loop below, which uses it as the write position. It grows only
        // for hosts that were copied, so the excluded hosts stay contiguous from index 0.
        rule.excludedCount = 0;
        if (CfgNode* excluded = engine->FindChild("exclude_hosts")) {
            int j;
            for (CfgNode* entry = excluded->GetFirstChild(j);
                 entry && rule.excludedCount < kMaxSearchEngineExcludedHosts;
                 entry = excluded->GetNextChild(j)) {
                if (CopyBounded(rule.excludedHosts[rule.excludedCount], kSearchEngineHostSize,
                                entry->Value(), kSearchEngineHostSize - 1))
                    ++rule.excludedCount;
            }
        }
        ++context->searchEngineCount;
    }
}

// Works like ReadSearchEngines: empty or over-long types are skipped without using up a slot, and
// reading stops once kMaxMimeTypes are held.
void ReadMimeTypes(ProfileContext* context, CfgNode* types) {
    int i;
    for (CfgNode* type = types->GetFirstChild(i); type && context->mimeTypeCount < kMaxMimeTypes;
         type = types->GetNextChild(i)) {
        if (CopyBounded(context->mimeTypes[context->mimeTypeCount], kMimeTypeSize, type->Value(),
                        kMimeTypeSize - 1))
            ++context->mimeTypeCount;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Table operations
// ---------------------------------------------------------------------------

bool AddDatabaseField(ProfileContext* context, const char* name, uint32_t flags) {
    // Rows are appended in call order, and a row's position becomes the field's index. Log fields,
    // the layout and the datasets refer to fields by that index, so rows must not be reordered or
    // removed later. `name` must not be null, since a std::string is made from it.
    if (!MakeRoom(context->fields, kFieldTableInitialCapacity, kFieldTableGrowth)) return false;
    try {
        // The -1 means that the field has no dataset yet; ApplyCategoryChanges tests for it. Even
        // with room reserved, copying the name can run out of memory, hence the catch.
        context->fields.push_back(DatabaseFieldRow{name, flags, -1});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Linear search by exact name; the first of two equal names wins. A null or unknown name gives -1
// and a null `*row`. The row pointer refers to the table's own storage, so it holds only until the
// table grows.
int32_t FindDatabaseField(const ProfileContext* context, const char* name,
                          const DatabaseFieldRow** row) {
    if (row) *row = nullptr;
    if (!name) return -1;
    for (size_t i = 0; i < context->fields.size(); ++i) {
        if (context->fields[i].name == name) {
            if (row) *row = &context->fields[i];
            return int32_t(i);
        }
    }
    return -1;
}

// Resolves the database field at once, so the field table must be complete before this is called.
// An unknown field name is no error: the row is kept with index -1.
bool AddLogField(ProfileContext* context, const char* logName, const char* databaseFieldName,
                 uint32_t flags) {
    const DatabaseFieldRow* field = nullptr;
    int32_t index = FindDatabaseField(context, databaseFieldName, &field);
    // A log field feeding a case-insensitive database field is canonized even if its own settings
    // do not ask for it.
    if (field && (field->flags & DFF_CASE_INSENSITIVE)) flags |= LFF_CANONIZE;
    if (!MakeRoom(context->logFields, kLogFieldTableInitialCapacity, kLogFieldTableGrowth))
        return false;
    try {
        context->logFields.push_back(LogFieldRow{logName ? logName : "", index, flags});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The first row with the name wins. The pointer refers to the table's storage, so adding another
// log field may invalidate it.
const LogFieldRow* FindLogField(const ProfileContext* context, const char* logName) {
    if (!logName) return nullptr;
    for (const LogFieldRow& row : context->logFields)
        if (row.name == logName) return &row;
    return nullptr;
}

// Null covers two cases: no such log field, or one whose database field was not found. Otherwise
// the text belongs to the field row and must not be freed or kept beyond it.
const char* GetDatabaseFieldNameForLogField(const ProfileContext* context, const char* logName) {
    const LogFieldRow* row = FindLogField(context, logName);
    if (!row || row->databaseFieldIndex < 0) return nullptr;
    return context->fields[size_t(row->databaseFieldIndex)].name.c_str();
}

// `field` must be a valid row index: a -1 from FindDatabaseField would turn into a huge subscript,
// since there is no check here.
StepKind SingleFieldStepKind(const ProfileContext* context, int32_t field) {
    if (!(context->fields[size_t(field)].flags & DFF_CATEGORY_FIELD)) return SK_SINGLE;
    return context->mergeCategories ? SK_CATEGORY_MERGED : SK_CATEGORY;
}

// One category field among the parts is enough for a category kind. Negative indexes are skipped,
// so a pair passes -1 as `f3`. For example, a pair of host and category gives SK_PAIR_CATEGORY, or
// SK_PAIR_CATEGORY_MERGED when categories are merged.
StepKind MultiFieldStepKind(const ProfileContext* context, int type, int32_t f1, int32_t f2,
                            int32_t f3) {
    bool category = false;
    for (int32_t f : {f1, f2, f3})
        if (f >= 0 && (context->fields[size_t(f)].flags & DFF_CATEGORY_FIELD)) category = true;
    const bool triplet = type == DST_TRIPLET;
    if (!category) return triplet ? SK_TRIPLET : SK_PAIR;
    if (context->mergeCategories) return triplet ? SK_TRIPLET_CATEGORY_MERGED : SK_PAIR_CATEGORY_MERGED;
    return triplet ? SK_TRIPLET_CATEGORY : SK_PAIR_CATEGORY;
}

// Keeps the rule that a step's stored index equals its position: with stepCount 4 the new step
// goes into steps[4] with index 4, and the count becomes 5. A full table is left unchanged.
bool AppendProcessingStep(ProfileContext* context, StepKind kind, uint32_t argument,
                          bool finalStep) {
    if (context->stepCount >= kMaxProcessingSteps) return false;
    const uint32_t index = context->stepCount++;
    context->steps[index] = ProcessingStep{index, kind, argument, uint8_t(finalStep ? 1 : 0)};
    return true;
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

ResultCode BuildDatabaseFieldTable(ProfileContext* context, CfgNode* database) {
    // Fills the field table in the sequence given by `field_order`, not in the order of the
    // `fields` node. ComputeFieldLayout later depends on that sequence.
    CfgNode* fields = database->FindPath(kDatabaseFieldsPath, false);
    if (!fields) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Missing node 'database.fields' for database '%s:%s'",
                context->Label().c_str(), context->handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* order = database->FindPath(kDatabaseFieldOrderPath, false);
    if (!order) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Missing node 'database.field_order' for database '%s:%s'",
                context->Label().c_str(), context->handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* definitions = database->GetRoot()->FindChild(kDbFieldsNode);
    // Positions are looked up by number from 0 upwards, and the first missing one ends the table.
    // With positions 0, 1 and 3 present, the entry at 3 is not read.
    for (unsigned n = 0;; ++n) {
        char position[16];
        snprintf(position, sizeof position, kFieldOrderNameFormat, n);
        CfgNode* entry = order->FindChild(position);
        if (!entry) break;
        // A position that names a missing field is a settings error and stops the build, unlike
        // the missing global definition further down, which leaves out just that field.
        CfgNode* field = fields->FindChild(entry->Value());
        if (!field) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Missing field node '%s' for database '%s:%s'",
                    entry->Value().c_str(), context->Label().c_str(), context->handle);
            return RC_INVALID_SETTING;
        }
        bool caseInsensitive = false;
        field->GetChildValue(caseInsensitive, "case_insensitive", false);
        // A field without a global definition has no kind: it is left out.
        CfgNode* definition = definitions ? definitions->FindChild(field->Name()) : nullptr;
        if (!definition) continue;
        // Two sources meet here: the kind of the field comes from its global definition, the case
        // rule from the database's own field node.
        uint32_t flags = ReadFlags(definition, kDbFieldFlags, std::size(kDbFieldFlags));
        if (caseInsensitive) flags |= DFF_CASE_INSENSITIVE;
        if (!AddDatabaseField(context, field->Name().c_str(), flags)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to add field '%s' for database '%s:%s'",
                    field->Name().c_str(), context->Label().c_str(), context->handle);
            return RC_OUT_OF_MEMORY;
        }
    }
    return RC_SUCCESS;
}

// Call after BuildDatabaseFieldTable, since AddLogField looks up the database field and its flags.
// A database without log fields is valid and leaves the table as it is.
ResultCode BuildLogFieldTable(ProfileContext* context, CfgNode* database) {
    CfgNode* logFields = database->FindPath(kDatabaseLogFieldsPath, false);
    if (!logFields) return RC_SUCCESS;
    int i;
    for (CfgNode* entry = logFields->GetFirstChild(i); entry; entry = logFields->GetNextChild(i)) {
        std::string field, name;
        entry->GetChildValue(field, "db_field", "");
        entry->GetChildValue(name, "name", "");
        uint32_t flags = ReadFlags(entry, kLogFieldFlags, std::size(kLogFieldFlags));
        if (!AddLogField(context, name.c_str(), field.c_str(), flags)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to add log field '%s' for database '%s:%s'",
                    name.c_str(), context->Label().c_str(), context->handle);
            return RC_OUT_OF_MEMORY;
        }
    }
    return RC_SUCCESS;
}

// Finds the group boundaries from the flags, checks that each row fits its group, then derives
// sizes and offsets. The layout is written only after the checks, so a failure leaves it
// unchanged. An empty table ends in the missing-counter error.
ResultCode ComputeFieldLayout(ProfileContext* context) {
    const std::vector<DatabaseFieldRow>& rows = context->fields;
    const uint32_t count = uint32_t(rows.size());
    uint32_t firstInternal = 0;
    while (firstInternal < count && !(rows[firstInternal].flags & DFF_INTERNAL_FIELD)) ++firstInternal;
    // Without internal fields the scan reaches the end. Falling back to 0 puts both firstInternal
    // and firstData at 0, so the rows before the counters are all data fields.
    if (firstInternal == count) firstInternal = 0;
    uint32_t firstData = firstInternal;
    while (firstData < count && (rows[firstData].flags & DFF_INTERNAL_FIELD)) ++firstData;
    uint32_t firstCounter = firstData;
    while (firstCounter < count && !(rows[firstCounter].flags & DFF_COUNTER_FIELD)) ++firstCounter;

    // Every row must sit in its group: leading rows and data fields hold no
    // counter, internal fields only follow leading rows, and after the
    // first counter come stored counters, then calculated ones.
    uint32_t counters = 0, calculated = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t flags = rows[i].flags;
        bool inOrder;
        if (i < firstData && i >= firstInternal && (flags & DFF_INTERNAL_FIELD))
            inOrder = true;
        else if (i < firstCounter)
            inOrder = !(flags & (DFF_INTERNAL_FIELD | DFF_CALCULATED_FIELD | DFF_COUNTER_FIELD));
        else if (flags & DFF_CALCULATED_FIELD)
            inOrder = !(flags & DFF_INTERNAL_FIELD);
        else
            inOrder = IsStoredCounter(flags) && !(flags & DFF_INTERNAL_FIELD) && calculated == 0;
        // Example: rows flagged counter, calculated, counter fail at the third, because a stored
        // counter may not follow a calculated field. The offsets below rely on the stored counters
        // being contiguous.
        if (!inOrder) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Field '%s' of database '%s:%s' is out of order (internal, data, counter, "
                    "calculated fields)",
                    rows[i].name.c_str(), context->Label().c_str(), context->handle);
            return RC_INVALID_SETTING;
        }
        // The calculated flag is tested first so that a field with both flags is counted once, as
        // calculated, in agreement with IsStoredCounter.
        if (flags & DFF_CALCULATED_FIELD)
            ++calculated;
        else if (flags & DFF_COUNTER_FIELD)
            ++counters;
    }
    if (counters == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database '%s:%s' has no stored counter field",
                context->Label().c_str(), context->handle);
        return RC_INVALID_SETTING;
    }

    // Worked example: 1 leading row, 2 internal, 3 data, 2 stored counters and 1 calculated field
    // give firstInternal 1, firstData 3 and firstCounter 6. Then counterBytes is 16, columnCount 6
    // - 1 + 2 = 7, and recordSize 8 + 12 + 16 = 36.
    FieldLayout& layout = context->layout;
    layout.firstInternalField = firstInternal;
    layout.firstDataField = firstData;
    layout.firstCounterField = firstCounter;
    layout.counterCount = counters;
    layout.calculatedCount = calculated;
    layout.counterBytes = 8 * counters;
    // Leading rows and calculated fields get no column, which is why column numbers are counted
    // from firstInternal.
    layout.columnCount = firstCounter - firstInternal + counters;
    layout.recordSize = 8 + 4 * (firstCounter - firstData) + 8 * counters;
    layout.entryValuesOffset = kLogEntryHeaderSize;
    // An entry holds 8 bytes per column and then 4 per column, 12 in total. With 7 columns that is
    // 84 bytes after the header; rounding up to a multiple of 8 keeps the 8-byte counters aligned.
    layout.entryLengthsOffset = kLogEntryHeaderSize + 8 * layout.columnCount;
    layout.entryCountersOffset = (kLogEntryHeaderSize + 12 * layout.columnCount + 7) & ~7u;
    // A work node entry takes 4 bytes for each row before the first counter, leading and internal
    // ones included, unlike recordSize, which starts at the data fields.
    context->workNodeSize = kWorkNodeFixedSize + kWorkNodeEntries * firstCounter * 4;
    return RC_SUCCESS;
}

// Needs the layout, since it starts at firstDataField. Datasets are collected in a batch and
// created together after the scan, so stepCount does not yet include them and the room check has
// to add Pending().
ResultCode BuildSingleFieldDataSets(ProfileContext* context, bool load) {
    DataSetBatch batch(context);
    for (uint32_t i = context->layout.firstDataField; i < context->fields.size(); ++i) {
        const uint32_t flags = context->fields[i].flags;
        // The dataset flag wins: a field that also has the string-bag flag gets a dataset and is
        // not listed among the string-bag fields.
        if (flags & DFF_DATASET_FIELD) {
            if (!StepRoomFor(context, false, batch.Pending())) return RC_INVALID_SETTING;
            ResultCode rc =
                batch.Add((flags & DFF_IP_FIELD) ? DST_IPV4 : DST_STRING, int32_t(i), -1, -1);
            if (rc != RC_SUCCESS) return DataSetFailed(rc);
        } else if (flags & DFF_STRING_BAG_FIELD) {
            if (context->stringBagFieldCount == kMaxStringBagFields) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Too many string bag fields for database '%s:%s' (at most %u)",
                        context->Label().c_str(), context->handle, kMaxStringBagFields);
                return RC_INVALID_SETTING;
            }
            context->stringBagFields[context->stringBagFieldCount++] = i;
        }
    }
    const ResultCode rc = batch.Create(load);
    if (rc != RC_SUCCESS) return DataSetFailed(rc);
    // Appended even when there are no string-bag fields, so the step order does not depend on
    // them.
    AppendProcessingStep(context, SK_STRING_BAG, 0, false);  // room was kept for it
    return RC_SUCCESS;
}

// Run after ComputeFieldLayout. `field` holds row indexes, `column` holds them relative to
// firstInternal. With firstInternal 2, row 5 becomes column 3, leading row 1 becomes -1 and a
// missing name becomes -3, so test a column for < 0, not for == -1.
void LookUpNamedFields(ProfileContext* context) {
    const int32_t firstInternal = int32_t(context->layout.firstInternalField);
    for (int i = 0; i < NF_COUNT; ++i)
        context->named.field[i] = FindDatabaseField(context, kNamedFieldNames[i]);
    for (int i = 0; i < NC_COUNT; ++i)
        context->named.column[i] = FindDatabaseField(context, kNamedColumnNames[i]) - firstInternal;
}

// Run after LookUpNamedFields, because the search-engine rules depend on the search-term column.
// Without a parser node the context keeps the values it had.
void ReadParserSettings(ProfileContext* context, CfgNode* root) {
    CfgNode* parser = root->FindChild(kParserNode);
    if (!parser) return;
    bool on = true;
    parser->GetChildValue(on, "valid_category_filter", true);
    context->validCategoryFilter = on;
    parser->GetChildValue(on, "valid_web_application_filter", true);
    context->validWebApplicationFilter = on;
    CfgNode* engines = parser->FindChild("search_engines");
    // The rules are left unread when the database has no search-term column.
    if (engines && context->named.column[NC_SEARCH_TERM] >= 0) ReadSearchEngines(context, engines);
    if (CfgNode* types = parser->FindChild("mimetype")) ReadMimeTypes(context, types);
}

// Fills categoryTable so that the id of an old category name leads to the id of the new one. It
// needs the category field's dataset, so it must run after the single-field datasets exist;
// without that dataset it does nothing.
void ApplyCategoryChanges(ProfileContext* context, CfgNode* root) {
    const int32_t field = context->named.field[NF_SC_FILTER_CATEGORY];
    if (field < 0 || context->fields[size_t(field)].dataSetIndex < 0) return;
    DataSet* categories = context->singleDataSets[size_t(context->fields[size_t(field)].dataSetIndex)];
    CfgNode* changes = root->FindPath(kCategoryChangesPath, false);
    if (!changes) return;
    int i;
    for (CfgNode* change = changes->GetFirstChild(i); change; change = changes->GetNextChild(i)) {
        // A copy, because the underscores of the node name are turned into spaces: a node
        // "Web_Mail" renames the category "Web Mail". The new name is a value and is used as
        // written.
        std::string oldName = change->Name();
        for (char& c : oldName)
            if (c == '_') c = ' ';
        const std::string& newName = change->Value();
        uint32_t oldId = StringToId(categories, oldName.c_str(), int32_t(oldName.size()));
        uint32_t newId = StringToId(categories, newName.c_str(), int32_t(newName.size()));
        // A name that could not be interned (or an empty new name) renames
        // nothing, rather than turning the old category into "none".
        if (oldId == 0 || newId == 0) continue;
        // Renames are not chained here: with A to B and B to C, the slot of A holds B. If an old
        // name appears twice, the later entry overwrites the earlier one.
        context->categoryTable[oldId % kCategoryTableSize] = uint8_t(newId % kCategoryTableSize);
    }
}

// On success the caller owns `*copy` and passes it to BuildMultiFieldDataSets, which frees it. A
// null copy together with RC_SUCCESS means that no multi-field datasets are defined.
ResultCode CopyMultiDataSetDefinitions(ProfileContext* context, CfgNode* database, CfgNode** copy) {
    *copy = nullptr;
    CfgNode* definitions = database->FindPath(kDatabaseMultiDataSetsPath, false);
    if (!definitions) return RC_SUCCESS;
    *copy = definitions->CloneNodeIntoTree(nullptr, nullptr);
    if (*copy) return RC_SUCCESS;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
            "Failed to copy node 'database.multi_datasets' for database '%s:%s'",
            context->Label().c_str(), context->handle);
    return RC_OUT_OF_MEMORY;
}

ResultCode BuildMultiFieldDataSets(ProfileContext* context, CfgNode* copy, bool load) {
    // Takes ownership on entry, so the copy is freed on every return path and the caller must not
    // use it again.
    std::unique_ptr<CfgNode> owned(copy);
    // Recorded before the null test, so the value is right even when no multi-field step follows.
    // This must run after BuildSingleFieldDataSets: the room check below takes the string-bag step
    // as done.
    context->firstMultiFieldStep = context->stepCount;
    if (!copy) return RC_SUCCESS;
    DataSetBatch batch(context);
    int i;
    for (CfgNode* entry = copy->GetFirstChild(i); entry; entry = copy->GetNextChild(i)) {
        CfgNode* one = entry->FindChild("field_one");
        CfgNode* two = entry->FindChild("field_two");
        // Entries lacking one of the first two fields, or naming unknown ones, are skipped without
        // an error.
        if (!one || !two) continue;
        const int32_t f1 = FindDatabaseField(context, one->Value().c_str());
        const int32_t f2 = FindDatabaseField(context, two->Value().c_str());
        if (f1 < 0 || f2 < 0) continue;
        CfgNode* three = entry->FindChild("field_three");
        // An unknown third field gives -1 just as a missing one does, so such an entry becomes a
        // pair.
        const int32_t f3 = three ? FindDatabaseField(context, three->Value().c_str()) : -1;
        const int type = f3 >= 0 ? DST_TRIPLET : DST_PAIR;
        if (!StepRoomFor(context, true, batch.Pending())) return RC_INVALID_SETTING;
        // The step does not exist yet, so its index is predicted: with stepCount 5 and 2 datasets
        // pending it will be step 7. This must stay before Add and relies on the batch creating
        // its steps in the order added. The pair counts only with the host first and the category
        // second.
        if (type == DST_PAIR && one->Value() == kHostFieldName && two->Value() == kCategoryFieldName)
            context->hostCategoryStep = int32_t(context->stepCount + batch.Pending());
        ResultCode rc = batch.Add(type, f1, f2, f3);
        if (rc != RC_SUCCESS) return DataSetFailed(rc);
    }
    const ResultCode rc = batch.Create(load);
    return rc != RC_SUCCESS ? DataSetFailed(rc) : RC_SUCCESS;
}

// Call last: this step carries the final mark, and the earlier room checks kept a slot for it.
ResultCode AppendFinalStep(ProfileContext* context) {
    if (AppendProcessingStep(context, SK_RECORD, 0, true)) return RC_SUCCESS;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
            "Too many datasets for database '%s:%s' (at most %u processing steps)",
            context->Label().c_str(), context->handle, kMaxProcessingSteps);
    return RC_INVALID_SETTING;
}
