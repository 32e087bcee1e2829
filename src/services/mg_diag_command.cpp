// The diagnostics tool's command line.
#include "services/mg_diag_command.h"

#include <openssl/crypto.h>

#include <cstring>

// Clears all arguments, as the vector does not mark which one is secret. OPENSSL_cleanse is used
// because a plain memset before freeing may be optimised away.
DiagCommandLine::~DiagCommandLine() {
    for (std::string& argument : m_arguments)
        if (!argument.empty()) OPENSSL_cleanse(&argument[0], argument.size());
}

bool DiagCommandLine::SetProgram(const std::string& path) {
    if (path.empty() || path.size() > kDiagCommandLineMax) return false;
    m_arguments.assign(1, path);
    m_length = path.size();
    m_shown = path;
    return true;
}

bool DiagCommandLine::Add(const char* name, const std::string& value, bool secret) {
    // ' --' name '="' value '"'
    const size_t added = 3 + strlen(name) + 2 + value.size() + 1;
    // For SR and 3-123 the sum is 3 + 2 + 2 + 5 + 1 = 13. m_length never passes the limit, so the
    // subtraction cannot wrap.
    if (added > kDiagCommandLineMax - m_length) return false;
    m_length += added;
    m_arguments.push_back(std::string("--") + name + "=" + value);
    m_shown += std::string(" --") + name + "=\"" + (secret ? kDiagRedacted : value) + "\"";
    return true;
}
