// What log ingestion uses of the scheduling, alerts and outbound services
// subsystem: resource reservations, the outgoing proxy settings and the
// schedule calendar.
//
// That subsystem sits above ingestion in the build, so ingestion never
// includes its headers: the services register their functions here at
// start-up (Services_RegisterTaskHooks) and ingestion calls them through the
// wrappers below. The records both sides read field by field
// (ExplicitProxySettings) are declared here, in the lower layer; the
// reservation stays opaque to ingestion.
//
// Registration happens while the process has one thread (start-up), or in a
// test while no task runs; the wrappers may then be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CfgNode;
// Memory and file descriptors reserved from the resource manager; owned by
// the consumer (here the cloud download context) between a granted acquire
// and its release.
struct ResourceReservation;

// Buffer sizes of the proxy record (texts are NUL-terminated and cut to fit).
constexpr size_t kProxyIpSize = 32;
constexpr size_t kProxyPortSize = 16;
constexpr size_t kProxyUserNameSize = 256;
constexpr size_t kProxyPasswordSize = 256;

// The outgoing HTTP proxy of preferences.explicit_proxy.http, copied out under
// the settings lock so that a transfer can be prepared without it. The
// password is still in its stored, encoded form. Owned by the caller.
struct ExplicitProxySettings {
    bool enabled = false;
    char ip[kProxyIpSize] = "";
    char port[kProxyPortSize] = "";
    char username[kProxyUserNameSize] = "";
    char password[kProxyPasswordSize] = "";
};

struct IngestServiceHooks {
    // 0 and a reservation (16 KB, 2 file descriptors) in *out, or a refusal:
    // 2 memory, 3 file descriptors, 16 disk (*out null).
    int (*acquireCloudDownloadReservation)(ResourceReservation** out) = nullptr;
    // Gives back a log source's or the cloud download's reservation and nulls
    // *holder; nothing for an empty holder.
    void (*releaseLogSourceReservation)(ResourceReservation** holder) = nullptr;
    // The text of a refusal code ("Physical Memory Limit Exceeded", ...).
    const char* (*resourceLimitationText)(int code) = nullptr;
    // Fills *out from preferences.explicit_proxy.http (takes the settings lock).
    void (*readExplicitProxySettings)(ExplicitProxySettings* out) = nullptr;
    // The next run time (seconds since 1970) of a node that carries a
    // schedule, or 0 when it runs no more or on any error. The caller holds
    // the settings-tree lock when the node lies in the settings tree.
    int64_t (*getNextRunTime)(CfgNode* event, int64_t now) = nullptr;
};

// Replaces the registered hooks (a default-constructed record unregisters).
void Ingest_RegisterServiceHooks(const IngestServiceHooks& hooks);
const IngestServiceHooks& Ingest_ServiceHooks();

// The wrappers. Without a registered function: the reservation is granted
// empty (0, *out null) and releasing does nothing; the text is "Unspecified
// Error"; the proxy is off; no next run time (0), so a schedule is unusable.
int Ingest_AcquireCloudDownloadReservation(ResourceReservation** out);
void Ingest_ReleaseLogSourceReservation(ResourceReservation** holder);
const char* Ingest_ResourceLimitationText(int code);
void Ingest_ReadExplicitProxySettings(ExplicitProxySettings* out);
int64_t Ingest_GetNextRunTime(CfgNode* event, int64_t now);
