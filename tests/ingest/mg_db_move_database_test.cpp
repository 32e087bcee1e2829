// Database moves on the database manager's test server, with the shipped
// default database, a local directory source over a log folder and two log
// entry processors: a whole move (copy identical before the source goes,
// the database and its source loading and ingesting from the new root), a
// cancel mid-copy, the free-space rule at its exact bound, a link in the
// tree, and every refusal of a request or of a second move.
#include "ingest/mg_db_move_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_file.h"
#include "core/mg_global_context.h"
#include "core/mg_xplat.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/ingest_test_support.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_log_source.h"
#include "mg_log_generator.h"
#include "support/shell.h"

namespace fs = std::filesystem;

namespace {

// The handle of the one assigned log source. SetUp writes it into log_sources.cfg as a source of
// the default database, and the whole-move test expects exactly this entry in the source list
// after the move.
constexpr const char kSource[] = "assigned_folder";

// What the test hook saw and does (one move at a time).
struct HookState {
    // Guards the fields below. The hook holds it for its whole run, and the tests take it around
    // each read or change of the state.
    std::mutex lock;
    // A text the diff cannot produce, so a test can tell a move that never reached the end of its
    // copy from one whose trees were identical ("rc=0" alone).
    std::string diffAtCopied = "<not called>";
    bool sourceThereAtCopied = false;
    int copying = 0;
    // The count is raised before it is compared, so the first entry compares as 1 and the preset
    // -1 cancels nothing.
    int cancelAfter = -1;  // cancel the move at this entry
    bool damageCopy = false;  // the copy's datasets cannot be read
};
// One state for the whole program, created at the first call. It outlives each test, and because
// it holds a mutex it cannot be assigned as a whole, so SetUp puts the fields back one by one.
HookState& Hook() {
    static HookState state;
    return state;
}

// Called from inside the move. At Copying it only counts entries and perhaps cancels; at the other
// point `path` is the finished copy of the database directory, compared here with the source while
// both exist.
void RecordHook(MoveDatabase* job, MoveTestPoint point, const char* path) {
    HookState& h = Hook();
    std::lock_guard<std::mutex> hold(h.lock);
    if (point == MoveTestPoint::Copying) {
        // Equality makes the request go out once: with cancelAfter 3 the first two entries pass,
        // the third cancels, and a fourth would no longer match.
        if (++h.copying == h.cancelAfter) CancelRunningMove(job->database);
        return;
    }
    h.sourceThereAtCopied = fs::exists(job->sourceDatabasePath);
    // Error output is folded in and the exit code appended, so identical trees give exactly "rc=0"
    // and a line end, while a difference or an unreadable file adds text. This must run before the
    // damage below, or the damage would show up as a copying error.
    h.diffAtCopied = Shell("diff -r '" + std::string(job->sourceDatabasePath) + "' '" + path +
                           "' 2>&1; echo \"rc=$?\"");
    // Only the ".set" files directly in the copy are overwritten. The source stays intact, because
    // the database has to load from it again once loading the copy has failed.
    if (h.damageCopy)
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.path().extension() == ".set")
                WriteFile(entry.path(), "VERSION_9.99 not a dataset file at all");
}

// Requests stored in the hour files below `root`: the first counter of
// every ".sum".
int64_t StoredRequests(const std::string& root) {
    int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".sum") continue;
        const std::string bytes = ReadFile(entry.path());
        uint64_t value = 0;
        // The counter is eight bytes, lowest first, so the loop starts at the highest: bytes 02 01
        // followed by six zeros give 0x0102, which is 258. The cast to uint8_t keeps a byte of
        // 0x80 or more from being sign-extended over the bits already gathered. The file must hold
        // at least eight bytes.
        for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(bytes[size_t(i)]);
        total += int64_t(value);
    }
    return total;
}

// The server settings the log sources read, as shipped: the string bag's
// write buffer and the hold buffer of a source.
struct ServerSettings : GlobalContextSource {
    void LockSettings() override {}
    void UnlockSettings() override {}
    bool ReadUnsigned(const char*, unsigned*) override { return false; }
    bool ReadInt(const char* path, int* value) override {
        // Only these two paths are answered. For another path the result is false and `*value` is
        // left untouched.
        if (std::string(path) == kSettingStringBagBufferSize) *value = kTestStringBagBuffer;
        else if (std::string(path) == kSettingHoldBufferSize) *value = 1048576;
        else return false;
        return true;
    }
    void EnsureTopLevelNode(const char*) override {}
};

// Puts a single database named "default" under `databases` and an empty second root beside it as
// the destination. SetUp only prepares files and settings; a test then calls Start for a loaded
// database with its source, or StartServer(false) when the settings are enough.
class DatabaseMove : public ManagerServer {
protected:
    void SetUp() override {
        ManagerServer::SetUp();
        // Static, because the address given to SetSource has to stay valid after SetUp has
        // returned.
        static ServerSettings serverSettings;
        // The global context is closed, given its new source and opened again in this order, so
        // that its initialization already runs with the settings above.
        GlobalContext::ClassFini();
        GlobalContext::SetSource(&serverSettings);
        ASSERT_TRUE(GlobalContext::ClassInit());
        logs = dir.file("logs");
        disk2 = dir.file("disk2");
        fs::create_directories(logs);
        fs::create_directories(disk2);
        // The shipped default database over `databases`, alone.
        fs::remove(defaults + "/databases/alpha.cfg");
        fs::remove(defaults + "/databases/beta.cfg");
        fs::copy_file(ShippedSettingsPath("dbfields.cfg"), defaults + "/dbfields.cfg",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(ShippedSettingsPath("parser.cfg"), defaults + "/parser.cfg",
                      fs::copy_options::overwrite_existing);
        std::string definition = ReadFile(ShippedSettingsPath("databases/default.cfg"));
        const std::string shipped = "database_directory = \"databases/\"";
        // If the shipped file no longer holds this exact text, find gives npos and replace throws
        // out_of_range. The test then fails here instead of running on a database directory it did
        // not choose.
        definition.replace(definition.find(shipped), shipped.size(),
                           "database_directory = \"" + databases + "\"");
        WriteFile(defaults + "/databases/default.cfg", definition);
        fs::create_directories(databases + "/default/main");
        fs::create_directories(databases + "/default/video");
        // The source reads "*.log" from `logs` and renames each file when it is done; Ingest
        // relies on both, as it waits for the name with ".done" added.
        WriteFile(defaults + "/log_sources.cfg",
                  "log_sources = {\n  assigned = {\n    " + std::string(kSource) +
                      " = {\n      label = \"Folder\"\n      database = \"default\"\n"
                      "      state = \"enable\"\n      type = \"hfp\"\n      dirname = \"" +
                      logs + "\"\n      filename = \"*.log\"\n      post = \"rename\"\n    } # " +
                      kSource + "\n  } # assigned\n  templates = \"\"\n  unassigned = \"\"\n} # log_sources\n");
        {
            HookState& h = Hook();
            std::lock_guard<std::mutex> hold(h.lock);
            h.diffAtCopied = "<not called>";
            h.sourceThereAtCopied = false;
            h.copying = 0;
            h.cancelAfter = -1;
            h.damageCopy = false;
        }
        // Installed only after the state has been reset, so no count or cancel request of an
        // earlier test can act on this one.
        MoveDatabase_SetTestHook(&RecordHook);
    }

    // Also runs after a test that stopped the server itself or never started the processors, hence
    // the two checks. The server stops before the processors are closed, and the hook and the
    // preset free space are taken away so that the next test begins without them.
    void TearDown() override {
        if (running) StopServer();
        if (processors) LogEntryProcessor::ClassFini();
        processors = false;
        MoveDatabase_SetTestHook(nullptr);
        MgxDisk_SetFreeSpaceForTest(nullptr);
        ManagerServer::TearDown();
    }

    // The server with two log entry processors; the default database loaded.
    void Start() {
        // The server starts without its databases, so that the processors exist before the default
        // database and its source are loaded. The task count in the settings has to match the
        // number of tasks created in the loop below.
        StartServer(false);
        engine->settings.values[kSettingLogEntryProcessorTaskCount] = "2";
        ASSERT_TRUE(LogEntryProcessor::ClassInit());
        processors = true;
        for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(MasterThread::CreateLogEntryProcessorTask(i));
        ASSERT_EQ(DatabaseManager::InitializeAllDatabases(), RC_SUCCESS);
        ASSERT_TRUE(WaitForRunState("default", PRS_LOADED));
    }

    // Writes a finished generated log of `lines` lines (aged, then moved
    // into the folder, as a finished log arrives) and waits until the
    // source has read and renamed it. Returns the requests the database
    // must store: the lines whose status is not the proxy's authentication
    // challenge (407), which it filters.
    int64_t Ingest(const std::string& name, uint64_t lines, uint64_t seed) {
        LogGeneratorOptions options;
        options.seed = seed;
        // Moves each log's start by two hours per seed: seed 1 begins 7200 seconds after the
        // generator's default and seed 2 begins 14400 seconds after it.
        options.startTime += int64_t(seed) * 7200;
        const std::string text = LogGenerator(options).Text(lines);
        const int64_t requests = StoredLineCount(text);
        const std::string staged = dir.file("staged.tmp");
        WriteFile(staged, text);
        Shell("touch -d '-1 minute' '" + staged + "'");
        // The text is written outside the watched folder and then renamed within the same test
        // directory, so the source sees the whole file appear at once and cannot pick up a
        // half-written one.
        fs::rename(staged, logs + "/" + name);
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. After a timeout the test goes on and its later counts may
        // fail as well.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(logs + "/" + name + ".done"); }, kManagerWaitMs))
            << name << " was not read";
        return requests;
    }

    // Both steps of a move on this thread, as its maintenance thread runs them.
    static int Move(MoveDatabase* job) {
        // Receives the run state the database had before the first step claimed it; MoveDB needs
        // it for the second step. When the first step fails, the second must not run: the first
        // has by then put the state back and removed the job from the registry.
        int previous = 0;
        int result = DatabaseManager::CalculateDiskUsageForMoveDatabase(job, &previous);
        if (result == RC_SUCCESS) result = DatabaseManager::MoveDB(job, previous);
        return result;
    }

    // A registered job of the default database to `destination`.
    static std::unique_ptr<MoveDatabase> Job(const std::string& source, const std::string& destination) {
        // The constructor checks the paths and throws when it refuses them. The registry hands out
        // pointers to the job itself, so the caller has to keep the returned object until the move
        // has ended.
        auto job = std::make_unique<MoveDatabase>(source.c_str(), destination.c_str(), "default");
        EXPECT_TRUE(RegisterRunningMove(job.get()));
        return job;
    }

    static bool Registered(const char* handle) {
        // The lock is held during the lookup, and only a yes or no leaves the function, so the
        // pointer is not used after the lock is gone.
        MoveRegistryLock lock;
        return FindRunningMove(handle) != nullptr;
    }

    std::string Directory() const { return Value("databases.default.database.options.database_directory"); }

    std::string logs, disk2;
    // Set once LogEntryProcessor::ClassInit has succeeded, so that TearDown closes the processors
    // only when there is something to close.
    bool processors = false;
};

// ---------------------------------------------------------------------------
// A whole move
// ---------------------------------------------------------------------------

TEST_F(DatabaseMove, AMovedDatabaseLoadsAndIngestsFromItsNewRoot) {
    JournalCapture journal;
    Start();
    const int64_t first = Ingest("first.log", 3000, 1);
    const std::string destination = disk2 + "/new/root";
    // The destination root must exist beforehand; the move itself creates only the "default"
    // folder below it.
    fs::create_directories(destination);

    auto job = Job(databases + "/", destination);
    EXPECT_STREQ(job->sourceRoot, databases.c_str());  // final slash dropped
    EXPECT_EQ(Move(job.get()), RC_SUCCESS);

    {
        HookState& h = Hook();
        std::lock_guard<std::mutex> hold(h.lock);
        EXPECT_TRUE(h.sourceThereAtCopied);
        EXPECT_EQ(h.diffAtCopied, "rc=0\n");  // identical trees before the source goes
    }
    EXPECT_FALSE(fs::exists(databases + "/default"));
    EXPECT_EQ(Directory(), destination);
    EXPECT_TRUE(Has(StoredDefinition("default"), "database_directory = \"" + destination + "\""));
    const DatabaseStatus status = Status("default");
    EXPECT_EQ(status.runState, PRS_LOADED);
    EXPECT_STREQ(status.directory, (destination + "/default/").c_str());
    EXPECT_STREQ(status.label, "Default");
    EXPECT_EQ(Value("databases.default.state"), "enable");
    EXPECT_FALSE(Registered("default"));
    for (const char* message : {"Move Database started on database Default",
                                "Move Database is finished on database Default"})
        EXPECT_EQ(journal.Count(message), 1) << message;

    // Its source follows it: loaded again, reading into the new root.
    char** list = nullptr;
    // The list ends with a null pointer, so a null second entry proves there is just one source.
    // The list is released with a single free.
    ASSERT_EQ(DatabaseManager::GetLogSourceList("default", &list), RC_SUCCESS);
    EXPECT_STREQ(list[0], kSource);
    EXPECT_EQ(list[1], nullptr);
    free(list);
    const int64_t second = Ingest("second.log", 2000, 2);
    // The server is stopped before the counters are added up, so nothing is still writing the hour
    // files. The sum matches only if the requests of the first log were carried over and those of
    // the second went to the new root.
    StopServer();
    EXPECT_EQ(StoredRequests(destination + "/default"), first + second);
    EXPECT_TRUE(fs::exists(destination + "/default/logsources.dat"));
}

// ---------------------------------------------------------------------------
// Moves that end early: everything back as it was
// ---------------------------------------------------------------------------

TEST_F(DatabaseMove, ACancelMidCopyDeletesTheCopyAndReloadsTheDatabase) {
    JournalCapture journal;
    Start();
    const int64_t first = Ingest("first.log", 1000, 1);
    {
        std::lock_guard<std::mutex> hold(Hook().lock);
        Hook().cancelAfter = 3;
    }
    auto job = Job(databases, disk2);
    // Moves that end early for other reasons give the same code, so the cancelled flag and the
    // journal line below are what show that this one was cancelled.
    EXPECT_EQ(Move(job.get()), RC_NOT_FOUND);
    EXPECT_TRUE(job->cancelled.load());
    EXPECT_FALSE(fs::exists(disk2 + "/default"));
    EXPECT_EQ(Directory(), databases);
    // Waits for the state, whereas a successful move is checked directly: there the database is
    // already loaded when MoveDB returns.
    EXPECT_TRUE(WaitForRunState("default", PRS_LOADED));
    EXPECT_STREQ(Status("default").directory, (databases + "/default/").c_str());
    EXPECT_FALSE(Registered("default"));
    EXPECT_EQ(journal.Count("Move Database - Cancelled Move Database on Default"), 1);
    {
        std::lock_guard<std::mutex> hold(Hook().lock);
        EXPECT_EQ(Hook().diffAtCopied, "<not called>");
    }
    StopServer();
    EXPECT_EQ(StoredRequests(databases + "/default"), first);
}

TEST_F(DatabaseMove, ACopyThatDoesNotLoadIsDeletedAndTheDatabaseLoadsFromItsSourceAgain) {
    JournalCapture journal;
    Start();
    const int64_t first = Ingest("first.log", 1000, 1);
    {
        std::lock_guard<std::mutex> hold(Hook().lock);
        Hook().damageCopy = true;
    }
    auto job = Job(databases, disk2);
    // The copy itself succeeds here and the failure comes when loading it. By then
    // database_directory already names the new root, so the move has to take that change back, and
    // the checks below look at both the settings and the stored definition.
    EXPECT_EQ(Move(job.get()), RC_NOT_FOUND);
    EXPECT_EQ(journal.Count("Move Database is unsuccessful on database Default"), 1);
    EXPECT_EQ(journal.Count("Move Database - Reverted the changes done to database_directory of "
                            "default database"),
              1);
    EXPECT_FALSE(fs::exists(disk2 + "/default"));
    EXPECT_EQ(Directory(), databases);
    EXPECT_TRUE(Has(StoredDefinition("default"), "database_directory = \"" + databases + "\""));
    EXPECT_TRUE(WaitForRunState("default", PRS_LOADED));
    const DatabaseStatus status = Status("default");
    EXPECT_EQ(status.configState, PCS_ENABLE);
    EXPECT_STREQ(status.directory, (databases + "/default/").c_str());
    EXPECT_EQ(Value("databases.default.state"), "enable");
    EXPECT_FALSE(Registered("default"));
    // Its source came back with it.
    const int64_t second = Ingest("second.log", 500, 2);
    StopServer();
    EXPECT_EQ(StoredRequests(databases + "/default"), first + second);
}

TEST_F(DatabaseMove, FreeSpaceOfExactlyOneAndAQuarterTimesTheSizePasses) {
    JournalCapture journal;
    Start();
    // Unloaded first, so that nothing changes its size meanwhile; a pad
    // file makes the size a multiple of 4.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("default", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("default", PRS_UNLOADED));
    const std::string tree = databases + "/default";
    int64_t size = GetDirectorySize(tree.c_str(), nullptr);
    // Adds 5 to 8 bytes, so the pad is never empty: a size of 10 has remainder 2, gets 6 bytes and
    // becomes 16, and a size already divisible by 4 gets 8.
    WriteFile(tree + "/pad.bin", std::string(size_t(4 - size % 4 + 4), 'p'));
    size = GetDirectorySize(tree.c_str(), nullptr);
    ASSERT_EQ(size % 4, 0);
    // Dividing first loses nothing because the size is a multiple of 4: 16 bytes need exactly 20.
    // The test then offers 19, which is refused, and 20, which passes.
    const uint64_t exact = uint64_t(size) / 4 * 5;

    const uint64_t less = exact - 1;
    MgxDisk_SetFreeSpaceForTest(&less);
    auto refused = Job(databases, disk2);
    // Not a value the test expects back, so the check below proves that the state was written even
    // though the step was refused.
    int previous = -1;
    EXPECT_EQ(DatabaseManager::CalculateDiskUsageForMoveDatabase(refused.get(), &previous),
              RC_NOT_FOUND);
    EXPECT_EQ(previous, PRS_UNLOADED);
    EXPECT_EQ(journal.Count("Move Database - Destination " + disk2 +
                            " does not have enough memory to copy default database"),
              1);
    EXPECT_EQ(Status("default").runState, PRS_UNLOADED);  // as it was
    EXPECT_FALSE(fs::exists(disk2 + "/default"));
    EXPECT_FALSE(Registered("default"));

    MgxDisk_SetFreeSpaceForTest(&exact);
    auto job = Job(databases, disk2);
    EXPECT_EQ(DatabaseManager::CalculateDiskUsageForMoveDatabase(job.get(), &previous), RC_SUCCESS);
    // Between the two steps the database stays in this state, which keeps other operations away
    // from it until MoveDB takes over.
    EXPECT_EQ(Status("default").runState, PRS_CALCULATING_SIZE);
    EXPECT_EQ(DatabaseManager::MoveDB(job.get(), previous), RC_SUCCESS);
    // A move loads the database from its new place.
    EXPECT_EQ(Status("default").runState, PRS_LOADED);
    EXPECT_EQ(Directory(), disk2);
    EXPECT_TRUE(fs::exists(disk2 + "/default/pad.bin"));
    EXPECT_FALSE(fs::exists(tree));
}

TEST_F(DatabaseMove, ALinkInTheTreeStopsTheCopyAndLeavesItsTargetAlone) {
    JournalCapture journal;
    Start();
    const std::string outside = dir.file("outside");
    fs::create_directories(outside);
    WriteFile(outside + "/keep.txt", "keep");
    // The link stands inside the database and points to a folder outside it. Neither the copying
    // nor the deletion of the partial copy may reach through it, which the untouched keep.txt
    // shows.
    fs::create_directory_symlink(outside, databases + "/default/link");
    auto job = Job(databases, disk2);
    EXPECT_EQ(Move(job.get()), RC_NOT_FOUND);
    EXPECT_EQ(journal.Count("Move Database - Symbolic link " + databases +
                            "/default/link is not copied."),
              1);
    EXPECT_EQ(journal.Count("Move Database - Failed to copy database Default to " + disk2 +
                            " directory"),
              1);
    EXPECT_FALSE(fs::exists(disk2 + "/default"));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(databases + "/default/link"));
    EXPECT_EQ(Directory(), databases);
    EXPECT_TRUE(WaitForRunState("default", PRS_LOADED));
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST_F(DatabaseMove, RequestsThatCannotBeMovedAreRefusedBeforeAnythingIsTouched) {
    StartServer(false);  // the settings alone
    const std::string other = dir.file("other");
    // This root has a "default" folder of its own, so its row below is refused only because it is
    // not the directory stored in the settings.
    fs::create_directories(other + "/default");
    fs::create_directories(disk2 + "/taken/default");
    fs::create_directories(dir.file("beta_root"));
    // As long as the whole field, which leaves no room for the closing null character.
    const std::string tooLong(kMoveDatabaseTextSize, 'x');
    struct Case {
        const char* name;
        std::string source, destination, database;
        const char* refusal;  // null: accepted
    };
    // The jobs are only constructed, not registered or run, so the accepted rows leave nothing
    // behind that could change the outcome of a later row.
    const Case kCases[] = {
        {"accepted", databases, disk2, "default", nullptr},
        {"accepted with slashes after the roots", databases + "//", disk2 + "/", "default", nullptr},
        {"a destination root that is missing", databases, disk2 + "/a/b/", "default", kMoveInvalidPaths},
        {"a source root that is missing", dir.file("none1"), disk2, "default", kMoveInvalidPaths},
        {"a source root longer than the field", "/" + tooLong, disk2, "default", kMoveInvalidPaths},
        {"a destination root longer than the field", databases, "/" + tooLong, "default",
         kMoveInvalidPaths},
        {"a database name longer than the field", databases, disk2, tooLong, kMoveInvalidPaths},
        {"neither root exists", dir.file("none1"), dir.file("none2"), "default", kMoveInvalidPaths},
        {"a source that is not the stored directory", other, disk2, "default", kMoveInvalidPaths},
        {"a handle that climbs out of the root", databases, disk2, "../default",
         kMoveInvalidDatabaseDirectory},
        {"an unknown database", databases, disk2, "nosuch", kMoveInvalidDatabaseDirectory},
        {"a destination database folder that exists", databases, disk2 + "/taken", "default",
         kMoveDestinationExists},
        {"a destination inside the database", databases, databases + "/default/sub", "default",
         kMoveInvalidPaths},
        {"a destination inside the database, spelt around", databases,
         disk2 + "/../dbs/./default", "default", kMoveInvalidPaths},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const char* refusal = nullptr;
        try {
            MoveDatabase job(c.source.c_str(), c.destination.c_str(), c.database.c_str());
        } catch (const MoveDatabaseException& e) {
            refusal = e.what();
        }
        // EXPECT_STREQ takes two null pointers as equal, so an accepted row passes only if nothing
        // was thrown.
        EXPECT_STREQ(refusal, c.refusal);
        EXPECT_FALSE(fs::exists(disk2 + "/a"));
    }
    // The source database directory is missing.
    fs::remove_all(databases + "/default");
    EXPECT_THROW(MoveDatabase(databases.c_str(), disk2.c_str(), "default"), MoveDatabaseException);
    // Starts after the first refusal, so the count of 1 below belongs to the second attempt alone.
    JournalCapture journal;
    try {
        MoveDatabase job(databases.c_str(), disk2.c_str(), "default");
    } catch (const MoveDatabaseException& e) {
        EXPECT_STREQ(e.what(), kMoveInvalidDatabaseDirectory);
    }
    EXPECT_EQ(journal.Count("Move Database - Invalid database directory " + databases + "/default"), 1);
    EXPECT_EQ(Directory(), databases);
}

TEST_F(DatabaseMove, ASecondMoveOfTheSameDatabaseIsRefused) {
    JournalCapture journal;
    Start();
    auto first = Job(databases, disk2);
    // The registry keeps one move per database.
    fs::create_directories(dir.file("disk3"));
    // Constructing a second job for the same database succeeds, since its paths are valid; it is
    // the registration that turns it down.
    MoveDatabase second(databases.c_str(), dir.file("disk3").c_str(), "default");
    EXPECT_FALSE(RegisterRunningMove(&second));
    EXPECT_EQ(journal.Count("Move Database - a move of database default is already running"), 1);

    int previous = -1;
    ASSERT_EQ(DatabaseManager::CalculateDiskUsageForMoveDatabase(first.get(), &previous), RC_SUCCESS);
    EXPECT_EQ(previous, PRS_LOADED);
    // A second job that runs all the same finds the database owned by the first.
    int secondPrevious = -1;
    // Run without being registered, to show that the run state protects the database even without
    // the registry. The refusal must leave the state set by the first job as it is.
    EXPECT_EQ(DatabaseManager::CalculateDiskUsageForMoveDatabase(&second, &secondPrevious),
              RC_NOT_FOUND);
    EXPECT_EQ(journal.Count("Move Database - database Default is calculatingsize, it is not moved"), 1);
    EXPECT_EQ(Status("default").runState, PRS_CALCULATING_SIZE);
    // Nor can anything else load, optimise or delete it meanwhile.
    EXPECT_EQ(DatabaseManager::LoadDatabase("default"), RC_WRONG_STATE);
    EXPECT_EQ(DatabaseManager::OptimizeDatabase("default", 0), RC_WRONG_STATE);
    EXPECT_EQ(DatabaseManager::DeleteDatabase("default"), RC_WRONG_STATE);
    // The refused second job has the same database handle, yet it must not have removed the first
    // job's entry.
    EXPECT_TRUE(Registered("default"));

    EXPECT_EQ(DatabaseManager::MoveDB(first.get(), previous), RC_SUCCESS);
    EXPECT_EQ(Directory(), disk2);
    EXPECT_FALSE(fs::exists(dir.file("disk3") + "/default"));
    EXPECT_EQ(DatabaseManager::CalculateDiskUsageForMoveDatabase(nullptr, &previous),
              RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::MoveDB(nullptr, previous), RC_INVALID_ARGUMENT);
}

// The local Job sets nothing but the handle and so skips the path checks; the registry can be
// tested without a server or any directories.
TEST(MoveRegistry, EntriesAreRemovedOnlyByTheirOwnJob) {
    struct Job : MoveDatabase {
        explicit Job(const char* handle) { MgxString_Copy(database, sizeof database, handle); }
    };
    Job first("db"), later("db");
    ASSERT_TRUE(RegisterRunningMove(&first));
    EXPECT_TRUE(CancelRunningMove("db"));
    EXPECT_TRUE(first.cancelled.load());
    // A cancel takes the entry out of the registry as well as marking the job, so a second cancel
    // finds nothing. That is also why a later job can register under the same handle at once.
    EXPECT_FALSE(CancelRunningMove("db"));
    // A later move of the same database is not removed by the cancelled one.
    ASSERT_TRUE(RegisterRunningMove(&later));
    // The handle matches but the job does not. If entries were removed by handle alone, the
    // cancelled job would drop the later one when it finishes.
    UnregisterRunningMove(&first);
    {
        MoveRegistryLock lock;
        EXPECT_EQ(FindRunningMove("db"), &later);
    }
    UnregisterRunningMove(&later);
    MoveRegistryLock lock;
    EXPECT_EQ(FindRunningMove("db"), nullptr);
}

}  // namespace
