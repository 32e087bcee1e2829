// The page-view cache: client groups (in key order at each sweep), their
// pending lists, the match walk and the sweeps that release aged entries.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/mg_utility.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_page_view_fields.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_index.h"
#include "logdb/mg_profile_context.h"

namespace {

void FreePendingList(ClientGroup* group) {
    for (LogEntry* entry = group->head; entry != nullptr;) {
        LogEntry* next = entry->next;
        FreeLogEntryCopy(entry);
        entry = next;
    }
    group->head = group->tail = nullptr;
    group->pendingCount = 0;
}

void FreeClientGroup(ClientGroup* group) {
    FreePendingList(group);
    free(group);
}

// Orders a client text against a group's key: bytes compared as signed
// characters, then the shorter first.
int CompareTextKey(const char* text, int32_t length, const ClientGroup* group) {
    const int32_t common = length < group->keyLength ? length : group->keyLength;
    for (int32_t i = 0; i < common; ++i) {
        const signed char a = static_cast<signed char>(text[i]);
        const signed char b = static_cast<signed char>(group->key[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return length == group->keyLength ? 0 : (length < group->keyLength ? -1 : 1);
}

// Key order of two groups.
bool KeyBefore(const PageViewCache* cache, const ClientGroup* a, const ClientGroup* b) {
    return cache->keyMode == PVK_TEXT ? CompareTextKey(a->key, a->keyLength, b) < 0
                                      : a->address < b->address;
}

// Brings the groups made since the last sweep into key order among the rest.
void SortNewGroups(PageViewCache* cache) {
    if (cache->sortedCount == cache->count) return;
    const auto before = [cache](const ClientGroup* a, const ClientGroup* b) {
        return KeyBefore(cache, a, b);
    };
    ClientGroup** const first = cache->groups;
    std::sort(first + cache->sortedCount, first + cache->count, before);
    std::inplace_merge(first, first + cache->sortedCount, first + cache->count, before);
    cache->sortedCount = cache->count;
}

// ---- the groups by hash ----

uint32_t KeyTag(const PageViewCache* cache, const char* text, int32_t length, uint32_t address) {
    return cache->keyMode == PVK_TEXT ? dataset_index_detail::TextTag(text, size_t(length))
                                      : address;
}

bool HasKey(const PageViewCache* cache, const ClientGroup* group, const char* text, int32_t length,
            uint32_t address) {
    return cache->keyMode == PVK_TEXT
               ? group->keyLength == length && memcmp(group->key, text, size_t(length)) == 0
               : group->address == address;
}

// The slot of the client's group, or the free slot where it would go.
uint32_t SlotOf(const PageViewCache* cache, const char* text, int32_t length, uint32_t address) {
    const uint32_t mask = (uint32_t(1) << cache->slotBits) - 1;
    const uint32_t tag = KeyTag(cache, text, length, address);
    uint32_t s = dataset_index_detail::Home(tag, cache->slotBits);
    while (cache->slots[s] != nullptr && !HasKey(cache, cache->slots[s], text, length, address))
        s = (s + 1) & mask;
    return s;
}

// `group` into its free slot.
void PlaceGroup(PageViewCache* cache, ClientGroup* group) {
    cache->slots[SlotOf(cache, group->key, group->keyLength, group->address)] = group;
}

// Slots for an array of `capacity` groups: twice as many at least.
uint32_t SlotBitsFor(int32_t capacity) {
    uint32_t bits = 1;
    while ((int64_t(1) << bits) < 2 * int64_t(capacity)) ++bits;
    return bits;
}

// Hashes every group anew into the slots.
void Rehash(PageViewCache* cache) {
    memset(cache->slots, 0, (size_t(1) << cache->slotBits) * sizeof(ClientGroup*));
    for (int32_t i = 0; i < cache->count; ++i) PlaceGroup(cache, cache->groups[i]);
}

// The groups hashed into a new table of 1 << bits slots; false (the table
// unchanged) when memory runs out.
bool ResizeSlots(PageViewCache* cache, uint32_t bits) {
    auto* slots = static_cast<ClientGroup**>(calloc(size_t(1) << bits, sizeof(ClientGroup*)));
    if (slots == nullptr) return false;
    free(cache->slots);
    cache->slots = slots;
    cache->slotBits = bits;
    Rehash(cache);
    return true;
}

// ---- the sorted array ----

bool GrowGroupArray(PageViewCache* cache) {
    int32_t growth = cache->capacity / 8;
    if (growth < kClientGroupMinGrowth) growth = kClientGroupMinGrowth;
    const int32_t capacity = cache->capacity + growth;
    auto* groups =
        static_cast<ClientGroup**>(realloc(cache->groups, size_t(capacity) * sizeof(ClientGroup*)));
    if (groups == nullptr) return false;
    cache->groups = groups;
    cache->capacity = capacity;
    return true;
}

// Gives memory back once many groups have gone: an array used to a quarter
// or less shrinks to an eighth above its count, never below the initial
// capacity. A failed shrink keeps the array as it is.
void ShrinkGroupArray(PageViewCache* cache) {
    if (cache->capacity <= kClientGroupInitialCapacity || cache->count > cache->capacity / 4)
        return;
    int32_t capacity = cache->count + cache->count / 8;
    if (capacity < kClientGroupInitialCapacity) capacity = kClientGroupInitialCapacity;
    auto* groups =
        static_cast<ClientGroup**>(realloc(cache->groups, size_t(capacity) * sizeof(ClientGroup*)));
    if (groups == nullptr) return;
    cache->groups = groups;
    cache->capacity = capacity;
}

void Unlink(ClientGroup* group, LogEntry* entry) {
    if (entry->previous != nullptr)
        entry->previous->next = entry->next;
    else
        group->head = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    else
        group->tail = entry->previous;
    entry->previous = entry->next = nullptr;
    --group->pendingCount;
}

// Links `entry` into the list between `previous` and `next` (either null at
// an end of the list).
void LinkBetween(ClientGroup* group, LogEntry* entry, LogEntry* previous, LogEntry* next) {
    entry->previous = previous;
    entry->next = next;
    entry->clientGroup = group;
    if (previous != nullptr)
        previous->next = entry;
    else
        group->head = entry;
    if (next != nullptr)
        next->previous = entry;
    else
        group->tail = entry;
    ++group->pendingCount;
}

bool SameValue(const PageViewFields& a, const PageViewFields& b, int32_t column) {
    const char* x = a.Value(column);
    const char* y = b.Value(column);
    if (x == nullptr || y == nullptr) return x == y;
    const int32_t length = a.Length(column);
    return length == b.Length(column) && memcmp(x, y, size_t(length)) == 0;
}

// Whether the referer is "http://" (not compared) followed by exactly the
// pending entry's host, path and query.
bool RefererNamesPage(const PageViewFields& entry, const PageViewFields& pending) {
    const NamedFieldIndexes& named = entry.database->named;
    const char* referer = entry.Value(named.column[NC_CS_REFERER]);
    const int32_t refererLength = entry.Length(named.column[NC_CS_REFERER]);
    // A referer shorter than its scheme prefix names no page.
    if (referer == nullptr || refererLength < int32_t(kRefererSchemeLength)) return false;
    const int32_t parts[] = {named.column[NC_CS_HOST], named.column[NC_CS_URI_PATH],
                             named.column[NC_CS_URI_QUERY]};
    int32_t total = 0;
    for (int32_t column : parts) total += pending.Length(column);
    if (refererLength - int32_t(kRefererSchemeLength) != total) return false;
    const char* cursor = referer + kRefererSchemeLength;
    for (int32_t column : parts) {
        const int32_t length = pending.Length(column);
        if (length > 0 && memcmp(cursor, pending.Value(column), size_t(length)) != 0) return false;
        cursor += length;
    }
    return true;
}

bool Matches(const ProfileContext* database, LogEntry* entry, LogEntry* pending,
             PendingMatchRule rule) {
    const NamedFieldIndexes& named = database->named;
    const PageViewFields a(database, entry);
    const PageViewFields b(database, pending);
    const int32_t host = named.column[NC_CS_HOST];
    switch (rule) {
        case PMR_PAGE: {
            const int32_t path = named.column[NC_CS_URI_PATH];
            if (a.Value(host) == nullptr || !SameValue(a, b, host) || a.Value(path) == nullptr)
                return false;
            return b.Value(path) == nullptr ||
                   (SameValue(a, b, path) && SameValue(a, b, named.column[NC_CS_URI_QUERY]));
        }
        case PMR_REFERER:
            return RefererNamesPage(a, b);
        case PMR_HOST:
            return a.Value(host) != nullptr && SameValue(a, b, host);
        case PMR_SESSION: {
            const int32_t session = named.column[NC_S_SESSION_ID];
            return pending->streaming && a.Value(session) != nullptr && SameValue(a, b, session);
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The cache
// ---------------------------------------------------------------------------

PageViewCache* CreatePageViewCache(const ProfileContext* database) {
    auto* cache = static_cast<PageViewCache*>(calloc(1, sizeof(PageViewCache)));
    if (cache == nullptr) return nullptr;
    cache->groups = static_cast<ClientGroup**>(
        malloc(size_t(kClientGroupInitialCapacity) * sizeof(ClientGroup*)));
    if (cache->groups == nullptr) {
        free(cache);
        return nullptr;
    }
    cache->capacity = kClientGroupInitialCapacity;
    if (!ResizeSlots(cache, SlotBitsFor(kClientGroupInitialCapacity))) {
        free(cache->groups);
        free(cache);
        return nullptr;
    }
    cache->keyMode = PVK_ADDRESS;
    const int32_t field = database->named.field[NF_C_IP];
    if (field >= 0) {
        const int32_t set = database->fields[size_t(field)].dataSetIndex;
        if (set >= 0 && size_t(set) < database->singleDataSets.size() &&
            database->singleDataSets[size_t(set)]->type == DST_STRING)
            cache->keyMode = PVK_TEXT;
    }
    cache->queue = &QueuePageViewEntry;
    return cache;
}

void FreePageViewCache(PageViewCache* cache) {
    if (cache == nullptr) return;
    for (int32_t i = 0; i < cache->count; ++i) FreeClientGroup(cache->groups[i]);
    free(cache->groups);
    free(cache->slots);
    free(cache);
}

int FindClientGroup(PageViewCache* cache, const char* text, int32_t length, bool* created,
                    ClientGroup** group) {
    *created = false;
    *group = nullptr;
    if (cache == nullptr || text == nullptr || length <= 0) return 0;
    uint32_t address = 0;
    if (cache->keyMode != PVK_TEXT && ParseIPv4Address(text, &address) != 0) return 0;
    if (ClientGroup* known = cache->slots[SlotOf(cache, text, length, address)]) {
        *group = known;
        return 0;
    }
    if (cache->count == cache->capacity && !GrowGroupArray(cache)) return RC_OUT_OF_MEMORY;
    const uint32_t bits = SlotBitsFor(cache->capacity);
    if (bits > cache->slotBits && !ResizeSlots(cache, bits)) return RC_OUT_OF_MEMORY;
    const size_t keyBytes = cache->keyMode == PVK_TEXT ? size_t(length) + 1 : 0;
    auto* made = static_cast<ClientGroup*>(calloc(1, sizeof(ClientGroup) + keyBytes));
    if (made == nullptr) return RC_OUT_OF_MEMORY;
    made->address = address;
    if (cache->keyMode == PVK_TEXT) {
        made->key = reinterpret_cast<char*>(made + 1);
        memcpy(made->key, text, size_t(length));
        made->key[length] = '\0';
        made->keyLength = length;
    }
    // Appended, and put in key order by the next sweep: inserted in place,
    // each new client moved every group after it, and a log of many
    // clients within a window cost the square of their count.
    cache->groups[cache->count++] = made;
    PlaceGroup(cache, made);
    *created = true;
    *group = made;
    return 0;
}

// ---------------------------------------------------------------------------
// Pending lists
// ---------------------------------------------------------------------------

LogEntry* AppendPendingEntry(LogEntry* entry, const ProfileContext* database) {
    ClientGroup* group = entry->clientGroup;
    LogEntry* copy = TakeLogEntry(entry, database);
    if (copy == nullptr) return nullptr;
    const FieldLayout& layout = database->layout;
    // A play keeps the play time its server measured; a page's browse time
    // is only known from the client's next page.
    if (layout.counterCount > kBrowseTimeCounter && !copy->streaming &&
        LogEntryCounters(copy, layout)[kPageViewCounter] != 0) {
        for (LogEntry* pending = group->tail; pending != nullptr; pending = pending->previous) {
            if (pending->streaming || LogEntryCounters(pending, layout)[kPageViewCounter] == 0)
                continue;
            const int64_t gap = copy->time - pending->time;
            const int64_t limit = database->defaultBrowseTimePerPageView;
            LogEntryCounters(pending, layout)[kBrowseTimeCounter] =
                gap <= 0 ? 0 : (gap < limit ? gap : limit);
            break;
        }
    }
    LinkBetween(group, copy, group->tail, nullptr);
    return copy;
}

int UnlinkAndQueuePendingEntry(LogReaderContext* context, LogEntry* pending, LogEntry** next) {
    ClientGroup* group = pending->clientGroup;
    LogEntry* const previous = pending->previous;
    *next = pending->next;
    Unlink(group, pending);
    // The processor may free the entry as soon as it is queued.
    pending->clientGroup = nullptr;
    const int result = context->pageViews->queue(context, pending, pending->streaming != 0);
    if (result != 0) LinkBetween(group, pending, previous, *next);
    return result;
}

int HoldPendingToCap(LogReaderContext* context, ClientGroup* group) {
    if (group->pendingCount <= kMaxPendingPerClient) return 0;
    LogEntry* next = nullptr;
    return UnlinkAndQueuePendingEntry(context, group->head, &next);
}

void ReplacePendingEntry(LogEntry* pending, LogEntry* replacement, const ProfileContext* database) {
    ClientGroup* group = pending->clientGroup;
    LogEntry* const previous = pending->previous;
    LogEntry* const next = pending->next;
    Unlink(group, pending);
    LinkBetween(group, replacement, previous, next);
    AddLogEntryCounters(replacement, pending, database);
    FreeLogEntryCopy(pending);
}

int MatchPendingEntry(LogReaderContext* context, LogEntry* entry, PendingMatchRule rule,
                      LogEntry** match) {
    const ProfileContext* database = context->database;
    ClientGroup* group = entry->clientGroup;
    // A log's timestamps may give times up to the largest one, where adding
    // the window would overflow; entry times are after 2000, so taking it
    // off cannot.
    const int64_t releaseBefore = entry->time - database->pvcMaxWaitTime;
    *match = nullptr;
    for (LogEntry* pending = group->head; pending != nullptr;) {
        if (Matches(database, entry, pending, rule)) {
            *match = pending;
            break;
        }
        if (pending->time < releaseBefore) {
            LogEntry* next = nullptr;
            const int result = UnlinkAndQueuePendingEntry(context, pending, &next);
            if (result != 0) return result;
            pending = next;
            continue;
        }
        pending = pending->next;
    }
    group->lastReleaseTime = entry->time;
    return 0;
}

int RewindPageViewSweeps(LogReaderContext* context) {
    const PageViewCache* cache = context->pageViews;
    if (cache == nullptr) return 1;
    if (cache->lastReleaseTime - context->database->pvcMaxWaitTime <= context->lastEntryTime)
        return 0;
    return ReleaseAgedPageViews(context, context->lastEntryTime);
}

int ReleaseAgedPageViews(LogReaderContext* context, int64_t time) {
    PageViewCache* cache = context->pageViews;
    if (cache == nullptr) return 1;
    SortNewGroups(cache);
    // Everything goes at the end of a run, also entries and groups of times
    // within a window of the largest time.
    const bool all = time == kReleaseAllPageViews;
    const int64_t aged = time - context->database->pvcMaxWaitTime;
    int result = 0;
    int32_t kept = 0;
    for (int32_t i = 0; i < cache->count; ++i) {
        ClientGroup* group = cache->groups[i];
        if (all || group->lastReleaseTime < aged) {
            int failure = 0;
            for (LogEntry* pending = group->head; pending != nullptr;) {
                if (!all && pending->time > aged) {
                    pending = pending->next;
                    continue;
                }
                LogEntry* next = nullptr;
                const int queued = UnlinkAndQueuePendingEntry(context, pending, &next);
                if (queued != 0) {
                    failure = result = queued;
                    break;
                }
                pending = next;
            }
            // Idle for a whole window and nothing left: the group goes.
            if (group->head == nullptr) {
                free(group);
                continue;
            }
            // After a failed queue the next sweep must walk the group again,
            // even the last one of a run, which comes with the largest time.
            if (failure == 0) group->lastReleaseTime = time;
        }
        cache->groups[kept++] = group;
    }
    if (kept < cache->count) {
        cache->count = cache->sortedCount = kept;
        ShrinkGroupArray(cache);
        const uint32_t bits = SlotBitsFor(cache->capacity);
        if (bits == cache->slotBits || !ResizeSlots(cache, bits)) Rehash(cache);
    }
    // The end-of-run flush leaves the sweep clock alone: the largest time
    // would stop the periodic sweeps of the next run (and overflow their
    // due time).
    if (time != kReleaseAllPageViews) cache->lastReleaseTime = time;
    return result;
}
