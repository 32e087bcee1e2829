#include "web/mg_data_store_write.h"

#include <cstring>
#include <memory>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "web/mg_data_store.h"
#include "web/mg_store_database_handlers.h"
#include "web/mg_store_misc_handlers.h"
#include "web/mg_store_preferences_handler.h"
#include "web/mg_user_handlers.h"

namespace {

// What a row of the dispatch table does with a posted node.
enum class RowKind {
    kHandler,         // the row's handler
    kAdminsHandler,   // the row's handler for administrators, refused for others
    kReadOnly,        // refused: the settings there are the server's own
};

// The loadpath begins with the first `length` characters of `word`; with
// `whole` it must also end there.
struct DispatchRow {
    const char* word;
    size_t length;
    bool whole;
    RowKind kind;
    DataStoreHandler handler;
};

// First matching row wins: "databases" and anything else that begins with
// its first 8 characters reach the database handler, "groups_all" the
// groups row.
const DispatchRow kDispatchTable[] = {
    {"alert_resources", 15, false, RowKind::kHandler, &AlertHandler},
    {"archives", 8, false, RowKind::kHandler, &ArchiveHandler},
    {"databases", 8, false, RowKind::kHandler, &DatabaseHandler},
    {"external_user_sources", 21, false, RowKind::kHandler, &EUSHandler},
    {"ldap_users", 10, false, RowKind::kHandler, &LDAPUserHandler},
    {"local_users", 11, false, RowKind::kHandler, &LocalUserHandler},
    {"log_sources", 11, false, RowKind::kHandler, &LogSourceHandler},
    {"preferences", 11, false, RowKind::kHandler, &PreferencesHandler},
    {"roles", 5, false, RowKind::kHandler, &RoleHandler},
    {"schedule", 8, false, RowKind::kHandler, &ScheduleHandler},
    {"user_info", 9, false, RowKind::kHandler, &UserInfoHandler},
    {"audit", 5, false, RowKind::kAdminsHandler, &GenericHandler},
    {"groups", 6, false, RowKind::kAdminsHandler, &GenericHandler},
    {"command_line", 5, false, RowKind::kReadOnly, nullptr},
    {"dbfields", 8, false, RowKind::kReadOnly, nullptr},
    {"internal", 8, false, RowKind::kReadOnly, nullptr},
    {"pdf", 3, false, RowKind::kReadOnly, nullptr},
    {"report_groups", 13, false, RowKind::kReadOnly, nullptr},
    {"language", 8, true, RowKind::kReadOnly, nullptr},
};

const DispatchRow* FindRow(const char* loadpath) {
    for (const DispatchRow& row : kDispatchTable)
        if (strncmp(loadpath, row.word, row.length) == 0 && (!row.whole || loadpath[row.length] == '\0'))
            return &row;
    return nullptr;
}

// One posted node through its row: 0 handled, 1 failed or refused.
int Dispatch(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    const char* name = (*slot)->Name().c_str();
    const DispatchRow* row = FindRow(loadpath);
    if (!row) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Invalid SaveMyDataStore call %s %s %s", action, loadpath, name);
        return 1;
    }
    switch (row->kind) {
        case RowKind::kReadOnly:
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "%s node is readonly; SaveMyDataStore call %s %s", loadpath,
                    action, name);
            return 1;
        case RowKind::kAdminsHandler:
            if (!request.m_bAdmin) {
                JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Not an admin for SaveMyDataStore call %s %s %s", action,
                        loadpath, name);
                return 1;
            }
            [[fallthrough]];
        case RowKind::kHandler:
            break;
    }
    return row->handler(request, action, slot, loadpath) == 0 ? 0 : 1;
}

// Control characters would let a request forge journal lines: no place
// in the settings tree is named with them, and no action holds them.
bool HasControlCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

void Reply(HttpResponse& response, int code, bool failed) {
    response.SetContentType("application/json");
    if (!failed) ResponsePrintf(response, "{success: true}");
    else ResponsePrintf(response, "{error: \"%s\", errorCode: %i}\n", "Update Failed", code);
}

}  // namespace

void SaveMyDataStore(WebRequest& request, HttpResponse& response) {
    char loadpath[kStoreWriteLoadpathSize] = {};
    char action[kStoreActionSize] = {};
    GetFormField(request.m_pszPath, "loadpath", loadpath, sizeof loadpath);
    GetFormField(request.m_pszPath, "action", action, sizeof action);
    if (!loadpath[0]) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "SaveMyDataStore:missing loadpath");
        return Reply(response, 0, true);
    }
    if (HasControlCharacter(loadpath) || HasControlCharacter(action)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "SaveMyDataStore:invalid loadpath or action");
        return Reply(response, 0, true);
    }
    std::unique_ptr<CfgNode> payload(CfgNode::CreateNode(kPayloadRoot, "", nullptr, loadpath));
    if (!payload) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Out of memory creating Config Nodes");
        return Reply(response, 0, true);
    }
    const char* body = request.m_pszBody ? request.m_pszBody : "";
    if (!CreateTreeFromBuffer(payload.get(), body, strlen(body))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Out of memory processing payload string");
        return Reply(response, 0, true);
    }
    if (!payload->HasChildren()) return Reply(response, 0, true);
    // Every posted node is handled, also after one failed: the reply tells
    // the browser that something did not take.
    bool failed = false;
    int index;
    while (CfgNode* first = payload->GetFirstChild(index)) {
        CfgNode* slot = first->DetachNode();
        if (Dispatch(request, action, &slot, loadpath) != 0) failed = true;
        delete slot;
    }
    Reply(response, 1, failed);
}
