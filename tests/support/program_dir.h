// A fresh program directory for the end-to-end tests, laid out as the
// install step lays one out: the built programs, the shipped data with the
// data made at build time over it, the folders the server expects, and the
// HTTP port in its default settings. The test target defines VMTALLY_PATH,
// VMTSTARTUP_PATH and MG_SOURCE_DIR (MG_GENERATED_DATA_DIR comes with every
// test).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

// HTTPS in a laid-out program directory's default settings: off with port
// 0, else on at that port (the shipped 8443 would be shared by every test).
// False when the shipped defaults hold no HTTPS settings to replace.
inline bool SetHttpsInDefaults(const std::filesystem::path& dir, int httpsPort) {
    const std::filesystem::path preferences = dir / "settings_default" / "preferences.cfg";
    std::string text = ReadFile(preferences);
    const std::string mode = "mode = \"enable\"";
    const std::string port = "port = \"8443\"";
    const size_t modeAt = text.find(mode);
    const size_t portAt = text.find(port);
    if (modeAt == std::string::npos || portAt == std::string::npos) return false;
    text.replace(portAt, port.size(), "port = \"" + std::to_string(httpsPort) + "\"");
    if (httpsPort == 0) text.replace(modeAt, mode.size(), "mode = \"disable\"");
    WriteFile(preferences, text);
    return true;
}

// Turns the disk storage and physical memory alert limits of a program
// directory's default settings off (percent 0), so a test server does not
// unload its log sources because the machine running the tests happens to
// be full. Tests of the limits set their own. False when the shipped
// defaults hold neither resource.
inline bool TurnOffMachineAlertLimits(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "settings_default" / "alert_resources.cfg";
    std::istringstream in(ReadFile(path));
    std::string out, line;
    bool machine = false;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.find("type = ") != std::string::npos) {
            machine = line.find("\"disk_storage\"") != std::string::npos ||
                      line.find("\"physical_memory\"") != std::string::npos;
            found += machine;
        }
        const size_t at = line.find("percent = \"");
        if (machine && at != std::string::npos) line = line.substr(0, at) + "percent = \"0.000000\"";
        out += line + "\n";
    }
    WriteFile(path, out);
    return found == 2;
}

// False when the default settings hold no HTTP port to replace. HTTPS is
// on at httpsPort, or off without one. The machine's alert limits are off.
inline bool LayOutProgramDirectory(const std::filesystem::path& dir, int httpPort,
                                   int httpsPort = 0) {
    namespace fs = std::filesystem;
    fs::copy(VMTALLY_PATH, dir / "vmtally");
    fs::copy(VMTSTARTUP_PATH, dir / "vmtstartup");
    fs::copy(fs::path(MG_SOURCE_DIR) / "data", dir, fs::copy_options::recursive);
    fs::copy(MG_GENERATED_DATA_DIR, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directory(dir / "updates");
    fs::create_directory(dir / "utilities");
    const fs::path preferences = dir / "settings_default" / "preferences.cfg";
    std::string text = ReadFile(preferences);
    const std::string shipped = "port = \"8080\"";
    const size_t at = text.find(shipped);
    if (at == std::string::npos) return false;
    text.replace(at, shipped.size(), "port = \"" + std::to_string(httpPort) + "\"");
    WriteFile(preferences, text);
    return SetHttpsInDefaults(dir, httpsPort) && TurnOffMachineAlertLimits(dir);
}
