// Date and time parsers for access-log and request texts, and the local
// offset from UTC that turns their UTC fields into true time values.
#include "core/mg_utility.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Fields are read as local standard time (daylight-saving flag 0), which is
// exactly what GetLocalUtcOffset() corrects for; mktime normalises fields that
// are out of range.
time_t LocalStandardTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = 0;
    return mktime(&fields);
}

// The month of an English month name from its leading letters; anything else
// (a lower-case name too) leaves January. Returns 1..12.
int MonthFromName(const char* name) {
    switch (name[0]) {
        case 'A': return name[1] == 'p' ? 4 : 8;
        case 'D': return 12;
        case 'F': return 2;
        case 'J':
            if (name[1] == 'a') return 1;
            return name[2] == 'n' ? 6 : 7;
        case 'M': return name[2] == 'r' ? 3 : 5;
        case 'N': return 11;
        case 'O': return 10;
        case 'S': return 9;
        default: return 1;
    }
}

}  // namespace

time_t ParseW3CDateTime(const char* date, const char* time, int correction) {
    if (date == nullptr || time == nullptr) return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(date, "%4d-%2d-%2d", &year, &month, &day) != 3) return 0;
    if (sscanf(time, "%2d:%2d:%2d", &hour, &minute, &second) != 3) return 0;
    return LocalStandardTime(year, month, day, hour, minute, second) + correction;
}

time_t ParseIso8601DateTime(const char* text, int correction) {
    if (text == nullptr || text[0] == '\0') return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t length = strlen(text);
    if (text[length - 1] == 'Z') {
        if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                   &second) != 6)
            return 0;
        return LocalStandardTime(year, month, day, hour, minute, second) + correction;
    }
    char sign = 0;
    int zoneHours = 0, zoneMinutes = 0;
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &year, &month, &day, &hour, &minute,
               &second, &sign, &zoneHours, &zoneMinutes) != 9)
        return 0;
    int64_t zone = int64_t(zoneHours) * 3600 + int64_t(zoneMinutes) * 60;
    if (sign == '-')
        zone = -zone;
    else if (sign != '+')
        return 0;
    return LocalStandardTime(year, month, day, hour, minute, second) + correction - zone;
}

time_t ParseNumericClfDateTime(const char* text, int correction) {
    // The first character (the opening bracket) is skipped unread, but never
    // past the end of an empty text.
    if (text == nullptr || text[0] == '\0') return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text + 1, "%2d/%2d/%4d:%2d:%2d:%2d", &day, &month, &year, &hour, &minute,
               &second) != 6)
        return 0;
    return LocalStandardTime(year, month, day, hour, minute, second) + correction;
}

time_t ParseClfDateTime(const char* text, int correction) {
    if (text == nullptr || text[0] == '\0') return 0;
    int year = 0, day = 0, hour = 0, minute = 0, second = 0, zone = 0;
    char monthName[4] = {0, 0, 0, 0};
    if (sscanf(text + 1, "%2d/%3s/%4d:%2d:%2d:%2d %d", &day, monthName, &year, &hour, &minute,
               &second, &zone) != 7)
        return 0;
    // The zone is hhmm as one signed number (-130 is minus 1:30); the 64-bit
    // sum keeps an absurd zone from overflowing.
    int64_t zoneSeconds = (int64_t(zone / 100) * 60 + zone % 100) * 60;
    return LocalStandardTime(year, MonthFromName(monthName), day, hour, minute, second) +
           correction - zoneSeconds;
}

int GetLocalUtcOffset() {
    time_t now = time(nullptr);
    struct tm utc, local;
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    return int(mktime(&local) - mktime(&utc));
}
