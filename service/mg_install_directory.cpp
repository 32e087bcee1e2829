/*
 * Picks the install directory from the first source that gives a usable value: the environment
 * variable, then the configuration file, then the folder of the running executable. An empty or
 * overlong value is skipped without an error, so the search simply goes on to the next source.
 */
#include "service/mg_install_directory.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    // The carriage return counts as a blank, so a file with CRLF line ends yields the same values.
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool Usable(const std::string& value) {
    return !value.empty() && value.size() <= kInstallDirectoryMax;
}

std::string WithTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string ProgramDirectory() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "/";
    // readlink adds no terminator, so the length it returned bounds the string; "/opt/x/prog" then
    // gives "/opt/x/".
    std::string path(exe, size_t(n));
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string ConfiguredInstallDirectory(const char* configPath) {
    std::ifstream config(configPath);
    std::string value;
    for (std::string line; std::getline(config, line);) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || Trimmed(line.substr(0, equals)) != kInstallDirectoryKey)
            continue;
        // No break here: a later line replaces the value, and a later empty one clears it.
        value = Trimmed(line.substr(equals + 1));
    }
    return value;
}

InstallDirectory FindInstallDirectory(const char* configPath) {
    const char* environment = getenv(kInstallDirectoryVariable);
    if (environment && Usable(environment))
        return {WithTrailingSlash(environment), InstallDirectorySource::Environment};
    std::string configured = ConfiguredInstallDirectory(configPath);
    if (Usable(configured))
        return {WithTrailingSlash(configured), InstallDirectorySource::Configuration};
    return {ProgramDirectory(), InstallDirectorySource::ProgramDirectory};
}
