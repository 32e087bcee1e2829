// The audit log's view of the settings tree (see SyslogSettingsSource in
// core/mg_syslog.h), over CfgTree::sm_settingsTree.
#pragma once

#include "core/mg_syslog.h"

class CfgSyslogSettingsSource : public SyslogSettingsSource {
public:
    void LockSettings() override;
    void UnlockSettings() override;
    bool ReadOrCreate(const char* path, const char* initial, std::string* value) override;
    bool Write(const char* path, const char* value) override;
};

// Installs one process-wide CfgSyslogSettingsSource with Syslog; the server
// frame calls it before Syslog::ClassInit.
void InstallSyslogSettingsSource();
