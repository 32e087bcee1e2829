// What a role may see of a database: the one rule every route applies to
// every field a request names (report columns, summary fields, sorts,
// ad-hoc and saved filters, field listings, value lists).
//
// A role's entry for a database (roles.<role>.databases.<entry>) lists in
// `fields` the names of the fields whose values the role may see. A field
// holding text from the log (dbfields.<field>.type "string", a dataset
// field or a string-bag field) is visible only when listed; the composed
// URL only when the role may see every part it is made of (scheme, host,
// path and query) or lists it itself; "categories_text" with the category
// field; time fields, counters and other numbers always (so does a name
// without a field definition, which names no field of a database).
#pragma once

#include <string>

class CfgNode;

// The role's entry for a database: the one its `databaseMap` names, else
// the one whose `database` child holds the handle; null when neither.
// The caller holds the settings-tree lock.
CfgNode* RoleDatabaseEntry(CfgNode* root, const std::string& role, const std::string& database);

// Whether a role whose field list is `fieldList` may see `field`, by the
// field definitions `dbfields`. A null field list sees no text field.
bool FieldListAllows(const CfgNode* dbfields, const CfgNode* fieldList, const std::string& field);

// The first `fieldname` of a filter definition's `fieldfilters` that the
// field list does not let through; null when there is none (or no filter).
const CfgNode* FirstHiddenFilterField(const CfgNode* dbfields, const CfgNode* fieldList,
                                      CfgNode* filter);

// A host report built for a role opens with the hosts' categories
// ("categories_text"): a role that may not see categories gets the report
// without that column rather than none. Only for a definition the caller
// owns (a detached copy).
void DropHiddenCategoryColumns(CfgNode* definition, const CfgNode* dbfields, const CfgNode* fieldList);

// FieldListAllows with the role's entry for the database; the role "_admin"
// sees everything. The caller holds the settings-tree lock.
bool RoleMayUseField(CfgNode* root, const std::string& role, const std::string& database,
                     const std::string& field);

// Whether a filter on `field` restricts the records a report reads: the
// record matcher compares value-list ids (dataset fields) and the hour's
// day of week and hour of day; a filter on any other field would pass
// every record. True when dbfields.<field>.filterable is "true".
bool FieldFilterHolds(const CfgNode* dbfields, const std::string& field);
