// The install directory: where the service finds the server program and
// keeps its own files. From, in this order:
//   the environment variable VMTSERVICE_INSTALL_DIR (when not empty),
//   "InstallDirectory=<path>" in /etc/vmtservice.conf,
//   the directory of this program (/proc/self/exe).
// A value longer than kInstallDirectoryMax bytes is not taken. The result
// always ends in "/".
#pragma once

#include <string>

constexpr const char* kInstallDirectoryVariable = "VMTSERVICE_INSTALL_DIR";
constexpr const char* kServiceConfigPath = "/etc/vmtservice.conf";
constexpr const char* kInstallDirectoryKey = "InstallDirectory";
// Longest value taken from the environment or the configuration file.
constexpr size_t kInstallDirectoryMax = 1000;

enum class InstallDirectorySource { Environment, Configuration, ProgramDirectory };

struct InstallDirectory {
    std::string path;  // ends in "/"
    InstallDirectorySource source;
};

// The install directory, with `configPath` as the configuration file.
InstallDirectory FindInstallDirectory(const char* configPath = kServiceConfigPath);
// The value of "InstallDirectory=" in the file: blanks around the key and the
// value are dropped, lines starting with "#" are comments, the last line
// wins; "" when the file or the key is missing.
std::string ConfiguredInstallDirectory(const char* configPath);
