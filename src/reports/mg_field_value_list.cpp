// Field value lists: the walk of a field's dataset into the browser's JSON.
#include "reports/mg_field_value_list.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_utf8.h"
#include "ingest/mg_log_entry_processor.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_values.h"
#include "settings/mg_cfg_node.h"

namespace {

// `text` escaped for the inside of a JSON string: quotes, backslashes and
// control characters, and each ill-formed UTF-8 sequence as U+FFFD, so any
// stored value gives valid JSON that reads back as the value (or, where the
// log's bytes were no UTF-8, as near to it as JSON can say).
std::string JsonText(const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            p = AppendUtf8Character(&out, p);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
        ++p;
    }
    return out;
}

// One entry {"label": text}; may throw std::bad_alloc.
void WriteEntry(JSONBuilder& json, const char* text) {
    json.object().key("label").appendPreEscaped(JsonText(text).c_str()).endObject();
}

// The dataset walk hands texts with a backslash before each double quote:
// this gives back the stored text.
std::string StoredText(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == '"') continue;
        out += *p;
    }
    return out;
}

int OnText(void* user, const char* text) {
    try {
        const std::string stored = StoredText(text);
        return AddFieldValueItem(static_cast<FieldValueListRequest*>(user), stored.c_str());
    } catch (const std::bad_alloc&) {
        return kFieldValueListNoMemory;
    }
}

int OnAddress(void* user, const uint32_t* address) {
    return AddFieldValueItem(static_cast<FieldValueListRequest*>(user), address);
}

const DatabaseFieldRow* FindField(const ProfileContext* context, const std::string& name) {
    for (const DatabaseFieldRow& field : context->fields)
        if (field.name == name) return &field;
    return nullptr;
}

// The field's single-field dataset, or null when it has none.
DataSet* FieldDataSet(const ProfileContext* context, const DatabaseFieldRow& field) {
    if (field.dataSetIndex < 0 || size_t(field.dataSetIndex) >= context->singleDataSets.size())
        return nullptr;
    DataSet* dataSet = context->singleDataSets[size_t(field.dataSetIndex)];
    if (!dataSet || dataSet->stepIndex < 0 || uint32_t(dataSet->stepIndex) >= kMaxProcessingSteps)
        return nullptr;
    return dataSet;
}

bool PunycodeDecodeEnabled() {
    bool enabled = false;
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) return false;
    ScopedTreeLock hold(settings);
    settings->GetChildValue(enabled, kPunycodeDecodeSetting, false);
    return enabled;
}

// Cuts the pattern at its first "*", lowering it for a case-insensitive
// field, and records its length.
void PreparePattern(FieldValueListRequest* request, bool lower) {
    std::string& pattern = request->pattern;
    const size_t star = pattern.find('*');
    if (star != std::string::npos) pattern.resize(star);
    if (lower)
        for (char& c : pattern) c = char(tolower(static_cast<unsigned char>(c)));
    request->patternLength = int32_t(pattern.size());
}

// Writes a pseudo value and counts it.
void WritePseudo(FieldValueListRequest* request, const char* text, bool limitTest) {
    WriteEntry(*request->json, text);
    ++request->matches;
    ++request->written;
    if (limitTest && request->limit != 0 && request->written >= request->limit)
        request->done = 1;
}

}  // namespace

int AddFieldValueItem(FieldValueListRequest* request, const void* value) {
    char dotted[16];
    const char* text;
    if (request->address) {
        const uint32_t address = *static_cast<const uint32_t*>(value);
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                 (address >> 8) & 0xFF, address & 0xFF);
        text = dotted;
    } else {
        text = static_cast<const char*>(value);
    }
    const size_t length = size_t(request->patternLength);
    const char* pattern = request->pattern.c_str();
    const bool match = request->caseSensitive ? strncmp(text, pattern, length) == 0
                                              : strncasecmp(text, pattern, length) == 0;
    if (!match) return 0;
    if (request->matches >= request->start && !request->done) {
        try {
            WriteEntry(*request->json, text);
        } catch (const std::bad_alloc&) {
            return kFieldValueListNoMemory;
        }
        ++request->written;
        if (request->limit != 0 && request->written >= request->limit) request->done = 1;
    }
    ++request->matches;
    return 0;
}

int BuildFieldValueList(FieldValueListRequest* request) {
    ProfileContext* context = request->context;
    const DatabaseFieldRow* field = context ? FindField(context, request->fieldName) : nullptr;
    if (!field) {
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Unable to locate field %s", request->fieldName.c_str());
        return 0;
    }
    if (request->role.empty()) {
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Field value list of %s refused: no role",
                request->fieldName.c_str());
        return kFieldValueListNoRole;
    }
    DataSet* dataSet = FieldDataSet(context, *field);
    if (!dataSet) {
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Field value list of %s refused: no dataset",
                request->fieldName.c_str());
        return kFieldValueListNoDataSet;
    }
    // The rights are settled before anything is written: an obscurer that
    // cannot be made must not let values through in clear.
    if (!request->obscurer) request->obscurer.reset(new (std::nothrow) DBObscureField());
    if (!request->obscurer ||
        request->obscurer->SetRoleDatabase(context->handle, request->role.c_str()) != RC_SUCCESS)
        return kFieldValueListNoMemory;
    const bool obscured = request->obscurer->IsObscured(request->fieldName.c_str());
    const bool punycode = PunycodeDecodeEnabled();

    const bool caseInsensitiveField = field->flags & DFF_CASE_INSENSITIVE;
    if (caseInsensitiveField) request->caseSensitive = 1;
    PreparePattern(request, caseInsensitiveField);

    JSONBuilder& json = *request->json;
    int result = 0;
    try {
        json.object().key("label").append("label", true).key("items").array();
        const bool opening = request->pattern.empty() && request->start == 0;
        if (opening || request->pattern == kFieldValueNone) WritePseudo(request, kFieldValueNone, true);
        // Written whatever the limit says; the next value written tests it.
        if (request->fieldName == kFieldValueSelfField && opening)
            WritePseudo(request, kFieldValueSelf, false);
    } catch (const std::bad_alloc&) {
        return kFieldValueListNoMemory;
    }

    if (!obscured && (dataSet->type == DST_STRING || dataSet->type == DST_IPV4)) {
        {
            ScopedStepLock hold(context, uint32_t(dataSet->stepIndex));
            if (dataSet->type == DST_STRING) {
                result = EnumerateDataSetValues(dataSet, OnText, request, nullptr,
                                                request->fieldName.c_str(), punycode);
            } else {
                request->address = 1;
                request->caseSensitive = 1;
                result = EnumerateIpDataSetValues(dataSet, OnAddress, request);
            }
        }
        // A processor may have gone to sleep finding the lock taken.
        WakeLogEntryProcessors();
        if (result != 0) return result;
    }

    try {
        json.endArray().key("numRows").appendInt(request->matches).endObject();
    } catch (const std::bad_alloc&) {
        return kFieldValueListNoMemory;
    }
    return 0;
}
