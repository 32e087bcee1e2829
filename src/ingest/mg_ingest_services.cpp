// The services that log ingestion reaches through registered hooks.
#include "ingest/mg_ingest_services.h"

namespace {
IngestServiceHooks g_hooks;
}  // namespace

void Ingest_RegisterServiceHooks(const IngestServiceHooks& hooks) { g_hooks = hooks; }

const IngestServiceHooks& Ingest_ServiceHooks() { return g_hooks; }

int Ingest_AcquireCloudDownloadReservation(ResourceReservation** out) {
    *out = nullptr;
    return g_hooks.acquireCloudDownloadReservation ? g_hooks.acquireCloudDownloadReservation(out)
                                                   : 0;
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
    if (g_hooks.readExplicitProxySettings) g_hooks.readExplicitProxySettings(out);
}

int64_t Ingest_GetNextRunTime(CfgNode* event, int64_t now) {
    return g_hooks.getNextRunTime ? g_hooks.getNextRunTime(event, now) : 0;
}
