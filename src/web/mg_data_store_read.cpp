/*
 * Serves a settings node as the text the browser's data store reads. ServeMyDataStore takes the
 * query apart and fills a Writer; Serve picks the source by loadpath: a copy from the database
 * manager, a detached copy trimmed to the user, a merged report list, or the live tree under its
 * lock. The Writer then walks the chosen node recursively and appends to the reply buffer as it
 * goes, so text already written stays when a later step fails. The served node's version and
 * change time are left in the request, and children no newer than `since` are sent as a short
 * marker.
 */
#include "web/mg_data_store_read.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_data_store.h"
#include "web/mg_user_info.h"
#include "web/mg_web_server_info.h"

namespace {

using NodePtr = std::unique_ptr<CfgNode>;

// Appends to the reply. A buffer that cannot grow is journalled; the
// writer of the node it was on stops there and its parent goes on with the
// next child, so what is sent is the text up to the gap.
bool Put(SocketBuffer* out, const char* text) {
    if (SBAppend(out, text) == 0) return true;
    JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Error in AddItemToStore");
    return false;
}

bool PutString(SocketBuffer* out, const std::string& text) {
    const std::string quoted = "\"" + JsStringEscape(text.c_str()) + "\"";
    return Put(out, quoted.c_str());
}

// "name": for a member; nothing for an element of a VECTOR.
bool PutMemberName(SocketBuffer* out, const CfgNode* node, bool parentIsVector) {
    return parentIsVector || (PutString(out, node->Name()) && Put(out, ":"));
}

bool PutItemHead(SocketBuffer* out, const CfgNode* node) {
    return Put(out, "{_nodeName:") && PutString(out, node->Name());
}

bool IsVector(const CfgNode* node) { return node && node->GetNodeDatatype() == CFG_DT_VECTOR; }

// A node is deleted when its child `state` holds "delete". Writer::Skipped then leaves out the
// node and all below it.
bool IsMarkedDeleted(const CfgNode* node) {
    const CfgNode* state = node->FindChild("state");
    return state && state->Value() == "delete";
}

// A JSON number (no leading zeros, no sign but '-').
bool IsPlainNumber(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    // Consumes a run of digits and returns its length; zero means that a required digit is
    // missing.
    auto digits = [&] {
        const size_t from = i;
        while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
        return i - from;
    };
    if (i < n && text[i] == '-') ++i;
    const size_t start = i;
    const size_t whole = digits();
    // "0" and "0.5" get past this test; "-" has no digit and "007" has a leading zero, so both
    // fail.
    if (whole == 0 || (whole > 1 && text[start] == '0')) return false;
    if (i < n && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Text left over, as in "12px", means it is not a number.
    return i == n;
}

// The values that may stand unquoted in the reply. WriteStoreValue quotes a boolean or number
// field that holds something else, such as "yes" or nothing, so that the reply still parses.
bool IsBareLiteral(const std::string& text) {
    return text == "true" || text == "false" || IsPlainNumber(text);
}

// strtoll stops at the first character that is not a digit and gives 0 when there is none, so a
// null, empty or non-numeric date becomes the epoch.
int64_t StoredSeconds(const char* value) {
    return value ? int64_t(strtoll(value, nullptr, 10)) : 0;
}

// The state of one reply's walk. The form of a node follows its depth: 0 is the served node and
// becomes the items list, 1 is an item with its _nodeName, and from 2 on nodes are plain members
// or VECTOR elements. A served node whose child a holds the integer b = 1 gives
// {items:[{_nodeName:"a","b":1}]}; a childless a with the value 1 gives
// {_nodeName:"a",_nodeValue:1}.
struct Writer {
    WebRequest& request;
    SocketBuffer* out;
    bool filterOn;
    const char* includeList;
    // 0 turns the comparison off, and everything is written in full.
    uint64_t since;

    // The include list is tested at depth 1 only, so all levels under an included item are written
    // unless marked deleted.
    bool Skipped(const CfgNode* child, int depth) const {
        return (filterOn && depth == 1 && !CommaListContains(includeList, child->Name().c_str())) ||
               IsMarkedDeleted(child);
    }

    // With since 50, a child of version 50 is sent as "_u_" and one of version 51 in full. A
    // marked child is not descended into, so a change deeper down shows only if it also raised
    // this child's version.
    bool Unchanged(const CfgNode* child) const { return since != 0 && since >= child->GetVersion(); }

    // The children of `node` (at `depth`), in insertion order.
    void Children(const CfgNode* node, int depth, bool commaDue, bool namedMembers) {
        // commaDue starts true when the caller has already written something inside the same
        // braces, as after an item's _nodeName. Skipped children are passed over before the comma,
        // so they leave no stray one. When a comma or marker cannot be written the loop ends, and
        // the caller still tries to write its closing bracket.
        int i;
        for (CfgNode* child = node->GetFirstChild(i); child; child = node->GetNextChild(i)) {
            if (Skipped(child, depth + 1)) continue;
            if (commaDue && !Put(out, ",")) return;
            commaDue = true;
            if (!Unchanged(child)) {
                // A child that failed leaves its text so far; the next goes on.
                Item(child, depth + 1, namedMembers);
            } else if (!namedMembers) {
                if (!PutItemHead(out, child) || !Put(out, ", _nodeValue:\"_u_\"}")) return;
            } else if (!PutMemberName(out, child, IsVector(node)) || !Put(out, "\"_u_\"")) {
                return;
            }
        }
    }

    // The served node (null: nothing to serve).
    bool Top(const CfgNode* node) { return node ? Item(node, 0, false) : Put(out, "{items:[]}"); }

    // False means that the node was skipped or that text could not be added. Children has already
    // tested Skipped, so the test here serves the top node and direct calls through
    // AddItemToStore; a top node marked deleted writes nothing at all.
    bool Item(const CfgNode* node, int depth, bool namedMembers) {
        if (Skipped(node, depth)) return false;
        const bool isVector = IsVector(node);
        const bool parentIsVector = IsVector(node->GetParent());
        if (depth == 0) {
            // Set for the served node only. When a copy is served, these are the copy's own
            // version and time.
            request.m_nETag = node->GetVersion();
            request.m_tLastModified = node->GetChangeTime();
            if (!Put(out, "{items:[")) return false;
            Children(node, 0, false, namedMembers);
            return Put(out, "]}");
        }
        if (node->HasChildren()) {
            if (depth == 1) {
                if (!PutItemHead(out, node)) return false;
                // The elements of a VECTOR item are the item's value.
                if (isVector) {
                    if (!Put(out, ",_nodeValue:[")) return false;
                    Children(node, depth, false, true);
                    return Put(out, "]}");
                }
                Children(node, depth, true, true);
                return Put(out, "}");
            }
            // From depth 2 down, a VECTOR's children are written without their names: a VECTOR v
            // holding 1 and 2 becomes "v":[1,2].
            if (!PutMemberName(out, node, parentIsVector) || !Put(out, isVector ? "[" : "{")) return false;
            Children(node, depth, false, true);
            return Put(out, isVector ? "]" : "}");
        }
        if (namedMembers) {
            if (!PutMemberName(out, node, parentIsVector)) return false;
            return WriteStoreValue(node, out, depth) == 0;
        }
        if (!PutItemHead(out, node) || !Put(out, ",_nodeValue:")) return false;
        return WriteStoreValue(node, out, depth) == 0 && Put(out, "}");
    }
};

// ---- the branches ---------------------------------------------------------

// The rest of a loadpath after its first `count` elements ("" for none).
const char* RestAfter(const char* loadpath, size_t count) {
    // The result points into loadpath. "log_sources.assigned.x" gives "x" for a count of 2 and ""
    // for 3.
    const char* p = loadpath;
    for (size_t i = 0; i < count; ++i) {
        p = strchr(p, '.');
        if (!p) return "";
        ++p;
    }
    return p;
}

// A copy from the database manager of `base`, then the node at the rest of
// the loadpath inside it. `holder` owns the copy.
const CfgNode* FromManagerCopy(int (*clone)(const char*, uint64_t, CfgNode**), const char* base,
                               const char* rest, uint64_t since, NodePtr& holder) {
    CfgNode* copy = nullptr;
    if (clone(base, since, &copy) != 0 || !copy) return nullptr;
    // Owned before the lookup, so the copy is freed even when the rest of the path names nothing.
    // The returned pointer is valid only as long as holder keeps the copy.
    holder.reset(copy);
    return *rest ? FindStoreNode(copy, rest, false) : copy;
}

const CfgNode* DatabasesCopy(const char* loadpath, uint64_t since, NodePtr& holder) {
    const std::vector<std::string> elements = LoadpathElements(loadpath);
    // Serve compares only the first eight characters, so "databaseX" arrives here too and is
    // turned away by this full comparison.
    if (elements[0] != "databases") return nullptr;
    return FromManagerCopy(&DatabaseManager::CloneDatabasesNodeWithStatus, "databases",
                           RestAfter(loadpath, 1), since, holder);
}

const CfgNode* LogSourcesCopy(const char* loadpath, uint64_t since, NodePtr& holder) {
    const std::vector<std::string> elements = LoadpathElements(loadpath);
    if (elements[0] != "log_sources") return nullptr;
    if (elements.size() == 1)
        return FromManagerCopy(&DatabaseManager::CloneLogSourcesNodeWithStatus, "log_sources", "", since,
                               holder);
    for (const char* kind : {"assigned", "templates", "unassigned"})
        if (elements[1] == kind) {
            // For "log_sources.assigned.x.y" the manager copies "log_sources.assigned", and "x.y"
            // is then looked up inside that copy.
            const std::string base = std::string("log_sources.") + kind;
            return FromManagerCopy(&DatabaseManager::CloneLogSourcesNodeWithStatus, base.c_str(),
                                   RestAfter(loadpath, 2), since, holder);
        }
    return nullptr;
}

// A detached copy of the node at the loadpath, taken under the tree lock.
CfgNode* CopyOf(const char* loadpath) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return nullptr;
    ScopedTreeLock lock(root);
    const CfgNode* node = FindStoreNode(root, loadpath, false);
    // The copy has no parent and belongs to the caller, who can trim and write it after the lock
    // is released.
    return node ? node->CloneNodeIntoTree(nullptr, nullptr) : nullptr;
}

// Keeps only the children named by the user (their own entry).
void KeepOwnChild(CfgNode* node, const char* userNode) {
    // Runs from the last child to the first, so that a deletion can shift only children already
    // visited.
    int i;
    for (CfgNode* child = node->GetLastChild(i); child; child = node->GetPrevChild(i))
        if (child->Name() != userNode) delete child;
}

// The archive as one user may see it: their own entries in `guids`, and
// in `users` (the entry names by user) only their own list.
void KeepOwnArchiveEntries(CfgNode* archives, const char* userNode) {
    if (CfgNode* users = archives->FindChild("users")) KeepOwnChild(users, userNode);
    CfgNode* guids = archives->FindChild("guids");
    if (!guids) return;
    int i;
    for (CfgNode* entry = guids->GetLastChild(i); entry; entry = guids->GetPrevChild(i)) {
        // An entry without a `user` child cannot be matched to anyone and is removed as well.
        const CfgNode* user = entry->FindChild("user");
        if (!user || user->Value() != userNode) delete entry;
    }
}

// The database id of a merged report list path: the element after the
// last "databases" element before the final one. Empty when there is none.
std::string ReportListDatabase(const char* loadpath) {
    const std::vector<std::string> elements = LoadpathElements(loadpath);
    // "user_info.u1.databases.7.reports" gives "7". The size test asks for an element after the
    // id, so "user_info.u1.databases.7" gives "". Searching from the end keeps a user node that is
    // itself called "databases" from being taken for the marker.
    for (size_t i = elements.size(); i-- > 0;)
        if (elements[i] == "databases" && i + 2 < elements.size()) return elements[i + 1];
    return "";
}

// The user's own report or group list followed by the shared list of the
// database's type (a shared entry replaces a same-named own one), less the
// reports the role cannot run. Under the settings-tree lock.
void ServeMergedReportLists(Writer& writer, const char* loadpath, bool groups) {
    NodePtr combined(new CfgNode(kCombinedReportsRoot, ""));
    const std::string database = ReportListDatabase(loadpath);
    if (database.empty() || database.size() > kStoreDatabaseIdMax || !IsPlainNodeName(database))
        throw HttpException(__FILE__, __LINE__, "ServeMyDataStore").WithMessage(400, "Invalid database in request.");
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    const CfgNode* type = root ? root->FindChildPath({"databases", database, "type"}) : nullptr;
    if (!type)
        throw HttpException(__FILE__, __LINE__, "ServeMyDataStore").WithMessage(500, "Invalid database type.");
    const CfgNode* shared =
        root->FindChildPath({"dbtype_reports", type->Value(), groups ? "groups" : "reports"});
    // The user's own list comes first because a later AttachNode replaces a same-named child; in
    // the other order own entries would win. Either list may be missing.
    for (const CfgNode* list : {static_cast<const CfgNode*>(FindStoreNode(root, loadpath, false)), shared}) {
        if (!list) continue;
        int i;
        for (CfgNode* child = list->GetFirstChild(i); child; child = list->GetNextChild(i)) {
            // Cloned because combined frees what is attached to it, while the originals stay in
            // the settings tree.
            CfgNode* copy = child->CloneNodeIntoTree(nullptr, nullptr);
            if (!copy) throw std::bad_alloc();
            if (!combined->AttachNode(copy)) {
                delete copy;
                throw std::bad_alloc();
            }
        }
    }
    if (!groups && combined->HasChildren()) {
        // The role's databaseMap translates the database id: if entry 7 holds "3", the fields come
        // from the role's databases.3.fields. Without an entry for this database, the reports are
        // checked with null fields, provided the database has a field list of its own.
        CfgNode* role = root->FindChildPath({"roles", writer.request.m_szRole});
        const CfgNode* entry = role ? role->FindChildPath({"databaseMap", database}) : nullptr;
        if (entry) {
            if (CfgNode* fields = role->FindChildPath({"databases", entry->Value(), "fields"}))
                RemoveInvalidReports(combined.get(), fields, database);
        } else if (root->FindChildPath({"databases", database, "database", "fields"})) {
            RemoveInvalidReports(combined.get(), nullptr, database);
        }
    }
    // An empty result is passed as null: the text is the same {items:[]}, but the request's ETag
    // and modification time are not set from the temporary node.
    writer.Top(combined->HasChildren() ? combined.get() : nullptr);
}

// What a user who is not an administrator may not read at all: realms, and
// another user's user_info.
bool HiddenFromUser(const WebRequest& request, const std::vector<std::string>& elements) {
    // elements[0] is there even for an empty loadpath. A bare "user_info" is let through here, and
    // Serve trims it to the user's own entry.
    if (request.m_bAdmin) return false;
    if (elements[0] == "external_user_sources") return true;
    return elements[0] == "user_info" && elements.size() > 1 && elements[1] != request.m_szUserNode;
}

// The order of the branches matters: hidden paths are answered first, and the report and group
// lists are matched before the last branch, which would serve them without the shared entries.
// `copy` is declared outside the branches so that it lives until the writer is done with it.
void Serve(Writer& writer, const char* loadpath) {
    WebRequest& request = writer.request;
    const std::vector<std::string> elements = LoadpathElements(loadpath);
    NodePtr copy;
    const CfgNode* node = nullptr;
    if (!*loadpath || HiddenFromUser(request, elements)) {
        writer.Top(nullptr);
    } else if (strncmp(loadpath, "databases", 8) == 0) {
        writer.Top(DatabasesCopy(loadpath, writer.since, copy));
    } else if (strncmp(loadpath, "log_sources", 8) == 0) {
        writer.Top(LogSourcesCopy(loadpath, writer.since, copy));
    } else if (WildcardMatch("user_info.*.reports", loadpath, false) ||
               WildcardMatch("user_info.*.groups", loadpath, false)) {
        ServeMergedReportLists(writer, loadpath, WildcardMatch("user_info.*.groups", loadpath, false));
    } else if (elements[0] == "archives") {
        // The whole branch is copied and trimmed before the rest of the path is followed, so a
        // path to another user's entry in `guids` finds nothing. The copy is the archives node
        // itself, hence the nine characters of "archives." are cut off.
        copy.reset(CopyOf("archives"));
        if (copy && !request.m_bAdmin) KeepOwnArchiveEntries(copy.get(), request.m_szUserNode);
        if (copy) node = strncmp(loadpath, "archives.", 9) == 0 ? FindStoreNode(copy.get(), loadpath + 9, false)
                                                                : copy.get();
        writer.Top(node);
    } else if (strncmp(loadpath, "local_users", 11) == 0 || strncmp(loadpath, "ldap_users", 10) == 0 ||
               strcmp(loadpath, "user_info") == 0) {
        copy.reset(CopyOf(loadpath));
        if (copy && !request.m_bAdmin) KeepOwnChild(copy.get(), request.m_szUserNode);
        writer.Top(copy.get());
    } else {
        ServeSettingsSubtree(request, writer.out, loadpath, writer.filterOn, writer.includeList, writer.since);
    }
}

}  // namespace

int WriteStoreValue(const CfgNode* node, SocketBuffer* out, int depth) {
    const std::string& value = node->Value();
    bool ok;
    // Tested before the datatype, so a secret stored as a number is masked too. An empty secret
    // goes out empty, which lets the browser tell an unset one from a set one.
    if (IsStoreSecretLeaf(node)) {
        ok = PutString(out, value.empty() ? value : std::string(kSecretValueMask));
    } else {
        switch (node->GetNodeDatatype()) {
            case CFG_DT_BOOLEAN:
            case CFG_DT_INTEGER:
            case CFG_DT_REALNUM:
                ok = IsBareLiteral(value) ? Put(out, value.c_str()) : PutString(out, value);
                break;
            case CFG_DT_DATETIME:
                // From depth 3 down a date is a constructor call, above that the _type/_value
                // object. The three zeros in the format turn seconds into milliseconds without a
                // multiplication: 1700000000 gives new Date(1700000000000). Zero has its own
                // format, as it would otherwise print as 0000.
                if (depth >= 3) {
                    const int64_t seconds = StoredSeconds(value.c_str());
                    ok = SBPrint(out, seconds ? "new Date(%" PRId64 "000)" : "new Date(0)", seconds) == 0;
                    if (!ok) JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Error in AddItemToStore");
                } else {
                    char date[kStoreDateSize];
                    FormatStoreDate(value.c_str(), date, sizeof date);
                    ok = Put(out, date);
                }
                break;
            case CFG_DT_VECTOR:
                // Item writes the elements of a VECTOR with children itself and calls this only
                // for an empty one.
                ok = Put(out, "[]");
                break;
            default:
                ok = PutString(out, value);
                break;
        }
    }
    return ok ? 0 : -1;
}

void FormatStoreDate(const char* value, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    time_t seconds = time_t(StoredSeconds(value));
    struct tm utc;
    // gmtime_r fails when the year does not fit its field; the epoch is used then. A value of 0
    // gives {_type:"Date",_value:"1970-01-01T00:00:00.0Z"}.
    if (!gmtime_r(&seconds, &utc)) {
        seconds = 0;
        gmtime_r(&seconds, &utc);
    }
    char date[64];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is made
    // empty.
    if (strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S.0Z", &utc) == 0) date[0] = '\0';
    snprintf(buffer, size, "{_type:\"Date\",_value:\"%s\"}", date);
}

bool AddItemToStore(WebRequest& request, SocketBuffer* out, const CfgNode* node, int depth,
                    bool filterOn, const char* includeList, bool namedMembers, uint64_t since) {
    Writer writer{request, out, filterOn, includeList, since};
    // A null node is an empty items list at depth 0; deeper, nothing is written and the call still
    // succeeds.
    if (!node) return depth != 0 || writer.Top(nullptr);
    return writer.Item(node, depth, namedMembers);
}

void ServeSettingsSubtree(WebRequest& request, SocketBuffer* out, const char* loadpath, bool filterOn,
                          const char* includeList, uint64_t since) {
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    // Written straight from the live tree, so the lock is held until the last byte is appended. A
    // path that names nothing gives null and thus an empty items list.
    AddItemToStore(request, out, FindStoreNode(root, loadpath, false), 0, filterOn, includeList, false, since);
}

void ServeMyDataStore(WebRequest& request, HttpResponse& response) {
    char loadpath[kStoreLoadpathSize] = {};
    char since[kStoreSinceSize] = {};
    char include[kStoreIncludeSize] = {};
    const char* query = request.m_pszPath;
    GetFormField(query, "loadpath", loadpath, sizeof loadpath);
    GetFormField(query, "since", since, sizeof since);
    GetFormField(query, "include", include, sizeof include);
    uint64_t sinceValue = 0;
    // A `since` with anything but digits counts as 0, so the browser gets the full contents.
    if (since[0] && IsAllDigits(since)) sinceValue = strtoull(since, nullptr, 10);
    response.SetContentType("application/json");
    Writer writer{request, response.m_pBody, include[0] != '\0', include, sinceValue};
    Serve(writer, loadpath);
}
