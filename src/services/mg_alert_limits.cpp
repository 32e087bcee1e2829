// Limit checks, the memory watcher's thresholds and callback, the handlers
// of raise and clear triggers, their reactions and journal texts.
#include "services/mg_alert_limits.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_memcallback.h"
#include "ingest/mg_profile.h"
#include "services/mg_alert_email.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_alert_settings.h"
#include "services/mg_resource_providers.h"

namespace {

// Journal texts are cut to this size.
constexpr size_t kAlertTextSize = 1024;
// Bits 0 to 6 of AlertFlags: the hard limits.
constexpr uint32_t kHardLimitBits = 0x7F;

// Hands the total from the alert task to AlertMemoryLimitCallback, which can then fill its event
// without reading the live settings. It is atomic so that the callback may run on another thread.
std::atomic<double> g_databaseMemoryTotal{0};

void UnloadAllLogSourcesNow(int reason) { DatabaseManager::UnloadAllLogSources(reason); }
AlertReactionHooks g_hooks = DefaultAlertReactionHooks();

// Returns the live limit itself, and RecordState writes through it. The type is used as an index
// without a test, so callers must have checked it; a severity other than hard gives the warning
// threshold.
AlertLimit& LimitOf(int type, int severity) {
    AlertResource& r = LiveAlertSettings().resources[type];
    return severity == ASV_HARD ? r.hard : r.soft;
}

// Converting a negative double to an unsigned type is undefined, so negative values and NaN become
// 0. Fractions are cut off: 10.9 gives 10.
uint64_t Bytes(double value) { return value > 0 ? uint64_t(value) : 0; }

// The AlertFlags bit of a resource's hard limit; 0 for none.
uint32_t HardLimitBit(int type) {
    switch (type) {
    case ART_DISK_STORAGE:
        return AF_DISK_STORAGE;
    case ART_FILE_DESCRIPTORS:
        return AF_FILE_DESCRIPTORS;
    case ART_OUT_OF_MEMORY:
        return AF_OUT_OF_MEMORY;
    case ART_PHYSICAL_MEMORY:
        return AF_PHYSICAL_MEMORY;
    case ART_DATABASE_MEMORY:
        return AF_DATABASE_MEMORY;
    default:
        return 0;
    }
}

const char* ActionWord(int action) {
    return action == AAC_CLEAR ? "cleared" : action == AAC_RAISE ? "raised" : "[unknown action]";
}
const char* ActionPhrase(int action) {
    return action == AAC_CLEAR   ? "has fallen below"
           : action == AAC_RAISE ? "has climbed above"
                                 : "[unknown action phrase]";
}
const char* SeverityPhrase(int severity) {
    return severity == ASV_HARD   ? "critical limit"
           : severity == ASV_SOFT ? "warning threshold"
                                  : "[unknown severity]";
}
const char* TriggerText(int type) {
    switch (type) {
    case ART_DISK_STORAGE:
        return "Disk storage usage";
    case ART_FILE_DESCRIPTORS:
        return "File descriptor allocation";
    case ART_OUT_OF_MEMORY:
        return "Tallyvane process is out of memory";
    case ART_PHYSICAL_MEMORY:
        return "Physical server memory usage";
    case ART_DATABASE_MEMORY:
        return "Internal database memory usage";
    default:
        return "[unknown trigger]";
    }
}

struct Unit {
    const char* name;
    double bytes;
};
// The unit follows the total.
Unit UnitOf(uint64_t total) {
    // The comparisons are strict, so a total of exactly 1073741824 bytes is still shown as 1024.00
    // MB, and one byte more changes the unit to GB. A total of 0 falls to KB, which keeps the
    // divisor above zero.
    if (total > 1099511627776ull) return {"TB", 1099511627776.0};
    if (total > 1073741824ull) return {"GB", 1073741824.0};
    if (total <= 1048576ull) return {"KB", 1024.0};
    return {"MB", 1048576.0};
}

double Percent(uint64_t value, uint64_t total) {
    // Without a known total there is no share to show, and the test avoids dividing by zero.
    return total == 0 ? 0 : double(value) * 100 / double(total);
}

int JournalSeverityOf(const AlertEvent& trigger) {
    // A cleared limit is good news and is journalled as information, whatever its severity.
    if (trigger.action != AAC_RAISE) return JS_INFO;
    return trigger.severity == ASV_HARD ? JS_ERRO : JS_WARN;
}

bool NotificationWanted(const AlertEvent& trigger) {
    // Raise and clear, hard and soft, have a switch each, and all four are read live, so a
    // reloaded setting counts from the next trigger on.
    const AlertSettings& s = LiveAlertSettings();
    if (trigger.action == AAC_RAISE)
        return trigger.severity == ASV_HARD ? s.raiseHardNotification : s.raiseSoftNotification;
    return trigger.severity == ASV_HARD ? s.clearHardNotification : s.clearSoftNotification;
}

void MailToAlertRecipients(const char* text) {
    AlertRecipients recipients;
    CopyLiveAlertRecipients(&recipients);
    SendToAlertRecipients(recipients, text, false);
}

// Records the new state of the limit; false when the trigger repeats the
// state it is in and is no replay.
bool RecordState(AlertLimit* limit, const AlertEvent& trigger) {
    // Anything but a raise counts as a clear.
    const bool raise = trigger.action == AAC_RAISE;
    // Makes the alerts follow changes of state: a second raise of a raised limit stops here, and
    // nothing is journalled or mailed for it. A replay is let through.
    if (raise == limit->raised && !trigger.replay) return false;
    limit->raised = raise;
    // A replay moves the time as well, so CheckResourceLimit counts the next replay interval from
    // the last report and not from the first raise.
    limit->timestamp = trigger.time;
    return true;
}

void SetFlag(uint32_t bit, bool raise) {
    if (raise)
        RaiseAlertFlags(bit);
    else
        ClearAlertFlags(bit);
}

// What ReactOnce does for a resource: remedy is journalled when its hard flag rises, unload when
// this also unloads the log sources, and reason is passed on to the unload hook.
struct ReactionRow {
    int type;
    const char* remedy;
    const char* unload;
    int reason;
};
// ReactToAlertTrigger ignores types without a row here. The row for physical memory must stay,
// because the reaction to database memory looks it up and uses it without a null test.
constexpr ReactionRow kReactions[] = {
    {ART_DISK_STORAGE,
     "*** Please remedy this alert condition by expiring (or perhaps deleting) one or more "
     "databases, manually deleting temporary (or other unnecessary) files, etc. ***",
     "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted disk storage\nPlease remedy "
     "this (and any other) alert condition before manually re-loading the log sources and "
     "continuing on with log processing ***",
     kRefusedDisk},
    {ART_FILE_DESCRIPTORS,
     "*** Please remedy this alert condition by unloading one or more databases ***",
     "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted file descriptors\nPlease "
     "remedy this (and any other) alert condition before manually re-loading the log sources and "
     "continuing on with log processing ***",
     kRefusedDescriptors},
    {ART_OUT_OF_MEMORY,
     "*** Please remedy this alert condition by unloading Tallyvane immediately! ***",
     "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of system-wide out-of-memory\nPlease "
     "remedy this alert condition by unloading Tallyvane immediately! ***",
     kRefusedMemory},
    {ART_PHYSICAL_MEMORY,
     "*** Please remedy this alert condition by unloading one or more databases ***",
     "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted physical memory\nPlease "
     "remedy this (and any other) alert condition before manually re-loading the log sources and "
     "continuing on with log processing ***",
     kRefusedMemory},
    {ART_DATABASE_MEMORY,
     "*** Please remedy this alert condition by unloading one or more databases ***",
     "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted database memory\nPlease "
     "remedy this (and any other) alert condition before manually re-loading the log sources and "
     "continuing on with log processing ***",
     kRefusedMemory},
};

const ReactionRow* ReactionOf(int type) {
    for (const ReactionRow& row : kReactions)
        if (row.type == type) return &row;
    return nullptr;
}

// Runs the handler of the row's type; a hard limit newly raised journals
// its remedy and, the first time, unloads every log source.
AlertReaction ReactOnce(AlertEvent* trigger, const ReactionRow& row) {
    const uint32_t bit = HardLimitBit(row.type);
    // The flags are read before and after the handler, and the difference tells what it did. A
    // repeated trigger that the handler refuses changes no flag and so causes no reaction.
    const uint32_t before = AlertFlags.load();
    const bool handled = row.type == ART_FILE_DESCRIPTORS ? HandleAlert_FileDescriptors(trigger)
                                                          : HandleAlert_GenericMemory(trigger);
    const uint32_t after = AlertFlags.load();
    // Only the step from clear to raised counts. The replay of a raised hard limit is journalled
    // by the handler but does not repeat the remedy.
    if (!(before & bit) && (after & bit)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "%s", row.remedy);
        // When another hard limit has already had the sources unloaded, the remedy alone is
        // journalled.
        if (!(before & AF_LOG_SOURCES_UNLOADED)) {
            // Raised before the sources are unloaded, so the flag already stands while the hook
            // runs. ReleaseLogSourcesWhenRemedied takes it down again.
            RaiseAlertFlags(AF_LOG_SOURCES_UNLOADED);
            JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "%s", row.unload);
            g_hooks.unloadAllLogSources(row.reason);
        }
    }
    // The second value is true for a rise and for a fall of the flag; Handle then shortens the
    // polling interval.
    return {handled, (before & bit) != (after & bit)};
}

// A database-memory trigger seen as what it means for physical memory.
AlertEvent AsPhysicalMemory(const AlertEvent& trigger) {
    const AlertResource& memory = LiveAlertSettings().resources[ART_PHYSICAL_MEMORY];
    // The severity is kept: a hard database trigger speaks about the hard physical limit, a soft
    // one about the soft limit.
    const AlertLimit& limit = trigger.severity == ASV_HARD ? memory.hard : memory.soft;
    AlertEvent copy = trigger;
    copy.type = ART_PHYSICAL_MEMORY;
    // A raise shows the upper value and a clear the lower one, the two ends between which a limit
    // keeps its state.
    copy.threshold = Bytes(trigger.action == AAC_RAISE ? limit.upperUnits : limit.lowerUnits);
    // These are the figures of the last refresh, not a new measurement.
    copy.current = Bytes(memory.used);
    copy.total = Bytes(memory.total);
    return copy;
}

// Values above the signed range are clamped, so the subtraction in ComputeMemoryWatcherThresholds
// cannot start from a number that wrapped to negative.
int64_t Signed(uint64_t value) { return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value); }

}  // namespace

AlertReactionHooks DefaultAlertReactionHooks() { return {&UnloadAllLogSourcesNow}; }
void SetAlertReactionHooks(const AlertReactionHooks& hooks) { g_hooks = hooks; }

void PublishDatabaseMemoryTotal(double total) { g_databaseMemoryTotal.store(total); }

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

bool CheckResourceLimit(int64_t now, int type, int severity) {
    // The result tells whether the limit counts as raised after this check. A raise that could not
    // be queued gives false and a clear that could not be queued gives true, since the state then
    // stays as it was.
    const AlertResource& r = LiveAlertSettings().resources[type];
    const AlertLimit& limit = LimitOf(type, severity);
    const uint64_t used = Bytes(r.used);
    const uint64_t total = Bytes(r.total);
    // An upper value of 0 percent or less switches the limit off. One that is still raised is
    // cleared, with the total in place of a threshold, as there is no limit left to show.
    if (limit.upperPercent <= 0) {
        if (!limit.raised) return false;
        return !QueueAlertEvent_Simple(type, severity, AAC_CLEAR, false, total, used, total);
    }
    // With neither usage nor total there is nothing to judge by, so the limit keeps its state: an
    // unraised one is not raised and a raised one is not cleared.
    const bool nothingMeasured = r.used <= 0 && r.total <= 0;
    if (!limit.raised) {
        // Reaching the upper value is enough to raise.
        if (nothingMeasured || r.used < limit.upperUnits) return false;
        return QueueAlertEvent_Simple(type, severity, AAC_RAISE, false, Bytes(limit.upperUnits),
                                      used, total);
    }
    if (nothingMeasured) return true;
    // Between the two values nothing changes, which keeps a usage that wavers around the limit
    // from raising and clearing it again and again. With an upper value of 90 GB and a lower one
    // of 80 GB, the limit is raised at 90, stays raised at 85 and is cleared at 80.
    if (r.used > limit.lowerUnits) {
        // Raised at second 1000 with an interval of 3600, the alert is repeated from second 4600
        // on.
        if (now < limit.timestamp + LiveAlertSettings().replayInterval) return true;
        // The result is not needed, as the limit stays raised either way. If the push fails, the
        // timestamp does not move and the next check tries again.
        QueueAlertEvent_Simple(type, severity, AAC_RAISE, true, Bytes(limit.upperUnits), used,
                               total);
        return true;
    }
    // Negated because a queued clear means that the limit no longer counts as raised.
    return !QueueAlertEvent_Simple(type, severity, AAC_CLEAR, false, Bytes(limit.upperUnits), used,
                                   total);
}

void CheckAllResourceLimits() {
    // One time for all checks of the round, so they judge their replay intervals alike.
    const int64_t now = GlobalContext::GetMasterClock();
    // The warning is looked at only when the hard limit does not count as raised, so one shortage
    // does not raise both in the same round. Triggers for database memory and out-of-memory come
    // from AlertMemoryLimitCallback instead.
    for (int type : {ART_DISK_STORAGE, ART_PHYSICAL_MEMORY})
        if (!CheckResourceLimit(now, type, ASV_HARD)) CheckResourceLimit(now, type, ASV_SOFT);
    // For descriptors this round only repeats a warning that is already raised; it neither raises
    // nor clears one.
    const AlertLimit& warning = LimitOf(ART_FILE_DESCRIPTORS, ASV_SOFT);
    if (warning.raised && now >= warning.timestamp + LiveAlertSettings().replayInterval) {
        // A fresh copy of the budget, so the repeated alert shows today's figures and the mark
        // below does not touch the shared record.
        FileDescriptorData copy = FileDescriptorData::Snapshot();
        copy.spare = 1;  // the replay flag
        QueueAlertEvent_Simple(ASV_SOFT, AAC_RAISE, copy);
    }
}

// ---------------------------------------------------------------------------
// The memory watcher
// ---------------------------------------------------------------------------

MemoryWatcherThresholds ComputeMemoryWatcherThresholds(uint64_t total, uint64_t used,
                                                       uint64_t footprint, double hardUpper,
                                                       double hardLower, double softUpper,
                                                       double softLower) {
    // What the rest of the machine leaves to the databases, signed: it is
    // negative when the machine already uses more than the footprint.
    const int64_t base = Signed(footprint) - Signed(used);
    // Turns a share of the machine's memory into the footprint at which the machine would reach
    // it. With a total of 100 GB, 60 used, a footprint of 20 and 90 percent, base is -40 and the
    // result 50: the databases may grow by 30, which takes the machine from 60 to 90.
    const auto threshold = [&](double percent) -> uint64_t {
        // A percentage of zero, below zero or NaN means no limit, written as 0.
        if (!(percent > 0)) return 0;
        const int64_t share = Signed(uint64_t(double(total) * percent / 100));
        // Only a positive base can overflow the sum, and it is then held at the largest value.
        const int64_t value = base > INT64_MAX - share ? INT64_MAX : base + share;
        // The result is not allowed below the present footprint. With 95 of 100 GB used, a
        // footprint of 20 and 90 percent, the sum would be 15 and 20 is returned. The minimum of 1
        // keeps a real limit from becoming 0, which would mean none.
        const uint64_t least = std::max<uint64_t>(footprint, 1);
        return value < Signed(least) ? least : uint64_t(value);
    };
    return {threshold(hardUpper), threshold(hardLower), threshold(softUpper), threshold(softLower)};
}

void AlertEventProcessor::KeepMemoryUpToDate() {
    const AlertSettings& live = LiveAlertSettings();
    // Published before the early return below, so the callback gets the current total even when
    // the thresholds have not moved.
    PublishDatabaseMemoryTotal(live.resources[ART_DATABASE_MEMORY].total);
    const AlertResource& memory = live.resources[ART_PHYSICAL_MEMORY];
    // The percentages are used here, not the byte limits of the resource, because the shares must
    // be moved from the whole machine to this process's footprint.
    const MemoryWatcherThresholds t = ComputeMemoryWatcherThresholds(
        Bytes(memory.total), Bytes(memory.used), Resources().footprint(),
        memory.hard.upperPercent, memory.hard.lowerPercent, memory.soft.upperPercent,
        memory.soft.lowerPercent);
    // The watcher reports a limit of 0 (none) as kMemoryNoLimit.
    const auto limit = [](uint64_t value) { return value ? value : kMemoryNoLimit; };
    // The callback is set again only when one of the four values differs from what the watcher
    // holds, so a steady machine causes neither a new registration nor the journal lines.
    if (limit(t.hardLimit) == GetMemoryHardLimit() && t.hardResume == GetMemoryHardResume() &&
        limit(t.softLimit) == GetMemorySoftLimit() && t.softResume == GetMemorySoftResume())
        return;
    // Mind the order: the watcher takes soft before hard and resume before limit, the reverse of
    // the order in which the thresholds are computed.
    SetMemoryLimitCallback(&AlertMemoryLimitCallback, nullptr, t.softResume, t.softLimit,
                           t.hardResume, t.hardLimit);
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "uuHardMax = %" PRIu64, t.hardLimit);
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "uuHardMin = %" PRIu64, t.hardResume);
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "uuSoftMax = %" PRIu64, t.softLimit);
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "uuSoftMin = %" PRIu64, t.softResume);
}

// Called by the memory watcher. It only fills an event and queues it, leaving state, flags,
// journal texts and e-mails to the alert task. Unknown kinds and actions are ignored, and the
// result is 0 in every case.
int AlertMemoryLimitCallback(void*, int kind, int action) {
    if (action != AAC_RAISE && action != AAC_CLEAR) return 0;
    AlertEvent event{};
    event.kind = AEK_TRIGGER;
    event.action = action;
    event.time = GlobalContext::GetMasterClock();
    event.current = Resources().footprint();
    event.total = Bytes(g_databaseMemoryTotal.load());
    const bool raise = action == AAC_RAISE;
    switch (kind) {
    case MEK_SOFT_LIMIT:
        event.type = ART_DATABASE_MEMORY;
        event.severity = ASV_SOFT;
        // A raise names the limit that was passed, a clear the lower value at which the watcher
        // resumes.
        event.threshold = raise ? GetMemorySoftLimit() : GetMemorySoftResume();
        break;
    case MEK_HARD_LIMIT:
        event.type = ART_DATABASE_MEMORY;
        event.severity = ASV_HARD;
        event.threshold = raise ? GetMemoryHardLimit() : GetMemoryHardResume();
        break;
    case MEK_OUT_OF_MEMORY:
        event.type = ART_OUT_OF_MEMORY;
        event.severity = ASV_HARD;
        // Running out of memory has no configured threshold, so the total stands in for it.
        event.threshold = event.total;
        break;
    default:
        return 0;
    }
    // The result can be ignored, because a failure is journalled there and the event owns nothing.
    QueueAlertEvent_Protected(event);
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers and reactions
// ---------------------------------------------------------------------------

bool HandleAlert_GenericMemory(AlertEvent* trigger) {
    // Besides choosing the format, this refuses types without a memory text, before the type is
    // used as an index in LimitOf.
    switch (trigger->type) {
    case ART_DISK_STORAGE:
    case ART_PHYSICAL_MEMORY:
        trigger->format = ADF_PERCENT;
        break;
    case ART_OUT_OF_MEMORY:
    case ART_DATABASE_MEMORY:
        trigger->format = ADF_ABSOLUTE;
        break;
    default:
        return false;
    }
    // Everything below happens only for a change of state or a replay. False tells the caller that
    // the settings did not change.
    if (!RecordState(&LimitOf(trigger->type, trigger->severity), *trigger)) return false;
    // Warnings leave AlertFlags alone, so for these resources only a hard limit can make ReactOnce
    // unload the log sources.
    if (trigger->severity == ASV_HARD)
        SetFlag(HardLimitBit(trigger->type), trigger->action == AAC_RAISE);
    char text[kAlertTextSize];
    FormatMemoryAlert(text, sizeof text, *trigger);
    JOURNAL(JL_ALW, JournalSeverityOf(*trigger), JC_ALERT, "%s", text);
    // Database memory is mailed as what it means for physical memory.
    if (NotificationWanted(*trigger) && trigger->type != ART_DATABASE_MEMORY) {
        char mail[kAlertEmailSize];
        MailToAlertRecipients(ComposeMemoryAlertEmail(mail, sizeof mail, *trigger));
    }
    return true;
}

bool HandleAlert_FileDescriptors(AlertEvent* trigger) {
    if (!RecordState(&LimitOf(ART_FILE_DESCRIPTORS, trigger->severity), *trigger)) return false;
    // Set for both severities, unlike in HandleAlert_GenericMemory. A raised descriptor warning
    // therefore raises the flag too and brings on the unloading in ReactOnce.
    SetFlag(AF_FILE_DESCRIPTORS, trigger->action == AAC_RAISE);
    // Sized for the e-mail because the buffer serves twice: first for the journal text, then for
    // the mail composed over it.
    char text[kAlertEmailSize];
    FormatFileDescriptorAlert(text, sizeof text, *trigger);
    JOURNAL(JL_ALW, JournalSeverityOf(*trigger), JC_ALERT, "%s", text);
    if (NotificationWanted(*trigger)) {
        const FileDescriptorData& d = trigger->descriptors;
        AlertMailArguments args = AlertMailArguments::Unsigned(
            {d.maximumDescriptors, d.requiredDescriptors, d.maxLogHoursPerDatabase,
             d.curMaxLogHoursPerDatabase, d.targetLogHoursPerDatabase});
        // A body line without a text mails the journal text instead.
        ComposeAlertEmail(text, sizeof text - 1, ART_FILE_DESCRIPTORS, trigger->severity, 2, args);
        // The composer was given one byte less than the buffer holds, so this byte is free and the
        // text is certain to end.
        text[sizeof text - 1] = '\0';
        MailToAlertRecipients(text);
    }
    return true;
}

AlertReaction ReactToAlertTrigger(const AlertEvent& trigger) {
    const ReactionRow* row = ReactionOf(trigger.type);
    if (!row) return {false, false};
    // The handlers write the display format into the event, so they work on a copy and the
    // caller's trigger stays unchanged.
    AlertEvent event = trigger;
    if (trigger.type != ART_DATABASE_MEMORY) return ReactOnce(&event, *row);
    // A database trigger is handled twice, as itself and as physical memory. The first pass is
    // only journalled, and the second can send the mail.
    AlertEvent physical = AsPhysicalMemory(trigger);
    const AlertReaction database = ReactOnce(&event, *row);
    // Runs after the database reaction and reads the flags afresh. If that one has just unloaded
    // the log sources, this one journals its remedy but does not unload them again.
    const AlertReaction memory = ReactOnce(&physical, *ReactionOf(ART_PHYSICAL_MEMORY));
    // Either pass may have changed the settings, but the flag change reported is that of physical
    // memory.
    return {database.changed || memory.changed, memory.flagChanged};
}

void ReleaseLogSourcesWhenRemedied() {
    const uint32_t flags = AlertFlags.load();
    // Goes on only when no hard limit is left and the sources are marked as unloaded, so the
    // release line is journalled once for each unloading. With disk and memory both raised,
    // clearing the disk alone changes nothing here.
    if ((flags & kHardLimitBits) || !(flags & AF_LOG_SOURCES_UNLOADED)) return;
    // Takes down the mark only; the sources are not loaded again here. KeepMemoryUpToDate may now
    // let the polling interval grow.
    ClearAlertFlags(AF_LOG_SOURCES_UNLOADED);
    JOURNAL(JL_ALW, JS_INFO, JC_ALERT, "%s", kAlertReleaseLine);
}

// ---------------------------------------------------------------------------
// Journal texts
// ---------------------------------------------------------------------------

const char* FormatMemoryAlert(char* buffer, size_t size, const AlertEvent& t) {
    // A buffer without room for the terminator is left untouched.
    if (size == 0) return buffer;
    // Stays as the text when the format is neither of the two known ones.
    snprintf(buffer, size, "%s", "[unknown format]");
    // One unit, chosen by the total, serves all the figures, so they can be compared at a glance.
    // With a total of 10 GB, a threshold of 9 and a usage of 9.5, the percent form reads 90% (9.00
    // GB) and 95% (9.50 of 10.00 GB).
    const Unit unit = UnitOf(t.total);
    if (t.format == ADF_ABSOLUTE) {
        snprintf(buffer, size, "ALERT %s: %s %s the %.2f %s %s -- currently %.2f of %.2f %s",
                 ActionWord(t.action), TriggerText(t.type), ActionPhrase(t.action),
                 double(t.threshold) / unit.bytes, unit.name, SeverityPhrase(t.severity),
                 double(t.current) / unit.bytes, double(t.total) / unit.bytes, unit.name);
    } else if (t.format == ADF_PERCENT) {
        snprintf(buffer, size,
                 "ALERT %s: %s %s the %.0f%% (%.2f %s) %s -- currently %.0f%% (%.2f of %.2f %s)",
                 ActionWord(t.action), TriggerText(t.type), ActionPhrase(t.action),
                 Percent(t.threshold, t.total), double(t.threshold) / unit.bytes, unit.name,
                 SeverityPhrase(t.severity), Percent(t.current, t.total),
                 double(t.current) / unit.bytes, double(t.total) / unit.bytes, unit.name);
    }
    return buffer;
}

const char* FormatFileDescriptorAlert(char* buffer, size_t size, const AlertEvent& t) {
    if (size == 0) return buffer;
    const FileDescriptorData& d = t.descriptors;
    // The budget itself is the threshold here: its maximum is shown both as the limit and as the
    // total, and the required number as the usage. With a maximum of 1024 and 1100 required, the
    // line says the 1024 fds and currently 1100 of 1024 fds.
    snprintf(buffer, size,
             "ALERT %s: %s %s the %u %s %s -- currently %u of %u %s (max %u, req %u -- log hrs "
             "per db: defmax %u, curmax %u, target %u)",
             ActionWord(t.action), TriggerText(ART_FILE_DESCRIPTORS), ActionPhrase(t.action),
             d.maximumDescriptors, "fds", SeverityPhrase(t.severity), d.requiredDescriptors,
             d.maximumDescriptors, "fds", d.maximumDescriptors, d.requiredDescriptors,
             d.maxLogHoursPerDatabase, d.curMaxLogHoursPerDatabase, d.targetLogHoursPerDatabase);
    return buffer;
}
