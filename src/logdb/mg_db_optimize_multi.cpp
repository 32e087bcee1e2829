// Database optimisation: the pair and triplet datasets and their counters.
#include <new>

#include "core/mg_journal.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_optimize.h"
#include "logdb/mg_logdb.h"

namespace {

// Rebuilds datasets whose members combine two or three fields, renumbering their tuples, and
// rewrites the counters keyed by them. For each definition in the rebuilt context,
// OptimizeMultiDataSets creates the matching set in the old context, and RebuildMultiDataSet scans
// its counters hour by hour to fill the new set and m_multiMap, the table from old tuple id to
// new. The new set is then written, and RewriteCounters uses the map. The map serves one dataset
// at a time, so these steps must run in this order.
bool IsPackedMember(const ProfileContext* context, int32_t field) {
    // The range test must come before the flags lookup; a field outside the list counts as not
    // packed.
    return context->mergeCategories && field >= 0 && size_t(field) < context->fields.size() &&
           (context->fields[size_t(field)].flags & DFF_CATEGORY_FIELD);
}

}  // namespace

ResultCode DBOpt::OptimizeMultiDataSets() {
    ProfileContext* old = m_old.context;
    ProfileContext* rebuilt = m_new.context;
    // The rebuilt context holds the definitions (from the same settings,
    // entries naming a missing field already left out); its datasets are
    // still empty.
    old->firstMultiFieldStep = old->stepCount;
    for (uint32_t j = 0; j < rebuilt->multiDataSets.size(); ++j) {
        DataSet* newSet = rebuilt->multiDataSets[j];
        // The size test proves that the set just created landed at position j, so old and new sets
        // pair up by index below.
        if (CreateDataSet(old, newSet->type, newSet->fieldIndex1, newSet->fieldIndex2,
                          newSet->fieldIndex3, true) != RC_SUCCESS ||
            old->multiDataSets.size() != j + 1) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Corruption detected in StartMultiDBOptimization when creating the data set");
            return RC_FILE_FORMAT;
        }
        if (newSet->type == DST_TRIPLET)
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Optimizing database file -- %d%d%d.set",
                    newSet->fieldIndex1, newSet->fieldIndex2, newSet->fieldIndex3);
        else
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Optimizing database file -- %d%d.set",
                    newSet->fieldIndex1, newSet->fieldIndex2);
        DataSet* oldSet = old->multiDataSets[j];
        ResultCode result = RebuildMultiDataSet(oldSet, newSet);
        if (result == RC_SUCCESS) result = WriteDataSet(newSet);
        if (result == RC_SUCCESS) result = RewriteCounters(oldSet, newSet, m_multiMap, false, true);
        // Both sets are freed on failure as well. Their slots are nulled, not erased, so the size
        // test for the next j still holds and no dangling pointer stays behind.
        FreeDataSet(oldSet);
        old->multiDataSets[j] = nullptr;
        FreeDataSet(newSet);
        rebuilt->multiDataSets[j] = nullptr;
        // Swapping with an empty vector gives the memory back before the next dataset, which
        // clear() would not do.
        std::vector<uint32_t>().swap(m_multiMap);
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

ResultCode DBOpt::RebuildMultiDataSet(const DataSet* old, DataSet* rebuilt) {
    ProfileContext* context = m_old.context;
    const bool triplet = old->type == DST_TRIPLET;
    const int32_t fields[3] = {old->fieldIndex1, old->fieldIndex2, old->fieldIndex3};
    try {
        // One slot for each id below the old tree's next index. Slots still unmapped at the end
        // belong to tuples that no scanned hour counted.
        m_multiMap.assign(AvlNextIndex(old->tree), kOptimizeUnmapped);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    for (uint32_t k = 0; k < m_hours.size(); ++k) {
        const Hour& h = m_hours[k];
        int loaded = RC_SUCCESS;
        CTree* tree = LoadCounters(context, h.hour, old, &loaded, h.video, false, true);
        if (!tree) return RC_OUT_OF_MEMORY;
        ResultCode result = RC_SUCCESS;
        if (loaded != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database get corrupted when creating new counter");
            result = RC_FILE_FORMAT;
        }
        // New tuple ids follow the order of first use: hours in list order,
        // rows in the order they were added.
        for (uint32_t i = 1; result == RC_SUCCESS && i < CTreeCount(tree); ++i) {
            const uint32_t key = CTreeKeyAt(tree, i);
            // A tuple already mapped in an earlier hour keeps its new id. The size test guards the
            // lookup, and an id beyond the map falls through to the corruption branch.
            if (key == 0 || (key < m_multiMap.size() && m_multiMap[key] != kOptimizeUnmapped))
                continue;
            uint32_t ids[3] = {0, 0, 0};
            if (key >= m_multiMap.size() ||
                (triplet ? IdToTriplet(old, key, &ids[0], &ids[1], &ids[2])
                         : IdToPair(old, key, &ids[0], &ids[1])) != 0) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Database get corrupted when creating new counter");
                result = RC_FILE_FORMAT;
                break;
            }
            uint32_t mapped[3] = {0, 0, 0};
            // Each member id is translated by its own field before the tuple is rebuilt. If old
            // pair 7 is (3, 9) and the members map to 1 and 4, PairToId(rebuilt, 1, 4) gives the
            // value stored in m_multiMap[7].
            for (int m = 0; m < (triplet ? 3 : 2) && result == RC_SUCCESS; ++m)
                result = GetNewUId(fields[m], ids[m], &mapped[m], IsPackedMember(context, fields[m]));
            if (result != RC_SUCCESS) break;
            const uint32_t newKey = triplet ? TripletToId(rebuilt, mapped[0], mapped[1], mapped[2])
                                            : PairToId(rebuilt, mapped[0], mapped[1]);
            if (newKey == 0) {
                result = RC_OUT_OF_MEMORY;
                break;
            }
            m_multiMap[key] = newKey;
        }
        // Errors inside the loop break rather than return, so the tree is freed on every path.
        CTreeFree(&tree);
        if (result != RC_SUCCESS) {
            if (result != RC_FILE_FORMAT)
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Database get corrupted when creating new counter");
            // Any failure after loading leaves as RC_FILE_FORMAT, even a zero newKey;
            // RC_OUT_OF_MEMORY comes only from the map allocation or a null tree.
            return RC_FILE_FORMAT;
        }
        Advance(1, k + 1);
    }
    return RC_SUCCESS;
}
