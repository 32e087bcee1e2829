// Datasets (stand-in): registration with its processing step, and an
// in-memory dictionary for StringToId.
#include "logdb/mg_dataset.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"

namespace {

// A text longer than the limit keeps this many bytes, then "...".
constexpr size_t kDataSetCutLength = 8188;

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

}  // namespace

ResultCode CreateDataSet(ProfileContext* context, int type, int32_t field1, int32_t field2,
                         int32_t field3, bool /*load*/) {
    const bool single = type == DST_IPV4 || type == DST_STRING;
    if (!single && type != DST_PAIR && type != DST_TRIPLET) return RC_INVALID_SETTING;
    if (context->stepCount >= kMaxProcessingSteps) return RC_INVALID_SETTING;
    DataSet* dataSet = new (std::nothrow) DataSet;
    if (!dataSet) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS, "Out of memory in CreateDataSet()");
        return RC_OUT_OF_MEMORY;
    }
    memcpy(dataSet->tag, kDataSetTag, sizeof dataSet->tag);
    dataSet->type = type;
    dataSet->fieldIndex1 = field1;
    dataSet->fieldIndex2 = field2;
    dataSet->fieldIndex3 = field3;
    dataSet->context = context;

    std::vector<DataSet*>& list = single ? context->singleDataSets : context->multiDataSets;
    const uint32_t position = uint32_t(list.size());
    if (!Register(list, single ? kSingleDataSetsInitialCapacity : kMultiDataSetsInitialCapacity,
                  dataSet)) {
        FreeDataSet(dataSet);
        return RC_OUT_OF_MEMORY;
    }
    if (single) {
        context->fields[size_t(field1)].dataSetIndex = int32_t(position);
        AppendProcessingStep(context, SingleFieldStepKind(context, field1), uint32_t(field1), false);
    } else {
        AppendProcessingStep(context, MultiFieldStepKind(context, type, field1, field2, field3),
                             position, false);
    }
    return RC_SUCCESS;
}

void FreeDataSet(DataSet* dataSet) {
    if (!dataSet) return;
    dataSet->tag[0] = '!';
    delete dataSet;
}

uint32_t StringToId(DataSet* dataSet, const char* text, int32_t length) {
    if (length == 0) return 0;
    if (!text) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' received NULL string argument with non-zero (%d) length argument",
                length);
        return 0;
    }
    if (*text == '\0') return 0;
    std::string key;
    try {
        if (dataSet->type == DST_STRING) {
            key = text;
            if (key.size() > size_t(kDataSetMaxStringLength)) {
                key.resize(kDataSetCutLength);
                key += "...";
            }
        } else if (dataSet->type == DST_IPV4) {
            uint32_t address = 0;
            if (ParseIPv4Address(text, &address) != 0) return 0;
            key.assign(reinterpret_cast<const char*>(&address), sizeof address);
        } else {
            return 0;
        }
        auto [it, added] = dataSet->ids.emplace(std::move(key), dataSet->nextIndex);
        if (added) ++dataSet->nextIndex;
        return it->second;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

char* FormatDataSetFieldIds(const DataSet* dataSet, char* buffer) {
    int length = snprintf(buffer, kDataSetFieldIdsSize, "%02d", dataSet->fieldIndex1);
    for (int32_t field : {dataSet->fieldIndex2, dataSet->fieldIndex3}) {
        if (field == -1) continue;
        length += snprintf(buffer + length, kDataSetFieldIdsSize - size_t(length), "%02d", field);
    }
    return buffer;
}
