// Database optimisation (stand-in: the copy of the record only).
#include "logdb/mg_db_optimize.h"

#include <new>

#include "logdb/mg_profile_context.h"

ResultCode DBOpt::CopyProfile(const Profile* profile) {
    try {
        m_handle = profile->handle;
        m_label = profile->label;
        m_type = profile->type;
        m_rootDirectory = profile->rootDirectory;
        m_mainPath = profile->mainPath;
        m_videoPath = profile->videoPath;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

ResultCode DBOpt::StartDBOptimization() { return RC_SUCCESS; }
