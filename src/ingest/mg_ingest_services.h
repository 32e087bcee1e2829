// What log ingestion uses of the subsystems above it: of the scheduling,
// alerts and outbound services, resource reservations, alert e-mail and
// wake-ups, the outgoing proxy settings and the schedule (calendar, events);
// of the report engine, the cancelling of a database's reports.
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
class ProfileContext;
// Memory and file descriptors reserved from the resource manager; owned by
// the consumer (a loaded database's Profile, the cloud download context)
// between a granted acquire and its release.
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

// A scheduled event to add (Scheduler::AddScheduledEvent): texts borrowed
// for the call; data and database may be null or empty. Priority 1 low, 2
// medium, 3 high (others write none). The frequency node, when given, is
// copied as the event's "frequency". Without one, the frequency is built
// from the fields after it: frequencyType 1 once (with start), 2 minute,
// 3 hour, 4 day, 6 month, 7 year; with `interval` "every" and "start",
// else one list node for each of minute, hour, day, month that is not -1.
struct ScheduledEventSpec {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* type = nullptr;
    const char* data = nullptr;
    const char* database = nullptr;
    bool deleteOnCompletion = false;
    int priority = 1;
    CfgNode* frequency = nullptr;
    bool interval = false;
    int frequencyType = 0;
    int every = -1;
    int minute = -1;
    int hour = -1;
    int day = -1;
    int month = -1;
    int64_t start = 0;
};

struct IngestServiceHooks {
    // Every reservation hook is called with the database manager's lock
    // held (and, when at all, the settings-tree lock after it), so that the
    // resource manager may call DatabaseManager::AdjustAllLogTables from
    // inside them under its own locks.
    //
    // 0 and a reservation for a database load (from its dataset-file bytes
    // and request count) in *out, or a refusal: 16 disk, 3 file
    // descriptors, 2 memory (*out null).
    int (*acquireDatabaseReservation)(int64_t dataSetBytes, int64_t requests,
                                      ResourceReservation** out) = nullptr;
    // Gives back a database's reservation and nulls *holder.
    void (*releaseDatabaseReservation)(ResourceReservation** holder) = nullptr;
    // 0 and a reservation (16 KB, 2 file descriptors) in *out, or a refusal:
    // 2 memory, 3 file descriptors, 16 disk (*out null).
    int (*acquireCloudDownloadReservation)(ResourceReservation** out) = nullptr;
    // 0 and a reservation for a log source of task kind `kind` in *out, or
    // a refusal: 2 memory, 3 file descriptors, 16 disk, 1 while log sources
    // are held unloaded (*out null).
    int (*acquireLogSourceReservation)(int kind, ResourceReservation** out) = nullptr;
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
    // Makes the alert processor run its resource checks now.
    void (*wakeAlertProcessor)() = nullptr;
    // Queues an alert e-mail: 0 queued, 1 alert e-mail not configured.
    int (*sendAlertEmail)(const char* body, const char* subject1, const char* subject2) = nullptr;
    // Queues a ready alert text the same way: 0 queued, 1 not configured.
    int (*sendAlertMessage)(const char* text) = nullptr;
    // Replaces schedule.<name> by the event and commits: true when
    // committed (an "expire_database" event keeping less than one day is
    // not added, and true). Takes the settings-tree lock (re-entrant).
    bool (*addScheduledEvent)(const ScheduledEventSpec& spec) = nullptr;
    // Deletes every event whose "database" (and "role", "user", when given)
    // equal the texts, and commits: true when committed or nothing was
    // deleted. Takes the settings-tree lock (re-entrant).
    bool (*deleteScheduledEventsFor)(const char* database, const char* role,
                                     const char* user) = nullptr;
};

// The report engine, which lies above ingestion too.
struct IngestReportHooks {
    // Cancels every report that works on the database: each ends at its next
    // phase and gives its context back. Returns at once.
    void (*cancelDatabaseReports)(ProfileContext* context) = nullptr;
};

// Replace the registered hooks (a default-constructed record unregisters).
void Ingest_RegisterServiceHooks(const IngestServiceHooks& hooks);
const IngestServiceHooks& Ingest_ServiceHooks();
void Ingest_RegisterReportHooks(const IngestReportHooks& hooks);

// The wrappers. Without a registered function: reservations are granted
// empty (0, *out null) and releasing does nothing; the text is "Unspecified
// Error"; the proxy is off; no next run time (0), so a schedule is unusable;
// no alert processor to wake; alert e-mail not configured (1); no event is
// added (false) and none is held to delete (true); no report to cancel.
int Ingest_AcquireDatabaseReservation(int64_t dataSetBytes, int64_t requests,
                                      ResourceReservation** out);
void Ingest_ReleaseDatabaseReservation(ResourceReservation** holder);
int Ingest_AcquireCloudDownloadReservation(ResourceReservation** out);
int Ingest_AcquireLogSourceReservation(int kind, ResourceReservation** out);
void Ingest_ReleaseLogSourceReservation(ResourceReservation** holder);
const char* Ingest_ResourceLimitationText(int code);
void Ingest_ReadExplicitProxySettings(ExplicitProxySettings* out);
int64_t Ingest_GetNextRunTime(CfgNode* event, int64_t now);
void Ingest_WakeAlertProcessor();
int Ingest_SendAlertEmail(const char* body, const char* subject1, const char* subject2);
int Ingest_SendAlertMessage(const char* text);
bool Ingest_AddScheduledEvent(const ScheduledEventSpec& spec);
bool Ingest_DeleteScheduledEventsFor(const char* database, const char* role, const char* user);
void Ingest_CancelDatabaseReports(ProfileContext* context);
