// The web API's settings, credential, role and database checks, and the
// reply format of its refusals.
#include <cstdlib>
#include <cstring>

#include "core/mg_password.h"
#include "core/mg_utility.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"
#include "web/mg_request_parse.h"
#include "web/mg_user_info.h"
#include "web/mg_webapi.h"

namespace {

// Messages can hold labels sent by the caller, so the text is passed through "%s" and never used
// as a format. File and line are those of this helper; `function` tells which check refused.
[[noreturn]] void Refuse(const char* function, int status, const std::string& message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

// Compares database handles, not labels. A role without a `databases` node maps none, and an entry
// without a `database` child is skipped. The caller holds the tree lock.
bool RoleMapsDatabase(CfgNode* role, const std::string& database) {
    CfgNode* entries = role->FindChild("databases");
    if (!entries) return false;
    int i = 0;
    for (CfgNode* entry = entries->GetFirstChild(i); entry; entry = entries->GetNextChild(i)) {
        CfgNode* handle = entry->FindChild("database");
        if (handle && handle->Value() == database) return true;
    }
    return false;
}

// The array reference lets the compiler supply the field's size, so each request field is checked
// against its own length and an overlong handle is refused.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
    if (!CopyIntoField(field, text))
        Refuse("WebAPI::ValidateAuthorization", 500, "Role, database, or user handle too long.");
}

}  // namespace

// The match is exact and case-sensitive, and of several children with the same label the first in
// tree order wins. A null parent is accepted so that callers can pass the result of a failed
// lookup straight in.
CfgNode* ChildByLabel(CfgNode* parent, const std::string& label) {
    if (!parent) return nullptr;
    int i = 0;
    for (CfgNode* child = parent->GetFirstChild(i); child; child = parent->GetNextChild(i)) {
        CfgNode* text = child->FindChild("label");
        if (text && text->Value() == label) return child;
    }
    return nullptr;
}

bool UserHoldsRole(const char* userNode, const std::string& role) {
    // A detached copy, completed from the directory groups for LDAP users.
    CfgNode* roles = GetRolesNode(userNode);
    // Reduced to a bool before the copy is deleted, since the node found lies inside that copy.
    // `role` is a handle, not a label.
    const bool holds = roles && roles->FindChildByValue(role) != nullptr;
    CfgNode::DeleteNode(&roles);
    return holds;
}

WebAPISettings WebAPI::ReadSettings() {
    WebAPISettings settings;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    CfgNode* node = root ? root->FindChildPath({"preferences", "webapi"}, true) : nullptr;
    // Without a settings tree the struct's defaults apply, so the API is on but HTTPS is still
    // required.
    if (!node) return settings;
    // Each field is passed as its own default, which keeps the defaults in one place, the struct.
    node->GetChildValue(settings.enabled, "enabled", settings.enabled);
    node->GetChildValue(settings.requireAdmin, "requireAdmin", settings.requireAdmin);
    node->GetChildValue(settings.requireHttps, "requireHttps", settings.requireHttps);
    node->GetChildValue(settings.maxConcurrentReports, "maxConcurrentReports",
                        settings.maxConcurrentReports);
    return settings;
}

WebAPISettings WebAPI::CheckRouteSettings(const WebRequest& request) {
    const WebAPISettings settings = ReadSettings();
    // Tested before HTTPS: a disabled API reached over plain HTTP answers 401, not 400.
    if (!settings.enabled) Refuse("WebAPI::CheckRouteSettings", 401, kWebAPIDisabledText);
    if (settings.requireHttps && !request.m_pSsl)
        Refuse("WebAPI::CheckRouteSettings", 400, kWebAPIHttpsText);
    return settings;
}

void WebAPI::ValidateUser(WebRequest& request, HttpResponse&, std::string& user, bool& admin) {
    const std::string name = GetRequestParam(request, "username");
    const std::string password = GetRequestParam(request, "password");
    // Missing and wrong credentials both end in the same 401 without a message, so the reply does
    // not tell which it was.
    if (name.empty() || password.empty())
        throw HttpException(__FILE__, __LINE__, "WebAPI::ValidateUser").WithStatus(401);
    // The credentials alone decide: ::ValidateUser forgets first whatever a
    // session cookie of the same request made of the user fields.
    char* encoded = EncodePassword(password.c_str());
    // The leading :: selects the global function; without it the name would mean this class's own
    // method. A failed encoding skips the check and counts as an error code.
    const int result = encoded ? ::ValidateUser(&request, name.c_str(), encoded) : RC_OUT_OF_MEMORY;
    // Freed before the result is examined, because the refusal below leaves by exception.
    free(encoded);
    if (result != 0)
        throw HttpException(__FILE__, __LINE__, "WebAPI::ValidateUser").WithStatus(401);
    PopulateUserInfo(request.m_szUserNode, request.m_bAdmin);
    // From here on the user is known by the node the check filled in, not by the name typed in
    // `username`.
    user = request.m_szUserNode;
    admin = request.m_bAdmin;
}

void WebAPI::ValidateAuthorization(WebRequest& request, HttpResponse& response, std::string& user,
                                   bool& admin, std::string& role, std::string& database) {
    const char* const function = "WebAPI::ValidateAuthorization";
    // Credentials come first, so the messages below, which reveal whether a role or database
    // exists, are reached only by a user who has logged in.
    ValidateUser(request, response, user, admin);
    const std::string roleLabel = GetRequestParam(request, "role");
    if (roleLabel.empty()) Refuse(function, 400, "Missing required parameter role");

    CfgNode* root = CfgTree::sm_settingsTree;
    // Held to the end of the function, because roleNode and databaseNode point into the tree.
    ScopedTreeLock lock(root);
    // Stays null only for the built-in administrator role, which is how the mapping test further
    // down knows to let it through.
    CfgNode* roleNode = nullptr;
    if (admin && roleLabel == kAdminRoleName) {
        role = kAdminRoleName;
    } else {
        roleNode = ChildByLabel(root ? root->FindChild(kRolesNode) : nullptr, roleLabel);
        if (!roleNode) Refuse(function, 400, "Role not found: " + roleLabel);
        role = roleNode->Name();
        // An administrator may name a role without holding it, but that role must still map the
        // database below.
        if (!admin && !UserHoldsRole(request.m_szUserNode, role))
            Refuse(function, 401, "User does not have access to role: " + roleLabel);
    }
    const std::string databaseLabel = GetRequestParam(request, "database");
    if (databaseLabel.empty()) Refuse(function, 400, "Missing required parameter database");
    CfgNode* databaseNode =
        ChildByLabel(root ? root->FindChild("databases") : nullptr, databaseLabel);
    if (!databaseNode) Refuse(function, 400, "Database not found: " + databaseLabel);
    database = databaseNode->Name();
    if (roleNode && !RoleMapsDatabase(roleNode, database))
        Refuse(function, 401,
               "The role (" + roleLabel + ") does not have access to the database (" +
                   databaseLabel + ")");
    // The request takes on role and database only after the last access check, so a refusal above
    // leaves these two fields as they were.
    CopyField(request.m_szRole, role);
    CopyField(request.m_szDatabase, database);
    CopyField(request.m_szUserNode, user);
}

void WebAPI::ValidateAccess(const DatabaseField& field, const std::string& role,
                            const std::string& database) {
    // Returning normally means the field is allowed. Both arguments are handles, as
    // ValidateAuthorization delivers them.
    if (!field.RoleHasAccess(role, database))
        Refuse("WebAPI::ValidateAccess", 401,
               "Role does not have access to field " + field.GetName());
}

// Runs before the other checks of a route, since their refusals are written in the format set
// here. Matching is case-sensitive, so "XML" keeps the response's format, whereas
// WriteReportStatus treats such a value as plain.
void WebAPI::ParseResponseFormat(WebRequest& request, HttpResponse& response) {
    const std::string format = GetRequestParam(request, "responseFormat");
    if (format.empty() || format == "plain")
        response.m_nFormat = HEF_PLAIN;
    else if (format == "xml")
        response.m_nFormat = HEF_XML;
    else if (format == "html")
        response.m_nFormat = HEF_HTML;
}
