// Expiry of log hours. (Stand-in: only the purge preview's frame exists; the
// stepwise expiry and the preview's day-by-day count come with the expiry
// of log hours.)
#pragma once

#include <cstdint>

class ProfileContext;

// What the purge preview returns: the stage of a stepwise job is done.
constexpr int kPurgePreviewDone = 32;

// The purge preview of a loaded database: how many log lines a purge of
// `percent` of its oldest data would remove (*lines) and up to which day
// (*date, seconds), with the database's request total (*total) and its
// first day (*first, seconds). Always 32. Nothing is written when the
// database's request total is 0. Takes ltcProfileModify while it reads the
// hour lists; the caller may hold the database manager's lock, no lock of
// the context.
//
// Stand-in: writes the total and the first day (the first listed hour's
// day, 0 when no hour is listed); the lines and the date, which need the
// days counted one by one, stay unwritten as when the target is not
// reached.
int GetStartDateAndLogLinesToBeDeleteForGivenPercentage(ProfileContext* context, int percent,
                                                        uint64_t* lines, uint64_t* total,
                                                        uint64_t* date, uint64_t* first);
