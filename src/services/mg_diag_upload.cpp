// Starting and polling the diagnostics tool.
#include "services/mg_diag_upload.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "ingest/mg_outbound_transfer.h"
#include "services/mg_diag_children.h"
#include "services/mg_diag_command.h"
#include "services/mg_explicit_proxy.h"
#include "settings/mg_cfg_node.h"

namespace {

constexpr int kDiagFailed = -1;
// Also returned for some refused requests, so a caller has to look at the pid as well: it is set
// only when the tool was really started.
constexpr int kDiagStarted = 1;

// Allows digits and hyphens only. The number becomes part of the status file's name, so a slash or
// a dot must not get in.
bool IsSrNumber(const char* sr) {
    for (const char* p = sr; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)) && *p != '-') return false;
    return true;
}

std::string Root(int index) {
    // A null root becomes "", since a std::string must not be built from a null pointer.
    const char* root = GetRootPath(index);
    return root ? root : "";
}

enum class Lookup { kResolved, kNoAddress, kFailed };

// An IPv4 address of the host, in dotted form.
Lookup Resolve(const char* host, std::string* address) {
    addrinfo hints = {};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host, nullptr, &hints, &found);
    // These two errors say that the name has no address, and the caller refuses the setting. Other
    // errors, such as a temporary name server failure, give kFailed, and the caller goes on with
    // the name.
    if (error == EAI_NONAME || error == EAI_NODATA) return Lookup::kNoAddress;
    if (error != 0 || found == nullptr) return Lookup::kFailed;
    char text[INET_ADDRSTRLEN] = "";
    // Takes the first address of the list; it must be copied out before freeaddrinfo releases the
    // list.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    *address = text;
    return Lookup::kResolved;
}

// The proxy options (when the proxy is enabled): 0, or the result to give.
int AddProxyOptions(DiagCommandLine* line, bool* overflow) {
    ExplicitProxySettings proxy;
    ReadExplicitProxySettings(&proxy);
    if (!proxy.enabled) return RC_SUCCESS;
    const struct {
        const char* name;
        const char* value;
    } required[] = {{"ip", proxy.ip},
                    {"port", proxy.port},
                    {"username", proxy.username},
                    {"password", proxy.password}};
    // An enabled proxy needs all four values; the first empty one ends the start with
    // RC_INVALID_SETTING.
    for (const auto& r : required) {
        if (r.value[0] == '\0') {
            JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Failed to get node '%s'", r.name);
            return RC_INVALID_SETTING;
        }
    }
    std::string host = proxy.ip;
    if (isalpha(static_cast<unsigned char>(host[0]))) {
        std::string address;
        switch (Resolve(proxy.ip, &address)) {
        case Lookup::kResolved:
            host = address;
            break;
        case Lookup::kNoAddress:
            JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Hostname lookup failed for server '%s'", proxy.ip);
            return RC_INVALID_SETTING;
        case Lookup::kFailed:
            break;  // left as written: the tool may resolve it later
        }
    }
    DecodedPassword password(proxy.password);
    if (password.text == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "DiagUpload: Decrypt password failed");
        return kDiagStarted;  // refused: the pid stays 0
    }
    *overflow = !line->Add("proxyip", host) || !line->Add("proxyport", proxy.port) ||
                !line->Add("proxyuser", proxy.username) ||
                !line->Add("proxypass", password.text, true);
    // An option that did not fit is reported through the flag and not the result, so that Start
    // gives one message for it and for its own options.
    return RC_SUCCESS;
}

// Starts the tool (only the standard descriptors inherited). 0 or an errno.
int Spawn(const DiagCommandLine& line, pid_t* pid) {
    // The pointers borrow the strings held by the line, which must stay unchanged until the spawn
    // returns. argv[0] exists only after SetProgram has succeeded.
    std::vector<char*> argv;
    for (const std::string& argument : line.Arguments())
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return MgxProcess_Spawn(argv[0], argv.data(), pid) ? 0 : errno;
}

// Checks the number, builds the command line and starts the tool. *pid is written only at the end,
// so on every earlier return it keeps the 0 it came with.
int Start(const char* sr, uint32_t* pid) {
    if (!IsSrNumber(sr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "SR number(%s) contains invalid characters", sr);
        return kDiagStarted;  // refused: the pid stays 0
    }
    DiagCommandLine line;
    const std::string program = Root(RPT_PROGRAM_DIRECTORY) + kDiagToolName;
    if (!line.SetProgram(program)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU,
                "Insufficient internal buffer to hold command line name '%s'", program.c_str());
        return kDiagFailed;
    }
    // Checked beforehand so that a missing tool gets its own result, RC_NOT_FOUND, instead of a
    // general start failure.
    if (!MgxFile_Exists(program.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU,
                "Failed to upload diagnostic information as '%s' is not found", program.c_str());
        return RC_NOT_FOUND;
    }
    bool overflow = false;
    const int proxyResult = AddProxyOptions(&line, &overflow);
    // This also passes on kDiagStarted, which AddProxyOptions gives when the password cannot be
    // decoded; the pid is then still 0.
    if (proxyResult != RC_SUCCESS) return proxyResult;
    // Once one option has not fitted, the rest are not tried, and the tool is never started with a
    // part of its options.
    overflow = overflow || !line.Add("SR", sr) ||
               !line.Add("databases-root", Root(RPT_DATABASES)) ||
               !line.Add("settings-root", CfgNode::sm_settingsDirectory) ||
               !line.Add("journal-root", Root(RPT_JOURNAL));
    if (overflow) {
        // Journals Shown() and not the arguments, which hold the real proxy password.
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU,
                "Insufficient internal buffer to hold command line name '%s'",
                line.Shown().c_str());
        return kDiagFailed;
    }
    pid_t child = 0;
    const int error = Spawn(line, &child);
    if (error != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU,
                "Failed 'CreateProcess' for diagnostic upload using command line '%s' (%u)",
                line.Shown().c_str(), unsigned(error));
        return kDiagFailed;
    }
    // Recorded before the pid is handed out, because DiagChildren_Poll answers only for pids in
    // its table.
    DiagChildren_Add(child);
    *pid = uint32_t(child);
    return kDiagStarted;
}

// The first character of the status file, which is then deleted; -1 when
// it cannot be read.
int ReadStatusFile(const char* sr, uint32_t pid) {
    char name[64 + 32];
    snprintf(name, sizeof name, kDiagStatusFileFormat, sr, int(pid));
    const std::string path = Root(RPT_PROGRAM_DIRECTORY) + name;
    FILE* file = MgxFile_Fopen(path.c_str(), "rb");
    if (file == nullptr) {
        printf("In vmtally: Cannot open file\n");
        fflush(stdout);
        return kDiagFailed;
    }
    // An empty file gives EOF here, which counts as a failure below.
    const int first = fgetc(file);
    fclose(file);
    // The result was read already, so a failed removal is only reported and does not change it.
    if (MgxFile_Remove(path.c_str())) {
        fprintf(stderr, "Successfully removed file\n");
    } else {
        fprintf(stderr, "Error removing file\n");
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Error removing DiagUpload_status file");
    }
    // Only a leading '0' means success: "0" gives 0, while "1" gives -1.
    return first == '0' ? 0 : kDiagFailed;
}

}  // namespace

// *pid chooses the step: 0 starts the tool and receives its pid, any other value polls that tool.
// A caller can thus repeat the call with the same variable until the result is no longer
// RC_STILL_RUNNING.
int diagUpload::UploadDiags(const char* sr, uint32_t* pid) {
    if (sr == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Pointer to SR number is NULL");
        return RC_INVALID_ARGUMENT;
    }
    if (pid == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Pointer to Pid is NULL");
        return RC_INVALID_ARGUMENT;
    }
    return *pid == 0 ? Start(sr, pid) : PollDiags(sr, *pid);
}

int diagUpload::PollDiags(const char* sr, uint32_t pid) {
    if (sr == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Pointer to SR number is NULL");
        return RC_INVALID_ARGUMENT;
    }
    // Checked again here because this method can be called directly, without going through Start.
    if (!IsSrNumber(sr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "SR number(%s) contains invalid characters", sr);
        return kDiagFailed;
    }
    switch (DiagChildren_Poll(pid_t(pid))) {
    case DIAG_CHILD_UNKNOWN:
        JOURNAL(JL_ALW, JS_ERRO, JC_DIAGU, "Unable to get handle to the process");
        return kDiagFailed;
    case DIAG_CHILD_RUNNING:
        return RC_STILL_RUNNING;
    case DIAG_CHILD_ENDED:
        break;
    }
    // Read only after the tool has ended, so that a half-written status is not taken for the
    // result.
    const int result = ReadStatusFile(sr, pid);
    // Forgotten whatever the result was. The result can be fetched once: a later poll for this pid
    // finds it unknown and returns -1.
    DiagChildren_Forget(pid_t(pid));
    return result;
}
