// CNTService: the systemd unit (install, remove, query) and the program's
// standard command line.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/mg_whole_file.h"
#include "service/mg_ntservice.h"

namespace {

// The running program's path, at most kServiceModulePathMax characters;
// false with errno set when it cannot be read or is longer.
bool ModuleFileName(char (&buffer)[kServiceModulePathMax + 1]) {
    // readlink adds no terminator and cuts a long path silently. The buffer holds 260 bytes, one
    // more than the limit, so a result of 260 shows that the path is too long, while 259 still
    // leaves index 259 for the terminator.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return false;
    if (size_t(n) > kServiceModulePathMax) {
        errno = ENAMETOOLONG;
        return false;
    }
    buffer[n] = '\0';
    return true;
}

}  // namespace

// An empty variable counts as unset, so path.back() is not called on an empty string. With the
// directory "/tmp/u" and the service name "abc" the result is "/tmp/u/abc.service"; "/tmp/u/"
// gives the same.
std::string CNTService::UnitFilePath(const char* serviceName) {
    const char* directory = getenv(kServiceUnitDirectoryVariable);
    if (!directory || !*directory) directory = kServiceUnitDirectory;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    return path + serviceName + ".service";
}

// Builds the quoted path first and assigns *text only after each character has passed, so a
// rejected path leaves the caller's string as it was.
bool CNTService::UnitFileText(const char* modulePath, std::string* text) {
    // systemd takes an absolute program path in double quotes, doubles "%"
    // (its specifier sign) and refuses a program name holding quotes,
    // backslashes or control characters even when escaped.
    if (!modulePath || modulePath[0] != '/') {
        errno = EINVAL;
        return false;
    }
    std::string quoted = "\"";
    for (const char* p = modulePath; *p; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative and fall under the test for control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
            errno = EINVAL;
            return false;
        }
        // "/opt/50%/srv" is written as "/opt/50%%/srv", which systemd reads back as a single "%".
        quoted += c == '%' ? "%%" : std::string(1, char(c));
    }
    quoted += '"';
    *text = std::string("[Unit]\n") + "Description=" + kServiceDescription + "\n" +
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" + quoted + "\n"
            "# systemd's SIGTERM goes to this program alone: it stops the server by\n"
            "# running \"vmtally --service --shutdown\" and waits for it to end.\n"
            "KillMode=mixed\n"
            "# The longest a server may take to shut down (it writes out its log\n"
            "# databases first); after it the remaining processes are killed.\n"
            "TimeoutStopSec=900\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return true;
}

bool CNTService::IsInstalled() {
    struct stat st;
    if (stat(UnitFilePath(m_szServiceName).c_str(), &st) == 0) return true;
    // ENOENT is the ordinary case of no unit and stays silent. Other errors, such as a directory
    // that may not be searched, are logged, but the caller still sees "not installed".
    if (errno != ENOENT) LogSystemError("OpenService", errno);
    return false;
}

bool CNTService::Install() {
    char module[kServiceModulePathMax + 1];
    if (!ModuleFileName(module)) {
        // Logging may change errno, so it is kept and put back: ParseStandardArgs prints it after
        // Install returns.
        int error = errno;
        LogSystemError("GetModuleFileName", error);
        errno = error;
        return false;
    }
    std::string text;
    // The text is built before the file is touched, so a path systemd would refuse leaves an
    // existing unit alone. Both calls report through errno, which is why they share one failure
    // branch.
    if (!UnitFileText(module, &text) ||
        !ReplaceWholeFile(UnitFilePath(m_szServiceName), text, 0644)) {
        int error = errno;
        LogSystemError("CreateService", error);
        errno = error;
        return false;
    }
    // syslog needs no registration of the event messages.
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, m_szServiceName);
    return true;
}

bool CNTService::Uninstall() {
    // The unlink itself decides: a unit that vanished after the caller's IsInstalled check fails
    // here with ENOENT and is reported as not removed.
    if (unlink(UnitFilePath(m_szServiceName).c_str()) != 0) {
        int error = errno;
        LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
        LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_NOTREMOVED, m_szServiceName);
        errno = error;
        return false;
    }
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_REMOVED, m_szServiceName);
    return true;
}

bool CNTService::ParseStandardArgs(int argc, char** argv) {
    // Reset on each call, so a failure from an earlier command line does not linger in
    // ParsedExitCode().
    m_nParsedExitCode = 0;
    if (argc <= 1 || !argv || !argv[1]) return false;
    const char* argument = argv[1];
    const char* name = m_szServiceName;
    const int major = m_iMajorVersion;
    const int minor = m_iMinorVersion;
    // Only the first argument is examined; further ones are ignored.
    if (strcasecmp(argument, "-v") == 0 || strcasecmp(argument, "--version") == 0) {
        printf("%s version %d.%d is %s installed\n", name, major, minor,
               IsInstalled() ? "currently" : "not");
    } else if (strcasecmp(argument, "-i") == 0 || strcasecmp(argument, "--install") == 0) {
        // Finding the unit already in place leaves the exit code at 0 and does not rewrite the
        // file, so a changed program path needs an uninstall first. Removing an absent unit
        // likewise counts as success.
        if (IsInstalled()) {
            printf("%s version %d.%d is already installed\n", name, major, minor);
        } else if (Install()) {
            printf("%s version %d.%d installed successfully\n", name, major, minor);
        } else {
            printf("%s version %d.%d failed to install; error %d\n", name, major, minor, errno);
            m_nParsedExitCode = 1;
        }
    } else if (strcasecmp(argument, "-u") == 0 || strcasecmp(argument, "--uninstall") == 0) {
        if (!IsInstalled()) {
            printf("%s version %d.%d is not installed\n", name, major, minor);
        } else if (Uninstall()) {
            printf("%s version %d.%d removed successfully\n", name, major, minor);
            char module[kServiceModulePathMax + 1];
            // The path only serves the hint below. The unit is already gone, so a failed lookup
            // prints an empty name instead of turning the removal into an error.
            if (!ModuleFileName(module)) module[0] = '\0';
            printf("(delete the file '%s' manually)\n", module);
        } else {
            printf("could not remove %s version %d.%d ; error %d\n", name, major, minor, errno);
            m_nParsedExitCode = 1;
        }
    } else {
        printf("Usage: %s [(-v|--version)|(-i|--install)|(-u|--uninstall)]\n", argv[0]);
        // A usage error is no success: scripts and unit files see it.
        m_nParsedExitCode = 2;
    }
    fflush(stdout);
    return true;
}
