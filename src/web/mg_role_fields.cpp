// The role field rule (mg_role_fields.h).
#include "web/mg_role_fields.h"

#include "settings/mg_cfg_node.h"
#include "settings/mg_authenticate.h"
#include "web/mg_user_info.h"

namespace {

// FieldListAllows treats these two names as one right: a question about the first is answered by
// asking about the second, unless the field list names the first itself.
constexpr const char* kCategoriesText = "categories_text";
constexpr const char* kCategoryField = "sc_filter_category";
// What the composed URL shows.
constexpr const char* kUrlParts[] = {"cs_uri_scheme", "cs_host", "cs_uri_path", "cs_uri_query"};

bool Flag(const CfgNode* definition, const char* name, const char* value = "true") {
    // An absent child counts as not set, and the comparison is exact, so "True" or "1" does not
    // match the default "true". The definition itself must not be null.
    const CfgNode* child = definition->FindChild(name);
    return child && child->Value() == value;
}

}  // namespace

CfgNode* RoleDatabaseEntry(CfgNode* root, const std::string& role, const std::string& database) {
    CfgNode* entries = root ? root->FindChildPath({"roles", role, "databases"}) : nullptr;
    if (!entries) return nullptr;
    // The map may name an entry that is gone. The lookup then falls through to the scan below
    // instead of reporting no entry.
    if (CfgNode* index = root->FindChildPath({"roles", role, "databaseMap", database}))
        if (CfgNode* entry = entries->FindChild(index->Value())) return entry;
    int i = 0;
    for (CfgNode* entry = entries->GetFirstChild(i); entry; entry = entries->GetNextChild(i)) {
        const CfgNode* name = entry->FindChild("database");
        if (name && name->Value() == database) return entry;
    }
    return nullptr;
}

bool FieldListAllows(const CfgNode* dbfields, const CfgNode* fieldList, const std::string& field) {
    if (IsTimeFieldName(field)) return true;
    // Being listed wins over the definition, so this test must stay ahead of the type checks,
    // which would refuse a listed text field.
    if (NodeHasChildValue(fieldList, field)) return true;
    if (field == kCategoriesText) return FieldListAllows(dbfields, fieldList, kCategoryField);
    // Every field of a database has a definition; a name without one is no
    // field the report engine finds, and shows nothing.
    const CfgNode* definition = dbfields ? dbfields->FindChild(field) : nullptr;
    if (!definition) return true;
    if (Flag(definition, "type", "string") || Flag(definition, "dataset_field") ||
        Flag(definition, "string_bag_field"))
        return false;
    if (Flag(definition, "url_field")) {
        // Each part goes through the whole rule again, so one unlisted text part hides the URL: a
        // list with scheme, host and path but no query field is refused if the query is a string
        // field.
        for (const char* part : kUrlParts)
            if (!FieldListAllows(dbfields, fieldList, part)) return false;
    }
    return true;
}

const CfgNode* FirstHiddenFilterField(const CfgNode* dbfields, const CfgNode* fieldList,
                                      CfgNode* filter) {
    CfgNode* items = filter ? filter->FindChild("fieldfilters") : nullptr;
    int index = 0;
    for (CfgNode* item = items ? items->GetFirstChild(index) : nullptr; item; item = items->GetNextChild(index)) {
        // An item without a field name names nothing to check and is passed over.
        const CfgNode* name = item->FindChild("fieldname");
        if (name && !FieldListAllows(dbfields, fieldList, name->Value())) return name;
    }
    return nullptr;
}

void DropHiddenCategoryColumns(CfgNode* definition, const CfgNode* dbfields, const CfgNode* fieldList) {
    CfgNode* columns = definition ? definition->FindChild("columns") : nullptr;
    if (!columns || FieldListAllows(dbfields, fieldList, kCategoriesText)) return;
    int index = 0;
    for (CfgNode* column = columns->GetLastChild(index); column;) {
        // The neighbour is fetched before the deletion, since the deleted column can no longer
        // lead to it. Walking from the last column means a deletion touches only positions already
        // visited.
        CfgNode* previous = columns->GetPrevChild(index);
        const CfgNode* field = column->FindChild("dbfield");
        if (field && field->Value() == kCategoriesText) CfgNode::DeleteNode(&column);
        column = previous;
    }
}

bool RoleMayUseField(CfgNode* root, const std::string& role, const std::string& database,
                     const std::string& field) {
    // This comes before the null check, so the administrator role passes even without a settings
    // tree, while other roles are refused.
    if (role == kAdminRoleName) return true;
    if (!root) return false;
    const CfgNode* entry = RoleDatabaseEntry(root, role, database);
    // A role without an entry for the database passes a null list. It can then still use time
    // fields and numbers, but no text field.
    return FieldListAllows(root->FindChild("dbfields"), entry ? entry->FindChild("fields") : nullptr,
                           field);
}

bool FieldFilterHolds(const CfgNode* dbfields, const std::string& field) {
    const CfgNode* definition = dbfields ? dbfields->FindChild(field) : nullptr;
    // A field without a definition is not filterable, the opposite of FieldListAllows, which lets
    // such a name through.
    return definition && Flag(definition, "filterable");
}
