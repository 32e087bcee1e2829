#include "ingest/mg_db_move_database.h"

#include "core/mg_journal.h"
#include "core/mg_result.h"

MoveDatabase::~MoveDatabase() = default;

int DatabaseMove::CalculateDiskUsageForMoveDatabase(MoveDatabase* job, DatabaseRunState* previous) {
    if (!job || !previous || job->databasePath.empty()) return RC_INVALID_ARGUMENT;
    *previous = 0;
    if (job->cancelled.load()) return RC_WRONG_STATE;
    // No database registry yet: the job's database is not known.
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Move Database is unsuccessful on database %s",
            job->databaseName.c_str());
    return RC_NOT_FOUND;
}

int DatabaseMove::MoveDB(MoveDatabase* job, DatabaseRunState /*previous*/) {
    if (!job || job->databasePath.empty()) return RC_INVALID_ARGUMENT;
    if (job->cancelled.load()) return RC_WRONG_STATE;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Move Database is unsuccessful on database %s",
            job->databaseName.c_str());
    return RC_NOT_FOUND;
}
