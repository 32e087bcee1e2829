// Database optimisation: the rebuild of an unloaded database with its value
// ids renumbered. Datasets only grow; a value keeps its id after every hour
// that counted it has expired. The optimiser keeps only the values that some
// remaining hour still counts, gives them new ids 1, 2, 3 ... in the order
// of their old ids, and rewrites every file that holds ids:
//   1. per single-field dataset, in field order: collect the ids its hour
//      counters use, intern their values into a new dataset, write the new
//      ".set", rewrite the hour ".cnt" and day ".dct" files through the id
//      map of the dataset;
//   2. per pair and triplet dataset: map each counted tuple through the
//      members' id maps, intern the new tuples (in the order of first use),
//      write the new ".set" and counters files;
//   3. per hour: the ".main" records, 400 at a time, every dataset value
//      through its id map (the category field byte by byte); the hour's
//      user index, keyed by user ids, is rebuilt from the new records.
// Every new file is written under the commit protocol of
// mg_db_optimize_commit.h: the old database stays whole until the decision,
// and an interruption at any point leaves the old or the new database once
// the next load has recovered it.
//
// The database manager drives it (DatabaseManager::OptimizeDatabase): it
// unloads the database, sets its run state to "optimizing", hands the
// optimiser a copy of the record and runs it on the calling thread. The
// optimiser reaches the manager only through the hooks it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "logdb/mg_db_optimize_commit.h"
#include "logdb/mg_profile_context.h"

struct DataSet;

// Single-field datasets a database may have to be optimised: one id map
// each. A database with more is refused (27) before anything is written.
constexpr uint32_t kOptimizeIdMaps = 25;
// Records rewritten per read of a ".main" file.
constexpr uint32_t kOptimizeRecordsPerRead = 400;
// An old id that no counted value has (an id map's empty entry).
constexpr uint32_t kOptimizeUnmapped = 0xFFFFFFFFu;

// What the optimiser needs of the database manager. All are required.
struct DBOptHooks {
    // Builds the context of the database's definitions without its data
    // (Profile_GetDBInfo_WithoutLoadingDB): 0 or its failure. The profile's
    // context holds what was built, also on failure.
    int (*openContext)(Profile* profile);
    // Profile_CloseProfileContext.
    int (*closeContext)(Profile* profile, bool keepDataSets);
    // DatabaseManager::StartOptimizeProgress / AdvanceOptimizeProgress
    // (their results are not needed).
    int (*startProgress)(const char* handle, const ProfileContext* rebuilt);
    int (*advanceProgress)(const char* handle, int64_t steps, uint32_t subSteps);
};

class DBOpt {
public:
    // Two zeroed records and empty maps.
    explicit DBOpt(const DBOptHooks& hooks);
    // Closes and frees whatever contexts are still open.
    ~DBOpt();
    DBOpt(const DBOpt&) = delete;
    DBOpt& operator=(const DBOpt&) = delete;

    // Copies into both records the handle, the label, the type and the
    // directories of `profile`: the optimiser works on its copies and never
    // on the registry's record. 0; 2 when memory runs out.
    ResultCode CopyProfile(const Profile* profile);

    // Runs the optimisation to its end. Results:
    //   0   the database was rebuilt;
    //   26  refused: an hour needs the repair of a load first, or a
    //       ".main.back" is left over (journalled);
    //   27  refused: more than kOptimizeIdMaps single-field datasets;
    //   1   failed before the decision: the new files were removed and the
    //       database is as it was (journalled);
    //   6   failed after the decision, or a left-over run could not be
    //       recovered: the files are mixed until a recovery succeeds (the
    //       next load tries it).
    // Afterwards both contexts are closed and the maps emptied.
    ResultCode StartDBOptimization();

    // The new id of an old id of database field `field` through the id map
    // of its dataset. Unpacked: a mapped old id gives its new id, 0 gives 0.
    // Packed (category words): each byte, lowest first, is mapped the same
    // way into the same position, stopping at the first zero byte after the
    // first. 0, or 6 for an id the map does not have ("Database get
    // corrupted when creating new counter").
    ResultCode GetNewUId(int field, uint32_t oldId, uint32_t* newId, bool packed) const;

private:
    // One hour of the combined list: main hours, then video hours.
    struct Hour {
        int64_t hour;  // hour number
        bool video;
    };

    ResultCode Run();
    ResultCode OpenContexts();
    void CloseContexts();
    ResultCode CheckLeftovers();
    void BuildHourList();
    void Advance(int64_t steps, uint32_t hoursDone);

    // Single-field datasets (mg_db_optimize.cpp).
    ResultCode OptimizeSingleDataSets();
    ResultCode CollectUsedValues(const DataSet* old, bool category, std::vector<uint8_t>* used);
    ResultCode AssignNewIds(const DataSet* old, const std::vector<uint8_t>& used, uint32_t index,
                            DataSet* rebuilt);
    ResultCode WriteDataSet(DataSet* rebuilt);
    // Rewrites the hour and day counters of a dataset through `map`
    // (single-field: kOptimizeUnmapped is an error; key 0 stays 0;
    // `dropZero` drops key 0 for tuples; `packed` maps category words).
    ResultCode RewriteCounters(const DataSet* old, DataSet* rebuilt,
                               const std::vector<uint32_t>& map, bool packed, bool dropZero);
    ResultCode RewriteCountersFile(const DataSet* old, DataSet* rebuilt, const Hour& hour,
                                   bool day, const std::vector<uint32_t>& map, bool packed,
                                   bool dropZero);
    ResultCode MapKey(const std::vector<uint32_t>& map, uint32_t key, bool packed,
                      uint32_t* out) const;

    // Pairs and triplets (mg_db_optimize_multi.cpp).
    ResultCode OptimizeMultiDataSets();
    ResultCode RebuildMultiDataSet(const DataSet* old, DataSet* rebuilt);

    // Records and user indexes (mg_db_optimize_main.cpp).
    ResultCode StartModifyMainFile();
    ResultCode RewriteRecords(const Hour& hour, uint8_t* buffer);
    void RemapRecord(uint8_t* record) const;

    DBOptHooks m_hooks;
    Profile m_old;
    Profile m_new;
    OptimizeCommit* m_commit = nullptr;
    // Per single-field dataset index: old id -> new id (kOptimizeUnmapped
    // for ids that no remaining hour counts).
    std::vector<uint32_t> m_idMaps[kOptimizeIdMaps];
    // Old tuple id -> new tuple id of the pair or triplet being rebuilt.
    std::vector<uint32_t> m_multiMap;
    std::vector<Hour> m_hours;
};
