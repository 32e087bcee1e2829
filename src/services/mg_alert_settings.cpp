// The alert settings record: defaults, validation, reload and refresh, and
// the measurements and memory sizes it needs.
#include "services/mg_alert_settings.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/mg_xplat.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "services/mg_resource_providers.h"
#include "settings/mg_cfg_node.h"

namespace {

// Holds the one live alert settings record and keeps it consistent with the stored settings and
// with the machine's measured disk and memory. Defaults, validation, refresh and reload all take
// one set of measurements and pass it to AlertLimit_Normalize, which derives a limit's units and
// lower bound from its upper percent. Their bool results say whether a field had to change. A
// reload merges configured fields into the live record, then validates it again so that the
// derived fields fit. The record has no general lock; just the recipient texts are guarded.
AlertSettings g_live;
// Guards the live recipient texts against readers on other threads.
std::mutex g_recipientsLock;

// The percents are the raise bounds of a default record; AlertLimit_Normalize derives the clear
// bounds one point lower, so 90 is cleared at 89.
struct ResourceRow {
    int type;
    const char* word;
    const char* label;
    bool visible;
    double hardPercent;
    double softPercent;
};
// The resource table: type, type word, label, visible, hard and soft upper
// percent.
constexpr ResourceRow kRows[] = {
    {ART_DISK_STORAGE, "disk_storage", "Disk Storage", true, 90, 80},
    {ART_FILE_DESCRIPTORS, "file_descriptors", "File Descriptors", false, 0, 0},
    {ART_OUT_OF_MEMORY, "out_of_memory", "Out Of Memory", false, 100, 0},
    {ART_PHYSICAL_MEMORY, "physical_memory", "Physical Memory", false, 85, 75},
    {ART_DATABASE_MEMORY, "database_memory", "Database Memory", false, 85, 75},
};

// Null for a type without a row. RepairIdentity uses the result unchecked, so it may be called
// with table types only.
const ResourceRow* RowOf(int type) {
    for (const ResourceRow& row : kRows)
        if (row.type == type) return &row;
    return nullptr;
}

// Used and total of one measurement.
struct Measure {
    // Both stay 0 when nothing could be measured, which also makes the limit units derived from
    // them 0.
    double used = 0;
    double total = 0;
};
struct Measurements {
    Measure disk;
    Measure memory;
};

Measure PhysicalMemory() {
    uint64_t total = 0, available = 0;
    // A failed query gives 0 of 0. Available memory above the total counts as nothing used,
    // because the unsigned subtraction would otherwise wrap to a huge number.
    if (!Resources().physicalMemory(&total, &available)) return {};
    return {double(total > available ? total - available : 0), double(total)};
}

Measurements MeasureAll() {
    Measurements m;
    // The result can be ignored: the outputs are filled from the cache before a measurement can
    // fail, so a failure leaves the last known values.
    GetActualDiskStorage_Basic(&m.disk.used, &m.disk.total);
    m.memory = PhysicalMemory();
    return m;
}

// The actual values a resource of `type` takes from the measurements.
Measure ActualOf(int type, const Measurements& m) {
    switch (type) {
    case ART_DISK_STORAGE:
        return m.disk;
    case ART_FILE_DESCRIPTORS:
        // Descriptors have no measurement here, so their used and total are 0.
        return {};
    default:
        // Out-of-memory and database memory share the physical memory figures, so their percents
        // are shares of the whole machine's memory.
        return m.memory;
    }
}

// Doubles differ when either is not a number.
bool Differ(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }
// Compares representations: a NaN equals an identical NaN, while 0 and -0 differ. Differ would
// report a NaN as changed on each comparison.
bool DifferBits(double a, double b) { return memcmp(&a, &b, sizeof a) != 0; }

double Clamp(double percent) {
    // NaN needs its own test, since each comparison with it is false and it would otherwise be
    // returned unchanged.
    if (std::isnan(percent) || percent < 0) return 0;
    return percent > 100 ? 100 : percent;
}

// Cuts the text to size - 1 and terminates it. Source and target must not overlap.
void Copy(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from); }

// Name and type word of a resource; true when either was repaired.
bool RepairIdentity(AlertResource* r, int type) {
    char name[kAlertShortTextSize];
    // The name is derived from the type number, so type 1 is always "resource_1" and a differing
    // stored name is overwritten.
    snprintf(name, sizeof name, "resource_%d", type);
    bool changed = false;
    if (strcmp(r->name, name) != 0) {
        Copy(r->name, sizeof r->name, name);
        changed = true;
    }
    if (strcmp(r->type, RowOf(type)->word) != 0) {
        Copy(r->type, sizeof r->type, RowOf(type)->word);
        changed = true;
    }
    return changed;
}

// Identity, actual values and both limits of one resource, with the soft
// limit kept one point below the hard one.
bool ValidateResource(AlertResource* r, int type, const Measurements& m, bool reset) {
    bool changed = RepairIdentity(r, type);
    const Measure actual = ActualOf(type, m);
    // The new total must be in place before the limits are normalized, because their units are
    // computed from it.
    if (Differ(r->used, actual.used) || Differ(r->total, actual.total)) {
        r->used = actual.used;
        r->total = actual.total;
        changed = true;
    }
    // Each limit's own upper percent is passed back in: the configured value survives, clamped to
    // 0 to 100, while units and lower bound follow the current total.
    changed |= AlertLimit_Normalize(&r->hard, r->total, r->hard.upperPercent, reset);
    changed |= AlertLimit_Normalize(&r->soft, r->total, r->soft.upperPercent, reset);
    // With hard at 85 and soft at 90, soft becomes 84 and its lower bound 83. Equal bounds are
    // left alone, so the 0 and 0 of the descriptors do not count as a change.
    if (r->soft.upperPercent > r->hard.upperPercent) {
        AlertLimit_Normalize(&r->soft, r->total, r->hard.lowerPercent, reset);
        changed = true;
    }
    return changed;
}

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

struct MemoryUnit {
    const char* name;
    uint64_t factor;
};
// Names are matched exactly and with case, so "mb" or a missing unit is refused.
constexpr MemoryUnit kMemoryUnits[] = {
    {"B", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}};

// The disk measurement's cache (alert task only).
struct DiskCache {
    char path[512] = "";
    double used = 0;
    double total = 0;
    // Clock value of the last attempt, successful or not; 0 means none yet.
    int64_t measuredAt = 0;
};
DiskCache g_disk;

}  // namespace

// Access through this reference does not take g_recipientsLock; other threads read the recipients
// with CopyLiveAlertRecipients.
AlertSettings& LiveAlertSettings() { return g_live; }

void CopyLiveAlertRecipients(AlertRecipients* out) {
    // One lock over all three copies keeps to, cc and bc from the same reload.
    std::lock_guard<std::mutex> hold(g_recipientsLock);
    Copy(out->to, sizeof out->to, g_live.to);
    Copy(out->cc, sizeof out->cc, g_live.cc);
    Copy(out->bc, sizeof out->bc, g_live.bc);
}

const char* AlertResourceTypeWord(int type) {
    const ResourceRow* row = RowOf(type);
    return row ? row->word : "";
}

// ---------------------------------------------------------------------------
// Memory sizes
// ---------------------------------------------------------------------------

bool ParseMemorySize(char* text, size_t size, uint64_t* bytes) {
    *bytes = 0;
    // The terminator must lie within size before strlen may run.
    if (!text || size == 0 || memchr(text, '\0', size) == nullptr) return false;
    size_t length = strlen(text);
    size_t start = 0;
    while (start < length && IsBlank(text[start])) ++start;
    while (length > start && IsBlank(text[length - 1])) --length;
    // The text is trimmed in place, so even a refused text can come back shortened. The ranges may
    // overlap, hence memmove.
    memmove(text, text + start, length - start);
    length -= start;
    text[length] = '\0';
    if (length == 0) return false;

    size_t digits = 0;
    uint64_t number = 0;
    while (digits < length && isdigit(static_cast<unsigned char>(text[digits]))) {
        number = number * 10 + uint64_t(text[digits] - '0');
        // Checked after each digit, so the next multiplication by 10 cannot overflow. It also
        // bounds the final product: 4294967295 GB is just under 2^62 and fits 64 bits.
        if (number > UINT32_MAX) return false;
        ++digits;
    }
    if (digits == 0) return false;
    size_t unit = digits;
    while (unit < length && IsBlank(text[unit])) ++unit;
    const MemoryUnit* found = nullptr;
    for (const MemoryUnit& u : kMemoryUnits)
        if (strcmp(text + unit, u.name) == 0) found = &u;
    if (!found) return false;
    // Exactly one blank between the number and the unit.
    const size_t unitLength = length - unit;
    // Inserting the blank can lengthen the text: "512MB" needs 7 bytes as "512 MB", terminator
    // included. If it does not fit, the text is refused. When it does, the result is 536870912
    // bytes.
    if (digits + 1 + unitLength + 1 > size) return false;
    memmove(text + digits + 1, text + unit, unitLength + 1);
    // Written after the move, since for "512MB" this position still held the first letter of the
    // unit.
    text[digits] = ' ';
    *bytes = number * found->factor;
    return true;
}

void AlertSettings_ConfigureMemorySetting(uint64_t* bytes, uint64_t minimum, uint64_t def,
                                          const char* name, char* text, size_t size) {
    uint64_t parsed = 0;
    // A successful parse has also rewritten the text in its normal form, so the configured case
    // leaves it as it is.
    if (ParseMemorySize(text, size, &parsed)) {
        if (parsed < minimum) {
            *bytes = minimum;
            // The text is replaced along with the number, so that both keep describing the same
            // size.
            snprintf(text, size, "%" PRIu64 " MB", minimum / 1048576);
            JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "Using minimum %s memory of %" PRIu64 " MB", name,
                    minimum / 1048576);
        } else {
            *bytes = parsed;
            JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "Using configured %s memory of %" PRIu64 " MB", name,
                    parsed / 1048576);
        }
        return;
    }
    // The parse also fails for a null or unterminated text, which must not reach %s. Empty text,
    // or blanks trimmed to empty, takes the default without a warning.
    if (text && size > 0 && memchr(text, '\0', size) && text[0] != '\0')
        JOURNAL(JL_ALW, JS_WARN, JC_ALERT,
                "Indecipherable memory setting configuration value = '%s' (%s)", text, name);
    *bytes = def;
    if (text && size > 0) snprintf(text, size, "%" PRIu64 " MB", def / 1048576);
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "Using default %s memory of %" PRIu64 " MB", name,
            def / 1048576);
}

// ---------------------------------------------------------------------------
// Disk storage
// ---------------------------------------------------------------------------

void ResetDiskStorageCache() { g_disk = DiskCache{}; }

bool GetActualDiskStorage_Basic(double* used, double* total) {
    const char* function = "GetActualDiskStorage_Basic";
    const char* path = GetRootPath(RPT_DATABASES);
    if (!path) path = "";
    // Compares only as many characters as the cache can hold, so an overlong path still matches
    // its cut copy instead of resetting the cache on each call.
    if (strncmp(path, g_disk.path, sizeof g_disk.path - 1) != 0) {
        // Figures of the former path must not be reported for the new one, even if measuring it
        // fails.
        ResetDiskStorageCache();
        Copy(g_disk.path, sizeof g_disk.path, path);
    }
    *used = g_disk.used;
    *total = g_disk.total;
    const int64_t now = GlobalContext::GetMasterClock();
    if (g_disk.measuredAt != 0 && now < g_disk.measuredAt + kDiskMeasurementSeconds) return true;
    // Set before the attempt, so a missing path or failed query is not tried, and journaled, again
    // until the interval has passed.
    g_disk.measuredAt = now;
    if (g_disk.path[0] == '\0' || !MgxFile_Exists(g_disk.path)) {
        JOURNAL_AT(function, JL_NOR, JS_ERRO, JC_ALERT,
                   "Path (%s) does not exist for retrieving actual disk storage values",
                   g_disk.path);
        return false;
    }
    const ResourceProviders& r = Resources();
    uint64_t totalBytes = 0, freeBytes = 0;
    if (!r.diskSpace(g_disk.path, &totalBytes, &freeBytes)) {
        JOURNAL_AT(function, JL_DEB, JS_ERRO, JC_ALERT,
                   "Failed retrieving actual disk storage values for '%s'", g_disk.path);
        return false;
    }
    g_disk.total = double(totalBytes);
    // More free than total bytes counts as 0 used, avoiding an unsigned wrap.
    g_disk.used = totalBytes > freeBytes ? double(totalBytes - freeBytes) : 0;
    // Loaded databases whose data sets take more memory than disk will
    // write the difference when they save them.
    int64_t onDisk = 0, inMemory = 0;
    // With 60 of 100 used, 10 on disk and 25 in memory, used becomes 75; the cap below keeps it
    // within the total. If the sum fails, the plain disk figure stands.
    if (r.sumDatabaseDiskUsage(g_disk.path, &onDisk, &inMemory) == 0 && inMemory > onDisk) {
        g_disk.used += double(inMemory - onDisk);
        if (g_disk.used > g_disk.total) g_disk.used = g_disk.total;
    }
    *used = g_disk.used;
    *total = g_disk.total;
    return true;
}

// ---------------------------------------------------------------------------
// Limits and the record
// ---------------------------------------------------------------------------

bool AlertLimit_Normalize(AlertLimit* limit, double total, double percent, bool reset) {
    bool changed = false;
    // A raised limit needs the time it was raised. One without it, or with a negative time, goes
    // back to not raised. ForgetRaiseTimes relies on this rule.
    if ((limit->raised && limit->timestamp == 0) || limit->timestamp < 0) {
        limit->raised = false;
        limit->timestamp = 0;
        changed = true;
    }
    const double upper = Clamp(percent);
    if (Differ(upper, limit->upperPercent)) {
        limit->upperPercent = upper;
        changed = true;
    }
    // For a total of 1000 and 90 percent the limit is raised at 900 units and, with the lower
    // bound of 89, cleared at 890.
    const double upperUnits = total * upper / 100;
    if (Differ(upperUnits, limit->upperUnits)) {
        limit->upperUnits = upperUnits;
        changed = true;
    }
    // Clamped again, so an upper bound below 1 gives a lower bound of 0 rather than a negative
    // one.
    const double lower = Clamp(upper - 1);
    if (Differ(lower, limit->lowerPercent)) {
        limit->lowerPercent = lower;
        changed = true;
    }
    const double lowerUnits = total * lower / 100;
    if (Differ(lowerUnits, limit->lowerUnits)) {
        limit->lowerUnits = lowerUnits;
        changed = true;
    }
    // A reset drops only the alert state; the bounds worked out above stay.
    if (reset) {
        if (limit->raised) {
            limit->raised = false;
            changed = true;
        }
        if (limit->timestamp != 0) {
            limit->timestamp = 0;
            changed = true;
        }
    }
    return changed;
}

void AlertSettings_Default(AlertSettings* s) {
    *s = AlertSettings{};
    Copy(s->version, sizeof s->version, kAlertSettingsVersion);
    AlertSettings_ConfigureMemorySetting(&s->reservedMemory, kReservedMemoryMinimum,
                                         kReservedMemoryDefault, "reserved",
                                         s->reservedMemoryText, sizeof s->reservedMemoryText);
    s->pollingInterval = 0;
    s->replayInterval = kDefaultReplayInterval;
    s->raiseHardNotification = true;
    s->raiseSoftNotification = true;
    // Measured once for all resources, so those sharing the memory figures agree with each other.
    const Measurements m = MeasureAll();
    for (const ResourceRow& row : kRows) {
        AlertResource& r = s->resources[row.type];
        RepairIdentity(&r, row.type);
        Copy(r.label, sizeof r.label, row.label);
        r.visible = row.visible;
        const Measure actual = ActualOf(row.type, m);
        r.used = actual.used;
        // Must precede the two calls below, which turn percents into units of this total.
        r.total = actual.total;
        AlertLimit_Normalize(&r.hard, r.total, row.hardPercent, true);
        AlertLimit_Normalize(&r.soft, r.total, row.softPercent, true);
    }
}

bool AlertSettings_Validate(AlertSettings* s, bool reset) {
    bool changed = false;
    if (strcmp(s->version, kAlertSettingsVersion) != 0) {
        Copy(s->version, sizeof s->version, kAlertSettingsVersion);
        changed = true;
    }
    char text[kAlertShortTextSize];
    // Worked on a copy, because the call rewrites its text. Comparing afterwards shows any repair:
    // a stored "512MB" comes back spaced and counts as a change.
    Copy(text, sizeof text, s->reservedMemoryText);
    uint64_t bytes = 0;
    AlertSettings_ConfigureMemorySetting(&bytes, kReservedMemoryMinimum, kReservedMemoryDefault,
                                         "reserved", text, sizeof text);
    if (strcmp(text, s->reservedMemoryText) != 0 || bytes != s->reservedMemory) {
        Copy(s->reservedMemoryText, sizeof s->reservedMemoryText, text);
        s->reservedMemory = bytes;
        changed = true;
    }
    if (reset) s->pollingInterval = 0;
    if (s->replayInterval < 1) {
        s->replayInterval = kDefaultReplayInterval;
        changed = true;
    }
    const Measurements m = MeasureAll();
    for (int type : {ART_DISK_STORAGE, ART_FILE_DESCRIPTORS, ART_PHYSICAL_MEMORY, ART_OUT_OF_MEMORY,
                     ART_DATABASE_MEMORY})
        changed |= ValidateResource(&s->resources[type], type, m, reset);
    return changed;
}

bool AlertSettings_RefreshResources() {
    const Measurements m = MeasureAll();
    bool changed = false;
    // Database memory and out-of-memory keep their last figures until the next full validation.
    // Passing false for reset keeps raised limits raised.
    for (int type : {ART_DISK_STORAGE, ART_FILE_DESCRIPTORS, ART_PHYSICAL_MEMORY})
        changed |= ValidateResource(&g_live.resources[type], type, m, false);
    return changed;
}

namespace {

// The reload's copy of a limit's configured part (its upper bound).
bool CopyUpperBound(AlertLimit* live, const AlertLimit& stored) {
    // Compared bit by bit, so a value copied earlier is recognized as the same even if it is a
    // NaN.
    if (!DifferBits(live->upperPercent, stored.upperPercent) &&
        !DifferBits(live->upperUnits, stored.upperUnits))
        return false;
    live->upperPercent = stored.upperPercent;
    live->upperUnits = stored.upperUnits;
    return true;
}

// Turning a raise notification off forgets when the limits of disk storage
// and physical memory were raised, so that turning it on again mails anew.
bool ForgetRaiseTimes(AlertSettings* live, bool storedOn, bool liveOn, bool hard) {
    // Acts only on the change from on to off, so it needs the live flag as it was before the
    // reload.
    if (storedOn || !liveOn) return false;
    AlertLimit& disk = hard ? live->resources[ART_DISK_STORAGE].hard
                            : live->resources[ART_DISK_STORAGE].soft;
    AlertLimit& memory = hard ? live->resources[ART_PHYSICAL_MEMORY].hard
                              : live->resources[ART_PHYSICAL_MEMORY].soft;
    if (disk.timestamp == 0 && memory.timestamp == 0) return false;
    // The raised flag stays set here. The validation at the end of the reload finds it without a
    // time and clears it, so the limit can be newly raised.
    disk.timestamp = 0;
    memory.timestamp = 0;
    return true;
}

}  // namespace

bool AlertSettings_Reload() {
    AlertSettings stored;
    AlertSettings_ReadStored(&stored);
    // Validated before comparing, so that repaired values, not raw stored ones, reach the live
    // record.
    AlertSettings_Validate(&stored, false);
    AlertSettings& live = g_live;
    bool changed = false;

    if (strcmp(live.version, stored.version) != 0 ||
        strcmp(live.reservedMemoryText, stored.reservedMemoryText) != 0 ||
        live.reservedMemory != stored.reservedMemory ||
        live.pollingInterval != stored.pollingInterval ||
        live.replayInterval != stored.replayInterval || live.wokenEarly != stored.wokenEarly) {
        Copy(live.version, sizeof live.version, stored.version);
        Copy(live.reservedMemoryText, sizeof live.reservedMemoryText, stored.reservedMemoryText);
        live.reservedMemory = stored.reservedMemory;
        live.pollingInterval = stored.pollingInterval;
        live.replayInterval = stored.replayInterval;
        live.wokenEarly = stored.wokenEarly;
        changed = true;
    }
    // Has to run before the notification flags are copied below; afterwards stored and live would
    // be equal and the switch to off would go unnoticed.
    changed |= ForgetRaiseTimes(&live, stored.raiseHardNotification, live.raiseHardNotification, true);
    changed |= ForgetRaiseTimes(&live, stored.raiseSoftNotification, live.raiseSoftNotification, false);
    if (live.clearHardNotification != stored.clearHardNotification ||
        live.clearSoftNotification != stored.clearSoftNotification ||
        live.raiseHardNotification != stored.raiseHardNotification ||
        live.raiseSoftNotification != stored.raiseSoftNotification ||
        strcmp(live.to, stored.to) != 0 || strcmp(live.cc, stored.cc) != 0 ||
        strcmp(live.bc, stored.bc) != 0) {
        live.clearHardNotification = stored.clearHardNotification;
        live.clearSoftNotification = stored.clearSoftNotification;
        live.raiseHardNotification = stored.raiseHardNotification;
        live.raiseSoftNotification = stored.raiseSoftNotification;
        // Held for the three text copies only, so a reader on another thread gets all old or all
        // new recipients.
        std::lock_guard<std::mutex> hold(g_recipientsLock);
        Copy(live.to, sizeof live.to, stored.to);
        Copy(live.cc, sizeof live.cc, stored.cc);
        Copy(live.bc, sizeof live.bc, stored.bc);
        changed = true;
    }
    // Used, total, raised and timestamp are not copied: they are live state, and taking them from
    // the stored record could drop or revive an alert.
    for (int type : kAlertResourceTypes) {
        AlertResource& l = live.resources[type];
        const AlertResource& s = stored.resources[type];
        if (strcmp(l.name, s.name) != 0 || strcmp(l.type, s.type) != 0 ||
            strcmp(l.label, s.label) != 0 || l.visible != s.visible) {
            Copy(l.name, sizeof l.name, s.name);
            Copy(l.type, sizeof l.type, s.type);
            Copy(l.label, sizeof l.label, s.label);
            l.visible = s.visible;
            changed = true;
        }
        changed |= CopyUpperBound(&l.hard, s.hard);
        changed |= CopyUpperBound(&l.soft, s.soft);
    }
    // Needed after the copies: it rebuilds lower bounds and units for the new upper bounds, and
    // clears limits whose raise time was forgotten above.
    changed |= AlertSettings_Validate(&live, false);
    return changed;
}
