// The request reader and parser as a peer reaches them: the bytes arrive
// in pieces, the reader runs after each, and a complete request is parsed,
// its cookies read and its session checked against planted sessions.
//
// Input: one control byte, then the bytes the peer sends. The control
// byte's low seven bits plus one are the size of each piece; its high bit
// closes the peer's side after the last piece.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>

#include "settings/mg_authenticate.h"
#include "web/mg_request_parse.h"
#include "web/request_feed.h"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kUserSession = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kAdminSession = "cccccccccccccccccccccccccccccccc";
constexpr const char* kExpiredSession = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

const char* const kSettings =
    "local_users = {\n  user_pete = {\n    roles = {\n      0 = \"Sales\"\n    } # roles\n"
    "  } # user_pete\n  admin_1 = {\n    administrator = \"true\"\n  } # admin_1\n} # local_users\n"
    "roles = {\n  Sales = {\n    databaseMap = {\n      db1 = \"0\"\n    } # databaseMap\n"
    "  } # Sales\n  Ops = {\n    databaseMap = {\n      db2 = \"0\"\n    } # databaseMap\n"
    "  } # Ops\n} # roles\n"
    "user_info = {\n  user_pete = {\n    preferences = {\n      current_role = \"Sales\"\n"
    "      current_databases = {\n        Sales = \"db1\"\n      } # current_databases\n"
    "    } # preferences\n  } # user_pete\n} # user_info\n";

int KnownDatabases(const char* handle, DatabaseStatus* status) {
    if (strcmp(handle, "db1") != 0 && strcmp(handle, "db2") != 0) return 20;
    status->configState = 0;
    return 0;
}

void PlantSession(CfgNode* root, const char* id, const char* user, const char* flag,
                  int64_t timeout) {
    CfgNode* session = root->FindChildPath({"sessions", id}, true);
    session->AddNode("usernode", user);
    session->AddNode("AdminFlag", flag);
    session->AddNode("sessionTimeout", timeout);
    session->AddNode("sessionPing", int64_t(0));
    session->AddNode("sessionCSRFToken", kToken);
}

bool Is(const char* field, const char* text) { return strcmp(field, text) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        fuzz::Quiet();
        SetDatabaseStatusLookup(&KnownDatabases);
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x7f) + 1;
    const bool closeAfter = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    SettingsTrees trees;
    if (!trees.LoadText(kSettings)) abort();
    PlantSession(trees.Volatile(), kUserSession, "user_pete", "non-admin", fuzz::kNow + 600);
    PlantSession(trees.Volatile(), kAdminSession, "admin_1", "admin", fuzz::kNow + 600);
    PlantSession(trees.Volatile(), kExpiredSession, "user_pete", "admin", fuzz::kNow - 1);

    RequestFeed feed;
    const int read = feed.Send(bytes, piece, closeAfter);
    FUZZ_CHECK(read != RequestFeed::kWouldSpin);
    if (read != 0) return 0;
    WebRequest* request = feed.request;
    FUZZ_CHECK(request->m_pszBody >= request->m_pRecvBuf &&
               request->m_pszBody <= request->m_pRecvBuf + request->m_nRecvLen);
    if (ParseWebRequest(request) != 0) return 0;

    // Rights come from a planted session that is alive, and from nothing
    // else the request sends.
    FUZZ_CHECK(request->m_bAuthenticated <= 1);
    if (request->m_bAuthenticated) {
        const bool user = Is(request->m_szSessionId, kUserSession) && Is(request->m_szUserNode, "user_pete");
        const bool admin = Is(request->m_szSessionId, kAdminSession) && Is(request->m_szUserNode, "admin_1");
        FUZZ_CHECK(user || admin);
        FUZZ_CHECK(request->m_bAdmin == admin);
    } else {
        FUZZ_CHECK(!request->m_bAdmin);
    }
    FUZZ_CHECK(request->m_pszPath != nullptr);
    // What the handlers read of a parsed request.
    for (const char* name : {"loadpath", "csrf", "password", "role"}) GetRequestParam(*request, name);
    MaskPasswords(request->m_pszPath);
    return 0;
}
