// Summary reports against SQLite. A generated proxy log of 1,000,000 lines
// spanning one UTC day (mg_log_generator.h) is ingested once through the
// log entry processor into the shipped default database, whose hour and day
// tables are then closed (the reports read the counters files). Timed: a
// top-10 hosts report with requests and bytes over 12 hours, and a
// two-level users-by-host report over the 24 hours, each run through the
// summary phases on the task engine (preparation, merge, totals, sort) from
// queueing to its end. The same lines, already split into their fields,
// that the server keeps (it leaves out authentication challenges) are loaded
// into an SQLite table (indexed by time) and the equivalent
// GROUP BY queries timed. After the runs the program prints both times and
// the ratios (SQLite time / report time; the aim is at least 30), and the
// report time per hour of range for 6, 12 and 24 hours: the counters make a
// report cost the hours it reads, not the entries in them. The two timed
// reports run twice: warm, with the closed tables kept in the counters
// cache by earlier runs (as a server answering reports keeps them), and
// cold, with the cache emptied before each run so that every table is read
// from its file. A report whose grand total differs from SQLite's count of
// the same range fails the run (exit status 1).
//
// With --days=7 the program runs its week instead: 7 days of the same log at
// 12 lines a second (7,257,600 lines, generated, ingested and loaded into
// SQLite a day at a time), then top hosts and users by host over 24, 48 and
// 168 hours against SQLite's GROUP BY over the same ranges. For every report
// it prints the counters-table rows its merge read and the time per million
// of them: a report over the week should cost what its rows cost, per row no
// more than over a day. Every report time is printed as the best and the
// median of its runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.h"
#include "bench_read_log.h"
#include "core/mg_root_paths.h"
#include "core/task_engine_harness.h"
#include "ingest/ingest_test_support.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_counters_cache.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logtable.h"
#include "mg_log_generator.h"
#include "reports/mg_output.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"

namespace {

constexpr uint64_t kLines = 1000000;
constexpr int64_t kDayStart = 1714521600;  // 2024-05-01 00:00 UTC
// 12 lines a second: 43,200 an hour, the million in 23.1 hours.
constexpr uint32_t kLinesPerSecond = 12;
constexpr uint64_t kLinesPerDay = uint64_t(kLinesPerSecond) * 86400;

// Days of log the run ingests (--days=N): 1 for the day's benchmarks (the
// million lines), more for the week's (whole days of kLinesPerDay).
int g_days = 1;
// --reports-only: no SQLite copy and no SQLite runs (for profiling reports).
bool g_reportsOnly = false;
uint64_t LogLines() {
    return g_days == 1 ? kLines : kLinesPerDay * uint64_t(g_days);
}
constexpr int32_t kHoldBufferSize = 1048576;
constexpr int kStringBagBufferSize = 65536;
constexpr uint32_t kProcessorTasks = 4;
constexpr int kTopRows = 10;

[[noreturn]] void Die(const char* what) {
    fprintf(stderr, "mg_summary_bench: %s\n", what);
    exit(1);
}

// One line's fields as SQLite gets them.
struct SplitLine {
    int64_t time;
    std::string host, user;
    int64_t bytes;
};

// Column `n` (0-based) of a generated line; quoted columns lose their quotes.
std::vector<std::string> Columns(const char* line, size_t length) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, any = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\n') && !quoted) {
            if (any || !current.empty()) out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty()) out.push_back(current);
    return out;
}

// Everything the timed runs share: the engine, the ingested database and
// the SQLite copy of its lines.
class Fixture {
public:
    static Fixture& Get() {
        static Fixture fixture;
        return fixture;
    }
    ProfileContext* Context() { return m_db.context.get(); }
    sqlite3* Sql() { return m_sql; }

    ~Fixture() {
        sqlite3_close(m_sql);
        DatabaseManager::RemoveFromLoadedList(&m_db.profile);
        m_reader.reset();
        m_engine.Stop();
        LogEntryProcessor::ClassFini();
        DatabaseManager::ClassFini();
    }

private:
    Fixture() {
        StartBenchGlobalContext(kStringBagBufferSize);
        m_engine.settings.values[kSettingLogEntryProcessorTaskCount] = std::to_string(kProcessorTasks);
        Ingest_RegisterTaskHooks();
        if (!DatabaseManager::ClassInit() || !LogEntryProcessor::ClassInit() || !m_engine.Start(int(kProcessorTasks)))
            Die("the task engine does not start");
        for (uint32_t i = 0; i < kProcessorTasks; ++i) MasterThread::CreateLogEntryProcessorTask(i);
        if (m_db.LoadShipped(m_dir.path() + "/dbs") != RC_SUCCESS) Die("cannot load the shipped database");
        m_reader = std::make_unique<LogReaderQueue>();
        m_reader->database = m_db.context.get();
        DatabaseManager::AddToLoadedList(&m_db.profile);

        LogGeneratorOptions options;
        options.startTime = kDayStart;
        options.linesPerSecond = kLinesPerSecond;
        LogGenerator generator(options);
        OpenSqlite();
        // A day at a time: a week's text at once would hold gigabytes.
        double seconds = 0;
        LineSource source(m_db.context.get(), kHoldBufferSize);
        for (uint64_t done = 0; done < LogLines();) {
            const uint64_t lines = std::min(kLinesPerDay, LogLines() - done);
            std::string text = generator.Header();
            text.reserve(text.size() + lines * 360);
            for (uint64_t i = 0; i < lines; ++i) generator.AppendLine(text);
            const auto start = std::chrono::steady_clock::now();
            ReadLog(source, text, m_reader.get());
            while (m_reader->inFlight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!g_reportsOnly) LoadSqlite(text);
            done += lines;
        }
        const auto start = std::chrono::steady_clock::now();
        FinishIngest();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fprintf(stderr, "ingested %llu lines (%d day%s) in %.1f s\n", (unsigned long long)LogLines(), g_days,
                g_days == 1 ? "" : "s", seconds);
        Exec("COMMIT");
        Exec("CREATE INDEX log_time ON log (time)");
    }

    // Waits for the processors, flushes and closes every table.
    void FinishIngest() {
        ProfileContext* db = m_db.context.get();
        while (m_reader->inFlight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LogEntryProcessor::QueueDatabaseFlush(db);
        while (db->newDataFlags.load() != 0 || db->workInProgress.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A past day: every table on disk, none open. The reader gives back
        // its cached hour table first: the close frees the table whatever
        // its references, and the reader's end would then write into it.
        ReleaseLogTableHandle(&m_reader->tableCache);
        if (CloseAllLogTables(db, true) != RC_SUCCESS) Die("closing the tables failed");
    }

    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_sql, sql, nullptr, nullptr, &error) != SQLITE_OK) Die(error ? error : sql);
    }

    void OpenSqlite() {
        if (sqlite3_open((m_dir.path() + "/log.sqlite").c_str(), &m_sql) != SQLITE_OK) Die("sqlite open");
        Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
        Exec("CREATE TABLE log (time INTEGER, host TEXT, user TEXT, bytes INTEGER)");
        Exec("BEGIN");
    }

    // Inserts the lines of `text` (in the transaction OpenSqlite began).
    void LoadSqlite(const std::string& text) {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(m_sql, "INSERT INTO log VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
        size_t position = 0;
        while (position < text.size()) {
            size_t end = text.find('\n', position);
            if (end == std::string::npos) end = text.size();
            const std::vector<std::string> c =
                text[position] == '#' ? std::vector<std::string>() : Columns(text.data() + position, end - position);
            // The server leaves out authentication challenges (status 407).
            if (c.size() > 9 && c[7] != "407") {
                struct tm utc {};
                sscanf(c[0].c_str(), "%d-%d-%d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday);
                sscanf(c[1].c_str(), "%d:%d:%d", &utc.tm_hour, &utc.tm_min, &utc.tm_sec);
                utc.tm_year -= 1900;
                utc.tm_mon -= 1;
                sqlite3_bind_int64(insert, 1, int64_t(timegm(&utc)));
                sqlite3_bind_text(insert, 2, c[13].c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, c[4].c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 4, std::stoll(c[9]));
                if (sqlite3_step(insert) != SQLITE_DONE) Die("sqlite insert");
                sqlite3_reset(insert);
            }
            position = end + 1;
        }
        sqlite3_finalize(insert);
    }

    TempDir m_dir{"mg_summary_bench_"};
    EngineHarness m_engine{false};
    IngestDatabase m_db;
    std::unique_ptr<LogReaderQueue> m_reader;
    sqlite3* m_sql = nullptr;
};

// What a report run gave: its grand total of requests and the counters-table
// rows its merge read.
struct ReportRun {
    uint64_t requests = 0;
    uint64_t mergedRows = 0;
};

// One summary report over [start, start + hours) of the fixture database,
// run from its first summary phase to its end.
ReportRun RunReport(int32_t type, const std::vector<const char*>& keys, int64_t start, int hours) {
    ProfileContext* context = Fixture::Get().Context();
    static uint32_t serial = 0;
    ReportData report{};
    report.reportId = ++serial;
    report.databaseContext = context;
    report.reportType = type;
    report.levels = uint32_t(keys.size());
    report.format = RF_HTML;
    report.action = RA_SCREEN;
    report.output = CreateReportOutput(RF_HTML);
    report.startTime = start;
    report.endTime = start + int64_t(hours - 1) * 3600;
    report.firstLevelRows = kTopRows;
    report.secondLevelRows = kTopRows;
    report.sortDirection = 0;  // descending
    report.sortColumn = FindDatabaseField(context, "requests");
    report.secondLevelValues = new std::set<uint32_t>();
    report.thirdLevelValues = new std::set<uint32_t>();
    report.queryItems = new ReportQueryItem[1];
    report.queryItemCount = 1;
    int32_t column = 0;
    for (const char* key : keys) report.queryItems[0].columnFields[column++] = FindDatabaseField(context, key);
    for (const char* counter : {"requests", "sc_bytes"})
        report.queryItems[0].columnFields[column++] = FindDatabaseField(context, counter);
    report.columnCount = column;
    report.tasksInFlight = 1;
    SetReportState(&report, RS_RUNNING);
    if (!CreateReportQueryTask("PrepareSummaryReportQuery", &PrepareSummaryReportQuery, &report))
        Die("queueing the report failed");
    // Polled with pauses: a spinning poller would take a core from the workers.
    while (ReportStateOf(&report) != RS_FINISHED) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (report.failed) Die("the report failed");
    const ReportRun result{report.grandTotals ? report.grandTotals[0] : 0, report.mergedCounterRows};
    LockReportData(&report);
    FreeReportResults(&report);
    for (int32_t i = 0; i < report.queryItemCount; ++i) {
        delete[] report.queryItems[i].hours;
        delete[] report.queryItems[i].hourVideoFlags;
    }
    delete[] report.queryItems;
    delete report.output;
    delete report.secondLevelValues;
    delete report.thirdLevelValues;
    SBFree(&report.resultText);
    UnlockReportData(&report);
    return result;
}

// Runs `sql` (its two parameters: the range) to its last row; the sum of
// its first integer column over the rows.
uint64_t RunSql(const char* sql, int64_t start, int hours) {
    sqlite3* db = Fixture::Get().Sql();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    sqlite3_bind_int64(statement, 1, start);
    sqlite3_bind_int64(statement, 2, start + int64_t(hours) * 3600);
    uint64_t total = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) total += uint64_t(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return total;
}

const char* const kTopHostsSql =
    "SELECT COUNT(*) AS requests, SUM(bytes), host FROM log WHERE time >= ?1 AND time < ?2 "
    "GROUP BY host ORDER BY requests DESC LIMIT 10";
const char* const kUserHostSql =
    "SELECT requests, bytes, user, host FROM (SELECT user, host, COUNT(*) AS requests, SUM(bytes) AS bytes "
    "FROM log WHERE time >= ?1 AND time < ?2 GROUP BY user, host) ORDER BY user, requests DESC";
const char* const kCountSql = "SELECT COUNT(*) FROM log WHERE time >= ?1 AND time < ?2";

// Seconds of every run of each benchmark, for the closing table.
struct Timing {
    std::vector<double> runs;
    uint64_t mergedRows = 0;  // of the last report run
    double Mean() const {
        double sum = 0;
        for (double r : runs) sum += r;
        return runs.empty() ? 0 : sum / double(runs.size());
    }
    double Best() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
    double Median() const {
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};
std::map<std::string, Timing>& Timings() {
    static std::map<std::string, Timing> timings;
    return timings;
}
std::map<std::string, double> Means() {
    std::map<std::string, double> means;
    for (const auto& [name, timing] : Timings()) means[name] = timing.Mean();
    return means;
}

void Note(Timing& timing, const ReportRun& run) {
    timing.mergedRows = run.mergedRows;
}
void Note(Timing&, uint64_t) {}

// Times `run`; with `cold`, the counters cache is emptied (untimed) before
// each run, so that every closed table is read from its file again.
template <typename Run>
void Timed(benchmark::State& state, const std::string& name, Run run, bool cold = false) {
    Fixture::Get();
    Timing& timing = Timings()[name];
    for (auto _ : state) {
        if (cold) CountersCacheEmpty();
        const auto start = std::chrono::steady_clock::now();
        const auto result = run();
        timing.runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(result);
        Note(timing, result);
    }
}

void BM_TopHosts12h(benchmark::State& state) {
    Timed(state, "report top hosts 12h", [] {
        return RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart + 6 * 3600, 12);
    });
}
void BM_SqlTopHosts12h(benchmark::State& state) {
    Timed(state, "sqlite top hosts 12h", [] { return RunSql(kTopHostsSql, kDayStart + 6 * 3600, 12); });
}
void BM_UserHost24h(benchmark::State& state) {
    Timed(state, "report users by host 24h", [] {
        return RunReport(RPT_TWO_LEVEL_SUMMARY, {"cs_username", "cs_host"}, kDayStart, 24);
    });
}
void BM_SqlUserHost24h(benchmark::State& state) {
    Timed(state, "sqlite users by host 24h", [] { return RunSql(kUserHostSql, kDayStart, 24); });
}
void BM_TopHosts12hCold(benchmark::State& state) {
    Timed(state, "report top hosts 12h cold", [] {
        return RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart + 6 * 3600, 12);
    }, true);
}
void BM_UserHost24hCold(benchmark::State& state) {
    Timed(state, "report users by host 24h cold", [] {
        return RunReport(RPT_TWO_LEVEL_SUMMARY, {"cs_username", "cs_host"}, kDayStart, 24);
    }, true);
}
void BM_TopHostsByRange(benchmark::State& state) {
    const int hours = int(state.range(0));
    Timed(state, "report top hosts from 0:00, " + std::to_string(hours) + "h", [hours] {
        return RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart, hours);
    });
}

// The day's benchmarks.
void RegisterDay() {
    benchmark::RegisterBenchmark("Report/TopHosts/12h", BM_TopHosts12h)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("SQLite/TopHosts/12h", BM_SqlTopHosts12h)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("Report/UsersByHost/24h", BM_UserHost24h)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("SQLite/UsersByHost/24h", BM_SqlUserHost24h)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("Report/TopHosts/12h/cold", BM_TopHosts12hCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("Report/UsersByHost/24h/cold", BM_UserHost24hCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    // The hour counters of a part day, then the day counters of the whole day.
    benchmark::RegisterBenchmark("Report/TopHosts/hours", BM_TopHostsByRange)->Arg(6)->Arg(12)->Arg(23)->Arg(24)
        ->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

// The week's reports and queries, each over the first `hours` of the log.
constexpr int kWeekRanges[] = {24, 48, 168};
constexpr int kWeekReportRuns = 7;
constexpr int kWeekSqlRuns = 2;

std::string WeekName(const char* what, bool sql, int hours) {
    return std::string(sql ? "sqlite " : "report ") + what + " " + std::to_string(hours) + "h";
}

void RegisterWeek() {
    for (int hours : kWeekRanges) {
        benchmark::RegisterBenchmark(("Report/TopHosts/" + std::to_string(hours) + "h").c_str(),
                                     [hours](benchmark::State& state) {
                                         Timed(state, WeekName("top hosts", false, hours), [hours] {
                                             return RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart, hours);
                                         });
                                     })
            ->Unit(benchmark::kMillisecond)->Iterations(kWeekReportRuns);
        benchmark::RegisterBenchmark(("Report/UsersByHost/" + std::to_string(hours) + "h").c_str(),
                                     [hours](benchmark::State& state) {
                                         Timed(state, WeekName("users by host", false, hours), [hours] {
                                             return RunReport(RPT_TWO_LEVEL_SUMMARY, {"cs_username", "cs_host"},
                                                              kDayStart, hours);
                                         });
                                     })
            ->Unit(benchmark::kMillisecond)->Iterations(kWeekReportRuns);
        if (g_reportsOnly) continue;
        benchmark::RegisterBenchmark(("SQLite/TopHosts/" + std::to_string(hours) + "h").c_str(),
                                     [hours](benchmark::State& state) {
                                         Timed(state, WeekName("top hosts", true, hours),
                                               [hours] { return RunSql(kTopHostsSql, kDayStart, hours); });
                                     })
            ->Unit(benchmark::kMillisecond)->Iterations(kWeekSqlRuns);
        benchmark::RegisterBenchmark(("SQLite/UsersByHost/" + std::to_string(hours) + "h").c_str(),
                                     [hours](benchmark::State& state) {
                                         Timed(state, WeekName("users by host", true, hours),
                                               [hours] { return RunSql(kUserHostSql, kDayStart, hours); });
                                     })
            ->Unit(benchmark::kMillisecond)->Iterations(kWeekSqlRuns);
    }
}

// The week's table: per report and range the rows merged, best and median
// times, the time per million rows and the ratio to SQLite's best.
void PrintWeek() {
    std::map<std::string, Timing>& t = Timings();
    printf("%d days, %llu lines (%llu a day); best and median of the report runs, best of the SQLite runs\n",
           g_days, (unsigned long long)LogLines(), (unsigned long long)kLinesPerDay);
    for (const char* what : {"top hosts", "users by host"}) {
        double perMillion24 = 0;
        for (int hours : kWeekRanges) {
            const std::string name = WeekName(what, false, hours);
            if (!t.count(name)) continue;
            const Timing& r = t[name];
            const double perMillion = r.mergedRows ? r.Best() * 1e3 / (double(r.mergedRows) / 1e6) : 0;
            if (hours == 24) perMillion24 = perMillion;
            printf("%-24s %4dh: %10llu rows merged, best %9.3f ms, median %9.3f ms, %8.3f ms per million rows",
                   what, hours, (unsigned long long)r.mergedRows, r.Best() * 1e3, r.Median() * 1e3, perMillion);
            if (hours != 24 && perMillion24 > 0) printf(" (%.2f x 24h)", perMillion / perMillion24);
            const std::string sql = WeekName(what, true, hours);
            if (t.count(sql) && r.Best() > 0)
                printf("; sqlite %9.1f ms, ratio %6.1f", t[sql].Best() * 1e3, t[sql].Best() / r.Best());
            printf("\n");
        }
    }
}

// Checks that the week's reports count what SQLite counts; false on a
// mismatch, which fails the run.
bool CheckWeekTotals() {
    bool same = true;
    for (int hours : kWeekRanges) {
        const uint64_t report = RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart, hours).requests;
        const uint64_t pairs = RunReport(RPT_TWO_LEVEL_SUMMARY, {"cs_username", "cs_host"}, kDayStart, hours).requests;
        const uint64_t sql = RunSql(kCountSql, kDayStart, hours);
        printf("requests counted %dh: top hosts %llu, users by host %llu, sqlite %llu%s\n", hours,
               (unsigned long long)report, (unsigned long long)pairs, (unsigned long long)sql,
               report == sql && pairs == sql ? "" : "  MISMATCH");
        same = same && report == sql && pairs == sql;
    }
    return same;
}

// Both sides must count the same entries: the reports' grand totals against
// SQLite's counts of the same ranges; false on a mismatch.
bool CheckTotals() {
    const uint64_t report12 = RunReport(RPT_ONE_LEVEL_SUMMARY, {"cs_host"}, kDayStart + 6 * 3600, 12).requests;
    const uint64_t sql12 = RunSql(kCountSql, kDayStart + 6 * 3600, 12);
    const uint64_t report24 =
        RunReport(RPT_TWO_LEVEL_SUMMARY, {"cs_username", "cs_host"}, kDayStart, 24).requests;
    const uint64_t sql24 = RunSql(kCountSql, kDayStart, 24);
    printf("requests counted: 12h report %llu sqlite %llu, 24h report %llu sqlite %llu%s\n",
           (unsigned long long)report12, (unsigned long long)sql12, (unsigned long long)report24,
           (unsigned long long)sql24, report12 == sql12 && report24 == sql24 ? "" : "  MISMATCH");
    return report12 == sql12 && report24 == sql24;
}

}  // namespace

int main(int argc, char** argv) {
    // --days=N and --reports-only, taken out before the benchmark library reads the arguments.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--days=", 7) == 0) g_days = std::max(1, atoi(argv[i] + 7));
        else if (strcmp(argv[i], "--reports-only") == 0) g_reportsOnly = true;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (g_days == 1) RegisterDay();
    else RegisterWeek();
    benchmark::RunSpecifiedBenchmarks();
    if (g_days != 1) {
        PrintWeek();
        const bool same = g_reportsOnly || CheckWeekTotals();
        benchmark::Shutdown();
        return same ? 0 : 1;
    }
    std::map<std::string, double> m = Means();
    auto ratio = [&](const char* sql, const char* report) {
        if (!m.count(sql) || !m.count(report) || m[report] <= 0) return;
        printf("%-28s %9.3f ms   %-26s %9.3f ms   ratio %6.1f (target 30)\n", report, m[report] * 1e3, sql,
               m[sql] * 1e3, m[sql] / m[report]);
    };
    ratio("sqlite top hosts 12h", "report top hosts 12h");
    ratio("sqlite users by host 24h", "report users by host 24h");
    ratio("sqlite top hosts 12h", "report top hosts 12h cold");
    ratio("sqlite users by host 24h", "report users by host 24h cold");
    for (int hours : {6, 12, 23, 24}) {
        const std::string name = "report top hosts from 0:00, " + std::to_string(hours) + "h";
        if (m.count(name))
            printf("%-34s %9.3f ms   %.3f ms per hour\n", name.c_str(), m[name] * 1e3, m[name] * 1e3 / hours);
    }
    const bool same = g_reportsOnly || CheckTotals();
    benchmark::Shutdown();
    return same ? 0 : 1;
}
