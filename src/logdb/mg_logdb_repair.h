// Hour discovery and repair at load.
//
// When a database is opened its hour lists are rebuilt from what lies on
// disk: every hour that has a string bag file ("<h>.bag") counts as an hour
// of the database. An hour whose ".hip" marker is still there was open when
// the previous run ended without closing it, so its derived files (hour
// sums, hour counters, day counters, user index) may lag behind its records.
// From the first such hour's day D on, the derived files of every listed
// hour of that kind are deleted and rebuilt from the ".main" record files.
//
// Crash safety of the repair itself: each rebuilt hour is saved and closed
// (its day counters saved when it is the day's last open hour) before the
// markers of the repaired hours are removed, so a crash during the repair
// leaves markers that make the next load repair again. The string bags and
// datasets are not derived files: records point into them, and the
// processing writes them before the records that refer to them.
//
// A database that keeps no records (save_detail_data off) has nothing to
// rebuild from: its derived files are kept as they are and the markers
// removed (journalled), rather than deleting counters no record can restore.
//
// The database loader calls InitializeLogHoursFromDisk for the main part and,
// in v9_2 databases, for the video part, with the context's locks created
// and its field model and datasets built, before the context is shared.
#pragma once

#include <cstdint>

#include "core/mg_result.h"

class ProfileContext;

// Records read from ".main" per read while an hour is rebuilt.
constexpr uint32_t kRebuildRecordsPerRead = 400;

// Lists the hours of one part (main, or video with `video`) and repairs
// them when a marker is found. Counters files that reports wrote for
// themselves ("<h><fields>_<item>_<report id>.cnt") and that a run which
// ended uncleanly left behind are deleted on the way. Day directories are the part directory's
// entries named by a day's first hour number ("%u", nothing else); hours
// are their "<h>.bag" files (h 0..23). Start-up repair progress
// (GlobalContext, while a repair is needed) advances by the database's
// share, halved per part in v9_2 databases. 0; 2 out of memory ("Failed to
// allocate log hour array"); 6 a path too long ("Insufficient buffer to hold
// path '%s%s'") or a failed repair (GlobalContext::sm_bRepairFailed set,
// "Database repair failed for '%s%s'"; the deleted files stay deleted and
// the markers stay); 20 the part directory cannot be listed ("Failed to open
// directory '%s'", level 2, WARN). Journal component DBMGR.
int InitializeLogHoursFromDisk(ProfileContext* context, bool video);

// The listing part of InitializeLogHoursFromDisk alone: the part's hours
// into its hour list (sorted, each once), nothing repaired, no progress.
// *firstMarked receives the first listed hour that still has its ".hip"
// marker, or -1 when none has. Results as InitializeLogHoursFromDisk's
// listing: 0, 2, 6 or 20.
int ListLogHoursFromDisk(ProfileContext* context, bool video, int64_t* firstMarked);

// Rebuilds one hour whose derived files were deleted: opens its table
// (GetLogTableCache, which makes a new marker), counts every record of
// ".main" into the hour sums, the hour and day counters of every dataset
// (AddRecordToCounters) and a new user index, then saves the table and
// closes it. 0; 2 out of memory; 6 when no table was obtained, a counters
// update failed, or the save or close failed. Takes ltcProfileModify.
int RebuildLogHourFromRecords(ProfileContext* context, bool video, int64_t hour);
