// The services that log ingestion reaches through registered hooks.
#include "ingest/mg_ingest_services.h"

namespace {
// Both records start with all pointers null, so the wrappers below work before anything is
// registered. No lock guards them, and a wrapper reads its pointer once to test it and again to
// call it, so a registration must not overlap a call.
IngestServiceHooks g_hooks;
IngestReportHooks g_reportHooks;
}  // namespace

// Copies the whole record: a field left null drops the hook registered before it. To change one
// function, start from a copy of Ingest_ServiceHooks().
void Ingest_RegisterServiceHooks(const IngestServiceHooks& hooks) { g_hooks = hooks; }

void Ingest_RegisterReportHooks(const IngestReportHooks& hooks) { g_reportHooks = hooks; }

// Refers to the live record, so a later registration shows through it; copy it to restore the
// hooks afterwards.
const IngestServiceHooks& Ingest_ServiceHooks() { return g_hooks; }

// Callers must judge the grant by the return code, not by *out: with no hook the result is 0 with
// a null reservation.
int Ingest_AcquireDatabaseReservation(int64_t dataSetBytes, int64_t requests,
                                      ResourceReservation** out) {
    *out = nullptr;
    return g_hooks.acquireDatabaseReservation
               ? g_hooks.acquireDatabaseReservation(dataSetBytes, requests, out)
               : 0;
}

void Ingest_ReleaseDatabaseReservation(ResourceReservation** holder) {
    // A grant made without a hook leaves the holder null, so releasing it ends here, as does a
    // second release through the same holder.
    if (*holder == nullptr) return;
    if (g_hooks.releaseDatabaseReservation) g_hooks.releaseDatabaseReservation(holder);
    *holder = nullptr;
}

int Ingest_AcquireCloudDownloadReservation(ResourceReservation** out) {
    *out = nullptr;
    return g_hooks.acquireCloudDownloadReservation ? g_hooks.acquireCloudDownloadReservation(out)
                                                   : 0;
}

int Ingest_AcquireLogSourceReservation(int kind, ResourceReservation** out) {
    *out = nullptr;
    return g_hooks.acquireLogSourceReservation ? g_hooks.acquireLogSourceReservation(kind, out) : 0;
}

void Ingest_ReleaseLogSourceReservation(ResourceReservation** holder) {
    if (*holder == nullptr) return;
    if (g_hooks.releaseLogSourceReservation) g_hooks.releaseLogSourceReservation(holder);
    *holder = nullptr;
}

const char* Ingest_ResourceLimitationText(int code) {
    return g_hooks.resourceLimitationText ? g_hooks.resourceLimitationText(code)
                                          : "Unspecified Error";
}

void Ingest_ReadExplicitProxySettings(ExplicitProxySettings* out) {
    *out = ExplicitProxySettings{};
    // The reset above keeps values of an earlier call, such as a password, from surviving in
    // fields the hook leaves alone.
    if (g_hooks.readExplicitProxySettings) g_hooks.readExplicitProxySettings(out);
}

int64_t Ingest_GetNextRunTime(CfgNode* event, int64_t now) {
    return g_hooks.getNextRunTime ? g_hooks.getNextRunTime(event, now) : 0;
}

void Ingest_WakeAlertProcessor() {
    if (g_hooks.wakeAlertProcessor) g_hooks.wakeAlertProcessor();
}

int Ingest_SendAlertEmail(const char* body, const char* subject1, const char* subject2) {
    return g_hooks.sendAlertEmail ? g_hooks.sendAlertEmail(body, subject1, subject2) : 1;
}

int Ingest_SendAlertMessage(const char* text) {
    return g_hooks.sendAlertMessage ? g_hooks.sendAlertMessage(text) : 1;
}

bool Ingest_AddScheduledEvent(const ScheduledEventSpec& spec) {
    return g_hooks.addScheduledEvent && g_hooks.addScheduledEvent(spec);
}

bool Ingest_DeleteScheduledEventsFor(const char* database, const char* role, const char* user) {
    // A missing hook short-circuits to true here, while the && in Ingest_AddScheduledEvent turns
    // it into false.
    return !g_hooks.deleteScheduledEventsFor ||
           g_hooks.deleteScheduledEventsFor(database, role, user);
}

void Ingest_CancelDatabaseReports(ProfileContext* context) {
    // Kept in its own record, so replacing the service hooks leaves this one registered.
    if (g_reportHooks.cancelDatabaseReports) g_reportHooks.cancelDatabaseReports(context);
}
