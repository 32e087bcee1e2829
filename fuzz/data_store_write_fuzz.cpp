// POST /mydatastore in-process: the loadpath and action of the query pick
// a row of the dispatch, the body is parsed as settings text under the
// loadpath's schema place, and each posted node reaches its handler, over a
// fresh settings tree per input with sessions in the volatile tree.
//
// Input: one control byte (bit 0: the caller is an administrator, else
// the ordinary user "ann"), the query up to the first newline, then the
// body.
//
// The rows whose handlers reach beyond the settings tree (databases and
// log sources start or stop work and create directories; preferences move
// roots, copy key files and log in to the cloud portal) are posted as the
// ordinary user alone: they refuse before touching anything, so their
// dispatch is fuzzed without the fuzzer creating directories or opening
// connections.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>

#include "core/mg_utility.h"
#include "web/mg_data_store_write.h"

namespace {

// Archive entries name files that do not exist: a delete removes its
// entry's file, and no input may remove a real one.
const char* const kSettings =
    "local_users = {\n"
    "  admin_1 = {\n    username = \"admin\"\n    password_checksum = \"ADMINSUM\"\n"
    "    administrator = \"true\"\n  } # admin_1\n"
    "  ann = {\n    username = \"ann\"\n    password_checksum = \"ANNSUM\"\n    email = \"ann@a.test\"\n"
    "    roles = {\n      0 = \"Sales\"\n      1 = \"Ops\"\n    } # roles\n  } # ann\n"
    "} # local_users\n"
    "ldap_users = {\n  ldapuser_carl = {\n    username = \"carl\"\n    dn = \"uid=carl\"\n"
    "    password = \"CACHED\"\n  } # ldapuser_carl\n} # ldap_users\n"
    "roles = {\n  Sales = {\n    label = \"Sales\"\n  } # Sales\n  Ops = {\n    label = \"Operations\"\n"
    "  } # Ops\n} # roles\n"
    "groups = {\n  g1 = {\n    realm = \"corp\"\n    roles = {\n      0 = \"Sales\"\n    } # roles\n"
    "  } # g1\n} # groups\n"
    "external_user_sources = {\n  ldap = {\n    realms = {\n      corp = {\n        label = \"Corp\"\n"
    "        search_user = {\n          dn = \"cn=s\"\n          password = \"BINDPW\"\n"
    "        } # search_user\n      } # corp\n    } # realms\n  } # ldap\n} # external_user_sources\n"
    "databases = {\n  default = {\n    type = \"proxy\"\n  } # default\n} # databases\n"
    "archives = {\n  a1 = {\n    user = \"ann\"\n    location = \"/nonexistent/fuzz/a1.pdf\"\n"
    "  } # a1\n  a2 = {\n    user = \"admin_1\"\n    location = \"/nonexistent/fuzz/a2.pdf\"\n"
    "  } # a2\n} # archives\n"
    "user_info = {\n"
    "  ann = {\n    roles = {\n      Sales = {\n        databases = {\n          default = {\n"
    "            reports = {\n              _report_7 = {\n                label = \"r7\"\n"
    "              } # _report_7\n            } # reports\n            favorite = {\n"
    "              _report_7 = \"1\"\n            } # favorite\n          } # default\n"
    "        } # databases\n      } # Sales\n    } # roles\n  } # ann\n"
    "} # user_info\n"
    "schedule = {\n"
    "  e1 = {\n    type = \"report\"\n    report = \"_report_7\"\n    user = \"ann\"\n    role = \"Sales\"\n"
    "    database = \"default\"\n    frequency = {\n      type = \"day\"\n      every = \"1\"\n"
    "    } # frequency\n  } # e1\n"
    "  e2 = {\n    type = \"expire\"\n    user = \"admin_1\"\n  } # e2\n"
    "} # schedule\n"
    "alert_resources = {\n  disk = {\n    type = \"disk\"\n  } # disk\n} # alert_resources\n";

bool ReachesBeyondSettings(const char* loadpath) {
    for (const char* word : {"database", "log_sources", "preferences"})
        if (strncmp(loadpath, word, strlen(word)) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (fuzz::Quiet(), true);
    (void)once;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t newline = text.find('\n');
    std::string query = text.substr(0, newline);
    std::string body = newline == std::string::npos ? "" : text.substr(newline + 1);
    // Text ends at its first NUL, as it does in the receive buffer.
    query.resize(strlen(query.c_str()));

    SettingsTrees trees;
    if (!trees.LoadText(kSettings)) abort();
    for (const char* session : {"S1:ann", "S2:admin_1", "S3:ann"}) {
        const std::string entry = session;
        trees.Volatile()
            ->FindChildPath({entry.substr(0, 2), "usernode"}, true)
            ->SetNodeValue(entry.substr(3).c_str());
    }

    char loadpath[kStoreWriteLoadpathSize] = {};
    GetFormField(query.c_str(), "loadpath", loadpath, sizeof loadpath);
    const bool admin = (data[0] & 1) != 0 && !ReachesBeyondSettings(loadpath);

    WebRequest request{};
    request.m_pszPath = query.data();
    request.m_pszBody = body.data();
    request.m_bAuthenticated = 1;
    request.m_bAdmin = admin;
    snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", admin ? "admin_1" : "ann");
    snprintf(request.m_szRole, sizeof request.m_szRole, "%s", admin ? "_admin" : "Sales");
    snprintf(request.m_szDatabase, sizeof request.m_szDatabase, "%s", "default");
    SocketBuffer reply{};
    HttpResponse response(&request, &reply);
    SaveMyDataStore(request, response);
    const std::string answer = reply.m_pData ? std::string(reply.m_pData, size_t(reply.m_nLength)) : "";
    SBFree(&reply);

    FUZZ_CHECK(answer == "{success: true}" ||
               answer == "{error: \"Update Failed\", errorCode: 0}\n" ||
               answer == "{error: \"Update Failed\", errorCode: 1}\n");
    FUZZ_CHECK(CfgNode::SettingsTreeLocksHeld() == 0);
    return 0;
}
