// The fixture database of the expiry tests: a v9_2 database of 20 days
// written by the record writer, and where its hours and days lie.
//   main part:  hours 3 and 15 of every day, kEntriesPerHour entries each
//   video part: hour 9 of every even day, kEntriesPerHour entries
// The cutoff is the start of hour 15 of day 10: days 0..9 expire whole,
// hour 3 of day 10 expires inside a day that keeps hour 15, and video day
// 10 loses its only hour before the day has ended.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logdb/logtable_test_support.h"

constexpr int kFixtureDays = 20;
constexpr uint32_t kEntriesPerHour = 5;
constexpr int kCutoffDay = 10;
constexpr int64_t kCutoffHourOfDay = 15;

// The first hour of fixture day i.
inline int64_t FixtureDay(int i) { return kTestDay + 24 * int64_t(i); }
inline int64_t FixtureCutoff() {
    return HourStartTime(FixtureDay(kCutoffDay) + kCutoffHourOfDay);
}

// Writes the fixture into a loaded v9_2 database and flushes it; the
// writer's cached table is given back.
inline void WriteFixtureDays(TestDatabase& db) {
    RecordWriter writer(db.context.get());
    for (int i = 0; i < kFixtureDays; ++i) {
        WriteHour(writer, FixtureDay(i) + 3, kEntriesPerHour);
        WriteHour(writer, FixtureDay(i) + 15, kEntriesPerHour);
        if (i % 2 == 0) WriteHour(writer, FixtureDay(i) + 9, kEntriesPerHour, 0, true);
    }
    ASSERT_EQ(writer.Flush(), RC_SUCCESS);
}

// The databases directory of a fixture written once per test program (its
// tables closed): tests copy it and load the copy, as a server loads a
// database written in an earlier run.
inline const std::string& FixtureTemplate() {
    static TestDatabase db;
    static const std::string path = [] {
        DatabaseText text;
        EXPECT_EQ(db.OpenFixture(text), RC_SUCCESS);
        EXPECT_EQ(FinishLoad(db), RC_SUCCESS);
        WriteFixtureDays(db);
        EXPECT_EQ(CloseAllLogTables(db.context.get(), true), RC_SUCCESS);
        return db.Databases();
    }();
    return path;
}

// Copies the fixture into `db`'s databases directory and loads it (v9_2).
inline void LoadFixtureCopy(TestDatabase& db) {
    std::filesystem::copy(FixtureTemplate(), db.Databases(),
                          std::filesystem::copy_options::recursive);
    DatabaseText text;
    ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
    ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
    db.profile.dbRequests = int64_t(kEntriesPerHour) * (2 * kFixtureDays + kFixtureDays / 2);
}

// The day directory of `day` (its first hour) in the main or video part.
inline std::string DayDirectory(const TestDatabase& db, int64_t day, bool video = false) {
    return (video ? db.profile.videoPath : db.profile.mainPath) + std::to_string(day);
}

// The hour lists of the context as hour numbers.
inline std::vector<int64_t> ListedHours(const ProfileContext* context, bool video) {
    std::vector<int64_t> hours;
    for (int64_t time : video ? context->videoHours : context->mainHours)
        hours.push_back(time / kSecondsPerHour);
    return hours;
}

// The hours the fixture keeps after an expiry at the cutoff.
inline std::vector<int64_t> KeptMainHours() {
    std::vector<int64_t> hours = {FixtureDay(kCutoffDay) + 15};
    for (int i = kCutoffDay + 1; i < kFixtureDays; ++i) {
        hours.push_back(FixtureDay(i) + 3);
        hours.push_back(FixtureDay(i) + 15);
    }
    return hours;
}
inline std::vector<int64_t> KeptVideoHours() {
    std::vector<int64_t> hours;
    for (int i = kCutoffDay + 2; i < kFixtureDays; i += 2) hours.push_back(FixtureDay(i) + 9);
    return hours;
}
