// Loading and the database task with the real task engine, the settings
// store on disk and two databases: the load at start, unload and reload with
// the figures written back, deletion (also one a restart interrupts), the
// corrupt and disabled outcomes, a damaged resume point at the open, and the
// edge cases of the run states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ingest/db_manager_test_support.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_crc32.h"
#include "support/record_writer.h"

namespace {

namespace fs = std::filesystem;

using DatabaseLoad = ManagerServer;

// Writes `hours` hours of entries into a loaded database through the test
// record writer (a background use held meanwhile), flushed as the log entry
// processor flushes a database before it unloads.
void WriteHours(const char* handle, int64_t firstHour, int hours, uint32_t entries) {
    ProfileContext* context = nullptr;
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext(handle, TK_SCHEDULER, &context), RC_SUCCESS);
    {
        RecordWriter writer(context);
        for (int h = 0; h < hours; ++h) WriteHour(writer, firstHour + h, entries);
        EXPECT_EQ(writer.Flush(), RC_SUCCESS);
    }
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
}

TEST_F(DatabaseLoad, StartLoadsEveryEnabledDatabaseAndJournalsItsFigures) {
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    EXPECT_TRUE(JournalCapture::Has("Loaded database 'Label of alpha:alpha'"));
    EXPECT_TRUE(JournalCapture::Has("Loaded database 'Label of beta:beta'"));
    EXPECT_EQ(DatabaseManager::StartupLoadingCount(), 0);
    EXPECT_EQ(DatabaseManager::ContextCount(), 2);
    // Both in the loaded list, for the log entry processors.
    int loaded = 0;
    DatabaseManager::LockLoadedList();
    for (Profile* p = DatabaseManager::FirstLoaded(); p; p = p->nextLoaded)
        loaded += p->context && p->context->inLoadedList == 1;
    DatabaseManager::UnlockLoadedList();
    EXPECT_EQ(loaded, 2);
    // The roles code sees the databases through the installed look-up.
    DatabaseStatus status{};
    ASSERT_EQ(GetDatabaseStatus("beta", &status), RC_SUCCESS);
    EXPECT_EQ(status.runState, PRS_LOADED);
    EXPECT_STREQ(status.label, "Label of beta");
    EXPECT_EQ(std::string(status.directory), Root("beta"));
}

TEST_F(DatabaseLoad, UnloadWritesTheFiguresBackAndAReloadFindsTheSameHours) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteHours("alpha", kTestDay + 3, 3, 50);
    DatabaseInfo before{};
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &before), RC_SUCCESS);
    EXPECT_EQ(before.dbRequests, 150);
    EXPECT_EQ(before.firstLogHour, (kTestDay + 3) * 3600);
    EXPECT_EQ(before.lastLogHour, (kTestDay + 5) * 3600);

    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    EXPECT_EQ(DatabaseManager::ContextCount(), 1);
    // The figures reached the committed definition; the state stays.
    const std::string stored = StoredDefinition("alpha");
    EXPECT_TRUE(Has(stored, "db_requests = \"150\"")) << stored;
    EXPECT_TRUE(Has(stored, "state = \"enable\"")) << stored;
    EXPECT_TRUE(FilesEndingIn(Root("alpha"), {".hip"}).empty());
    ProfileContext* context = nullptr;
    EXPECT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_WEB_REQUEST, &context),
              RC_WRONG_STATE);

    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    DatabaseInfo after{};
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &after), RC_SUCCESS);
    EXPECT_EQ(after.dbRequests, 150);
    EXPECT_EQ(after.firstLogHour, before.firstLogHour);
    EXPECT_EQ(after.lastLogHour, before.lastLogHour);
}

TEST_F(DatabaseLoad, DeleteRemovesFilesDefinitionEventsAndTemplates) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    WriteHours("beta", kTestDay, 2, 20);
    // The expiry event the browser's update gives a database.
    {
        CfgNode* copy = nullptr;
        ASSERT_EQ(DatabaseManager::CloneDatabase("beta", &copy), RC_SUCCESS);
        copy->FindPath("database.options.expiration.keep", false)->SetNodeValue("12");
        ASSERT_EQ(DatabaseManager::UpdateDatabase(&copy), RC_SUCCESS);
        ASSERT_EQ(copy, nullptr);
    }
    ASSERT_EQ(Value("schedule.beta.database"), "beta");

    ASSERT_EQ(DatabaseManager::DeleteDatabase("beta"), RC_SUCCESS);
    ASSERT_TRUE(WaitForGone("beta"));
    EXPECT_FALSE(fs::exists(Root("beta")));
    EXPECT_TRUE(fs::exists(Root("alpha")));
    EXPECT_EQ(StoredDefinition("beta"), "");
    EXPECT_EQ(Value("databases.beta"), "<missing>");
    EXPECT_EQ(Value("schedule.beta"), "<missing>");
    EXPECT_EQ(Value("log_sources.templates.t_beta"), "<missing>");
    EXPECT_NE(Value("log_sources.templates.t_alpha"), "<missing>");
    EXPECT_FALSE(Has(ReadFile(settings + "/log_sources.cfg"), "t_beta"));
    EXPECT_EQ(Status("alpha").runState, PRS_LOADED);
    // A second request for a database that is gone.
    EXPECT_EQ(DatabaseManager::DeleteDatabase("beta"), RC_NOT_FOUND);
}

// The settings may rename a database while its task loads and unloads it:
// each message names it by one whole label, the old or the new.
TEST_F(DatabaseLoad, RenamesDuringLoadsAndUnloadsAreJournalledWhole) {
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    DatabaseRenamer renamer("alpha");
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
        ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
        ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
        ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    }
    renamer.Stop();
    int whole = 0;
    for (const std::string& label :
         {renamer.labels[0], renamer.labels[1], std::string("Label of alpha")})
        whole += JournalCapture::Count("Loading database '" + label + "'") +
                 JournalCapture::Count("Unloading database '" + label + "'");
    EXPECT_EQ(whole, 1 + 2 * 4);  // the start's load, then four rounds
}

// Shutting down while a database is being deleted leaves "delete" in its
// definition; the next start deletes it without loading it.
TEST_F(DatabaseLoad, DeleteInterruptedByAShutdownResumesAtTheNextStart) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteHours("alpha", kTestDay, 1, 10);
    DatabaseManager::UnloadAllDatabases();
    ASSERT_EQ(DatabaseManager::DeleteDatabase("alpha"), RC_SUCCESS);
    StopServer();
    EXPECT_TRUE(Has(StoredDefinition("alpha"), "state = \"delete\""));
    EXPECT_TRUE(fs::exists(Root("alpha")));

    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForGone("alpha"));
    EXPECT_FALSE(fs::exists(Root("alpha")));
    EXPECT_EQ(StoredDefinition("alpha"), "");
    EXPECT_FALSE(JournalCapture::Has("Loading database 'Label of alpha'"));
    EXPECT_TRUE(JournalCapture::Has("Deleted database 'Label of alpha:alpha'"));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
}

TEST_F(DatabaseLoad, ADamagedDatasetFileMarksTheDatabaseCorrupt) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    WriteHours("beta", kTestDay, 1, 10);
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    const std::vector<std::string> sets = FilesEndingIn(Root("beta"), {".set"});
    ASSERT_FALSE(sets.empty());
    WriteFile(Root("beta") + sets.front(), "VERSION_9.99 not a dataset file at all");

    JournalCapture journal;
    ASSERT_EQ(DatabaseManager::LoadDatabase("beta"), RC_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Status("beta").configState == PCS_CORRUPT; }, kManagerWaitMs));
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    EXPECT_TRUE(JournalCapture::Has("Error 6 loading database 'Label of beta:beta'"));
    // Corrupt in memory only: the next start tries again.
    EXPECT_TRUE(Has(StoredDefinition("beta"), "state = \"enable\""));
    EXPECT_EQ(DatabaseManager::LoadDatabase("beta"), RC_WRONG_STATE);
    CfgNode* copy = nullptr;
    ASSERT_EQ(DatabaseManager::CloneDatabasesNodeWithStatus("databases", 0, &copy), RC_SUCCESS);
    std::unique_ptr<CfgNode> owned(copy);
    EXPECT_EQ(copy->FindPath("beta.status", false)->Value(), "corrupt");
    EXPECT_EQ(copy->FindPath("beta.state", false)->Value(), "corrupt");
    EXPECT_EQ(copy->FindPath("alpha.status", false)->Value(), "loaded");
}

// A write that fails asks for the unload with its result; the unload of a
// file error ends with "corrupt" written.
TEST_F(DatabaseLoad, AnUnloadForAFileErrorWritesCorrupt) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ProfileContext* context = nullptr;
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_SCHEDULER, &context), RC_SUCCESS);
    RequestDatabaseUnload(context, RC_FILE_FORMAT);
    // The database task took the request; the unload waits for the use.
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADING));
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    EXPECT_EQ(Status("alpha").configState, PCS_CORRUPT);
    EXPECT_EQ(Status("alpha").reason, RC_FILE_FORMAT);
    EXPECT_TRUE(Has(StoredDefinition("alpha"), "state = \"corrupt\""));
}

TEST_F(DatabaseLoad, AnInvalidSettingDisablesTheDatabase) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        delete CfgTree::sm_settingsTree->FindPath("databases.beta.statistics", false);
    }
    ASSERT_EQ(DatabaseManager::LoadDatabase("beta"), RC_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Status("beta").configState == PCS_DISABLE; }, kManagerWaitMs));
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    EXPECT_EQ(Status("beta").reason, RC_INVALID_SETTING);
    EXPECT_TRUE(Has(StoredDefinition("beta"), "state = \"disable\""));
    // Unloading an unloaded database changes nothing.
    EXPECT_EQ(DatabaseManager::UnloadDatabase("beta", RC_DISABLED), RC_SUCCESS);
    EXPECT_EQ(Status("beta").reason, RC_INVALID_SETTING);
    EXPECT_EQ(Status("beta").runState, PRS_UNLOADED);
}

// Little-endian entries of a resume point file, each with its check word.
void PutLittleEndian(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(char(value >> (8 * i)));
}
std::string Checked(std::string entry) {
    PutLittleEndian(&entry, Crc32(entry.data(), entry.size()), 4);
    return entry;
}
std::string ResumeTableEntry(int64_t hour, uint64_t records) {
    std::string entry;
    PutLittleEndian(&entry, kResumeEntryTable, 4);
    PutLittleEndian(&entry, 0, 4);
    PutLittleEndian(&entry, uint64_t(hour), 8);
    PutLittleEndian(&entry, records, 8);
    return Checked(entry);
}
std::string ResumeSourceEntry(const std::string& handle, const char* fileName = "/logs/a.log") {
    std::string entry;
    PutLittleEndian(&entry, kResumeEntrySource, 4);
    PutLittleEndian(&entry, 0, 4);
    entry += handle;
    entry.resize(8 + kResumeHandleSize, '\0');
    LogCheckpoint position;
    position.linesRead = 12;
    strcpy(position.directory, "/logs/");
    strcpy(position.fileName, fileName);
    uint8_t bytes[kLogCheckpointSize];
    EncodeLogCheckpoint(position, bytes);
    return Checked(entry + std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// A source entry with the modification time of the record's local file.
std::string ResumeStampedSourceEntry(const std::string& handle, const LogCheckpoint& position,
                                     int64_t modifiedNs) {
    std::string entry;
    PutLittleEndian(&entry, kResumeEntryStampedSource, 4);
    PutLittleEndian(&entry, 0, 4);
    entry += handle;
    entry.resize(8 + kResumeHandleSize, '\0');
    PutLittleEndian(&entry, uint64_t(modifiedNs), 8);
    uint8_t bytes[kLogCheckpointSize];
    EncodeLogCheckpoint(position, bytes);
    return Checked(entry + std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// A kill after a file's post action and before the next point leaves a
// point that names the finished file, and a new file may take its name
// meanwhile. Restoring drops a position whose local file is gone or is
// another file now (another modification time or size), journalled, so
// nothing fails to open and the new file is read from its start; the same
// file (a kill before the post action) and a position without a time (a
// point of an earlier version) are restored.
TEST_F(DatabaseLoad, APositionOfAFinishedFileIsNotRestored) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    TempDir logs;
    constexpr int64_t kModified = 1700000000LL * 1000000000 + 123456789;
    const std::string text = "#Fields: x\n";
    auto make = [&](const std::string& name, const std::string& bytes, int64_t modifiedNs) {
        WriteFile(logs.file(name), bytes);
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {modifiedNs / 1000000000, modifiedNs % 1000000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, logs.file(name).c_str(), times, 0), 0);
    };
    make("same.log", text, kModified);
    make("reused.log", text, kModified + 1);
    make("grown.log", text + "more\n", kModified);
    auto position = [&](const char* name) {
        LogCheckpoint record;
        record.kind = TK_DIRECTORY_SOURCE;
        record.linesRead = 1;
        record.fileSize = text.size();
        snprintf(record.directory, sizeof record.directory, "%s/", logs.path().c_str());
        snprintf(record.fileName, sizeof record.fileName, "%s", logs.file(name).c_str());
        return record;
    };
    std::string file(kResumePointMagic, sizeof kResumePointMagic);
    for (const char* name : {"same", "gone", "reused", "grown"})
        file += ResumeStampedSourceEntry(std::string("assigned_") + name,
                                         position((std::string(name) + ".log").c_str()), kModified);
    file += ResumeStampedSourceEntry("assigned_unknown", position("unknown.log"), 0);
    WriteFile(Root("alpha") + kResumePointFileName, file);

    JournalCapture journal;
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    for (const char* restored : {"same", "unknown"})
        EXPECT_TRUE(fs::exists(Root("alpha") + "assigned_" + restored + "_checkpoint.dat"))
            << restored;
    for (const char* dropped : {"gone", "reused", "grown"})
        EXPECT_FALSE(fs::exists(Root("alpha") + "assigned_" + dropped + "_checkpoint.dat"))
            << dropped;
    const std::string source = "Resume point of log source 'Label of alpha:assigned_";
    EXPECT_EQ(JournalCapture::Count(source + "gone' names file '" + logs.file("gone.log") +
                                    "', which was finished since: its position is dropped"),
              1);
    for (const char* name : {"reused", "grown"})
        EXPECT_EQ(JournalCapture::Count(source + name + "' names file '" +
                                        logs.file(std::string(name) + ".log") +
                                        "', which is another file now: it is read from its start"),
                  1);
}

// A damaged or crafted resume point file at the open: a record count too
// large for the file keeps the hour whole (it never wraps round to a cut),
// an hour no day directory can hold cuts no other hour's records, a source
// entry whose handle is no handle writes no checkpoint (outside the
// database least of all), nor does one whose file does not lie below its
// directory (the source would read and post-process it), an unknown entry
// or one that fails its check ends the reading; each is journalled and what
// is sound is still restored.
TEST_F(DatabaseLoad, ADamagedResumePointCutsAndWritesNothingItShouldNot) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteHours("alpha", kTestDay + 3, 1, 50);
    uint64_t recordSize = 0;
    {
        ProfileContext* context = nullptr;
        ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_SCHEDULER, &context),
                  RC_SUCCESS);
        recordSize = context->layout.recordSize;
        DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    }
    ASSERT_GT(recordSize, 0u);
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    const std::vector<std::string> records = FilesEndingIn(Root("alpha") + "main", {".main"});
    ASSERT_EQ(records.size(), 1u);
    const std::string recordsPath = Root("alpha") + "main/" + records.front();
    ASSERT_EQ(fs::file_size(recordsPath), 50 * recordSize);

    std::string file(kResumePointMagic, sizeof kResumePointMagic);
    // Times the record size, this count is a little above 2^64.
    file += ResumeTableEntry(kTestDay + 3, UINT64_MAX / recordSize + 1);
    // A day number beyond 32 bits names the same day directory as the
    // hour's; one below 0 none at all.
    const int64_t farHour = kTestDay + 3 + (int64_t(24) << 32);
    for (int64_t hour : {farHour, INT64_MIN}) file += ResumeTableEntry(hour, 0);
    file += ResumeSourceEntry("../beta/assigned_x");
    file += ResumeSourceEntry("assigned_ok");
    file += ResumeSourceEntry("");
    // Outside, leading out through "..", in a sibling that shares the
    // directory's name as a prefix.
    const std::pair<const char*, const char*> outside[] = {
        {"assigned_outside", "/etc/hostname"},
        {"assigned_dots", "/logs/sub/../../etc/hostname"},
        {"assigned_sibling", "/logs2/a.log"},
    };
    for (const auto& [handle, name] : outside) file += ResumeSourceEntry(handle, name);
    PutLittleEndian(&file, 9, 8);
    file += ResumeSourceEntry("assigned_after");
    WriteFile(Root("alpha") + kResumePointFileName, file);

    JournalCapture journal;
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string resumeFile = Root("alpha") + kResumePointFileName;
    EXPECT_TRUE(JournalCapture::Has(
        "Database 'Label of alpha' was not closed cleanly: restoring its resume point"));
    EXPECT_EQ(fs::file_size(recordsPath), 50 * recordSize);
    EXPECT_FALSE(fs::exists(Root("beta") + "assigned_x_checkpoint.dat"));
    EXPECT_FALSE(fs::exists(Root("alpha") + "_checkpoint.dat"));
    EXPECT_TRUE(fs::exists(Root("alpha") + "assigned_ok_checkpoint.dat"));
    EXPECT_FALSE(fs::exists(Root("alpha") + "assigned_after_checkpoint.dat"));
    for (int64_t hour : {farHour, INT64_MIN})
        EXPECT_TRUE(JournalCapture::Has("Ignoring a table entry with an invalid hour " +
                                        std::to_string(hour) + " in resume point file '" +
                                        resumeFile + "'"));
    for (const char* handle : {"../beta/assigned_x", ""})
        EXPECT_EQ(JournalCapture::Count("Ignoring a source entry with an invalid handle '" +
                                        std::string(handle) + "' in resume point file '" +
                                        resumeFile + "'"),
                  1);
    for (const auto& [handle, name] : outside) {
        EXPECT_FALSE(fs::exists(Root("alpha") + handle + "_checkpoint.dat")) << handle;
        EXPECT_EQ(JournalCapture::Count("Ignoring a source entry of '" + std::string(handle) +
                                        "' naming file '" + name +
                                        "' outside its directory '/logs/' in resume point file '" +
                                        resumeFile + "'"),
                  1);
    }
    EXPECT_TRUE(JournalCapture::Has("Ignoring the rest of resume point file '" + resumeFile +
                                    "' from an entry of unknown type 9"));

    // One flipped bit in a count: the entry fails its check and is never
    // applied, so no record is cut; the entries before it still are.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    std::string damaged = ResumeTableEntry(kTestDay + 3, 20);
    damaged[16] ^= 0x08;
    file = std::string(kResumePointMagic, sizeof kResumePointMagic) +
           ResumeSourceEntry("assigned_first") + damaged + ResumeSourceEntry("assigned_later");
    WriteFile(resumeFile, file);
    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    EXPECT_EQ(fs::file_size(recordsPath), 50 * recordSize);
    EXPECT_TRUE(fs::exists(Root("alpha") + "assigned_first_checkpoint.dat"));
    EXPECT_FALSE(fs::exists(Root("alpha") + "assigned_later_checkpoint.dat"));
    EXPECT_TRUE(JournalCapture::Has(
        "Ignoring the rest of resume point file '" + resumeFile +
        "' from a damaged entry at byte " +
        std::to_string(sizeof kResumePointMagic + kResumeSourceEntrySize + kResumeCheckSize)));
}

// A disabled database loaded on request is enabled and "enable" written, so
// the next start loads it at once.
TEST_F(DatabaseLoad, LoadingADisabledDatabaseEnablesIt) {
    WriteFile(defaults + "/databases/beta.cfg",
              DefinitionText("beta", "v9_1", databases, "disable"));
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    EXPECT_EQ(Status("beta").runState, PRS_UNLOADED);
    ASSERT_EQ(DatabaseManager::LoadDatabase("beta"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    EXPECT_EQ(Status("beta").configState, PCS_ENABLE);
    EXPECT_TRUE(Has(StoredDefinition("beta"), "state = \"enable\""));
    StopServer();
    StartServer();
    EXPECT_TRUE(WaitForRunState("beta", PRS_LOADED));
}

// The run states: an unload asked for while the database loads waits for
// the open, keeps its reason, and a second request only replaces it; the
// database is queued once.
TEST_F(DatabaseLoad, UnloadRequestsDuringTheLoadAndTwice) {
    StartServer(false);
    {
        DatabaseManagerLock lock;
        ASSERT_EQ(DatabaseManager::InitializeLists(), RC_SUCCESS);
    }
    {
        // The task cannot take the queue while this thread holds the lock.
        DatabaseManagerLock lock;
        ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
        EXPECT_EQ(Status("alpha").runState, PRS_LOADING);
        // The context exists from the start of the load, but nobody may use
        // it before the open, nor once the unload has begun.
        ExpectAcquireRefused("alpha", TK_WEB_REQUEST);
        ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_OUT_OF_MEMORY), RC_SUCCESS);
        ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_FD_LIMIT), RC_SUCCESS);
        EXPECT_EQ(Status("alpha").runState, PRS_UNLOADING);
        ExpectAcquireRefused("alpha", TK_UI_REPORT);
        EXPECT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_WRONG_STATE);
    }
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    // The open's result does not replace the reason of the request; a
    // second request for a database already unloading changes nothing.
    EXPECT_EQ(Status("alpha").reason, RC_OUT_OF_MEMORY);
    EXPECT_EQ(Status("alpha").configState, PCS_ENABLE);
}

}  // namespace
