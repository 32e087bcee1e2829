// GET /api/listDatabases and /api/listFields: what a script may name in
// /api/create, as plain text, one name a line.
#include <strings.h>

#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"

namespace {

// Answers two plain-text listings, both settling format, content type, route settings and the
// user's rights before locking the settings tree. ListDatabases takes one of two walks: over all
// databases for the administrator's role, or over one role's entries after a membership check.
// ListFields loads the fields the role may use once and runs them through a table of sections,
// each a heading with a test, so one field can appear under several headings.
constexpr const char* kPlainText = "text/plain; charset=UTF-8";

[[noreturn]] void Refuse(const char* function, int status, const std::string& message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

// The text is passed as an argument and not as the format, so a percent sign in a label is written
// as it stands.
void WriteLine(HttpResponse& response, const std::string& text) {
    ResponsePrintf(response, "%s\n", text.c_str());
}

// The label of databases.<handle>, or null.
CfgNode* DatabaseLabel(CfgNode* databases, const std::string& handle) {
    if (handle.empty()) return nullptr;
    CfgNode* database = databases->FindChild(handle);
    return database ? database->FindChild("label") : nullptr;
}

// `lists` is a plain function pointer, so its lambdas cannot capture anything. A test sees only
// the field; the role was already applied by GetFields.
struct Section {
    const char* heading;
    bool (*lists)(const DatabaseField& field);
};

// Sections are written in this order. The tests repeat the rules /api/create applies to
// summarizeBy, columns and filters, so a rule changed there has to change here too; the counter
// test is IsValidColumn(false) written out.
const Section kSections[] = {
    {"Valid values for summarizeBy parameter:\n"
     "===================================================\n",
     [](const DatabaseField& f) { return f.HasFlag(kFieldDataset) || f.HasFlag(kFieldTimeBased); }},
    {"\n\nValid values for summarizeBy parameter (in Video Reports):\n",
     [](const DatabaseField& f) { return f.HasFlag(kFieldVideoDataset); }},
    {"\n\nValid values for summarizeBy (in Trend Reports):\n",
     [](const DatabaseField& f) { return f.HasFlag(kFieldTimeBased); }},
    {"\n\nValid values for columns parameter (in a Summary Report):\n",
     [](const DatabaseField& f) { return f.HasFlag(kFieldCounter); }},
    {"\n\nValid values for columns parameter (in a Detail Report):\n",
     [](const DatabaseField& f) { return f.IsValidColumn(true); }},
    {"\n\nValid values for filter parameter:\n",
     [](const DatabaseField& f) { return f.HasFlag(kFieldFilterable); }},
};

}  // namespace

void WebAPI::ListDatabases(WebRequest& request, HttpResponse& response) {
    const char* const function = "WebAPI::ListDatabases";
    ParseResponseFormat(request, response);
    response.SetContentType(kPlainText);
    CheckRouteSettings(request);
    std::string user;
    bool admin = false;
    ValidateUser(request, response, user, admin);

    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    CfgNode* databases = root ? root->FindChild("databases") : nullptr;
    if (!databases) Refuse(function, 500, "Could not read database list.");
    const std::string role = GetRequestParam(request, "role");
    // Matched in any letter case and finished before the lookup under the roles node, since this
    // role is not limited to entries of its own.
    if (strcasecmp(role.c_str(), kAdminRoleName) == 0) {
        if (!admin) Refuse(function, 401, "User does not have access to the admin role.");
        int i = 0;
        for (CfgNode* database = databases->GetFirstChild(i); database;
             database = databases->GetNextChild(i))
            if (CfgNode* label = database->FindChild("label")) WriteLine(response, label->Value());
        return;
    }
    // The request gives the role's label, while the membership check below takes the node's name,
    // so the node has to be found first.
    CfgNode* roleNode = ChildByLabel(root->FindChild(kRolesNode), role);
    // An unknown role and a role without a `databases` child both leave this null and get the same
    // 400.
    CfgNode* entries = roleNode ? roleNode->FindChild("databases") : nullptr;
    if (!entries)
        Refuse(function, 400, "Failed to list databases; Probable cause: Invalid role " + role);
    // Only a member lists a role's databases (administrators may name any).
    if (!admin && !UserHoldsRole(request.m_szUserNode, roleNode->Name()))
        Refuse(function, 401, "User does not have access to role: " + role);
    int i = 0;
    for (CfgNode* entry = entries->GetFirstChild(i); entry; entry = entries->GetNextChild(i)) {
        CfgNode* handle = entry->FindChild("database");
        // An entry without a handle, with a handle that matches no database, or whose database has
        // no label is passed over; the rest of the list is still written.
        if (CfgNode* label = handle ? DatabaseLabel(databases, handle->Value()) : nullptr)
            WriteLine(response, label->Value());
    }
}

void WebAPI::ListFields(WebRequest& request, HttpResponse& response) {
    ParseResponseFormat(request, response);
    response.SetContentType(kPlainText);
    CheckRouteSettings(request);
    std::string user, role, database;
    bool admin = false;
    ValidateAuthorization(request, response, user, admin, role, database);

    // Held until the last line is written, because the DatabaseField objects point into the tree
    // and each section reads their flags.
    ScopedTreeLock lock(CfgTree::sm_settingsTree);
    std::vector<DatabaseField> fields;
    DatabaseField::GetFields(fields, database, role);
    for (const Section& section : kSections) {
        // The heading is written even when no field passes its test, so a role with no usable
        // fields still gets all six headings.
        ResponsePrintf(response, "%s", section.heading);
        for (const DatabaseField& field : fields)
            if (section.lists(field)) WriteLine(response, field.GetName());
    }
}
