// Expiry of log hours (stand-in: the purge preview's frame).
#include "logdb/mg_logdb_expire.h"

#include "core/mg_thread.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

int GetStartDateAndLogLinesToBeDeleteForGivenPercentage(ProfileContext* context, int /*percent*/,
                                                        uint64_t* /*lines*/, uint64_t* total,
                                                        uint64_t* /*date*/, uint64_t* first) {
    const int64_t requests = context->owner ? context->owner->dbRequests.load() : 0;
    if (requests == 0) return kPurgePreviewDone;
    *total = uint64_t(requests);
    int64_t firstHour = -1;
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        for (const std::vector<int64_t>* list : {&context->mainHours, &context->videoHours})
            if (!list->empty() && (firstHour < 0 || list->front() / kSecondsPerHour < firstHour))
                firstHour = list->front() / kSecondsPerHour;
    }
    *first = firstHour < 0 ? 0 : uint64_t(HourStartTime(DayOfHour(firstHour)));
    return kPurgePreviewDone;
}
