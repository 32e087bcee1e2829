// vmtally with browser sessions planted in the volatile settings root as
// soon as the settings are set up, the way a login leaves them: the
// end-to-end tests of the administration pages sign in through it. The
// environment names the sessions:
//   VMT_TEST_SESSIONS  a file of lines "<session id> <user node>
//                      <admin|non-admin> <CSRF token>"
// A missing or unreadable file ends the program with 2 before it starts.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_exit.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"
#include "settings/mg_cfg_node.h"

namespace {

// Sessions that never time out while a test runs.
constexpr int64_t kSessionTimeout = 4102444800;  // 2100-01-01

struct PlantedSession {
    std::string id, user, flag, token;
};

std::vector<PlantedSession>& Sessions() {
    static std::vector<PlantedSession> sessions;
    return sessions;
}

bool (*g_settingsInit)() = nullptr;

bool SettingsInitWithSessions() {
    if (!g_settingsInit()) return false;
    CfgNode* root = CfgTree::sm_volatileTree;
    ScopedTreeLock lock(root);
    for (const PlantedSession& s : Sessions()) {
        CfgNode* session = root->FindChildPath({"sessions", s.id}, true);
        session->AddNode("usernode", s.user.c_str());
        session->AddNode("usertype", "local");
        session->AddNode("AdminFlag", s.flag.c_str());
        session->AddNode("sessionTimeout", kSessionTimeout);
        session->AddNode("sessionPing", int64_t(0));
        session->AddNode("sessionIP", "127.0.0.1");
        session->AddNode("sessionCSRFToken", s.token.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = getenv("VMT_TEST_SESSIONS");
    std::ifstream in(file ? file : "");
    if (!in) {
        fprintf(stderr, "vmtally_sessions: VMT_TEST_SESSIONS must name a session file\n");
        return 2;
    }
    for (std::string line; std::getline(in, line);) {
        PlantedSession s;
        if (std::istringstream(line) >> s.id >> s.user >> s.flag >> s.token) Sessions().push_back(s);
    }
    MainThreadSubsystems subsystems = DefaultMainThreadSubsystems();
    g_settingsInit = subsystems.cfgTreeClassInit;
    subsystems.cfgTreeClassInit = &SettingsInitWithSessions;
    // As vmtally's own start.
    MgxSystem_PinLocalTimeZone();
    mallopt(M_TOP_PAD, 8 << 20);
    int code = MainThread::Main(argc, argv, subsystems);
    VmtExit(code, "mg_main", __LINE__, "main", true);
    return code;
}
