// Database figures from disk: small read-only operations that give the
// database manager figures about a database without loading it or without
// walking its tables. The bytes of its dataset files and its request total
// are read from the directory tree before a database is loaded (so memory
// can be reserved for it); the request total of a loaded database is
// recomputed from its hour-sums files after expiry; and the number of ids
// handed out by its datasets is counted.
#pragma once

#include <cstdint>

#include "core/mg_result.h"

class Profile;
class ProfileContext;

// The bytes of the database's ".set" files (in its database directory) and
// the sum of the request counts (the first int64 of each "<h>.sum") of every
// day directory of its part directories: the database directory itself, or
// "main/" and "video/" in a v9_2 database (a missing part directory holds no
// hours). Day directories are the entries whose names read as a number
// ("%u"). Both outputs are 0 unless the result is 0: 6 when a path does not
// fit ("Insufficient buffer to hold path '%s/%s'" or "... '%s%s'") or a
// dataset file cannot be examined ("Failed to stat database file '%s'"); 20
// when a directory cannot be listed ("Failed to open directory '%s'", level
// 2, WARN). An hour whose sums cannot be opened ("Failed to open log hour
// '%s'"), positioned or read ("Failed to seek in log hour '%s'", "Failed to
// read counter in log hour '%s'", level 2, WARN) adds nothing. Journal
// component DBMGR, level 0, ERRO unless stated. The profile's directories
// must be set (Profile::SetDirectories).
int DredgeDatabaseValuesFromDisk(const Profile* profile, int64_t* dataSetBytes,
                                 int64_t* requests);

// Sets the owner's dbRequests to the sum of the request counts of every hour
// in the main and then the video hour list, read from each "<h>.sum" (a
// missing file adds nothing; a failed seek or read journals "Failed seek to
// CI_HITS offset in hour sums '%s'" or "Failed read of CI_HITS count from
// hour sums '%s'", level 2, WARN, DATAB, and adds nothing). Takes
// ltcProfileModify while it reads the hour lists. Returns 0.
int DredgeDBRequestsFromDisk(ProfileContext* context);

// Adds the request count of one hour (the first int64 of its "<h>.sum" in
// the main or video part) to *total; a missing file adds nothing, a failed
// seek or read journals as DredgeDBRequestsFromDisk does, in the name of
// `caller`, and adds nothing. The caller holds ltcProfileModify when the
// hour comes from an hour list.
void AddListedHourRequests(ProfileContext* context, int64_t hour, bool video, int64_t* total,
                           const char* caller);

// The sum, over every single-field and multi-field dataset, of its next id
// (one more than the values it holds); 0 for a null context. Reads each
// dataset's next index without its step lock.
int CountDataSetItems(const ProfileContext* context);
