// Database optimisation: the run, the id maps and the single-field
// datasets with their counters.
#include "logdb/mg_db_optimize.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "core/mg_journal.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_logdb.h"

namespace {

// A dataset's definition, kept while the old context's datasets are made
// again one at a time.
struct DataSetDefinition {
    int type;
    int32_t field1, field2, field3;
};

// Copies the types and field numbers out by value, so the list outlives the datasets it describes.
// OptimizeSingleDataSets needs that because it frees them all before making them again from these
// definitions.
std::vector<DataSetDefinition> Definitions(const std::vector<DataSet*>& list) {
    std::vector<DataSetDefinition> out;
    out.reserve(list.size());
    for (const DataSet* d : list)
        out.push_back({d->type, d->fieldIndex1, d->fieldIndex2, d->fieldIndex3});
    return out;
}

// Frees every dataset of the list and empties it.
void ForgetDataSets(std::vector<DataSet*>& list) {
    for (DataSet*& d : list) {
        FreeDataSet(d);
        d = nullptr;
    }
    list.clear();
}

// An index outside the field table, including -1 for no field, counts as not a category field, so
// callers need no range check of their own.
bool IsCategoryField(const ProfileContext* context, int32_t field) {
    return field >= 0 && size_t(field) < context->fields.size() &&
           (context->fields[size_t(field)].flags & DFF_CATEGORY_FIELD);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records, contexts and the run
// ---------------------------------------------------------------------------

DBOpt::DBOpt(const DBOptHooks& hooks) : m_hooks(hooks) {}

// Repeats the cleanup of StartDBOptimization for an object that never ran. After a run both steps
// find nothing left, because CloseContexts and StartDBOptimization null the pointers they release.
DBOpt::~DBOpt() {
    CloseContexts();
    delete m_commit;
}

// Gives both profiles the same identity and directories but no context; OpenContexts opens one for
// each. When memory runs out the copies may be partly filled, so the object must not be run after
// a failure.
ResultCode DBOpt::CopyProfile(const Profile* profile) {
    try {
        for (Profile* copy : {&m_old, &m_new}) {
            copy->handle = profile->handle;
            copy->label.Set(profile->label.Get());
            copy->type = profile->type;
            copy->rootDirectory = profile->rootDirectory;
            copy->mainPath = profile->mainPath;
            copy->videoPath = profile->videoPath;
        }
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Opens the old context first and the new one only if that worked. A failure leaves whatever was
// opened in place, and StartDBOptimization closes it.
ResultCode DBOpt::OpenContexts() {
    int result = m_hooks.openContext(&m_old);
    if (result == RC_SUCCESS) result = m_hooks.openContext(&m_new);
    // These two results reach the caller unchanged and without a journal entry here; other
    // failures are journalled and reduced to RC_FAILURE.
    if (result == RC_WRONG_STATE || result == RC_INVALID_SETTING) return ResultCode(result);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to read the definitions of database '%s:%s' for optimization (%d)",
                m_old.label.Get().c_str(), m_old.handle.c_str(), result);
        return RC_FAILURE;
    }
    ProfileContext* old = m_old.context;
    // Each single-field dataset needs its own slot in m_idMaps, at the dataset's index, so a
    // database with more datasets than slots is refused before anything is changed.
    if (old->singleDataSets.size() > kOptimizeIdMaps) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Database '%s:%s' has %u single-field datasets: optimization handles at most %u",
                m_old.label.Get().c_str(), m_old.handle.c_str(),
                uint32_t(old->singleDataSets.size()), kOptimizeIdMaps);
        return RC_INVALID_SETTING;
    }
    // Old and rebuilt datasets are paired purely by position later on, so both contexts must hold
    // equally many. The definitions are read twice, and a settings change in between can make the
    // counts differ.
    if (m_new.context->singleDataSets.size() != old->singleDataSets.size() ||
        m_new.context->multiDataSets.size() != old->multiDataSets.size()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "The definitions of database '%s:%s' changed during optimization",
                m_old.label.Get().c_str(), m_old.handle.c_str());
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

void DBOpt::CloseContexts() {
    for (Profile* profile : {&m_old, &m_new}) {
        // Makes a second call harmless, and copes with a run that ended before one or both
        // contexts were opened.
        if (!profile->context) continue;
        m_hooks.closeContext(profile, false);
        delete profile->context;
        profile->context = nullptr;
    }
}

void DBOpt::BuildHourList() {
    const ProfileContext* context = m_old.context;
    m_hours.clear();
    m_hours.reserve(context->mainHours.size() + context->videoHours.size());
    // Turns times in seconds into hour numbers, so 7200 becomes hour 2. Main hours come first,
    // then video hours; the flag keeps apart two entries with the same hour number.
    for (int64_t time : context->mainHours) m_hours.push_back({time / kSecondsPerHour, false});
    for (int64_t time : context->videoHours) m_hours.push_back({time / kSecondsPerHour, true});
}

ResultCode DBOpt::CheckLeftovers() {
    for (const Hour& h : m_hours) {
        // Only asks whether the file exists, so no file or handle is requested. One leftover in
        // either the main or the video hours refuses the whole run.
        if (OpenDatabaseFile(m_old.context, h.hour, DFK_RECORDS_BACKUP, DFM_EXISTS, nullptr,
                             nullptr, nullptr, h.video) != DFR_OPENED)
            continue;
        // The records of an optimisation interrupted before the commit
        // protocol: which ids they hold cannot be told.
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Optimization refused: %s log hour %u+%u of database '%s:%s' has a '.main.back' "
                "left over",
                h.video ? "video" : "main", uint32_t(DayOfHour(h.hour)), HourOfDay(h.hour),
                m_old.label.Get().c_str(), m_old.handle.c_str());
        return RC_WRONG_STATE;
    }
    return RC_SUCCESS;
}

void DBOpt::Advance(int64_t steps, uint32_t hoursDone) {
    m_hooks.advanceProgress(m_old.handle.c_str(), steps, hoursDone);
}

ResultCode DBOpt::StartDBOptimization() {
    const ResultCode result = Run();
    // Swapping with an empty temporary gives the memory back at once, whereas clear() would keep
    // the capacity. This cleanup runs for every result of Run, which can therefore return early
    // without releasing anything itself.
    for (std::vector<uint32_t>& map : m_idMaps) std::vector<uint32_t>().swap(map);
    std::vector<uint32_t>().swap(m_multiMap);
    std::vector<Hour>().swap(m_hours);
    CloseContexts();
    delete m_commit;
    m_commit = nullptr;
    return result;
}

ResultCode DBOpt::Run() {
    // Keeps the label text in a local for the whole run, because the pointer below is handed to
    // recovery, commit and journal calls until the end.
    const std::string labelCopy = m_old.label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = m_old.handle.c_str();
    const OptimizeDirectories directories{m_old.rootDirectory, m_old.mainPath, m_old.videoPath};
    // A run interrupted earlier is finished or rolled back before anything
    // is read.
    if (RecoverDatabaseOptimization(label, handle, directories) != RC_SUCCESS)
        return RC_FILE_FORMAT;
    ResultCode result = OpenContexts();
    if (result != RC_SUCCESS) return result;
    ProfileContext* old = m_old.context;
    m_hooks.startProgress(handle, old);
    JOURNAL(JL_ALW, JS_INFO, JC_DBMGR, "Started database optimization on database %s", label);
    BuildHourList();
    if ((result = CheckLeftovers()) != RC_SUCCESS) return result;

    m_commit = new (std::nothrow) OptimizeCommit(directories);
    if (!m_commit) return RC_FAILURE;
    if (!m_commit->Begin()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to start the optimization of database '%s:%s' (errno = %d)", label, handle,
                errno);
        m_commit->RollBack(label, handle);
        return RC_FAILURE;
    }
    // The single-field datasets must go first: they fill m_idMaps, from which GetNewUId translates
    // old ids. Each later stage runs only when the one before it succeeded.
    result = OptimizeSingleDataSets();
    if (result == RC_SUCCESS) result = OptimizeMultiDataSets();
    if (result == RC_SUCCESS) result = StartModifyMainFile();
    if (result != RC_SUCCESS) {
        // Nothing was decided: the old database stays as it was.
        m_commit->RollBack(label, handle);
        return RC_FAILURE;
    }
    // Tells apart the two ways a commit can fail: RC_FAILURE when the change was not yet decided,
    // RC_FILE_FORMAT when it was decided but could not be completed.
    bool committed = false;
    result = m_commit->Commit(label, handle, &committed);
    if (result != RC_SUCCESS) return committed ? RC_FILE_FORMAT : RC_FAILURE;
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Database optimization finished on database %s", label);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Id maps
// ---------------------------------------------------------------------------

ResultCode DBOpt::MapKey(const std::vector<uint32_t>& map, uint32_t key, bool packed,
                         uint32_t* out) const {
    // Translates one id. Id 0 stays 0 without consulting the map, so it works even with an empty
    // map.
    auto one = [&](uint32_t id, uint32_t* mapped) {
        if (id == 0) {
            *mapped = 0;
            return true;
        }
        // An id past the map, or one that no hour counters used, has no new id. The caller gets a
        // failure rather than a wrong key.
        if (id >= map.size() || map[id] == kOptimizeUnmapped) return false;
        *mapped = map[id];
        return true;
    };
    if (!packed) return one(key, out) ? RC_SUCCESS : RC_FILE_FORMAT;
    uint32_t word = 0;
    // A packed key holds up to four ids, lowest byte first. With 5 mapped to 2 and 9 to 3, key
    // 0x0905 gives 2, then 3 shifted by 8, so 0x0302; the zero third byte ends the loop.
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t byte = (key >> shift) & 0xFF;
        // A zero byte ends the list except in the lowest position, where it maps to 0 and the
        // higher bytes are still read: with 5 mapped to 2, key 0x0500 becomes 0x0200.
        if (shift != 0 && byte == 0) break;
        uint32_t mapped = 0;
        if (!one(byte, &mapped)) return RC_FILE_FORMAT;
        word |= (mapped & 0xFF) << shift;
    }
    *out = word;
    return RC_SUCCESS;
}

// Finds the id map through the field's dataset index. A field outside the table, a field without a
// dataset and an id without a new value all end in the same journalled failure, with *newId left
// at 0.
ResultCode DBOpt::GetNewUId(int field, uint32_t oldId, uint32_t* newId, bool packed) const {
    const ProfileContext* context = m_old.context;
    *newId = 0;
    int32_t index = -1;
    if (context && field >= 0 && size_t(field) < context->fields.size())
        index = context->fields[size_t(field)].dataSetIndex;
    if (index >= 0 && uint32_t(index) < kOptimizeIdMaps &&
        MapKey(m_idMaps[index], oldId, packed, newId) == RC_SUCCESS)
        return RC_SUCCESS;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database get corrupted when creating new counter");
    return RC_FILE_FORMAT;
}

// ---------------------------------------------------------------------------
// Single-field datasets
// ---------------------------------------------------------------------------

ResultCode DBOpt::OptimizeSingleDataSets() {
    ProfileContext* old = m_old.context;
    ProfileContext* rebuilt = m_new.context;
    // Must be taken before the datasets are freed below, since it is the only record of what to
    // make again.
    const std::vector<DataSetDefinition> singles = Definitions(old->singleDataSets);
    // The old datasets are made again, loaded, one at a time below (and the
    // pairs and triplets after them, whose definitions the rebuilt context
    // keeps), each freed once it is rebuilt.
    ForgetDataSets(old->singleDataSets);
    ForgetDataSets(old->multiDataSets);
    // Restarts the step numbering, as the datasets that held the earlier steps are gone.
    old->stepCount = 0;
    for (uint32_t i = 0; i < singles.size(); ++i) {
        const DataSetDefinition& d = singles[i];
        // The new dataset must land at index i, because the map slot and the rebuilt partner are
        // chosen by it. Finished datasets stay in the list as null entries, so the size has to be
        // i + 1 here.
        if (CreateDataSet(old, d.type, d.field1, -1, -1, true) != RC_SUCCESS ||
            old->singleDataSets.size() != i + 1) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Corruption detected when creating the data set");
            return RC_FILE_FORMAT;
        }
        JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Optimizing database file -- %d.set", d.field1);
        DataSet* oldSet = old->singleDataSets[i];
        DataSet* newSet = rebuilt->singleDataSets[i];
        // Counter keys hold several packed ids only when the database merges categories and this
        // is a category field; otherwise a key is one plain id.
        const bool category = old->mergeCategories && IsCategoryField(old, d.field1);
        std::vector<uint8_t> used;
        ResultCode result = CollectUsedValues(oldSet, category, &used);
        if (result == RC_SUCCESS) result = AssignNewIds(oldSet, used, i, newSet);
        if (result == RC_SUCCESS) result = WriteDataSet(newSet);
        FreeDataSet(oldSet);
        old->singleDataSets[i] = nullptr;
        // The old dataset is already freed, so null is passed and the files are named from the
        // rebuilt one. That one must therefore live until this call returns; the id map stays
        // until the run ends.
        if (result == RC_SUCCESS) result = RewriteCounters(nullptr, newSet, m_idMaps[i], category, false);
        FreeDataSet(newSet);
        rebuilt->singleDataSets[i] = nullptr;
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

// Finds which ids are still in use by scanning the hour counters of every listed hour. Day
// counters are not scanned, so a day key whose id appears in no hour file later fails in MapKey.
ResultCode DBOpt::CollectUsedValues(const DataSet* old, bool category,
                                    std::vector<uint8_t>* used) {
    ProfileContext* context = m_old.context;
    try {
        // One flag per id below the tree's next index. A counter key at or beyond that size names
        // a value the dataset does not hold and is treated as corruption.
        used->assign(AvlNextIndex(old->tree), 0);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    for (uint32_t k = 0; k < m_hours.size(); ++k) {
        const Hour& h = m_hours[k];
        int loaded = RC_SUCCESS;
        CTree* tree = LoadCounters(context, h.hour, old, &loaded, h.video, false, true);
        if (!tree) return RC_OUT_OF_MEMORY;
        bool sound = loaded == RC_SUCCESS;
        for (uint32_t i = 1; sound && i < CTreeCount(tree); ++i) {
            const uint32_t key = CTreeKeyAt(tree, i);
            // A plain key makes one pass and is used whole. A packed key is split into bytes by
            // the same rules as in MapKey, so 0x0905 marks ids 5 and 9, and key 0 marks nothing.
            for (int shift = 0; key != 0 && shift < (category ? 32 : 8); shift += 8) {
                const uint32_t id = category ? (key >> shift) & 0xFF : key;
                if (shift != 0 && id == 0) break;
                if (id == 0) continue;
                if (id >= used->size()) {
                    sound = false;
                    break;
                }
                (*used)[id] = 1;
            }
        }
        CTreeFree(&tree);
        if (!sound) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Database get corrupted when creating new counter");
            return RC_FILE_FORMAT;
        }
        // Every hour is counted once here and once more in RewriteCounters for each dataset, with
        // the hour number starting again at 1; day files add no progress.
        Advance(1, k + 1);
    }
    return RC_SUCCESS;
}

ResultCode DBOpt::AssignNewIds(const DataSet* old, const std::vector<uint8_t>& used,
                               uint32_t index, DataSet* rebuilt) {
    std::vector<uint32_t>& map = m_idMaps[index];
    try {
        // Every id starts as unmapped, so ids skipped below are recognised by MapKey instead of
        // silently turning into 0.
        map.assign(used.size(), kOptimizeUnmapped);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    if (!map.empty()) map[0] = 0;
    char buffer[kIdToStringBufferSize];
    // Unused ids are skipped, which is what shrinks the dataset. If ids 2, 5 and 9 are in use and
    // the rebuilt set hands out 1, 2 and 3, the map sends 2 to 1, 5 to 2 and 9 to 3.
    for (uint32_t id = 1; id < used.size(); ++id) {
        if (!used[id]) continue;
        // Ascending old ids: the new ids keep their order.
        uint32_t newId;
        if (old->type == DST_IPV4) {
            newId = IpToId(rebuilt, IdToIp(old, id));
        } else {
            // The text may lie in the shared buffer, which the next round reuses, so it is handed
            // on at once.
            const char* text = IdToString(old, id, buffer);
            newId = StringToId(rebuilt, text, int32_t(strlen(text)));
        }
        map[id] = newId;
    }
    return RC_SUCCESS;
}

ResultCode DBOpt::WriteDataSet(DataSet* rebuilt) {
    char path[kDatabasePathSize] = "";
    // Called only to fill in the path; whether the file already exists does not matter, so the
    // result is ignored.
    OpenDatabaseFile(m_new.context, 0, DFK_DATASET, DFM_EXISTS, rebuilt, nullptr, path, false);
    FILE* file = m_commit->Open(path);
    uint64_t size = 0;
    // The order matters: the image is written only to an opened file, and Finish is reached only
    // after a complete image. A failure at any point abandons the file.
    if (!file || WriteDataSetImage(rebuilt, file, &size) != RC_SUCCESS || !m_commit->Finish()) {
        m_commit->Abandon();
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database get corrupted when flushing dataset");
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Counters files
// ---------------------------------------------------------------------------

ResultCode DBOpt::RewriteCounters(const DataSet* old, DataSet* rebuilt,
                                  const std::vector<uint32_t>& map, bool packed, bool dropZero) {
    // The files are named by the dataset's fields, which the old and the
    // rebuilt dataset share.
    const DataSet* named = old ? old : rebuilt;
    for (uint32_t k = 0; k < m_hours.size(); ++k) {
        const ResultCode result =
            RewriteCountersFile(named, rebuilt, m_hours[k], false, map, packed, dropZero);
        if (result != RC_SUCCESS) return result;
        Advance(1, k + 1);
    }
    // All hours of a day share one day file, and main and video days are separate. Several main
    // and several video hours of the same day thus lead to exactly two rewrites, each made through
    // the first hour met.
    std::set<std::pair<bool, int64_t>> days;
    for (const Hour& h : m_hours) {
        if (!days.insert({h.video, DayOfHour(h.hour)}).second) continue;
        const ResultCode result =
            RewriteCountersFile(named, rebuilt, h, true, map, packed, dropZero);
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

ResultCode DBOpt::RewriteCountersFile(const DataSet* named, DataSet* rebuilt, const Hour& hour,
                                      bool day, const std::vector<uint32_t>& map, bool packed,
                                      bool dropZero) {
    ProfileContext* context = m_old.context;
    const int kind = day ? DFK_DAY_COUNTERS : DFK_HOUR_COUNTERS;
    const char* corrupted = day ? "Database get corrupted when creating new day counter"
                                : "Database get corrupted when creating new counter";
    char path[kDatabasePathSize] = "";
    // An hour or day without counters for this dataset is normal and counts as success. The call
    // also fills the path that the new file is opened with below.
    if (OpenDatabaseFile(context, hour.hour, kind, DFM_EXISTS, named, nullptr, path, hour.video) !=
        DFR_OPENED)
        return RC_SUCCESS;
    int loaded = RC_SUCCESS;
    // Read with the dataset that names the file, while the target below is built for the rebuilt
    // one; only keys differ between them, and the counter values are carried over row by row.
    CTree* source =
        LoadExistingCounters(context, hour.hour, named, kind, &loaded, hour.video);
    if (!source || loaded != RC_SUCCESS) {
        CTreeFree(&source);
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "%s", corrupted);
        return RC_FILE_FORMAT;
    }
    int made = RC_SUCCESS;
    CTree* target = LoadCounters(context, hour.hour, rebuilt, &made, hour.video, day, false);
    ResultCode result = target && made == RC_SUCCESS ? RC_SUCCESS : RC_OUT_OF_MEMORY;
    for (uint32_t i = 1; result == RC_SUCCESS && i < CTreeCount(source); ++i) {
        const uint32_t key = CTreeKeyAt(source, i);
        // With dropZero, rows without a value are left out; otherwise key 0 is kept and maps to
        // itself. The single-field pass keeps them.
        if (key == 0 && dropZero) continue;
        uint32_t newKey = 0;
        if (MapKey(map, key, packed, &newKey) != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "%s", corrupted);
            result = RC_FILE_FORMAT;
            break;
        }
        if (CTreeAddCounters(target, newKey, CTreeRowAt(source, i), context) != RC_SUCCESS)
            result = RC_OUT_OF_MEMORY;
    }
    // Nothing is opened for writing until every row has been translated, so an untranslatable key
    // leaves no half-written file behind.
    if (result == RC_SUCCESS) {
        FILE* file = m_commit->Open(path);
        if (!file || CTreeSave(target, file) != RC_SUCCESS || !m_commit->Finish()) {
            m_commit->Abandon();
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to write the optimized counters '%s'",
                    path);
            result = RC_FILE_FORMAT;
        }
    }
    // Reached by every path once the source is loaded, which is why the loop records its failure
    // in result instead of returning.
    CTreeFree(&source);
    CTreeFree(&target);
    return result;
}
