// Interning: values to dataset ids, one at a time and in runs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_internal.h"

using namespace dataset_detail;

namespace {

// Bytes of the text quoted from each end of a refused long text.
constexpr int kQuotedTextEnds = 99;
// Values a run of interning works ahead of the one it interns, per stage:
// far enough for a fetch from memory to finish meanwhile.
constexpr uint32_t kInternLookAhead = 8;
// Values whose probes a run prepares at a time.
constexpr uint32_t kInternChunk = 128;

// From now on the tree alone answers: the index could not grow. Every node
// is linked, which the look-ups without a table rely on.
void GiveUpIndex(DataSet* dataSet) {
    JOURNAL_AT("DataSetIndex", JL_ALW, JS_WARN, JC_DATAS,
               "Data set index cannot grow beyond %u ids (out of memory): look-ups of data set "
               "[type:%d, fields:%d (%s:%s)] walk its tree from now on",
               dataSet->index.count, dataSet->type, dataSet->fieldIndex1, LabelOf(dataSet).c_str(),
               HandleOf(dataSet));
    DataSetIndexRelease(dataSet->index, true);
    LinkPending(dataSet);
}

// A dataset without links whose index could not grow: it goes on filling
// its table past the load limit, and once no slot is left to spare, new
// values get no id (as when a node page cannot be added). Answers whether
// the value may still be added.
bool KeepFillingIndex(DataSet* dataSet) {
    DataSetIndex& index = dataSet->index;
    const bool spare = DataSetIndexHasSpareSlot(index);
    if (!index.growthRefused) {
        index.growthRefused = true;
        JOURNAL_AT("DataSetIndex", JL_ALW, JS_WARN, JC_DATAS,
                   "Data set index cannot grow beyond %u ids (out of memory): data set [type:%d, "
                   "fields:%d (%s:%s)] %s",
                   index.count, dataSet->type, dataSet->fieldIndex1, LabelOf(dataSet).c_str(),
                   HandleOf(dataSet),
                   spare ? "fills its table past the load limit"
                         : "takes no new values until memory is found");
    }
    return spare;
}

// Finds the probed value or adds it. Through the index while it has one: a
// known value costs a probe, a new one is appended with the next id and
// linked into the tree's order later. Otherwise the tree is searched and
// the value inserted into it at once; a kind without links has no tree to
// search and keeps its index (KeepFillingIndex).
template <class Kind>
AvlInsertResult Intern(DataSet* dataSet, const DataSetProbe<Kind>& probe) {
    DataSetIndex& index = dataSet->index;
    PagedAvlTree& tree = dataSet->tree;
    if constexpr (kAvlLinked<Kind>) {
        if (index.givenUp || !tree.pages) return AvlFindOrInsert<Kind>(tree, probe.key);
    } else {
        if (!tree.pages) return {0, false, RC_WRONG_STATE, AvlInsertStep::kNodePage};
    }
    uint32_t freeSlot = 0;
    if (index.groups) {
        if (const uint32_t id = DataSetIndexFind<Kind>(index, tree, probe, &freeSlot))
            return {id, false, RC_SUCCESS, AvlInsertStep::kNone};
    }
    if (DataSetIndexNeedsRoom(index)) {
        if (DataSetIndexMakeRoom<Kind>(index, tree)) {
            index.growthRefused = false;
            // A new table: the free slot moved (and a table built from the
            // nodes of a tree read whole may hold the value).
            if (const uint32_t id = DataSetIndexFind<Kind>(index, tree, probe, &freeSlot))
                return {id, false, RC_SUCCESS, AvlInsertStep::kNone};
        } else if constexpr (kAvlLinked<Kind>) {
            GiveUpIndex(dataSet);
            return AvlFindOrInsert<Kind>(tree, probe.key);
        } else if (!KeepFillingIndex(dataSet)) {
            return {0, false, RC_OUT_OF_MEMORY, AvlInsertStep::kNodePage};
        }
        // Else the table is as it was, and so is the free slot found.
    }
    const AvlInsertResult added = AvlAppend<Kind>(tree, probe.key);
    if (added.index != 0) DataSetIndexPut(index, freeSlot, probe.tag, added.index);
    return added;
}

// Interns a text of a string dataset by its probe; a failure is journalled
// with the caller's text.
uint32_t InternText(DataSet* dataSet, const char* text, const DataSetProbe<AvlStringKind>& probe) {
    const uint32_t next = AvlNextIndex(dataSet->tree);
    const AvlInsertResult inserted = Intern(dataSet, probe);
    if (inserted.index != 0) return inserted.index;
    if (inserted.failedStep == AvlInsertStep::kNodePage) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' failed to add item %u='%s' [type:%d, fields:%d, root:%u (%s:%s)]",
                next, text, dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet),
                LabelOf(dataSet).c_str(), HandleOf(dataSet));
    } else if (inserted.failedStep == AvlInsertStep::kData) {
        if (inserted.result == RC_NOT_SUPPORTED_FOR_OUTPUT) {
            const int textLength = int(strlen(text));
            const int tail = std::min(textLength, kQuotedTextEnds);
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                    "'StringToId' failed to add item string uid %u='%.*s...%s' [type:%d, "
                    "fields:%d, root:%u (%s:%s)]",
                    next, kQuotedTextEnds, text, text + textLength - tail, dataSet->type,
                    dataSet->fieldIndex1, RootForJournal(dataSet), LabelOf(dataSet).c_str(),
                    HandleOf(dataSet));
        } else {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                    "'StringToId' failed to add item string uid %u=NULL [type:%d, fields:%d, "
                    "root:%u (%s:%s)]",
                    next, dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet),
                    LabelOf(dataSet).c_str(), HandleOf(dataSet));
        }
    }
    return 0;
}

// Interns the address of an address text by its probe; a failure is
// journalled with the text.
uint32_t InternAddressText(DataSet* dataSet, const char* text,
                           const DataSetProbe<AvlIpv4Kind>& probe) {
    const uint32_t next = AvlNextIndex(dataSet->tree);
    const AvlInsertResult inserted = Intern(dataSet, probe);
    if (inserted.index == 0 && inserted.failedStep == AvlInsertStep::kNodePage)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' failed to add ipaddr item %u='%s'(0x%08x) [type:%d, fields:%d, "
                "root:%u (%s:%s)]",
                next, text, probe.key, dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet),
                LabelOf(dataSet).c_str(), HandleOf(dataSet));
    return inserted.index;
}

// Interning a value reads, one after the other, its index group, the node
// its tag names (where the tag does not decide) and, for a text, the node's
// text: each a fetch from memory for most values of a large dataset. A run
// fetches them ahead, stage by stage, kInternLookAhead values apart; each
// stage relies on the one before having cached what it reads. Fetches are
// hints and change nothing, so values interned meanwhile are harmless.
template <class Kind>
constexpr uint32_t kFetchStages = std::is_same_v<Kind, AvlStringKind>        ? 3
                                  : dataset_index_detail::Traits<Kind>::kTagDecides ? 1
                                                                                    : 2;

template <class Kind>
void FetchAhead(const DataSet* dataSet, const DataSetProbe<Kind>& probe, uint32_t stage) {
    const DataSetIndex& index = dataSet->index;
    if (stage == 0) {
        DataSetIndexPrefetch(index, probe.tag);
        return;
    }
    const uint32_t id = DataSetIndexPeek(index, probe.tag);
    if (id == 0) return;
    const auto* node = AvlNodeAt<Kind>(dataSet->tree, id);
    if (stage == 1) {
        PrefetchLine(node);
    } else if constexpr (std::is_same_v<Kind, AvlStringKind>) {
        PrefetchLine(node->text);
    }
}

// Calls intern(i) for i = 0 .. count - 1 in that order, each once the
// fetches for probes[i] had their time.
template <class Kind, class InternOne>
void InternAhead(const DataSet* dataSet, const DataSetProbe<Kind>* probes, uint32_t count,
                 InternOne&& intern) {
    constexpr uint32_t kLag = kFetchStages<Kind> * kInternLookAhead;
    for (uint32_t i = 0; i < count + kLag; ++i) {
        for (uint32_t stage = 0; stage < kFetchStages<Kind>; ++stage) {
            const uint32_t back = stage * kInternLookAhead;
            if (i >= back && i - back < count) FetchAhead(dataSet, probes[i - back], stage);
        }
        if (i >= kLag) intern(i - kLag);
    }
}

// Ids of a run of pairs or triplets (keys[i][0..2]).
template <class Kind>
void MultiKeysToIdsOf(DataSet* dataSet, const uint32_t (*keys)[3], uint32_t count, uint32_t* ids) {
    DataSetProbe<Kind> probes[kInternChunk];
    for (uint32_t start = 0; start < count; start += kInternChunk) {
        const uint32_t n = std::min(count - start, kInternChunk);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t* key = keys[start + k];
            if constexpr (std::is_same_v<Kind, AvlPairKeysKind>)
                probes[k] = MakePairProbe(key[0], key[1]);
            else
                probes[k] = MakeTripletProbe(key[0], key[1], key[2]);
        }
        InternAhead(dataSet, probes, n,
                    [&](uint32_t k) { ids[start + k] = Intern(dataSet, probes[k]).index; });
    }
}


// StringsToIds of a string or an address dataset. makeProbe(text, &probe)
// prepares the probe of a text and answers false for a text that StringToId
// refuses or cuts; such texts, and values StringToId gives 0 without a
// look-up, go through StringToId alone, which journals them as usual.
template <class Kind, class MakeProbe>
void TextsToIds(DataSet* dataSet, const char* const* texts, const int32_t* lengths,
                uint32_t count, uint32_t* ids, MakeProbe&& makeProbe) {
    DataSetProbe<Kind> probes[kInternChunk];
    bool alone[kInternChunk];
    for (uint32_t start = 0; start < count; start += kInternChunk) {
        const uint32_t n = std::min(count - start, kInternChunk);
        // The texts lie in log entries that another thread wrote: reading
        // one is a fetch from another processor's cache, started ahead.
        const auto fetchText = [&](uint32_t k) {
            if (k < n && texts[start + k]) PrefetchLine(texts[start + k]);
        };
        for (uint32_t k = 0; k < kInternLookAhead; ++k) fetchText(k);
        for (uint32_t k = 0; k < n; ++k) {
            fetchText(k + kInternLookAhead);
            const char* text = texts[start + k];
            probes[k] = {};
            alone[k] = lengths[start + k] == 0 || !text || *text == '\0' ||
                       !makeProbe(text, &probes[k]);
        }
        InternAhead(dataSet, probes, n, [&](uint32_t k) {
            const char* text = texts[start + k];
            if (alone[k])
                ids[start + k] = StringToId(dataSet, text, lengths[start + k]);
            else if constexpr (std::is_same_v<Kind, AvlStringKind>)
                ids[start + k] = InternText(dataSet, text, probes[k]);
            else
                ids[start + k] = InternAddressText(dataSet, text, probes[k]);
        });
    }
}

// The entry of a text StringToId turns away; `what` says why, `tail` ends it.
void JournalRefusedText(DataSet* dataSet, const char* what, uint32_t next, const char* text,
                        const char* tail = "") {
    JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
            "'StringToId' %s %u='%s' [type:%d, fields:%d, root:%u (%s:%s)]%s", what, next, text,
            dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet), LabelOf(dataSet).c_str(),
            HandleOf(dataSet), tail);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interning
// ---------------------------------------------------------------------------

uint32_t IpToId(DataSet* dataSet, uint32_t address) {
    if (dataSet->type != DST_IPV4) return 0;
    const uint32_t next = AvlNextIndex(dataSet->tree);
    const AvlInsertResult inserted = Intern(dataSet, MakeIpv4Probe(address));
    if (inserted.index == 0 && inserted.failedStep == AvlInsertStep::kNodePage)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' failed to add ipaddr item %u='0x%08x [type:%d, fields:%d, root:%u "
                "(%s:%s)]",
                next, address, dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet),
                LabelOf(dataSet).c_str(), HandleOf(dataSet));
    return inserted.index;
}

uint32_t StringToId(DataSet* dataSet, const char* text, int32_t length) {
    if (length == 0) return 0;
    if (!text) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' received NULL string argument with non-zero (%d) length argument",
                length);
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                "'StringToId' followup dataset information [type:%d, field:%d, root:%u (%s:%s)]",
                dataSet->type, dataSet->fieldIndex1, RootForJournal(dataSet),
                LabelOf(dataSet).c_str(), HandleOf(dataSet));
        return 0;
    }
    if (*text == '\0') return 0;
    const uint32_t next = AvlNextIndex(dataSet->tree);
    if (dataSet->type == DST_STRING) {
        char cut[kAvlMaxStringLength + 1];
        return InternText(dataSet, text, MakeTextProbe(text, cut));
    }
    if (dataSet->type == DST_IPV4) {
        uint32_t address = 0;
        if (ParseIPv4Address(text, &address) != 0) {
            const uint64_t refused = ++dataSet->refusedAddresses;
            if ((refused & (refused - 1)) != 0) return 0;  // not a power of two
            char count[128] = "";
            if (refused > 1)
                std::snprintf(count, sizeof count,
                              ": %llu texts refused so far, journalled at the first and at each "
                              "doubling of the count",
                              static_cast<unsigned long long>(refused));
            JournalRefusedText(dataSet, "failed to convert string to ipaddr", next, text, count);
            return 0;
        }
        return InternAddressText(dataSet, text, MakeIpv4Probe(address));
    }
    JournalRefusedText(dataSet, "was called with improper type of dataset", next, text);
    return 0;
}

uint32_t SingleToId(DataSet* dataSet, uint32_t value) {
    if (dataSet->type != DST_SINGLE) return 0;
    return Intern(dataSet, MakeSingleProbe(value)).index;
}

uint32_t PairToId(DataSet* dataSet, uint32_t first, uint32_t second) {
    if (dataSet->type != DST_PAIR) return 0;
    return Intern(dataSet, MakePairProbe(first, second)).index;
}

uint32_t PairToId_FlagNew(DataSet* dataSet, uint32_t first, uint32_t second, int* isNew) {
    *isNew = 0;
    if (dataSet->type != DST_PAIR) return 0;
    const AvlInsertResult inserted = Intern(dataSet, MakePairProbe(first, second));
    *isNew = inserted.added ? 1 : 0;
    return inserted.index;
}

uint32_t TripletToId(DataSet* dataSet, uint32_t first, uint32_t second, uint32_t third) {
    if (dataSet->type != DST_TRIPLET) return 0;
    return Intern(dataSet, MakeTripletProbe(first, second, third)).index;
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

void StringsToIds(DataSet* dataSet, const char* const* texts, const int32_t* lengths,
                  uint32_t count, uint32_t* ids) {
    if (dataSet->type == DST_STRING) {
        char cut[kAvlMaxStringLength + 1];
        TextsToIds<AvlStringKind>(dataSet, texts, lengths, count, ids,
                                  [&](const char* text, DataSetProbe<AvlStringKind>* probe) {
                                      *probe = MakeTextProbe(text, cut);
                                      return probe->key != cut;
                                  });
    } else if (dataSet->type == DST_IPV4) {
        TextsToIds<AvlIpv4Kind>(dataSet, texts, lengths, count, ids,
                                [](const char* text, DataSetProbe<AvlIpv4Kind>* probe) {
                                    uint32_t address = 0;
                                    if (ParseIPv4Address(text, &address) != 0) return false;
                                    *probe = MakeIpv4Probe(address);
                                    return true;
                                });
    } else {
        for (uint32_t i = 0; i < count; ++i) ids[i] = StringToId(dataSet, texts[i], lengths[i]);
    }
}

void MultiKeysToIds(DataSet* dataSet, const uint32_t (*keys)[3], uint32_t count, uint32_t* ids) {
    if (dataSet->type == DST_PAIR) {
        MultiKeysToIdsOf<AvlPairKeysKind>(dataSet, keys, count, ids);
    } else if (dataSet->type == DST_TRIPLET) {
        MultiKeysToIdsOf<AvlTripletKeysKind>(dataSet, keys, count, ids);
    } else {
        std::fill(ids, ids + count, 0u);
    }
}
