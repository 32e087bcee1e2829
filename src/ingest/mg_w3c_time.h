// Entry times of W3C log lines. The calendar fields of the logs are UTC (or
// carry their zone), so they are converted as UTC, the way timegm does:
// out-of-range fields carry over (month 13 is January of the next year).
// The process time zone plays no part, so a file that crosses a
// daylight-saving change keeps true times on both sides.
//
// Numbers are plain decimal digits (no sign, no blanks) with at most the
// digits shown; text after the last field is ignored. Each function returns
// 0 when a text is null or lacks a field, which the tokenizer's time floor
// turns into a bad line.
#pragma once

#include <cstdint>

// Seconds since 1970 of a UTC calendar time, as timegm (fields normalised).
int64_t UtcCalendarSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                           int64_t second);
// date "yyyy-mm-dd", time "hh:mm:ss".
int64_t W3CDateTimeToUtc(const char* date, const char* time);
// "[dd/mm/yyyy:hh:mm:ss" (the first character is skipped unread).
int64_t NumericClfDateTimeToUtc(const char* text);
// "[dd/Mon/yyyy:hh:mm:ss +hhmm" (the first character is skipped unread):
// the English month name in any case, then blanks and the zone as a signed
// hhmm number, which is subtracted. 0 for an unknown month name.
int64_t ClfDateTimeToUtc(const char* text);
// Leading decimal number of `text` with an optional sign, saturated to the
// int64 range; 0 for null or a text without digits.
int64_t ParseDecimal(const char* text);
