#include "web/mg_data_store_write.h"

#include <cstring>
#include <memory>
#include <string>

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

// The loadpath's first element is `word`; with `whole` the loadpath is
// that element alone.
struct DispatchRow {
    const char* word;
    bool whole;
    RowKind kind;
    DataStoreHandler handler;
};

// Rows match whole path elements: a loadpath such as "archivesX.a" or
// "groups_all" names no place a handler owns, and must not reach one that
// would create it.
const DispatchRow kDispatchTable[] = {
    {"alert_resources", false, RowKind::kHandler, &AlertHandler},
    {"archives", false, RowKind::kHandler, &ArchiveHandler},
    {"databases", false, RowKind::kHandler, &DatabaseHandler},
    {"external_user_sources", false, RowKind::kHandler, &EUSHandler},
    {"ldap_users", false, RowKind::kHandler, &LDAPUserHandler},
    {"local_users", false, RowKind::kHandler, &LocalUserHandler},
    {"log_sources", false, RowKind::kHandler, &LogSourceHandler},
    {"preferences", false, RowKind::kHandler, &PreferencesHandler},
    {"roles", false, RowKind::kHandler, &RoleHandler},
    {"schedule", false, RowKind::kHandler, &ScheduleHandler},
    {"user_info", false, RowKind::kHandler, &UserInfoHandler},
    {"audit", false, RowKind::kAdminsHandler, &GenericHandler},
    {"groups", false, RowKind::kAdminsHandler, &GenericHandler},
    {"command_line", false, RowKind::kReadOnly, nullptr},
    {"dbfields", false, RowKind::kReadOnly, nullptr},
    {"internal", false, RowKind::kReadOnly, nullptr},
    {"pdf", false, RowKind::kReadOnly, nullptr},
    {"report_groups", false, RowKind::kReadOnly, nullptr},
    {"language", true, RowKind::kReadOnly, nullptr},
};

const DispatchRow* FindRow(const char* loadpath) {
    for (const DispatchRow& row : kDispatchTable) {
        const size_t length = strlen(row.word);
        if (strncmp(loadpath, row.word, length) != 0) continue;
        if (loadpath[length] == '\0' || (!row.whole && loadpath[length] == '.')) return &row;
    }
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

void Reply(HttpResponse& response, int code, bool failed, const std::string& reason = "") {
    response.SetContentType("application/json");
    if (!failed) ResponsePrintf(response, "{success: true}");
    else if (reason.empty()) ResponsePrintf(response, "{error: \"%s\", errorCode: %i}\n", "Update Failed", code);
    else
        ResponsePrintf(response, "{error: \"%s\", errorCode: %i, reason: \"%s\"}\n", "Update Failed", code,
                       JsonEscapeString(reason.c_str()).c_str());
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
    TakeStoreRefusal();
    int index;
    while (CfgNode* first = payload->GetFirstChild(index)) {
        CfgNode* slot = first->DetachNode();
        if (Dispatch(request, action, &slot, loadpath) != 0) failed = true;
        delete slot;
    }
    Reply(response, 1, failed, TakeStoreRefusal());
}
