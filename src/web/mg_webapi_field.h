// The web API's view of the database fields: the definition node of one
// field (dbfields.<name>) with the tests a request's field names go
// through, the splitter of a request's name lists, and the map from field
// names to the labels a report's filter description shows.
//
// Field definitions are settings nodes: everything here reads them while
// the caller holds the settings-tree lock, and a DatabaseField is valid only
// as long as that lock is held.
#pragma once

#include <map>
#include <string>
#include <vector>

class CfgNode;

// Appends every maximal run of `text` without a character of `delimiters`
// to `out`, in order: runs of delimiters and delimiters at either end give
// no empty pieces; blanks are ordinary characters.
void TokenizeString(const std::string& text, std::vector<std::string>& out, const char* delimiters);

// The flags of a field definition; a flag is set when the child of that
// name holds exactly "true".
constexpr const char* kFieldDataset = "dataset_field";
constexpr const char* kFieldTimeBased = "time_based";
constexpr const char* kFieldVideoDataset = "video_dataset_field";
constexpr const char* kFieldCounter = "counter_field";
constexpr const char* kFieldStringBag = "string_bag_field";
constexpr const char* kFieldUrl = "url_field";
constexpr const char* kFieldFilterable = "filterable";

class DatabaseField {
public:
    // dbfields.<name>, found by exact name (the name is never parsed as a
    // path). None: HttpException 400 "Invalid column %s" with the name.
    explicit DatabaseField(const std::string& name);

    const std::string& GetName() const;
    bool HasFlag(const char* flag) const;
    // Whether the role may use the field in the database: the rule of every
    // route (RoleMayUseField); "_admin" uses every field.
    bool RoleHasAccess(const std::string& role, const std::string& database) const;
    // Whether the field may be a further column: of a summary report only
    // counters; of a detail report dataset, time, string-bag, counter and
    // URL fields and "date_time", never "cs_referer".
    bool IsValidColumn(bool detail) const;

    // The fields of the database (databases.<handle>.database.fields, in
    // their order) that the role may use; an empty role keeps them all.
    // Throws HttpException 500 "Could not read database list." without the
    // field list, 500 "Could not read field detail." for a field without a
    // definition.
    static void GetFields(std::vector<DatabaseField>& out, const std::string& database,
                          const std::string& role);

private:
    explicit DatabaseField(CfgNode* definition) : m_pNode(definition) {}
    CfgNode* m_pNode;
};

// Field name -> display label, for the filter description of web API
// reports. Filled once by InitFieldLabelMap (its first callers may race;
// one fills, all see the filled map) and never changed afterwards, so it is
// read without a lock.
const std::map<std::string, std::string>& FieldLabelMap();
void InitFieldLabelMap();
