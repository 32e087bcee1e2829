// vmtally that, once the server is up, runs one saved report directly
// through the report engine (no schedule, no e-mail): the end-to-end tests
// compare what a scheduled run delivered with it. The environment names it:
//   VMT_TEST_REPORT      "<database> <user> <role> <report>": the definition
//                        user_info.<user>.roles.<role>.databases.<database>
//                        .reports.<report>, run as CSV without a role filter
//   VMT_TEST_REPORT_OUT  where the report's file is copied; on failure the
//                        file holds "failed: <what>" instead
// The server then runs on until it is told to stop.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/mg_exit.h"
#include "core/mg_task.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_archive.h"
#include "reports/mg_output.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_reports.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"

namespace {

constexpr auto kWait = std::chrono::seconds(60);

struct Request {
    std::string database, user, role, report, out;
};

Request& TheRequest() {
    static Request request;
    return request;
}

int (*g_updateCheck)() = nullptr;

template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The slot's report, set up from the saved definition and queued; null with
// *failure set.
ReportData* StartReport(const Request& r, std::string* failure) {
    if (!WaitUntil([&] {
            DatabaseStatus status{};
            return DatabaseManager::GetDatabaseStatus(r.database.c_str(), &status) == RC_SUCCESS &&
                   status.runState == int32_t(PRS_LOADED);
        })) {
        *failure = "database not loaded";
        return nullptr;
    }
    ProfileContext* context = nullptr;
    if (DatabaseManager::AcquireDatabaseContext(r.database.c_str(), kReportDatabaseUseKind,
                                                &context) != RC_SUCCESS) {
        *failure = "no database context";
        return nullptr;
    }
    ReportData* slot = InitNewReport(context, RF_CSV, RA_DOWNLOAD, RSRC_BROWSER, r.user.c_str(),
                                     r.role.c_str(), false);
    DatabaseManager::ReleaseDatabaseContext(context, kReportDatabaseUseKind);
    if (!slot) {
        *failure = "no report slot";
        return nullptr;
    }
    int setUp = -1;
    {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock hold(root);
        CfgNode* definition = root->FindChildPath(
            {"user_info", r.user, "roles", r.role, "databases", r.database, "reports", r.report});
        CfgNode* database = root->FindChildPath({"databases", r.database});
        if (definition)
            setUp = SetUpReport(slot, definition, database ? database->FindChild("cost") : nullptr,
                                database ? database->FindChildPath({"statistics", "miscellaneous"})
                                         : nullptr,
                                nullptr, nullptr);
    }
    if (setUp != 0) {
        *failure = "set-up failed";
        FreeReportData(slot);
        UnlockReportData(slot);
        return nullptr;
    }
    SetReportState(slot, RS_RUNNING);
    if (!CreateReportInitTask("InitReportGeneration", &InitReportGeneration, slot)) {
        *failure = "not queued";
        SetReportState(slot, RS_FINISHED);
        FreeReportData(slot);
        UnlockReportData(slot);
        return nullptr;
    }
    UnlockReportData(slot);
    return slot;
}

// Runs the report and copies its file; the failure's text otherwise.
std::string RunReport(const Request& r) {
    std::string failure;
    ReportData* slot = StartReport(r, &failure);
    if (!slot) return failure;
    if (!WaitUntil([&] { return ReportStateOf(slot) >= RS_FINISHED; })) return "report did not end";
    LockReportData(slot);
    std::string path;
    if (!slot->failed && slot->output && slot->output->Archive())
        path = slot->output->Archive()->directoryPath;
    UnlockReportData(slot);
    if (path.empty()) return "report failed";
    std::error_code error;
    std::filesystem::copy_file(path, r.out + ".tmp", std::filesystem::copy_options::overwrite_existing,
                               error);
    return error ? "copy failed: " + error.message() : "";
}

int UpdateCheckThenReport() {
    const int result = g_updateCheck();
    const Request& r = TheRequest();
    const std::string failure = RunReport(r);
    if (!failure.empty()) std::ofstream(r.out + ".tmp") << "failed: " << failure;
    // Whole or not at all: the test waits for the name.
    std::filesystem::rename(r.out + ".tmp", r.out);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const char* report = getenv("VMT_TEST_REPORT");
    const char* out = getenv("VMT_TEST_REPORT_OUT");
    Request& r = TheRequest();
    if (!report || !out || !(std::istringstream(report) >> r.database >> r.user >> r.role >> r.report)) {
        fprintf(stderr, "vmtally_report: VMT_TEST_REPORT and VMT_TEST_REPORT_OUT must be set\n");
        return 2;
    }
    r.out = out;
    MainThreadSubsystems subsystems = DefaultMainThreadSubsystems();
    g_updateCheck = subsystems.updateCheck;
    subsystems.updateCheck = &UpdateCheckThenReport;
    // As vmtally's own start.
    MgxSystem_PinLocalTimeZone();
    mallopt(M_TOP_PAD, 8 << 20);
    int code = MainThread::Main(argc, argv, subsystems);
    VmtExit(code, "mg_main", __LINE__, "main", true);
    return code;
}
