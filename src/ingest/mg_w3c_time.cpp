// Entry times of W3C log lines, converted as UTC.
#include "ingest/mg_w3c_time.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

// Turns the date and clock text of log entries into seconds since 1970 by integer arithmetic. Each
// date parser walks one pointer through the text with ReadNumber and Expect, which advance it only
// on success, so the first mismatch ends the chain and yields 0. The parsed fields then go through
// CalendarDays, which settles the month before DaysFromCivil counts days. The only state kept
// between calls is the per-thread last date in W3CDateTimeToUtc.
constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to year-month-01 of the proleptic Gregorian calendar
// (month 1..12), by eras of 400 years.
int64_t DaysFromCivil(int64_t year, int64_t month) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first: -1 gives era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days before the month in a year starting in March: March gives 2 / 5 = 0, April 155 / 5 =
    // 31, January 1532 / 5 = 306.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Days from 1970-01-01 to the date; a month outside 1..12 carries into the
// year (floor division), as timegm does.
int64_t CalendarDays(int64_t year, int64_t month, int64_t day) {
    int64_t monthIndex = month - 1;
    // Month 0 has index -1, so the carry is -12 / 12 = -1 and the index becomes 11, December of
    // the year before.
    const int64_t carry = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
    year += carry;
    monthIndex -= carry * 12;
    return DaysFromCivil(year, monthIndex + 1) + (day - 1);
}

// Reads 1..maxDigits digits at `p`. False when none.
inline bool ReadNumber(const char*& p, int maxDigits, int64_t& out) {
    int64_t value = 0;
    int digits = 0;
    // A NUL is no digit, so the scan stops at the end of the text.
    while (digits < maxDigits && p[digits] >= '0' && p[digits] <= '9') {
        value = value * 10 + (p[digits] - '0');
        ++digits;
    }
    if (digits == 0) return false;
    p += digits;
    out = value;
    return true;
}

inline bool Expect(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

// Reads "hh:mm:ss".
bool ReadClock(const char*& p, int64_t& hour, int64_t& minute, int64_t& second) {
    return ReadNumber(p, 2, hour) && Expect(p, ':') && ReadNumber(p, 2, minute) && Expect(p, ':') &&
           ReadNumber(p, 2, second);
}

// 1..12 for an English month abbreviation in any case, 0 otherwise.
int MonthFromName(const char* p) {
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    char name[3];
    for (int i = 0; i < 3; ++i) {
        // The cast matters: isalpha is undefined for negative char values. A NUL fails here too,
        // so a short text is not read past its end.
        if (!isalpha(static_cast<unsigned char>(p[i]))) return 0;
        name[i] = char(tolower(static_cast<unsigned char>(p[i])));
    }
    for (int m = 0; m < 12; ++m)
        if (memcmp(kMonths + 3 * m, name, 3) == 0) return m + 1;
    return 0;
}

}  // namespace

int64_t UtcCalendarSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                           int64_t second) {
    return CalendarDays(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

int64_t W3CDateTimeToUtc(const char* date, const char* time) {
    if (date == nullptr || time == nullptr) return 0;
    int64_t year, month, day, hour, minute, second;
    const char* p = date;
    if (!(ReadNumber(p, 4, year) && Expect(p, '-') && ReadNumber(p, 2, month) && Expect(p, '-') &&
          ReadNumber(p, 2, day)))
        return 0;
    p = time;
    if (!ReadClock(p, hour, minute, second)) return 0;
    // The lines of a log share their date for hours on end: its days are
    // counted once, per thread.
    thread_local struct { int64_t year = -1, month = 0, day = 0, days = 0; } last;
    // ReadNumber accepts no sign, so the initial year of -1 matches no parsed date and a thread's
    // first call fills the cache.
    if (year != last.year || month != last.month || day != last.day)
        last = {year, month, day, CalendarDays(year, month, day)};
    return last.days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

int64_t NumericClfDateTimeToUtc(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    int64_t year, month, day, hour, minute, second;
    const char* p = text + 1;
    if (!(ReadNumber(p, 2, day) && Expect(p, '/') && ReadNumber(p, 2, month) && Expect(p, '/') &&
          ReadNumber(p, 4, year) && Expect(p, ':') && ReadClock(p, hour, minute, second)))
        return 0;
    return UtcCalendarSeconds(year, month, day, hour, minute, second);
}

int64_t ClfDateTimeToUtc(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    int64_t year, day, hour, minute, second;
    const char* p = text + 1;
    if (!(ReadNumber(p, 2, day) && Expect(p, '/'))) return 0;
    const int month = MonthFromName(p);
    if (month == 0) return 0;
    // MonthFromName works on a copy of the pointer, so its three letters are skipped here.
    p += 3;
    if (!(Expect(p, '/') && ReadNumber(p, 4, year) && Expect(p, ':') &&
          ReadClock(p, hour, minute, second)))
        return 0;
    while (*p == ' ' || *p == '\t') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t zone;
    if (!ReadNumber(p, 4, zone)) return 0;
    // For "-0530", 530 splits into 5 hours and 30 minutes, 19800 seconds; negated and then
    // subtracted, it moves the result later.
    int64_t zoneSeconds = ((zone / 100) * 60 + zone % 100) * 60;
    if (negative) zoneSeconds = -zoneSeconds;
    return UtcCalendarSeconds(year, month, day, hour, minute, second) - zoneSeconds;
}

int64_t ParseDecimal(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Accumulated unsigned, so an absurd value saturates instead of
    // overflowing.
    uint64_t value = 0;
    // The negative range reaches one further than the positive.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // Tests whether value * 10 + digit would pass the limit, without computing it.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    // The magnitude of INT64_MIN does not fit in int64_t, so it can't be reached by negating.
    if (negative) return value == limit ? INT64_MIN : -int64_t(value);
    return int64_t(value);
}
