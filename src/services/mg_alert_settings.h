// The alert settings: one fixed-size record that holds both the alert
// processor's configuration (recipients, which limit changes are mailed,
// polling and replay intervals, the size of the emergency memory reserve,
// the percentages of every limit) and its live state (the measured usage of
// every resource, whether each limit is raised and since when).
//
// The live record lives for the life of the server. It is persisted under
// preferences.alert_settings and the top-level node alert_resources (one
// child per resource, found by its `type` child), re-read every cycle so
// that changes made through the browser take effect (AlertSettings_Reload),
// and written back when anything in it changed (AlertSettings_Save).
//
// Threads: only the alert task (and the processor's class set-up before the
// task exists) writes the live record; the e-mail code reads its recipient
// texts without a lock. Get and Set expect the settings-tree lock held;
// everything that measures (Default, Validate, Reload, RefreshResources,
// GetActualDiskStorage_Basic) asks the database manager for its disk sums
// and so must be called WITHOUT the settings-tree lock (the database
// manager's lock comes first).
#pragma once

#include <cstddef>
#include <cstdint>

class CfgNode;

// Text fields: at most size - 1 characters and a terminator.
constexpr size_t kAlertShortTextSize = 20;   // version, reserved memory, name, type word
constexpr size_t kAlertLabelSize = 100;
constexpr size_t kAlertRecipientsSize = 1024;

inline constexpr char kAlertSettingsVersion[] = "VERSION_3";
inline constexpr char kAlertSettingsPath[] = "preferences.alert_settings";
inline constexpr char kAlertResourcesNode[] = "alert_resources";

// The emergency reserve: its default and least size, and its name in
// messages.
constexpr uint64_t kReservedMemoryDefault = 52428800;  // 50 MB
constexpr uint64_t kReservedMemoryMinimum = 26214400;  // 25 MB
// Seconds a raised limit stays quiet before its alert is raised again.
constexpr int64_t kDefaultReplayInterval = 1800;
// Seconds a disk measurement is reused (master clock).
constexpr int64_t kDiskMeasurementSeconds = 5;

// Resource types; the number indexes AlertSettings::resources.
enum AlertResourceType : int {
    ART_DISK_STORAGE = 0,
    ART_FILE_DESCRIPTORS = 1,
    ART_OUT_OF_MEMORY = 4,
    ART_PHYSICAL_MEMORY = 5,
    ART_DATABASE_MEMORY = 6,
};
constexpr int kAlertResourceSlots = 7;  // types 2 and 3 are unused
// The types in the order of their table (reading and writing).
constexpr int kAlertResourceTypes[] = {ART_DISK_STORAGE, ART_FILE_DESCRIPTORS, ART_OUT_OF_MEMORY,
                                       ART_PHYSICAL_MEMORY, ART_DATABASE_MEMORY};

// One limit. Raised limits clear only when usage falls to the lower bound,
// one percentage point below the upper bound. A percent of 0 disables it.
struct AlertLimit {
    bool raised;
    int64_t timestamp;  // seconds of the last raise or clear; 0 none
    double upperPercent;
    double upperUnits;  // total x upper percent / 100
    double lowerPercent;
    double lowerUnits;
};

struct AlertResource {
    char name[kAlertShortTextSize];  // "resource_<type>"
    char type[kAlertShortTextSize];  // the type word ("disk_storage", ...)
    char label[kAlertLabelSize];
    bool visible;
    double used;   // bytes for disk and memory
    double total;
    AlertLimit hard;  // the critical limit
    AlertLimit soft;  // the warning threshold
};

struct AlertSettings {
    char version[kAlertShortTextSize];
    char reservedMemoryText[kAlertShortTextSize];  // normalised ("50 MB")
    uint64_t reservedMemory;  // bytes, never below kReservedMemoryMinimum
    int64_t pollingInterval;  // the alert task's current sleep, seconds
    int64_t replayInterval;   // seconds
    bool wokenEarly;          // never stored
    bool clearHardNotification;
    bool clearSoftNotification;
    bool raiseHardNotification;
    bool raiseSoftNotification;
    char to[kAlertRecipientsSize];
    char cc[kAlertRecipientsSize];
    char bc[kAlertRecipientsSize];
    AlertResource resources[kAlertResourceSlots];
};

// The type word of a resource type ("disk_storage", ...); "" for others.
const char* AlertResourceTypeWord(int type);

// The live record.
AlertSettings& LiveAlertSettings();

// The recipient texts of the live record, copied for a thread other than
// the alert task: the reload changes them under a small lock that the copy
// takes too.
struct AlertRecipients {
    char to[kAlertRecipientsSize];
    char cc[kAlertRecipientsSize];
    char bc[kAlertRecipientsSize];
};
void CopyLiveAlertRecipients(AlertRecipients* out);

// Fills the defaults, measuring disk and physical memory.
void AlertSettings_Default(AlertSettings* settings);
// Reads the two nodes into the record: a missing key reads as "", false or
// 0; a resource without a child keeps its values. Settings-tree lock held.
void AlertSettings_Get(CfgNode* settingsNode, CfgNode* resourcesNode, AlertSettings* settings);
void AlertResource_Get(CfgNode* resourceNode, AlertResource* resource);
// Repairs what does not fit (version, reserved memory, replay interval,
// names, type words, actual values, limit figures); with `reset` every
// limit is cleared and the polling interval set to 0. True when anything
// was changed.
bool AlertSettings_Validate(AlertSettings* settings, bool reset);
// Normalises one limit against the resource's total for `percent`; true
// when anything was changed.
bool AlertLimit_Normalize(AlertLimit* limit, double total, double percent, bool reset);
// Writes the record into the two nodes, creating what is missing.
// Settings-tree lock held.
void AlertSettings_Set(CfgNode* settingsNode, CfgNode* resourcesNode, const AlertSettings* settings);
// The child of `resourcesNode` whose `type` is `type` (created, named after
// the resource, when missing) takes the resource's values.
void AlertResource_Set(CfgNode* resourcesNode, const char* type, const AlertResource* resource);

// The defaults, overwritten by the stored settings when both nodes exist
// (read under the settings-tree lock, which this takes); not validated.
void AlertSettings_ReadStored(AlertSettings* settings);
// Class set-up: the live record from the defaults and the stored settings,
// validated with reset, and saved when validation changed anything.
void AlertSettings_Load();
// Saves the live record (creating the nodes) and commits both nodes.
void AlertSettings_Save();
// Re-reads the stored settings into the live record by the reload rules;
// true when the live record changed.
bool AlertSettings_Reload();
// Measures again and renews the actual values and limit figures of disk
// storage, file descriptors and physical memory; true when anything changed.
bool AlertSettings_RefreshResources();

// Parses a memory size "<digits> <unit>" (B, KB, MB or GB, case-sensitive),
// normalising the text in place (trimmed, exactly one blank before the
// unit). False (and 0) when the text holds no valid size.
bool ParseMemorySize(char* text, size_t size, uint64_t* bytes);
// Parses and normalises one memory setting: below `minimum` it becomes the
// minimum, unreadable it becomes `def`, and the text is rewritten to match.
void AlertSettings_ConfigureMemorySetting(uint64_t* bytes, uint64_t minimum, uint64_t def,
                                          const char* name, char* text, size_t size);
// The used and total bytes of the disk that holds the databases root, the
// in-memory excess of the loaded databases counted as used. Cached for
// kDiskMeasurementSeconds of the master clock; false (the cached values)
// when the disk cannot be measured.
bool GetActualDiskStorage_Basic(double* used, double* total);
// Forgets the cached disk measurement (tests).
void ResetDiskStorageCache();
