// DatabaseField, TokenizeString and the field label map.
#include "web/mg_webapi_field.h"

#include <cstring>
#include <mutex>

#include "core/mg_json_builder.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_role_fields.h"

namespace {

// Names from a request become checked handles on field definition nodes: construction looks the
// name up under dbfields and throws when it is absent, and the flag, role and column tests then
// read that node. GetFields comes from the other side, walking a database's field list and keeping
// what a role may use. No function here takes the settings-tree lock itself. The label map stands
// apart: it is filled once from the table below and handed out read-only.
std::map<std::string, std::string> g_labels;
std::once_flag g_labelsFilled;

const std::pair<const char*, const char*> kFieldLabels[] = {
    {"day_of_week", "Day of Week"},
    {"hour_of_day", "Hour of Day"},
    {"c_ip", "Client IP"},
    {"sc_status", "Status"},
    {"s_action", "Action"},
    {"cs_method", "Method"},
    {"cs_uri_scheme", "Protocol"},
    {"cs_host", "Site"},
    {"cs_username", "User"},
    {"cs_auth_group", "Group"},
    {"rs_content_type", "Content Type"},
    {"cs_user_agent", "User Agent"},
    {"sc_filter_result", "Verdict"},
    {"x_virus_id", "Malware"},
    {"sc_filter_category", "Category"},
    {"proxy_ip", "Log Source"},
    {"cs_uri_port", "Port"},
    {"search_term", "Search Term"},
};

// A missing child counts as unset, and the comparison is case-sensitive, so "True" or "1" does not
// set a flag.
bool IsTrue(CfgNode* node, const char* child) {
    CfgNode* flag = node->FindChild(child);
    return flag && flag->Value() == "true";
}

}  // namespace

void TokenizeString(const std::string& text, std::vector<std::string>& out,
                    const char* delimiters) {
    // With "|" as delimiter, "|a||b" gives "a" and "b": an empty position vanishes and later
    // pieces move up, so a piece's index counts non-empty pieces, not delimiters.
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        out.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = text.find_first_not_of(delimiters, end);
    }
}

DatabaseField::DatabaseField(const std::string& name) : m_pNode(nullptr) {
    CfgNode* root = CfgTree::sm_settingsTree;
    // An empty name skips the lookup and, like a missing tree, ends in the 400 below, so a
    // constructed object has a node to read.
    if (root && !name.empty()) m_pNode = root->FindChildPath({"dbfields", name});
    if (!m_pNode)
        throw HttpException(__FILE__, __LINE__, "DatabaseField::DatabaseField")
            .WithMessage(400, "Invalid column %s", name.c_str());
}

const std::string& DatabaseField::GetName() const {
    return m_pNode->Name();
}

bool DatabaseField::HasFlag(const char* flag) const {
    return IsTrue(m_pNode, flag);
}

bool DatabaseField::RoleHasAccess(const std::string& role, const std::string& database) const {
    return RoleMayUseField(CfgTree::sm_settingsTree, role, database, GetName());
}

bool DatabaseField::IsValidColumn(bool detail) const {
    if (!detail) return HasFlag(kFieldCounter);
    // Tested before the flags, so no flag can admit it; "date_time" below is the reverse case,
    // accepted with no flag set.
    if (GetName() == "cs_referer") return false;
    for (const char* flag :
         {kFieldDataset, kFieldTimeBased, kFieldStringBag, kFieldCounter, kFieldUrl})
        if (HasFlag(flag)) return true;
    return GetName() == "date_time";
}

void DatabaseField::GetFields(std::vector<DatabaseField>& out, const std::string& database,
                              const std::string& role) {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* fields =
        root ? root->FindChildPath({"databases", database, "database", "fields"}) : nullptr;
    if (!fields)
        throw HttpException(__FILE__, __LINE__, "DatabaseField::GetFields")
            .WithMessage(500, "Could not read database list.");
    // Collected apart from `out`, so a throw halfway through the list leaves the caller's vector
    // as it was.
    std::vector<DatabaseField> kept;
    int i = 0;
    for (CfgNode* field = fields->GetFirstChild(i); field; field = fields->GetNextChild(i)) {
        // Looked up here and not through the public constructor, because a listed field without a
        // definition is a fault of the settings (500), not of the request (400).
        CfgNode* definition = root->FindChildPath({"dbfields", field->Name()});
        if (!definition)
            throw HttpException(__FILE__, __LINE__, "DatabaseField::GetFields")
                .WithMessage(500, "Could not read field detail.");
        DatabaseField candidate(definition);
        if (role.empty() || candidate.RoleHasAccess(role, database)) kept.push_back(candidate);
    }
    out.insert(out.end(), kept.begin(), kept.end());
}

const std::map<std::string, std::string>& FieldLabelMap() {
    return g_labels;
}

void InitFieldLabelMap() {
    std::call_once(g_labelsFilled, [] {
        if (!g_labels.empty()) return;
        for (const auto& [name, label] : kFieldLabels) g_labels.emplace(name, label);
    });
}
