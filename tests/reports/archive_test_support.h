// Where report files go in the tests: a fresh temporary directory holding
// the system directory ("system/", the root of temporary archives) and the
// archive directory ("archive", preferences.paths.archive), with a settings
// root that commits into its own temporary directory. The system root is
// put back when the object goes.
#pragma once

#include <filesystem>
#include <string>

#include "core/mg_root_paths.h"
#include "settings/settings_root_support.h"
#include "support/temp_dir.h"

class ArchiveRoots {
public:
    ArchiveRoots()
        : m_previousSystem(RootPathTable[RPT_SYSTEM]), m_previousArchive(RootPathTable[RPT_ARCHIVE]) {
        // No running archive root: what a setting leaves out stays missing.
        RootPathTable[RPT_ARCHIVE] = nullptr;
        m_system = m_dir.path() + "/system/";
        m_archive = m_dir.path() + "/archive";
        std::filesystem::create_directories(m_system);
        RootPathTable[RPT_SYSTEM] = m_system.c_str();
        m_settings.Settings()->SetChildValue("preferences.paths.archive", m_archive.c_str());
    }
    ~ArchiveRoots() {
        RootPathTable[RPT_SYSTEM] = m_previousSystem;
        RootPathTable[RPT_ARCHIVE] = m_previousArchive;
    }
    ArchiveRoots(const ArchiveRoots&) = delete;
    ArchiveRoots& operator=(const ArchiveRoots&) = delete;

    // The user's directory below the system or the archive directory.
    std::string TemporaryDirectory(const std::string& user) const { return m_system + user; }
    std::string ArchiveDirectory(const std::string& user) const { return m_archive + "/" + user; }
    const std::string& Archive() const { return m_archive; }
    const std::string& Root() const { return m_dir.path(); }
    SettingsRoot& Settings() { return m_settings; }

private:
    TempDir m_dir;
    SettingsRoot m_settings;
    std::string m_system;
    std::string m_archive;
    const char* m_previousSystem;
    const char* m_previousArchive;
};
