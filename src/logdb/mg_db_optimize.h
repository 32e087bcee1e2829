// Database optimisation: the rebuild of an unloaded database with its value
// ids renumbered. (Stand-in: the optimiser takes its copy of the database's
// record and leaves the database's files as they are; the rebuild comes
// with database optimisation.)
//
// The database manager drives it (DatabaseManager::OptimizeDatabase): it
// unloads the database, sets its run state to "optimizing", hands the
// optimiser a copy of the record and runs it on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/mg_result.h"

class Profile;

class DBOpt {
public:
    DBOpt() = default;
    DBOpt(const DBOpt&) = delete;
    DBOpt& operator=(const DBOpt&) = delete;

    // Copies the identity of `profile` (handle, label, type, paths): the
    // optimiser works on its copy and never on the registry's record. 0; 2
    // when memory runs out.
    ResultCode CopyProfile(const Profile* profile);
    // Runs the optimisation to its end. 0 when the database is whole
    // afterwards (stand-in: always, nothing rebuilt).
    ResultCode StartDBOptimization();

    const std::string& Handle() const { return m_handle; }

private:
    std::string m_handle;
    std::string m_label;
    uint32_t m_type = 0;
    std::string m_rootDirectory;
    std::string m_mainPath;
    std::string m_videoPath;
};
