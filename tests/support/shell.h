// The output of a shell command line, for tests that check what real tools
// (gzip, zip, python3's json) make of our files or make for us.
#pragma once

#include <cstdio>
#include <string>

// Everything the command writes to its standard output; "" when it could
// not run.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}
