// The per-user report lists below user_info (mg_user_info.h).
//
// The rebuild works on detached copies and takes the settings-tree lock only
// for its look-ups and for the final swap and save, so the stored
// user_info.<user>.roles changes in one step and a report run never waits
// for a rebuild.
#include "web/mg_user_info.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_json_builder.h"
#include "ingest/mg_profile.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"
#include "web/mg_http_response.h"
#include "web/mg_role_fields.h"

namespace {

using NodePtr = std::unique_ptr<CfgNode>;

constexpr const char* kTimeFieldNames[] = {"date",        "time",        "week",     "month", "year",
                                           "hour_of_day", "day_of_week", "date_time"};
constexpr const char* kCategoriesText = "categories_text";
constexpr const char* kUrlField = "url";
constexpr const char* kLogDetailName = "_log_detail";
constexpr const char* kVideoLogDetailName = "_video_log_detail";
// The lists beside `reports` whose entries are named after a report.
constexpr const char* kPerReportLists[] = {"run_counters", "favorite", "hidden"};

// The database manager's list of every database it knows, loaded or not.
struct DatabaseList {
    DatabaseList() { result = DatabaseManager::GetDatabaseList(&names); }
    ~DatabaseList() { free(names); }
    DatabaseList(const DatabaseList&) = delete;
    DatabaseList& operator=(const DatabaseList&) = delete;
    char** names = nullptr;
    int result = 0;
};

// A field whose values a role's field list limits.
bool IsStringField(const CfgNode* dbfields, const std::string& name) {
    const CfgNode* field = dbfields ? dbfields->FindChild(name) : nullptr;
    const CfgNode* type = field ? field->FindChild("type") : nullptr;
    return type && type->Value() == "string";
}

// A copy of the settings' dbfields, or null.
NodePtr CopyDbFields() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return nullptr;
    ScopedTreeLock lock(root);
    CfgNode* dbfields = root->FindChild("dbfields");
    return NodePtr(dbfields ? dbfields->CloneNodeIntoTree(nullptr, nullptr) : nullptr);
}

// "dbreports_tmproot": copies of the database type's log detail templates,
// named as the user's log detail definitions; null when the database has no
// type. The caller holds the settings-tree lock.
NodePtr LogDetailTemplates(CfgNode* root, const std::string& database) {
    CfgNode* type = root->FindChildPath({"databases", database, "type"});
    if (!type) return nullptr;
    NodePtr templates(new CfgNode("dbreports_tmproot", ""));
    CfgNode* reports = root->FindChildPath({"dbtype_reports", type->Value()});
    const std::pair<const char*, const char*> kinds[] = {{"log_detail_template", kLogDetailName},
                                                         {"video_log_detail_template", kVideoLogDetailName}};
    for (const auto& [from, to] : kinds)
        if (CfgNode* source = reports ? reports->FindChild(from) : nullptr)
            if (!source->CloneNodeIntoTree(templates.get(), to)) throw std::bad_alloc();
    return templates;
}

// Empties and refills the database node's `log_detail_report` from the
// type's templates, journalling a failed fill. With `typeReports`, also
// hands back a copy of the type's standard reports (null when none).
void RefillLogDetail(CfgNode* databaseNode, const std::string& database, CfgNode* fieldList,
                     bool copyAll, NodePtr* typeReports) {
    CfgNode* root = CfgTree::sm_settingsTree;
    NodePtr templates;
    {
        ScopedTreeLock lock(root);
        templates = LogDetailTemplates(root, database);
        if (typeReports) {
            CfgNode* type = root->FindChildPath({"databases", database, "type"});
            CfgNode* reports = type ? root->FindChildPath({"dbtype_reports", type->Value(), "reports"}) : nullptr;
            typeReports->reset(reports ? reports->CloneNodeIntoTree(nullptr, nullptr) : nullptr);
        }
    }
    CfgNode* logDetail = databaseNode->FindChildPath({"log_detail_report"}, true);
    if (!logDetail) throw std::bad_alloc();
    logDetail->DeleteChildren();
    if (AddValidReports(templates.get(), logDetail, fieldList, copyAll) != 0)
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Unable to AddValidBaseReports");
}

// Deletes the child `name` of `parent` when there is one.
void DeleteChild(CfgNode* parent, const std::string& name) {
    if (CfgNode* child = parent ? parent->FindChild(name) : nullptr) CfgNode::DeleteNode(&child);
}

// Drops the run counters that name neither a field of the role, a report
// of the database type, nor one of the user's own reports.
void PruneRunCounters(CfgNode* databaseNode, CfgNode* fieldList, const CfgNode* typeReports) {
    CfgNode* counters = databaseNode->FindChild("run_counters");
    if (!counters || !typeReports) return;
    const CfgNode* own = databaseNode->FindChild("reports");
    for (int i = counters->GetChildCount() - 1; i >= 0; --i) {
        CfgNode* counter = counters->GetChildByIndex(i);
        const std::string& name = counter->Name();
        if (NodeHasChildValue(fieldList, name) || typeReports->FindChild(name) ||
            (own && own->FindChild(name)))
            continue;
        CfgNode::DeleteNode(&counter);
    }
}

// Whether the database has the field a column or filter names; time
// fields, categories and the URL are the report engine's own.
bool DatabaseHasField(const CfgNode* databaseFields, const std::string& name) {
    return IsTimeFieldName(name) || name == kCategoriesText || name == kUrlField ||
           databaseFields->FindChild(name);
}

// The "filter.fieldfilters.<n>.fieldname" names of a report definition
// must all be fields of the role and of the database.
bool FilterFieldsAllowed(CfgNode* report, const CfgNode* dbfields, const CfgNode* fieldList,
                         const CfgNode* databaseFields) {
    CfgNode* filters = report->FindChildPath({"filter", "fieldfilters"});
    int index = 0;
    for (CfgNode* item = filters ? filters->GetFirstChild(index) : nullptr; item;
         item = filters->GetNextChild(index)) {
        const CfgNode* nameNode = item->FindChild("fieldname");
        if (!nameNode) continue;
        if (!DatabaseHasField(databaseFields, nameNode->Value())) return false;
    }
    return !fieldList || !FirstHiddenFilterField(dbfields, fieldList, report->FindChild("filter"));
}

// The columns of a saved report: every field must be the role's, and every
// string field the database's.
bool ColumnsAllowed(const CfgNode* columns, const CfgNode* fieldList, const CfgNode* dbfields,
                    const CfgNode* databaseFields) {
    int index = 0;
    for (CfgNode* column = columns->GetFirstChild(index); column; column = columns->GetNextChild(index)) {
        const CfgNode* field = column->FindChild("dbfield");
        if (!field) continue;
        const std::string& name = field->Value();
        if (fieldList && !FieldListAllows(dbfields, fieldList, name)) return false;
        if (IsStringField(dbfields, name) && !DatabaseHasField(databaseFields, name)) return false;
    }
    return true;
}

}  // namespace

bool IsTimeFieldName(const std::string& name) {
    for (const char* field : kTimeFieldNames)
        if (name == field) return true;
    return false;
}

bool NodeHasChildValue(const CfgNode* node, const std::string& text) {
    return node && node->FindChildByValue(text) != nullptr;
}

int AddValidReports(CfgNode* source, CfgNode* destination, CfgNode* fieldList, bool copyAll) {
    if (!source || !destination) return 1;
    int index = 0;
    if (copyAll) {
        for (CfgNode* report = source->GetFirstChild(index); report; report = source->GetNextChild(index))
            if (!destination->FindChild(report->Name()) && !report->CloneNodeIntoTree(destination, nullptr))
                throw std::bad_alloc();
        return 0;
    }
    NodePtr dbfields = CopyDbFields();
    if (!dbfields) return 1;
    for (CfgNode* report = source->GetFirstChild(index); report; report = source->GetNextChild(index)) {
        CfgNode* columns = report->FindChild("columns");
        if (!columns) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Unable to get columns in report: %s", report->Name().c_str());
            continue;
        }
        const CfgNode* type = report->FindChild("type");
        bool trimmable = type && type->Value() == "log_detail";
        NodePtr copy(report->CloneNodeIntoTree(nullptr, nullptr));
        if (!copy) throw std::bad_alloc();
        CfgNode* copyColumns = copy->FindChild("columns");
        bool acceptable = true;
        int at = 0;
        for (CfgNode* column = columns->GetFirstChild(at); column && acceptable;
             column = columns->GetNextChild(at)) {
            const CfgNode* field = column->FindChild("dbfield");
            if (!field) continue;
            const std::string& name = field->Value();
            if (name == kCategoriesText) trimmable = true;
            if (!fieldList || FieldListAllows(dbfields.get(), fieldList, name)) continue;
            if (!trimmable) {
                acceptable = false;
                break;
            }
            int c = 0;
            for (CfgNode* mine = copyColumns->GetFirstChild(c); mine; mine = copyColumns->GetNextChild(c)) {
                const CfgNode* own = mine->FindChild("dbfield");
                if (own && own->Value() == name) {
                    CfgNode::DeleteNode(&mine);
                    break;
                }
            }
        }
        if (!acceptable) continue;
        if (!trimmable && destination->FindChild(report->Name())) continue;
        // Attaching replaces a same-named child.
        if (!destination->AttachNode(copy.get())) throw std::bad_alloc();
        copy.release();
    }
    return 0;
}

void RemoveInvalidReports(CfgNode* reports, CfgNode* fieldList, const std::string& database) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!reports || !root) return;
    ScopedTreeLock lock(root);
    CfgNode* dbfields = root->FindChild("dbfields");
    CfgNode* databaseFields = root->FindChildPath({"databases", database, "database", "fields"});
    if (!dbfields || !databaseFields) return;
    CfgNode* parent = reports->GetParent();
    for (int i = reports->GetChildCount() - 1; i >= 0; --i) {
        CfgNode* report = reports->GetChildByIndex(i);
        const CfgNode* columns = report->FindChild("columns");
        // A definition without columns takes the user's log detail columns
        // when it runs: there is nothing to check.
        if (!columns) continue;
        const bool valid = FilterFieldsAllowed(report, dbfields, fieldList, databaseFields) &&
                           ColumnsAllowed(columns, fieldList, dbfields, databaseFields);
        const std::string name = report->Name();
        if (valid && name != kLogDetailName) continue;
        CfgNode::DeleteNode(&report);
        for (const char* list : kPerReportLists) DeleteChild(parent ? parent->FindChild(list) : nullptr, name);
    }
}

namespace {

// The role's "databases" node while a database exists to keep reports for;
// otherwise nullptr and *result is the caller's answer: 0 when no database
// exists at all (the node is gone), 1 when the node could not be made or the
// list not read.
CfgNode* RoleDatabases(CfgNode* role, const DatabaseList& list, int* result) {
    *result = 1;
    CfgNode* mine = role->FindChildPath({"databases"}, true);
    if (!mine) return nullptr;
    if (list.result == RC_SUCCESS) return mine;
    if (list.result == RC_NOT_FOUND) *result = 0;
    CfgNode::DeleteNode(&mine);
    return nullptr;
}

}  // namespace

int AdminUserInfoRole(CfgNode* role, CfgNode* databases) {
    DatabaseList list;
    int result = 0;
    CfgNode* mine = RoleDatabases(role, list, &result);
    if (!mine) return result;
    for (char** name = list.names; *name; ++name) {
        CfgNode* database = mine->FindChildPath({*name}, true);
        if (!database) return 1;
        if (databases && databases->FindChild(*name)) RefillLogDetail(database, *name, nullptr, true, nullptr);
    }
    return 0;
}

int ValidateUserInfoRole(CfgNode* role, CfgNode* definition, CfgNode* databases, bool copyAll) {
    CfgNode* map = definition ? definition->FindChild("databaseMap") : nullptr;
    CfgNode* entries = definition ? definition->FindChild("databases") : nullptr;
    DatabaseList list;
    int result = 0;
    CfgNode* mine = RoleDatabases(role, list, &result);
    if (!mine) return result;
    for (char** name = list.names; *name; ++name) {
        const CfgNode* mapped = map ? map->FindChild(*name) : nullptr;
        if (!mapped) {
            DeleteChild(mine, *name);
            continue;
        }
        CfgNode* fieldList = entries ? entries->FindChildPath({mapped->Value(), "fields"}) : nullptr;
        CfgNode* database = mine->FindChildPath({*name}, true);
        if (!database) return 1;
        if (!fieldList) return 1;
        if (CfgNode* reports = database->FindChild("reports")) RemoveInvalidReports(reports, fieldList, *name);
        if (!databases || !databases->FindChild(*name)) continue;
        NodePtr typeReports;
        RefillLogDetail(database, *name, fieldList, copyAll, &typeReports);
        if (!database->FindChildPath({"reports"}, true)) return 1;
        PruneRunCounters(database, fieldList, typeReports.get());
    }
    return 0;
}

bool PopulateUserInfo(const std::string& userNode, bool administrator) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root || !IsPlainNodeName(userNode)) return false;
    NodePtr definitions(GetRolesNode(nullptr));
    if (!definitions) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unable to find/create \"roles\"");
        return false;
    }
    CfgNode* databasesCopy = nullptr;
    if (DatabaseManager::CloneDatabase(nullptr, &databasesCopy) != RC_SUCCESS || !databasesCopy) {
        CfgNode::DeleteNode(&databasesCopy);
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unable to find/create \"databases\"");
        return false;
    }
    NodePtr databases(databasesCopy);
    NodePtr held(GetRolesNode(userNode.c_str()));

    NodePtr roles;
    {
        ScopedTreeLock lock(root);
        CfgNode* stored = root->FindChildPath({"user_info", userNode, "roles"});
        roles.reset(stored ? stored->CloneNodeIntoTree(nullptr, nullptr) : new CfgNode("roles", ""));
    }
    if (!roles) return false;

    if (administrator) {
        CfgNode* admin = roles->FindChildPath({kAdminUserInfoRole}, true);
        if (!admin || AdminUserInfoRole(admin, databases.get()) != 0) return false;
    } else {
        // An administrator no longer: the administrator's view goes.
        DeleteChild(roles.get(), kAdminUserInfoRole);
    }
    int index = 0;
    for (CfgNode* definition = definitions->GetFirstChild(index); definition;
         definition = definitions->GetNextChild(index)) {
        const std::string& name = definition->Name();
        if (name == kAdminUserInfoRole) continue;
        // An administrator works in "_admin" or in a role he holds: a role he
        // does not hold would be offered and then refused (the request
        // takes only held roles).
        if (!NodeHasChildValue(held.get(), name)) {
            DeleteChild(roles.get(), name);
            continue;
        }
        CfgNode* role = roles->FindChild(name);
        const bool added = role == nullptr;
        if (added && !(role = roles->AddNode(name.c_str(), ""))) throw std::bad_alloc();
        if (ValidateUserInfoRole(role, definition, databases.get(), false) != 0)
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, added ? "Unable to add role: %s" : "Unable to update role: %s",
                    name.c_str());
    }
    // A role that is no longer defined is no longer held.
    for (int i = roles->GetChildCount() - 1; i >= 0; --i) {
        CfgNode* role = roles->GetChildByIndex(i);
        if (role->Name() != kAdminUserInfoRole && !definitions->FindChild(role->Name()))
            CfgNode::DeleteNode(&role);
    }

    ScopedTreeLock lock(root);
    CfgNode* user = root->FindChildPath({"user_info", userNode}, true);
    if (!user) return false;
    // Every web API call rebuilds: only a change is written to disk.
    if (CfgNode* stored = user->FindChild("roles"); stored && stored->IsEqualNode(roles.get())) return true;
    if (!user->AttachNode(roles.get())) return false;
    roles.release();
    user->CommitNode();
    return true;
}

void GetMyRoleDatabases(WebRequest& request, HttpResponse& response) {
    const std::string user = request.m_szUserNode;
    const bool built = PopulateUserInfo(user, request.m_bAdmin);
    std::vector<std::pair<std::string, std::string>> pairs;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (built && root) {
        ScopedTreeLock lock(root);
        CfgNode* roles = root->FindChildPath({"user_info", user, "roles"});
        int r = 0;
        for (CfgNode* role = roles ? roles->GetFirstChild(r) : nullptr; role; role = roles->GetNextChild(r)) {
            CfgNode* databases = role->FindChild("databases");
            int d = 0;
            for (CfgNode* database = databases ? databases->GetFirstChild(d) : nullptr; database;
                 database = databases->GetNextChild(d))
                pairs.emplace_back(role->Name(), database->Name());
        }
    }
    ResponseJSONBuilder json(response);
    json.object().key("items").array();
    // Only the pairs a request naming them is granted (the database manager
    // must know the database, for one). Asked without the settings lock:
    // the check takes the database manager's.
    for (const auto& [role, database] : pairs) {
        WebRequestUser probe = request;
        if (SetRequestedRoleDatabase(&probe, role.c_str(), database.c_str()) != 0) continue;
        json.object()
            .key("role").append(role.c_str(), true)
            .key("database").append(database.c_str(), true)
            .key("user").append(user.c_str(), true)
            .endObject();
    }
    json.endArray().endObject();
}
