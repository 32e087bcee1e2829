// Dataset look-ups: ids to values, values to ids without adding, the
// second ids of a first id, and the ordered walks over all values.
#include "logdb/mg_dataset_lookup.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/mg_utility.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_punycode_url.h"

static_assert(kIdToStringBufferSize >= kIPv4TextSize, "IdToString formats addresses");

namespace {

// The field whose values punycode decoding applies to.
constexpr const char kPunycodeField[] = "cs_host";
// What the walk answers when a value's escaped copy cannot be made, as the
// field value list's callback does when it runs out of memory.
constexpr int kWalkOutOfMemory = -1;

bool IsValidStepLock(int step) { return step >= -1 && step < int(kMaxProcessingSteps); }

// Hands the text to the callback with each double quote escaped.
int ReportText(DataSetValueCallback callback, void* user, const char* text) {
    if (!strchr(text, '"')) return callback(user, text);
    try {
        const std::string escaped = StringReplaceAll(text, "\"", "\\\"");
        return callback(user, escaped.c_str());
    } catch (const std::bad_alloc&) {
        return kWalkOutOfMemory;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Id to value
// ---------------------------------------------------------------------------

const char* IdToString(const DataSet* dataSet, uint32_t id, char* buffer) {
    uint32_t value;
    switch (dataSet->type) {
        case DST_STRING: {
            const AvlStringNode* node = AvlReadNode<AvlStringKind>(dataSet->tree, id);
            return node && node->text ? node->text : kNoValueText;
        }
        case DST_IPV4: {
            const AvlIpv4Node* node = AvlReadNode<AvlIpv4Kind>(dataSet->tree, id);
            if (!node) return kNoValueText;
            value = node->address;
            break;
        }
        case DST_SINGLE: {
            const AvlSingleNode* node = AvlReadNode<AvlSingleKind>(dataSet->tree, id);
            if (!node) return kNoValueText;
            value = node->value;
            break;
        }
        default:
            // Pair and triplet ids stand for other ids, not for a text.
            return kNoValueText;
    }
    return FormatIPv4Address(value, buffer);
}

uint32_t IdToIp(const DataSet* dataSet, uint32_t id) {
    if (dataSet->type == DST_IPV4) {
        const AvlIpv4Node* node = AvlReadNode<AvlIpv4Kind>(dataSet->tree, id);
        return node ? node->address : 0;
    }
    if (dataSet->type == DST_SINGLE) {
        const AvlSingleNode* node = AvlReadNode<AvlSingleKind>(dataSet->tree, id);
        return node ? node->value : 0;
    }
    return 0;
}

int IdToPair(const DataSet* dataSet, uint32_t id, uint32_t* first, uint32_t* second) {
    if (dataSet->type != DST_PAIR) return 1;
    const AvlPairKeysNode* node = AvlReadNode<AvlPairKeysKind>(dataSet->tree, id);
    if (!node) return 1;
    *first = node->first;
    *second = node->second;
    return 0;
}

int IdToTriplet(const DataSet* dataSet, uint32_t id, uint32_t* first, uint32_t* second,
                uint32_t* third) {
    if (dataSet->type != DST_TRIPLET) return 1;
    const AvlTripletKeysNode* node = AvlReadNode<AvlTripletKeysKind>(dataSet->tree, id);
    if (!node) return 1;
    *first = node->first;
    *second = node->second;
    *third = node->third;
    return 0;
}

DataSetIdSplitter::DataSetIdSplitter(const DataSet* dataSet) {
    if (dataSet->type == DST_PAIR) m_pairs.emplace(dataSet->tree);
    if (dataSet->type == DST_TRIPLET) m_triplets.emplace(dataSet->tree);
}

void DataSetIdSplitter::Split(uint32_t id, uint32_t* ids) const {
    ids[0] = ids[1] = ids[2] = 0;
    if (m_pairs) {
        if (const AvlPairKeysNode* node = m_pairs->Read(id)) {
            ids[0] = node->first;
            ids[1] = node->second;
        }
    } else if (m_triplets) {
        if (const AvlTripletKeysNode* node = m_triplets->Read(id)) {
            ids[0] = node->first;
            ids[1] = node->second;
            ids[2] = node->third;
        }
    } else {
        ids[0] = id;
    }
}

void DataSetIdSplitter::Prefetch(uint32_t id) const {
    if (m_pairs) m_pairs->Prefetch(id);
    else if (m_triplets) m_triplets->Prefetch(id);
}

// ---------------------------------------------------------------------------
// Value to id
// ---------------------------------------------------------------------------

uint32_t LookupStringId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                        const char* text) {
    if (!text || *text == '\0' || !IsValidStepLock(stepLock)) return 0;
    if (dataSet->type == DST_STRING) {
        char cut[kAvlMaxStringLength + 1];
        const DataSetProbe<AvlStringKind> probe = MakeTextProbe(text, cut);
        OptionalStepLock hold(context, stepLock);
        return DataSetIndexLookup(dataSet->index, dataSet->tree, probe);
    }
    if (dataSet->type == DST_IPV4) {
        uint32_t address = 0;
        if (ParseIPv4Address(text, &address) != 0) return 0;
        OptionalStepLock hold(context, stepLock);
        return DataSetIndexLookup(dataSet->index, dataSet->tree, MakeIpv4Probe(address));
    }
    return 0;
}

uint32_t LookupSingleId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                        uint32_t value) {
    if (dataSet->type != DST_SINGLE || !IsValidStepLock(stepLock)) return 0;
    OptionalStepLock hold(context, stepLock);
    return DataSetIndexLookup(dataSet->index, dataSet->tree, MakeSingleProbe(value));
}

uint32_t LookupPairId(ProfileContext* context, const DataSet* dataSet, int stepLock,
                      uint32_t first, uint32_t second) {
    if (dataSet->type != DST_PAIR || !IsValidStepLock(stepLock)) return 0;
    OptionalStepLock hold(context, stepLock);
    return DataSetIndexLookup(dataSet->index, dataSet->tree, MakePairProbe(first, second));
}

// ---------------------------------------------------------------------------
// Collections and walks
// ---------------------------------------------------------------------------

namespace {

// Values a pair order takes one by one, each at its place; with more it
// is sorted anew. A report formatting hosts while the log is read finds a
// few new pairs at each look-up.
constexpr size_t kPairOrderInsertions = 64;

// Brings the pair order of a pair dataset up to date with the ids added
// since it was last made. False when memory runs out (the order then holds
// fewer ids, still sorted).
bool UpdatePairOrder(DataSet* dataSet) {
    std::vector<uint32_t>& order = dataSet->pairOrder;
    const PagedAvlTree& tree = dataSet->tree;
    const uint32_t next = AvlNextIndex(tree);
    const size_t known = order.size();  // ids 1 .. known
    if (next <= known + 1) return true;
    const auto keyOf = [&](uint32_t id) {
        const AvlPairKeysNode& node = *AvlNodeAt<AvlPairKeysKind>(tree, id);
        return uint64_t(node.first) << 32 | node.second;
    };
    try {
        if (next - 1 - known <= kPairOrderInsertions) {
            for (uint32_t id = uint32_t(known) + 1; id < next; ++id) {
                const uint64_t key = keyOf(id);
                order.insert(std::partition_point(order.begin(), order.end(),
                                                  [&](uint32_t other) { return keyOf(other) < key; }),
                             id);
            }
        } else {
            // Sorted by keys copied out of the nodes, which a sort by ids
            // would read in no order at all.
            std::vector<std::pair<uint64_t, uint32_t>> keyed(next - 1);
            for (uint32_t id = 1; id < next; ++id) keyed[id - 1] = {keyOf(id), id};
            std::sort(keyed.begin(), keyed.end());
            order.resize(keyed.size());
            for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

int CollectPairSecondIds(const DataSet* dataSet, uint32_t first, uint32_t maximum,
                         uint32_t* count, uint32_t* ids) {
    *count = 0;
    if (dataSet->type != DST_PAIR) return 1;
    // The dataset is the caller's to change under its step lock, as the
    // interning that the order catches up with.
    if (!UpdatePairOrder(const_cast<DataSet*>(dataSet))) return RC_OUT_OF_MEMORY;
    const PagedAvlTree& tree = dataSet->tree;
    const std::vector<uint32_t>& order = dataSet->pairOrder;
    auto at = std::partition_point(order.begin(), order.end(), [&](uint32_t id) {
        return AvlNodeAt<AvlPairKeysKind>(tree, id)->first < first;
    });
    for (; at != order.end() && *count < maximum; ++at) {
        const AvlPairKeysNode& node = *AvlNodeAt<AvlPairKeysKind>(tree, *at);
        if (node.first != first) break;
        if (node.second != 0) ids[(*count)++] = node.second;
    }
    return 0;
}

int EnumerateIpDataSetValues(const DataSet* dataSet, IpValueCallback callback, void* user) {
    if (dataSet->type != DST_IPV4) return 0;
    return AvlWalk<AvlIpv4Kind>(OrderedDataSetTree(dataSet), [&](uint32_t, const AvlIpv4Node& node) {
        const uint32_t address = node.address;
        return callback(user, &address);
    });
}

int EnumerateDataSetValues(const DataSet* dataSet, DataSetValueCallback callback, void* user,
                           DBObscureField* obscurer, const char* field, bool punycode) {
    if (dataSet->type != DST_STRING) return 0;
    const ProfileContext* context = dataSet->context;
    const bool categories = context && context->named.field[NF_SC_FILTER_CATEGORY] >= 0 &&
                            context->named.field[NF_SC_FILTER_CATEGORY] == dataSet->fieldIndex1;
    const bool decode = punycode && field && strcmp(field, kPunycodeField) == 0;
    char buffer[std::max(kObscuredValueBufferSize, kPunycodeHostBufferSize)];
    return AvlWalk<AvlStringKind>(OrderedDataSetTree(dataSet), [&](uint32_t id, const AvlStringNode& node) {
        if (categories && (id >= kCategoryTableSize || context->categoryTable[id] != id)) return 0;
        const char* text = node.text;
        if (obscurer) {
            obscurer->ObscureValue(field, text, id, buffer);
            text = buffer;
        } else if (decode && DecodePunycodeHost(text, buffer, sizeof buffer)) {
            text = buffer;
        }
        return ReportText(callback, user, text);
    });
}
