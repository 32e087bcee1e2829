// AlertEvent: one thing for the alert task to do, either a command (check
// the limits, send the test e-mail, reload the settings, refresh the
// resource figures) or a trigger (a limit of a resource was raised or
// cleared). Events are fixed-size records, made zeroed and copied by value
// into the slots of the alert processor's queues, so queueing one never
// allocates.
//
// Ownership: the settings node of a test e-mail command belongs to the
// event from the moment it is queued until the command has run (the test
// e-mail destroys it) or the event is dropped (the processor destroys it).
#pragma once

#include <cstdint>

#include "services/mg_resource_manager.h"

class CfgNode;

enum AlertEventKind : int32_t {
    AEK_COMMAND = 0,
    AEK_TRIGGER = 1,
};

// Command codes; the number indexes the "queued in this cycle" notes.
enum AlertCommandCode : int32_t {
    ACC_CHECK_LIMITS = 0,
    ACC_TEST_EMAIL = 1,
    ACC_RELOAD_SETTINGS = 2,
    ACC_REFRESH_RESOURCES = 3,
};
constexpr int kAlertCommandCount = 4;

enum AlertSeverity : int32_t {
    ASV_HARD = 0,  // the critical limit
    ASV_SOFT = 1,  // the warning threshold
};

enum AlertAction : int32_t {
    AAC_CLEAR = 0,
    AAC_RAISE = 1,
};

// How a memory trigger shows its figures (journal line and e-mail).
enum AlertDisplayFormat : int32_t {
    ADF_ABSOLUTE = 0,
    ADF_PERCENT = 1,
};

struct AlertEvent {
    int32_t kind;             // AlertEventKind
    int32_t command;          // AlertCommandCode, commands only
    CfgNode* argument;        // test e-mail: node with to, cc, bc (owned, see above)
    int32_t type;             // AlertResourceType, triggers only
    int32_t severity;         // AlertSeverity
    int32_t action;           // AlertAction
    int64_t time;             // master-clock seconds when the event was made
    // Raise again although the limit is raised already (the replay of an
    // alert that stays raised). Also the replay flag of descriptor triggers.
    bool replay;
    int32_t format;           // AlertDisplayFormat, set by the handler
    uint64_t threshold;       // the limit crossed (bytes)
    uint64_t current;         // the usage (bytes)
    uint64_t total;           // the capacity (bytes)
    FileDescriptorData descriptors;  // descriptor triggers: the budget when made
};
