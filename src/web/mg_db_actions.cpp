// Load, unload, optimise, move and purge preview from the browser.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/mg_db_actions.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "ingest/mg_db_move_database.h"
#include "ingest/mg_profile.h"
#include "web/mg_admin_check.h"
#include "web/mg_request_parse.h"

namespace {

// Null until a starter is installed; atomic because the installing thread and the request workers
// may touch it at the same time.
std::atomic<MaintenanceThreadStarter> g_starter{nullptr};

// One member, true exactly when the manager's call returned 0.
void ReplyFlag(HttpResponse& response, const char* name, int result) {
    // The manager's non-zero codes all collapse to false, so the browser learns that a call was
    // refused but not why. The second argument of append keeps the word bare, as a JSON boolean
    // and not a string.
    ResponseJSONBuilder json(response);
    json.object().key(name).append(result == 0 ? "true" : "false", false).endObject();
}

// DBM004 / DBM005 with the database's label and the user's display name.
void AuditDatabase(const WebRequest& request, const std::string& database, bool loaded) {
    // Both texts are held in locals so that their c_str() pointers stay valid while the audit
    // entry is written.
    const std::string label = DatabaseLabel(database.c_str());
    const std::string name = RequestUserDisplayName(request);
    if (loaded) AUDIT(AUDIT_DBM004, label.c_str(), database.c_str(), name.c_str(), request.m_szUserNode);
    else AUDIT(AUDIT_DBM005, label.c_str(), database.c_str(), name.c_str(), request.m_szUserNode);
}

}  // namespace

void SetMaintenanceThreadStarter(MaintenanceThreadStarter starter) { g_starter.store(starter); }

// Takes over `job` on every path: the caller must not touch or free it afterwards, whatever is
// returned.
ResultCode CreateMoveDatabaseTask(MoveDatabase* job) {
    // Loaded once, so both tests below see the same value. With a second load, a starter installed
    // in between could make both tests fail and leak the job.
    MaintenanceThreadStarter start = g_starter.load();
    if (start && start(job)) return RC_SUCCESS;
    // A starter that returned false has already freed the job, so only the case without a starter
    // cleans up here. The registry entry goes first, so that a cancel cannot find a job that is
    // already deleted.
    if (!start) {
        UnregisterRunningMove(job);
        delete job;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
            "'Maintenace::CreateAndStart' failed to create maintenance thread.");
    return RC_NOT_INITIALISED;
}

void LoadDatabase(WebRequest& request, HttpResponse& response) {
    // Nothing is tested on return, so the handler relies on this call not coming back for a user
    // without the rights. It stays ahead of the manager call for that reason.
    RequireAdministrator(request, "LoadDatabase");
    const std::string database = GetRequestParam(request, "database");
    const int result = DatabaseManager::LoadDatabase(database.c_str());
    ReplyFlag(response, "loading", result);
    // Only a load that succeeded is audited; a refused one shows in the reply alone.
    if (result == 0) AuditDatabase(request, database, true);
}

void UnloadDatabase(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "UnloadDatabase");
    const std::string database = GetRequestParam(request, "database");
    const int result = DatabaseManager::UnloadDatabase(database.c_str(), kWebUnloadReason);
    ReplyFlag(response, "unloading", result);
    if (result == 0) AuditDatabase(request, database, false);
}

void OptimizeDatabase(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "OptimizeDatabase");
    const std::string database = GetRequestParam(request, "database");
    // Returns once the optimisation is over: this worker waits for it.
    const int result = DatabaseManager::OptimizeDatabase(database.c_str(), kWebUnloadReason);
    ReplyFlag(response, "optimizing", result);
    if (result == 0) AuditDatabase(request, database, false);
}

void LoadLogSource(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "LoadLogSource");
    // The temporary parameter string lives until the end of the full expression, so its pointer
    // holds through the manager's call.
    ReplyFlag(response, "loading", DatabaseManager::LoadLogSource(GetRequestParam(request, "logsource").c_str()));
}

void UnloadLogSource(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "UnloadLogSource");
    ReplyFlag(response, "unloading",
              DatabaseManager::UnloadLogSource(GetRequestParam(request, "logsource").c_str(),
                                               int(kWebUnloadReason)));
}

void ChangeDBDirectory(WebRequest& request, HttpResponse&) {
    WEB_REQUIRE_ADMIN(request, JL_ALW, JS_INFO, "Non-admin attempted Move Database: %s", request.m_szUserNode);
    const std::string source = GetRequestParam(request, "sourcePath");
    const std::string destination = GetRequestParam(request, "destPath");
    const std::string database = GetRequestParam(request, "database");
    MoveDatabase* job = nullptr;
    // When the constructor throws, new releases the memory itself and `job` stays null, so there
    // is nothing to delete. The refusal's text is passed as an argument to "%s", so a percent sign
    // in a path is not read as a format.
    try {
        job = new MoveDatabase(source.c_str(), destination.c_str(), database.c_str());
    } catch (const MoveDatabaseException& refused) {
        throw HttpException(__FILE__, __LINE__, __func__).WithMessage(500, "%s", refused.what());
    }
    // Registered before the thread starts, so a second request for the same database is refused
    // and a finishing job finds its entry to remove. A refused job was never handed over and is
    // still owned here.
    if (!RegisterRunningMove(job)) {
        delete job;
        throw HttpException(__FILE__, __LINE__, __func__)
            .WithMessage(500, "A move of this database is already running");
    }
    // A start that fails is journalled only; the job is gone either way.
    CreateMoveDatabaseTask(job);
}

void CancelMoveDatabase(WebRequest& request, HttpResponse&) {
    // Cancelling throws away a move an administrator started: theirs alone.
    RequireAdministrator(request, "CancelMoveDatabase");
    CancelRunningMove(GetRequestParam(request, "database").c_str());
}

void GetPurgeDatabaseInfo(WebRequest& request, HttpResponse& response) {
    WEB_REQUIRE_ADMIN(request, JL_ALW, JS_INFO, "Non-admin attempted to purge Database");
    const std::string database = GetRequestParam(request, "database");
    // Missing or non-numeric text gives 0.
    const int percentage = atoi(GetRequestParam(request, "purgeDBPercentage").c_str());
    uint64_t deleted = 0, lines = 0, startAfter = 0, start = 0;
    // An unknown or unloaded database leaves all four at 0.
    DatabaseManager::GetDBStatusAfterPurgePercentage(database.c_str(), percentage, &deleted, &lines,
                                                     &start, &startAfter);
    // Read once, so that both dates are equal when both fall back to it.
    const int64_t now = int64_t(time(nullptr));
    // The longest signed 64-bit decimal takes 20 characters with its sign, plus the terminator: 24
    // bytes hold any value.
    char currentStart[24], startAfterPurge[24];
    // A start of 0 means no date is known and is replaced by the current time; 1700000000 is
    // written as it stands.
    snprintf(currentStart, sizeof currentStart, "%" PRId64, start ? int64_t(start) : now);
    snprintf(startAfterPurge, sizeof startAfterPurge, "%" PRId64, startAfter ? int64_t(startAfter) : now);
    ResponseJSONBuilder json(response);
    json.object().key("databaseInfo").object();
    json.key("currentStartDate").append(currentStart, false);
    json.key("currentLogLines").appendUInt64(lines);
    // Spelt so: the browser reads this key.
    json.key("startDateAfterPuring").append(startAfterPurge, false);
    // The counts are unsigned, so a plain subtraction could wrap to a huge number. With 1000
    // lines, 300 deleted gives 700, and 1200 deleted gives 0.
    json.key("logLinesAfterPurging").appendUInt64(lines > deleted ? lines - deleted : 0);
    json.endObject().endObject();
}
