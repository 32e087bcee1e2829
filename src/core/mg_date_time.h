// Time zones and UTC conversion.
//
// DateTime owns the process-wide zone database, read from the zone rules
// file "date_time_zonespec.csv" (one zone per line: region id, standard and
// daylight-saving abbreviations and names, UTC offset, daylight-saving
// adjustment, start rule and time, end rule and time). The server ships the
// file in its defaults directory; start-up keeps a copy in the settings
// directory and loads that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Name of the zone rules file in the settings and the defaults directory.
constexpr const char kZoneSpecFileName[] = "date_time_zonespec.csv";
// Bytes of ZonedTime::label: a label of at most 255 characters and its NUL.
constexpr size_t kZoneLabelSize = 256;

// Broken-down local time of a zone together with a printable zone label:
// the zone's abbreviation, "UTC", or "UTC" followed by a signed offset
// ("UTC+5:30", "UTC-5:00").
struct ZonedTime {
    struct tm tm;
    char label[kZoneLabelSize];
};

// Relative date units, by index. The web API maps its dateRelativeUnit
// parameter onto this table; names match exactly (case-sensitive).
enum DateUnit : int { DU_HOUR = 0, DU_DAY = 1, DU_WEEK = 2, DU_MONTH = 3, DU_YEAR = 4 };
constexpr int kDateUnitCount = 5;
extern const char* const g_dateUnitNames[kDateUnitCount];  // "hour" ... "year"
// Index of the unit called `name`, or -1 when `name` is null or no unit.
int DateUnitFromName(const char* name);

class DateTime {
public:
    // Makes sure the settings directory holds an up-to-date copy of the zone
    // rules file and loads it. `settingsRoot` is the settings directory and
    // `defaultsRoot` the defaults directory, each ending in "/" (the validated
    // start-up option buffers); the file names are the roots followed
    // directly by kZoneSpecFileName. A missing settings copy is copied from
    // the defaults, an older one replaced. Returns true when the database is
    // loaded; every failure is journalled and returns false with no database.
    // Main thread only, while no other thread uses this class. A second call
    // only journals and returns true.
    static bool ClassInit(const char* settingsRoot, const char* defaultsRoot);

    // Deletes the database. Tolerates a class that was never initialised.
    static void ClassFini();

    // Fills `*r` with time `t` (seconds since 1970) broken down in zone
    // `zoneId` (a region id of the rules file), or in the machine's local
    // time when `zoneId` is null or not in the database; see ZonedTime for
    // the label. Returns `r`; null when `r` is null (nothing written) or
    // when no database is loaded (then `*r` holds UTC and the label "UTC").
    // Safe on any thread at the same time, between ClassInit and ClassFini.
    static ZonedTime* TimeForZone(time_t t, ZonedTime* r, const char* zoneId);

    // True while a database is loaded.
    static bool IsLoaded();

private:
    // Steps of ClassInit; each journals its own failure.
    static bool RefreshSettingsCopy(const std::string& settingsRoot, const std::string& z,
                                    const std::string& d);
    static bool LoadDatabase(const std::string& path);
};

// Seconds since 1970-01-01 00:00:00 UTC of the broken-down UTC time `t`, for
// the proleptic Gregorian calendar. The fields are used as they are, without
// normalising; times before 1970, negative results and a month outside 0..11
// give 0. Safe on any thread.
int64_t UtcTmToEpochSeconds(const struct tm& t);
