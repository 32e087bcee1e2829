// The report archive: directories and names, the settings entry (read back
// from what the commit wrote), names that stay unique across threads and a
// restart within the same minute, and user names that cannot leave the
// archive directory.
#include "reports/mg_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_global_context.h"
#include "reports/archive_test_support.h"
#include "reports/mg_reports.h"
#include "support/journal_capture.h"

namespace {

namespace fs = std::filesystem;

// 31 January 2024 09:45:10 UTC.
constexpr int64_t kClock = 1706694310;

// Fixture that pins the two things archive names depend on, the time zone and the master clock, so
// a test can expect literals such as 20240131_0945. The clock is global and a test may move it;
// SetUp puts it back to kClock before the next one runs.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The value is copied into oldTz_ because the setenv below may overwrite or free the text
        // getenv points to.
        if (tz) oldTz_ = tz, hadTz_ = true;
        setenv("TZ", "UTC", 1);
        // The C library takes over a changed TZ at tzset; without the call, local times could
        // still be formatted in the machine's zone.
        tzset();
        GlobalContext::SetMasterClock(kClock);
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different zones, so hadTz_ decides between restoring
        // the value and removing the variable.
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string Value(const std::string& path) { return roots_.Settings().Value(path.c_str()); }
    // The settings entry's children in their order, "name=value".
    std::vector<std::string> Children(const std::string& entry) {
        std::vector<std::string> out;
        // The path is given as separate names, so a dot inside a name would not split it. An entry
        // that does not exist gives an empty list.
        CfgNode* node = roots_.Settings().Settings()->FindChildPath({"archives", "guids", entry});
        if (!node) return out;
        int i = 0;
        for (CfgNode* c = node->GetFirstChild(i); c; c = node->GetNextChild(i))
            out.push_back(c->Name() + "=" + c->Value());
        return out;
    }

    ArchiveRoots roots_;
    std::string oldTz_;
    bool hadTz_ = false;
};

TEST_F(ArchiveTest, TwoSetUpsInOneMinuteTakeConsecutiveNumbers) {
    // The number is shared by the whole process, so it is reset here; otherwise the suffixes would
    // depend on which tests ran before.
    Archive_ResetCounter();
    cArchive first, second;
    ASSERT_TRUE(first.SetupArchive("ann", nullptr, true));
    ASSERT_TRUE(second.SetupArchive("ann", nullptr, true));
    // A set-up names its entry with the current number and its file with the following one, but
    // moves the counter on by one only. The first takes 0 and 1, the second 1 and 2, so an entry
    // and another archive's file label may share a name.
    EXPECT_EQ(first.entryName, "20240131_0945_0");
    EXPECT_EQ(first.fileLabel, "20240131_0945_1");
    EXPECT_EQ(second.entryName, first.fileLabel);
    EXPECT_EQ(second.fileLabel, "20240131_0945_2");
    EXPECT_EQ(first.temporary, 1);
    EXPECT_EQ(first.startTime, kClock);
    EXPECT_EQ(first.directoryPath, roots_.TemporaryDirectory("ann"));
    EXPECT_TRUE(fs::is_directory(first.directoryPath));

    // Without a clock the date and time part is left empty, while the counter runs on: two set-ups
    // have used 0 and 1, so this name is "_2".
    GlobalContext::SetMasterClock(0);
    cArchive noClock;
    ASSERT_TRUE(noClock.SetupArchive("ann", nullptr, true));
    EXPECT_EQ(noClock.entryName, "_2");
}

TEST_F(ArchiveTest, DirectoryChoice) {
    CfgNode* settings = roots_.Settings().Settings();
    const std::string own = roots_.Root() + "/own";
    settings->SetChildValue("databases.empty.database.options.archive_directory", "");
    settings->SetChildValue("databases.set.database.options.archive_directory", own.c_str());
    struct Case {
        const char* database;
        std::string expected;
    } cases[] = {{nullptr, roots_.ArchiveDirectory("ann")},
                 {"empty", roots_.ArchiveDirectory("ann")},  // empty value: the preference
                 {"unknown", roots_.ArchiveDirectory("ann")},
                 {"set", own + "/ann"}};
    // A database's own directory replaces only the root; the user's directory is still added below
    // it, as in own + "/ann". The test never creates "own", so the directory check also shows that
    // SetupArchive makes missing parents.
    for (const Case& c : cases) {
        cArchive archive;
        ASSERT_TRUE(archive.SetupArchive("ann", c.database, false)) << c.expected;
        EXPECT_EQ(archive.directoryPath, c.expected);
        EXPECT_EQ(archive.temporary, 0);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(ArchiveTest, RefusedSetUps) {
    JournalCapture journal;
    cArchive archive;
    EXPECT_FALSE(archive.SetupArchive("", nullptr, true));
    EXPECT_EQ(journal.Count("Missing User for Archive location"), 1);

    CfgNode* settings = roots_.Settings().Settings();
    // First the preference exists but is empty, then its node is gone altogether. Both are refused
    // with the same message, hence the count of 2 below.
    settings->FindPath("preferences.paths.archive", false)->SetNodeValue("");
    EXPECT_FALSE(archive.SetupArchive("ann", nullptr, false));
    settings->FindPath("preferences.paths", false)->DeleteChildren();
    EXPECT_FALSE(archive.SetupArchive("ann", nullptr, false));
    EXPECT_EQ(journal.Count("Missing Archive location"), 2);

    // Without a path set, the running archive root (a fresh install's).
    const std::string root = roots_.Root() + "/archive-root/";
    // The table keeps a bare pointer into root, so it has to be cleared before root goes out of
    // scope. The checks in between are EXPECT, not ASSERT, so that a failure still reaches the
    // reset. The root ends in a slash, and no second one may be added before "ann".
    RootPathTable[RPT_ARCHIVE] = root.c_str();
    EXPECT_TRUE(archive.SetupArchive("ann", nullptr, false));
    EXPECT_EQ(archive.directoryPath, root + "ann");
    EXPECT_TRUE(fs::is_directory(root + "ann"));
    RootPathTable[RPT_ARCHIVE] = nullptr;

    // A user whose directory would pass the path limit.
    settings->SetChildValue("preferences.paths.archive", roots_.Archive().c_str());
    // The name alone is as long as kArchivePathMax, so the limit is passed whatever the length of
    // the archive root.
    const std::string longUser(kArchivePathMax, 'u');
    EXPECT_FALSE(archive.SetupArchive(longUser.c_str(), nullptr, false));
    EXPECT_EQ(journal.Count("Archive location too long for user " + longUser), 1);
    EXPECT_FALSE(fs::exists(roots_.ArchiveDirectory(longUser)));
}

TEST_F(ArchiveTest, UserNamesStayInsideTheArchiveAndWhole) {
    // The last two users differ only in their 48th character; a name cut to 47 would put both into
    // one directory.
    const std::string prefix(47, 'p');
    struct Case {
        std::string user;
        std::string directory;  // below the archive directory
    } cases[] = {{"../escape", ".._escape"},
                 {"..", "_."},
                 {".", "_"},
                 {"dom\\user", "dom_user"},
                 {"john.doe", "john.doe"},
                 {prefix + "a", prefix + "a"},
                 {prefix + "b", prefix + "b"}};
    // Slashes and backslashes become underscores, and a name that is just "." or ".." has its
    // first dot replaced. Other dots stay, so "../escape" gives the single name ".._escape" and
    // "john.doe" is unchanged.
    for (const Case& c : cases) {
        cArchive archive;
        ASSERT_TRUE(archive.SetupArchive(c.user.c_str(), nullptr, false)) << c.user;
        EXPECT_EQ(archive.directoryPath, roots_.ArchiveDirectory(c.directory)) << c.user;
        EXPECT_TRUE(fs::is_directory(archive.directoryPath)) << c.user;
        ASSERT_TRUE(archive.CreateArchiveFile("r", ".csv", false));
        ASSERT_TRUE(archive.SaveArchiveEntry("role", "db", RF_CSV));
        // The entry and the index keep the name as it is, one node each.
        EXPECT_EQ(Value("archives.guids." + archive.entryName + ".user"), c.user);
        // The user is passed as one step of the path. In a dotted path "john.doe" would be read as
        // a node "doe" below "john".
        CfgNode* index =
            roots_.Settings().Settings()->FindChildPath({"archives", "users", c.user, archive.entryName});
        ASSERT_NE(index, nullptr) << c.user;
        EXPECT_EQ(index->Value(), archive.entryName);
    }
    EXPECT_EQ(fs::path(roots_.Archive()).parent_path(), fs::path(roots_.Root()));
    // The archive directory lies directly below the root, so an unchanged "../escape" would have
    // ended up exactly here.
    EXPECT_FALSE(fs::exists(fs::path(roots_.Root()) / "escape"));
    // A "john" node would mean that the index was written through a dotted path.
    EXPECT_EQ(roots_.Settings().Settings()->FindChildPath({"archives", "users", "john"}), nullptr);
}

TEST_F(ArchiveTest, EntryIsWrittenInOrderAndCommitted) {
    cArchive archive;
    ASSERT_TRUE(archive.SetupArchive("ann", "db1", false));
    ASSERT_TRUE(archive.CreateArchiveFile("Top hosts", ".csv", true));
    fputs("abc", archive.file);
    // Closing flushes the three bytes to disk, where the save measures the size; the pointer is
    // then cleared so the archive does not keep a closed stream.
    fclose(archive.file);
    archive.file = nullptr;
    archive.reportLabel = "Top hosts";
    // The end time is taken at the save and the start time at the set-up, so they differ by these
    // 60 seconds: 1706694310 and 1706694370.
    GlobalContext::SetMasterClock(kClock + 60);
    ASSERT_TRUE(archive.SaveArchiveEntry("analyst", "db1", RF_CSV));
    // CreateArchiveFile has turned directoryPath from the user's directory into the full path of
    // the file.
    EXPECT_EQ(archive.directoryPath, roots_.ArchiveDirectory("ann") + "/" + archive.fileLabel);
    EXPECT_EQ(Children(archive.entryName),
              (std::vector<std::string>{"size=3", "user=ann", "role=analyst", "database=db1",
                                        "format=csv", "filelabel=" + archive.fileLabel,
                                        "location=" + archive.directoryPath, "report=Top hosts",
                                        "temp=false", "start=1706694310", "end=1706694370"}));
    // The commit put the entry on disk.
    CfgNode* disk = roots_.Settings().ReadBack("archives");
    ASSERT_NE(disk, nullptr);
    CfgNode* entry = disk->FindChildPath({"archives", "guids", archive.entryName, "size"});
    EXPECT_TRUE(entry && entry->Value() == "3");
    // The tree read back belongs to the test, and entry points into it, so it is freed only after
    // the check.
    CfgNode::DeleteNode(&disk);

    // A second save replaces the values; a PDF of a temporary archive.
    fs::resize_file(archive.directoryPath, 10);
    // The flag alone decides the "temp" value; the file still lies in the permanent directory.
    archive.temporary = 1;
    ASSERT_TRUE(archive.SaveArchiveEntry("analyst", "db1", RF_PDF));
    EXPECT_EQ(Value("archives.guids." + archive.entryName + ".size"), "10");
    EXPECT_EQ(Value("archives.guids." + archive.entryName + ".format"), "pdf");
    EXPECT_EQ(Value("archives.guids." + archive.entryName + ".temp"), "true");
    // Still eleven children: the second save set the existing values instead of appending new
    // ones.
    EXPECT_EQ(Children(archive.entryName).size(), 11u);
}

TEST_F(ArchiveTest, MissingFileStillGetsItsEntry) {
    JournalCapture journal(1);
    cArchive archive;
    // CreateArchiveFile is not called, so directoryPath still names a directory. The save journals
    // that, records size 0 and succeeds all the same.
    ASSERT_TRUE(archive.SetupArchive("ann", nullptr, true));
    ASSERT_TRUE(archive.SaveArchiveEntry("r", "", RF_PDF));
    EXPECT_EQ(Value("archives.guids." + archive.entryName + ".size"), "0");
    EXPECT_EQ(journal.Count("Invalid file: " + archive.directoryPath), 1);
}

TEST_F(ArchiveTest, ReportLevelEntryAndClose) {
    ReportData report{};
    strcpy(report.role, "analyst");
    report.format = RF_CSV;
    cArchive archive;
    ASSERT_TRUE(archive.SetupArchive("ann", nullptr, true));
    ASSERT_TRUE(archive.CreateArchiveFile("r", ".csv", true));
    // For an e-mailed report the call succeeds but writes nothing, not even the "archives" node;
    // the same archive gets its entry once the action is a download.
    report.action = RA_EMAIL;
    EXPECT_TRUE(SaveReportArchiveEntry(&archive, &report));
    EXPECT_EQ(Value("archives"), "<missing>");
    report.action = RA_DOWNLOAD;
    EXPECT_TRUE(SaveReportArchiveEntry(&archive, &report));
    EXPECT_EQ(Value("archives.guids." + archive.entryName + ".role"), "analyst");

    const std::string path = archive.directoryPath;
    // Closing clears the stream and the names but keeps directoryPath and temporary, so the file
    // can still be found afterwards.
    archive.CloseArchive();
    EXPECT_EQ(archive.file, nullptr);
    EXPECT_TRUE(archive.entryName.empty() && archive.userName.empty() &&
                archive.fileLabel.empty() && archive.reportLabel.empty());
    EXPECT_EQ(archive.directoryPath, path);
    EXPECT_EQ(archive.temporary, 1);
}

TEST_F(ArchiveTest, ConcurrentSetUpsGetDistinctNames) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                cArchive archive;
                // A failed call adds no name, so it shows up below as a count short of 8 * 25 =
                // 200.
                if (!archive.SetupArchive("ann", nullptr, false)) continue;
                if (!archive.CreateArchiveFile("r", ".csv", false)) continue;
                names[t].push_back(archive.entryName + " " + archive.directoryPath);
            }
        });
    for (std::thread& thread : threads) thread.join();
    // The clock stands still, so all names fall into one minute and only the number tells them
    // apart. A set drops duplicates, so one collision would leave 199.
    std::set<std::string> entries, files;
    for (const auto& list : names)
        for (const std::string& n : list) {
            entries.insert(n.substr(0, n.find(' ')));
            files.insert(n.substr(n.find(' ') + 1));
        }
    EXPECT_EQ(entries.size(), size_t(kThreads * kEach));
    EXPECT_EQ(files.size(), size_t(kThreads * kEach));
}

TEST_F(ArchiveTest, RestartInTheSameMinuteOverwritesNothing) {
    // From 0, the first run gets the entry 20240131_0945_0 and the file r_20240131_0945_1.csv.
    Archive_ResetCounter();
    cArchive before;
    ASSERT_TRUE(before.SetupArchive("ann", nullptr, false));
    ASSERT_TRUE(before.CreateArchiveFile("r", ".csv", true));
    fputs("first run", before.file);
    fclose(before.file);
    before.file = nullptr;
    ASSERT_TRUE(before.SaveArchiveEntry("role", "", RF_CSV));
    // A file of the earlier run that has no entry (an e-mail attachment not
    // yet sent) under the name the next number would give.
    const std::string orphan = roots_.ArchiveDirectory("ann") + "/r_20240131_0945_2.csv";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the second run looks for names.
    std::ofstream(orphan) << "orphan";

    Archive_ResetCounter();  // the program starts again
    cArchive after;
    ASSERT_TRUE(after.SetupArchive("ann", nullptr, false));
    // The counter alone would give number 0 again, which the saved entry already holds. The orphan
    // has no entry, so only the file itself shows that its name is taken.
    EXPECT_NE(after.entryName, before.entryName);
    ASSERT_TRUE(after.CreateArchiveFile("r", ".csv", true));
    fputs("second run", after.file);
    EXPECT_NE(after.directoryPath, before.directoryPath);
    EXPECT_NE(after.directoryPath, orphan);
    ASSERT_TRUE(after.SaveArchiveEntry("role", "", RF_CSV));

    // Had the second run opened either path for writing, the old text would be gone.
    std::string content;
    ASSERT_TRUE(ReadFile(before.directoryPath, &content));
    EXPECT_EQ(content, "first run");
    ASSERT_TRUE(ReadFile(orphan, &content));
    EXPECT_EQ(content, "orphan");
    EXPECT_EQ(Value("archives.guids." + before.entryName + ".location"), before.directoryPath);
    EXPECT_EQ(Value("archives.guids." + after.entryName + ".location"), after.directoryPath);
}

TEST_F(ArchiveTest, FileNames) {
    struct Case {
        const char* label;
        std::string expectedPrefix;
    } cases[] = {{"Top hosts", "Top hosts_"},
                 {"a/b:c", "a_b_c_"},
                 {"..", ".._"},
                 {"\xff\xfe", "ErrorNormalizingFilename_"}};
    for (const Case& c : cases) {
        cArchive archive;
        ASSERT_TRUE(archive.SetupArchive("ann", nullptr, true));
        // Copied first, because CreateArchiveFile replaces fileLabel with the whole file name:
        // cleaned label, underscore, this text, extension.
        const std::string label = archive.fileLabel;
        ASSERT_TRUE(archive.CreateArchiveFile(c.label, ".csv", false)) << c.label;
        // A search limited to position 0 is a test for "begins with".
        EXPECT_EQ(archive.fileLabel.rfind(c.expectedPrefix + label, 0), 0u) << archive.fileLabel;
        // The parent is unchanged, so neither the slash in "a/b:c" nor the label ".." led to
        // another directory.
        EXPECT_EQ(fs::path(archive.directoryPath).parent_path(), fs::path(roots_.TemporaryDirectory("ann")));
        EXPECT_TRUE(fs::exists(archive.directoryPath));
    }
    // A label too long for one file name is cut, the number and extension kept.
    cArchive archive;
    ASSERT_TRUE(archive.SetupArchive("ann", nullptr, true));
    const std::string label = archive.fileLabel;
    const std::string longLabel(400, 'x');
    ASSERT_TRUE(archive.CreateArchiveFile(longLabel.c_str(), ".csv", false));
    EXPECT_EQ(archive.fileLabel.size(), 255u);
    // With a one-digit number the time and number take 15 characters and ".csv" 4, which leaves
    // 236 of the 255 for the cut label and its underscore.
    EXPECT_EQ(archive.fileLabel.substr(archive.fileLabel.size() - label.size() - 4), label + ".csv");
}

}  // namespace
