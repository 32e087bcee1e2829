// The command line of the diagnostics tool: an argument vector for
// posix_spawn, and the same options as the one text the tool's limit is
// counted on (2,559 characters, values in double quotes) with the proxy
// password shown as "*****" wherever it is journalled.
#pragma once

#include <string>
#include <vector>

constexpr size_t kDiagCommandLineMax = 2559;
constexpr const char* kDiagRedacted = "*****";

class DiagCommandLine {
public:
    DiagCommandLine() = default;
    ~DiagCommandLine();  // overwrites every argument (one holds a password)
    DiagCommandLine(const DiagCommandLine&) = delete;
    DiagCommandLine& operator=(const DiagCommandLine&) = delete;

    // The program path: false when it is empty or longer than the limit.
    bool SetProgram(const std::string& path);
    // Appends --name="value" (one argument "--name=value"); false, leaving
    // the line as it was, when the text would pass the limit. A secret
    // value is shown redacted.
    bool Add(const char* name, const std::string& value, bool secret = false);

    const std::vector<std::string>& Arguments() const { return m_arguments; }
    // The text for the journal, secrets redacted.
    const std::string& Shown() const { return m_shown; }

private:
    size_t m_length = 0;  // of the text with the real values
    std::vector<std::string> m_arguments;
    std::string m_shown;
};
