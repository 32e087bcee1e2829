// The key scripts: generation of the default pair and the check of a pair.
//
// Paths come from requests (/sslvalidate, the preferences handler), so they
// are only ever arguments: the script runs under /bin/sh with an argument
// vector and no command line is built. The password goes into the child's
// environment array alone (the server's own environment is shared by every
// thread) and that copy is wiped once the child has started.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_ssl.h"

namespace {

// Overwrites a text's bytes before its memory goes.
void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
    text.clear();
}

// The child's environment: PATH and LANG of ours (openssl must be found),
// and the password.
std::vector<std::string> ScriptEnvironment(const char* password) {
    std::vector<std::string> environment;
    const char* path = getenv("PATH");
    environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    environment.push_back(std::string(kSslPasswordVariable) + "=" + (password ? password : ""));
    return environment;
}

// Runs "sh <script> <arguments>" from sslDirectory with output appended to
// its ssl.log; the exit code, or kSslResultScriptFailed.
int RunKeyScript(const std::string& sslDirectory, const char* script,
                 const std::vector<std::string>& arguments, const char* password) {
    const std::string scriptPath = sslDirectory + script;
    const std::string logPath = sslDirectory + kSslLogName;
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "SSL failed to open '%s' (%d)", logPath.c_str(), errno);
        return kSslResultScriptFailed;
    }
    std::vector<std::string> argumentTexts{kSslShell, scriptPath};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ScriptEnvironment(password);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const bool started = MgxProcess_SpawnWith(kSslShell, argv.data(), envp.data(), log, &pid);
    for (std::string& text : environment) Wipe(text);
    close(log);
    if (!started) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "SSL failed to start '%s' (%d)", scriptPath.c_str(), errno);
        return kSslResultScriptFailed;
    }
    int status = 0;
    if (MgxProcess_Reap(pid, &status, true) != 1 || !WIFEXITED(status))
        return kSslResultScriptFailed;
    return WEXITSTATUS(status);
}

}  // namespace

std::vector<std::string> DefaultCertificateNames() {
    std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    char host[MG_HOSTNAME_BUFFER_SIZE];
    GetLocalHostname(host, sizeof host);
    // Only a plain host name: the text lands in the script's name list.
    const bool plain = host[0] != '\0' && strspn(host, "abcdefghijklmnopqrstuvwxyz"
                                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                               strlen(host);
    if (plain && strcmp(host, "localhost") != 0) names.push_back(std::string("DNS:") + host);
    for (const std::string& address : GetLocalIpAddresses()) names.push_back("IP:" + address);
    return names;
}

int GenerateDefaultKeyPair(const char* sslDirectory, const char* address,
                           const std::vector<std::string>& names, const char* password) {
    std::vector<std::string> arguments = {sslDirectory, address};
    arguments.insert(arguments.end(), names.begin(), names.end());
    return RunKeyScript(sslDirectory, kSslKeygenScript, arguments, password);
}

int ValidateSSLKeyPair(const char* certificateFile, const char* keyFile,
                       const char* encodedPassword) {
    std::string password;
    if (!DecodeKeyPassword(encodedPassword, &password)) return kSslResultBadPassword;
    const char* utilities = GetRootPath(RPT_UTILITIES);
    const std::string sslDirectory = std::string(utilities ? utilities : "") + kSslDirectoryName;
    const std::string certificate = certificateFile ? certificateFile : "";
    const std::string key = keyFile ? keyFile : "";
    const size_t length = sslDirectory.size() * 2 + strlen(kSslKeycheckScript) + certificate.size() +
                          key.size() + 4;
    if (length >= kSslCommandLimit) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Insufficient buffer for SSL command");
        Wipe(password);
        return kSslResultCommandTooLong;
    }
    const int result =
        RunKeyScript(sslDirectory, kSslKeycheckScript, {sslDirectory, certificate, key}, password.c_str());
    Wipe(password);
    return result;
}
