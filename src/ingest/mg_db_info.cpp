// Database manager: the context of a database's definitions, built without
// loading its data (for database optimisation).
#include <new>

#include "core/mg_journal.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logdb_repair.h"

using namespace dbmgr;

int Profile_GetDBInfo_WithoutLoadingDB(Profile* profile) {
    if (!profile->context) {
        profile->context = new (std::nothrow) ProfileContext(profile);
        if (!profile->context) return RC_OUT_OF_MEMORY;
    }
    ProfileContext* context = profile->context;
    int result = OpenDefinitions(profile, false);
    if (result != RC_SUCCESS) return result;
    // The hours are listed, never repaired: a repair re-interns values and
    // saves the datasets, and these datasets were never loaded, so their
    // new ids would be written over the ".set" files of the database.
    int64_t marked[2] = {-1, -1};
    ListLogHoursFromDisk(context, false, &marked[0]);
    if (context->databaseType == DBT_V9_2) ListLogHoursFromDisk(context, true, &marked[1]);
    LoadLogSourceStatsFromDisk(context);
    result = AppendFinalStep(context);
    if (result != RC_SUCCESS) return result;
    for (int part = 0; part < 2; ++part) {
        if (marked[part] < 0) continue;
        // Its derived files may lag behind its records until a load repairs it.
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "%s log hour %u+%u of database '%s:%s' needs repair: load the database first",
                part ? "Video" : "Main", uint32_t(DayOfHour(marked[part])), HourOfDay(marked[part]),
                profile->label.Get().c_str(), profile->handle.c_str());
        return RC_WRONG_STATE;
    }
    return RC_SUCCESS;
}
