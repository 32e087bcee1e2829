#include "core/mg_date_time.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"

namespace lt = boost::local_time;
namespace pt = boost::posix_time;

const char* const g_dateUnitNames[kDateUnitCount] = {"hour", "day", "week", "month", "year"};

int DateUnitFromName(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kDateUnitCount; ++i)
        if (strcmp(name, g_dateUnitNames[i]) == 0) return i;
    return -1;
}

namespace {

// Written by ClassInit and ClassFini on the main thread while nothing else
// runs; read without a lock by TimeForZone in between, when it never changes.
lt::tz_database* s_zoneDb = nullptr;
bool s_classInitDone = false;

// The zone library counts dates from 1400 to 9999; times outside (with
// two days to spare for zone offsets) are never handed to it.
constexpr int64_t kZoneMinTime = -17987443200LL + 2 * 86400;  // 1400-01-03 00:00:00 UTC
constexpr int64_t kZoneMaxTime = 253402300799LL - 2 * 86400;  // 9999-12-29 23:59:59 UTC

// Suffix of the temporary name a new settings copy is written under.
constexpr const char kCopySuffix[] = ".tmp-vmt";

// Copies `source` over `target`. The bytes go to a temporary name beside
// the target, which is renamed into place only once the whole file is
// written and on disk, so a failed copy or a power cut never leaves a
// cut-off rules file that is newer than the default and would be kept at
// every later start.
bool CopyOver(const std::string& source, const std::string& target) {
    const std::string temp = target + kCopySuffix;
    if (MgxFile_Copy(source.c_str(), temp.c_str()) && MgxFile_SyncPath(temp.c_str()) &&
        MgxFile_RenameDurably(temp.c_str(), target.c_str(), true))
        return true;
    MgxFile_Remove(temp.c_str());
    return false;
}

void DeleteDatabase() {
    delete s_zoneDb;
    s_zoneDb = nullptr;
}

// Copies at most kZoneLabelSize - 1 characters of `text` into `label`.
void SetLabel(char* label, const char* text) {
    snprintf(label, kZoneLabelSize, "%s", text);
}

// Whether daylight saving is in effect in `zone` at the UTC time `utc`.
// The transitions are taken from the zone's rules and compared in UTC, so a
// change that falls at or near midnight local time (Cairo, Santiago, Nuuk)
// is placed exactly; the library's own day-by-day check gets the hour
// before such a change wrong.
bool DaylightSavingAt(const lt::time_zone& zone, const pt::ptime& utc) {
    if (!zone.has_dst()) return false;
    const pt::time_duration base = zone.base_utc_offset();
    const int year = (utc + base).date().year();
    // The start is given in standard time, the end in daylight-saving time.
    const pt::ptime start = zone.dst_local_start_time(year) - base;
    const pt::ptime end = zone.dst_local_end_time(year) - base - zone.dst_offset();
    if (start.is_special() || end.is_special() || start == end) return false;
    if (start < end) return utc >= start && utc < end;
    // Southern hemisphere: daylight saving spans the turn of the year.
    return utc >= start || utc < end;
}

// Breaks `t` down in `zone`; false when the library cannot.
bool ZoneTime(const lt::time_zone& zone, time_t t, ZonedTime* r) {
    if (int64_t(t) < kZoneMinTime || int64_t(t) > kZoneMaxTime) return false;
    const pt::ptime utc = pt::from_time_t(t);
    const bool dst = DaylightSavingAt(zone, utc);
    pt::time_duration offset = zone.base_utc_offset();
    if (dst) offset += zone.dst_offset();
    const pt::ptime local = utc + offset;
    if (local.is_special()) return false;
    struct tm tm = pt::to_tm(local);
    tm.tm_isdst = dst ? 1 : 0;
    tm.tm_gmtoff = long(offset.total_seconds());
    tm.tm_zone = nullptr;
    r->tm = tm;
    SetLabel(r->label, (dst ? zone.dst_zone_abbrev() : zone.std_zone_abbrev()).c_str());
    return true;
}

// The machine's local time of `t`, labelled with its offset from UTC.
void LocalTime(time_t t, ZonedTime* r) {
    memset(&r->tm, 0, sizeof r->tm);
    struct tm local;
    struct tm utc;
    const bool haveLocal = localtime_r(&t, &local) != nullptr;
    if (haveLocal) r->tm = local;
    const long offset = haveLocal ? local.tm_gmtoff : 0;
    if (!haveLocal || gmtime_r(&t, &utc) == nullptr || offset == 0) {
        SetLabel(r->label, "UTC");
        return;
    }
    const long magnitude = offset < 0 ? -offset : offset;
    snprintf(r->label, kZoneLabelSize, "UTC%s%ld:%02ld", offset < 0 ? "-" : "+", magnitude / 3600,
             (magnitude % 3600) / 60);
}

}  // namespace

// Loads `path` into a new database; false (journalled, no database) on failure.
bool DateTime::LoadDatabase(const std::string& path) {
    s_zoneDb = new (std::nothrow) lt::tz_database();
    if (!s_zoneDb) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Error creating timezone database");
        return false;
    }
    try {
        // A directory opens as a stream on this system and reads as empty;
        // it is no rules file either.
        bool isDirectory = false;
        if (!MgxFile_Stat(path.c_str(), nullptr, nullptr, &isDirectory, nullptr) || isDirectory)
            throw lt::data_not_accessible(path);
        s_zoneDb->load_from_file(path);
        return true;
    } catch (const lt::data_not_accessible&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Zonespec file not found: %s", path.c_str());
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Out of memory loading timezone database");
    } catch (const std::exception& e) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Error loading Zonespec file: %s (%s)", path.c_str(),
                e.what());
    } catch (...) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Unknown error loading Zonespec file: %s", path.c_str());
    }
    DeleteDatabase();
    return false;
}

// Brings the settings copy `z` up to date from the default `d`.
bool DateTime::RefreshSettingsCopy(const std::string& settingsRoot, const std::string& z,
                                   const std::string& d) {
    const bool haveZ = MgxFile_Exists(z.c_str());
    const bool haveD = MgxFile_Exists(d.c_str());
    if (!haveZ) {
        if (!haveD) {
            JOURNAL(JL_ALW, JS_CRIT, JC_UTILI,
                    "No zone file found at '%s' nor was a default zone file found at '%s'",
                    z.c_str(), d.c_str());
            return false;
        }
        if (!MgxDir_CreatePath(settingsRoot.c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_UTILI, "Failed creating settings directory (%s)",
                    settingsRoot.c_str());
            return false;
        }
        if (!CopyOver(d, z)) {
            JOURNAL(JL_ALW, JS_CRIT, JC_UTILI,
                    "Failed copying default zone file (%s) into settings (%s)", d.c_str(),
                    z.c_str());
            return false;
        }
        JOURNAL(JL_ALW, JS_INFO, JC_UTILI, "Copied default zone file (%s) into settings (%s)",
                d.c_str(), z.c_str());
        return true;
    }
    if (!haveD) {
        JOURNAL(JL_ALW, JS_WARN, JC_UTILI,
                "No default zone file found at '%s' -- using zone file at '%s'", d.c_str(),
                z.c_str());
        return true;
    }
    time_t zTime = 0;
    time_t dTime = 0;
    if (!MgxFile_Stat(z.c_str(), nullptr, &zTime, nullptr, nullptr)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_UTILI, "Failed obtaining status of zone file (%s)", z.c_str());
        return false;
    }
    if (!MgxFile_Stat(d.c_str(), nullptr, &dTime, nullptr, nullptr)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_UTILI, "Failed obtaining status of default zone file (%s)",
                d.c_str());
        return false;
    }
    if (zTime >= dTime) return true;
    if (!CopyOver(d, z)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_UTILI,
                "Failed copying latest default zone file (%s) into settings (%s)", d.c_str(),
                z.c_str());
        return false;
    }
    JOURNAL(JL_ALW, JS_INFO, JC_UTILI, "Copied latest default zone file (%s) into settings (%s)",
            d.c_str(), z.c_str());
    return true;
}

bool DateTime::ClassInit(const char* settingsRoot, const char* defaultsRoot) {
    if (s_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_UTILI, "'sm_bClassInitDone' is already true");
        return true;
    }
    try {
        const std::string root = settingsRoot ? settingsRoot : "";
        const std::string z = root + kZoneSpecFileName;
        const std::string d = std::string(defaultsRoot ? defaultsRoot : "") + kZoneSpecFileName;
        if (!RefreshSettingsCopy(root, z, d)) return false;
        if (!LoadDatabase(z)) return false;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Out of memory loading timezone database");
        DeleteDatabase();
        return false;
    }
    s_classInitDone = true;
    return true;
}

void DateTime::ClassFini() {
    if (!s_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_UTILI, "'sm_bClassInitDone' is already false");
    }
    DeleteDatabase();
    s_classInitDone = false;
}

bool DateTime::IsLoaded() {
    return s_zoneDb != nullptr;
}

ZonedTime* DateTime::TimeForZone(time_t t, ZonedTime* r, const char* zoneId) {
    if (!r) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "No Output Buffer DateTime::TimeForZone");
        return nullptr;
    }
    if (!s_zoneDb) {
        JOURNAL(JL_ALW, JS_WARN, JC_UTILI, "Required value missing for DateTime::TimeForZone");
        memset(&r->tm, 0, sizeof r->tm);
        struct tm utc;
        if (gmtime_r(&t, &utc)) r->tm = utc;
        SetLabel(r->label, "UTC");
        return nullptr;
    }
    if (zoneId) {
        bool done = false;
        try {
            boost::shared_ptr<lt::time_zone> zone = s_zoneDb->time_zone_from_region(zoneId);
            done = zone && ZoneTime(*zone, t, r);
        } catch (...) {
            // Any failure of the zone library falls back to local time below.
            done = false;
        }
        if (done) return r;
        JOURNAL(JL_NOR, JS_WARN, JC_UTILI, "Zone %s not found - using localtime", zoneId);
    }
    LocalTime(t, r);
    return r;
}

int64_t UtcTmToEpochSeconds(const struct tm& t) {
    // Days from 1 March to the first of each month, January first; the year
    // is counted from March so that a leap day falls at its end.
    static const int kMarchDays[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
    if (t.tm_year < 70) return 0;
    // A month outside the table is no date: text read without range checks
    // ("13/01/2020") must not index past it.
    if (t.tm_mon < 0 || t.tm_mon > 11) return 0;
    int64_t y = t.tm_year;
    if (t.tm_mon < 2) --y;
    const int64_t days = 365 * y + y / 4 - y / 100 + (y / 100 + 3) / 4 + kMarchDays[t.tm_mon] +
                         t.tm_mday - 1 - 25508;
    const int64_t seconds = ((days * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
    return seconds < 0 ? 0 : seconds;
}
