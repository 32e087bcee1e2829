// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/mg_store_preferences_handler.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "ingest/mg_profile.h"
#include "services/mg_alert_event_processor.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_ssl.h"

namespace {

using Path = std::vector<std::string>;

// The sections that need checks or side effects of their own. Whatever else lies below
// "preferences" is kGeneral and is stored without a section check.
enum class Section { kGeneral, kPaths, kProtocols, kCloud, kAuditLog, kLogHours };

struct SectionPlace {
    Section section;
    Path path;  // below "preferences"
};
// No path here is the start of another, and they differ in their first element, so a posted place
// can match one entry at most. PlanPlace relies on that, as its search does not stop at the first
// match.
const SectionPlace kSections[] = {
    {Section::kPaths, {"paths"}},
    {Section::kProtocols, {"protocols"}},
    {Section::kCloud, {"cloud_download"}},
    {Section::kAuditLog, {"system_event_log"}},
    {Section::kLogHours, {"log", "processing", "log_hours_in_memory"}},
};

// PlanCloud demands all five in the node it checks, and ApplyCloud then looks each one up without
// a null test. A name added here becomes mandatory in both.
constexpr const char* kCloudChildren[] = {"enable", "username", "password", "directory",
                                          "frequency"};
constexpr const char* kLogHourChildren[] = {"log_table_min_age", "log_table_min_count",
                                            "log_table_target_count", "log_table_max_count"};

// Turns a path back into a settings path: {"log", "processing"} gives
// "preferences.log.processing", and an empty path gives "preferences" itself.
std::string Join(const Path& path) {
    std::string text = "preferences";
    for (const std::string& name : path) text += "." + name;
    return text;
}

// Compares whole elements, so "paths2" does not start with "paths". Equal paths start with each
// other.
bool StartsWith(const Path& whole, const Path& start) {
    if (start.size() > whole.size()) return false;
    for (size_t i = 0; i < start.size(); ++i)
        if (whole[i] != start[i]) return false;
    return true;
}

// A null node, a missing child and an empty value all read as "". Where the difference matters,
// the planners test for the child first.
std::string ChildText(CfgNode* node, const char* path) {
    std::string value;
    if (node) node->GetChildValue(value, path, "");
    return value;
}

bool HasChild(CfgNode* node, const char* path) {
    return node && node->FindPath(path, false);
}

// Lets two spellings of a directory compare equal: "/logs//" and "/logs" both give "/logs". A lone
// "/" becomes empty.
std::string WithoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The listeners a protocols node describes.
struct Ports {
    int http = 0;
    bool https = false;
    int httpsPort = 0;
    bool mgpTls = false;
    int mgp = 0;
    // Compares every field, mgpTls included, so turning TLS on or off for that listener counts as
    // a change even though PortsCollide never looks at it.
    bool operator==(const Ports&) const = default;
};

// A null node gives the defaults, so a first protocols section is compared with all ports 0 and
// TLS off. Only the exact text "enable" turns a TLS mode on.
Ports ReadPorts(CfgNode* protocols) {
    Ports ports;
    if (!protocols) return ports;
    protocols->GetChildValue(ports.http, "http.port", 0);
    ports.https = ChildText(protocols, "http.ssl.mode") == "enable";
    protocols->GetChildValue(ports.httpsPort, "http.ssl.port", 0);
    ports.mgpTls = ChildText(protocols, "mgp.ssl.mode") == "enable";
    protocols->GetChildValue(ports.mgp, "mgp.port", 0);
    return ports;
}

// Every collision journalled; true when there is one.
bool PortsCollide(const Ports& p) {
    bool collide = false;
    auto deny = [&collide](const char* listeners, int port) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                "Denied invalid configuration request with duplicate %s port number (%d).",
                listeners, port);
        collide = true;
    };
    // Without HTTPS its port is ignored: HTTP 80, HTTPS 80 and MG link 0 pass. An MG link port of
    // 0 takes part in no comparison.
    if (!p.https) {
        if (p.mgp != 0 && p.mgp == p.http) deny("HTTP and MG link", p.http);
        return collide;
    }
    // There is no test for 0 here, so with HTTPS on, two missing ports, both read as 0, count as a
    // collision. The three comparisons are independent: 443 for all three listeners journals three
    // denials.
    if (p.http == p.httpsPort) deny("HTTP and HTTPS", p.http);
    if (p.mgp != 0 && p.http == p.mgp) deny("HTTP and MG link", p.http);
    if (p.mgp != 0 && p.httpsPort == p.mgp) deny("HTTPS and MG link", p.httpsPort);
    return collide;
}

// What one post will do, worked out and checked before anything changes.
struct Plan {
    // Stays kGeneral unless PlanPlace finds a section. It selects the planner, the way of applying
    // and the effects on the running server, so the three switches must agree on it.
    Section section = Section::kGeneral;
    // May differ from the posted action: PlanPlace turns a change inside a section, even a delete,
    // into an update of the whole section.
    StoreAction what = StoreAction::kOther;
    Path place;  // the posted node below "preferences"
    std::string loadpath;
    // Owned by the plan until AttachTo hands it to the tree; a plan that fails on the way frees it
    // with itself.
    std::unique_ptr<CfgNode> node;    // what is stored (a section, or the posted node)
    std::string name;                 // the posted node's name
    std::string sectionPath;          // the section's settings path
    // A copy rather than a pointer, because the tree may change while no lock is held. Apply
    // compares it with the stored section before it changes anything.
    std::unique_ptr<CfgNode> before;  // the stored section when planned; null when missing
    std::string display;              // the acting user's display name
    // paths: running roots that move (index, new value, audit word)
    struct Root {
        int index;
        std::string value;
        const char* word;
    };
    // Holds only roots whose new value differs from the running one. Apply creates these
    // directories and RunEffects moves the roots.
    std::vector<Root> roots;
    // protocols
    Ports ports;
    // Set only when HTTPS is on with a certificate of its own. When false, applying a protocols
    // change removes the custom pair.
    bool installPair = false;
    std::string certFile, keyFile, keyPassword;
    // cloud_download
    bool cloudUnchanged = false;
    bool cloudCheck = false;
    std::string cloudUser, cloudPassword;
    // system_event_log
    int auditSwitch = 0;  // -1 switched off, 1 switched on
    // The state wanted after the change, whereas auditSwitch says whether that state is new.
    bool auditOn = false;
    bool auditMoved = false;
    // log hours
    unsigned minAge = 120, minCount = 2, target = 8, maxCount = 50;
};

// ---- planning (under the settings-tree lock) --------------------------------

bool PlanPaths(Plan& plan) {
    // Ties a child of "paths" to the running root it sets and to the word the audit entry uses for
    // it.
    struct RootName {
        const char* child;
        int index;
        const char* word;
    };
    static const RootName kRoots[] = {{"databases", RPT_DATABASES, "Databases default"},
                                      {"journal", RPT_JOURNAL, "Journal"},
                                      {"archive", RPT_ARCHIVE, "Archive default"}};
    // Deleting the whole section moves no running root: plan.roots stays empty, so RunEffects
    // finds nothing to do.
    if (plan.what == StoreAction::kDelete) return true;
    int i;
    for (CfgNode* child = plan.node->GetFirstChild(i); child; child = plan.node->GetNextChild(i)) {
        std::string value = child->Value();
        // Measured as the running root would hold it, so that every value
        // taken here can be applied, and a stored value posted back as read
        // passes again.
        if (!FitsRootPath(value)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to validate new path %s", value.c_str());
            return false;
        }
        // The slash is put into the node as well as the local copy, so the stored value and the
        // new root agree: "/data/db" becomes "/data/db/". The empty test must come first, as
        // back() needs a character.
        if (value.empty() || value.back() != '/') {
            value += '/';
            if (!child->SetNodeValue(value.c_str())) return false;
        }
        for (const RootName& root : kRoots) {
            if (child->Name() != root.child) continue;
            const char* running = GetRootPath(root.index);
            // With "/data/db/" running, a posted "/data/db" has its slash by now and compares
            // equal, so no move is planned. Children that name no root in the table are checked
            // and stored all the same.
            if (!running || value != running) plan.roots.push_back({root.index, value, root.word});
        }
    }
    return true;
}

bool PlanProtocols(Plan& plan) {
    CfgNode* posted = plan.node.get();
    plan.ports = ReadPorts(posted);
    // Collisions are refused only when the listeners change, so a stored set that already collides
    // does not block an edit of, say, the certificate paths.
    if (!(plan.ports == ReadPorts(plan.before.get())) && PortsCollide(plan.ports)) return false;
    bool useDefault = false;
    posted->GetChildValue(useDefault, "http.ssl.use_default_cert", false);
    // No pair to install when HTTPS is off or the default certificate is used; the missing file
    // paths then do not matter either.
    if (!plan.ports.https || useDefault) return true;
    plan.certFile = ChildText(posted, "http.ssl.cert_file");
    plan.keyFile = ChildText(posted, "http.ssl.key_file");
    plan.keyPassword = ChildText(posted, "http.ssl.password");
    if (plan.certFile.empty() || plan.keyFile.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Invalid protocols node missing SSL certificate paths");
        return false;
    }
    // SslFile builds a string straight from this root, which must not be null. Testing it here
    // protects InstallCustomPair, which does not test again.
    if (!GetRootPath(RPT_UTILITIES)) return false;
    plan.installPair = true;
    return true;
}

bool PlanCloud(Plan& plan) {
    CfgNode* posted = plan.node.get();
    CfgNode* stored = plan.before.get();
    // ApplyCloud moves values into an existing section and creates none, so without a stored one
    // the post cannot be carried out.
    if (!stored) {
        JOURNAL(JL_ALW, JS_WARN, JC_WEBSE, "Missing cloud_download node");
        return false;
    }
    for (const char* child : kCloudChildren) {
        if (posted->FindChild(child)) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Given incomplete cloud_download node");
        return false;
    }
    const CfgNode* storedFrequency = stored->FindChild("frequency");
    // The frequency is compared as a whole subtree, the other four children by value. A stored
    // section without a frequency always counts as changed.
    plan.cloudUnchanged =
        storedFrequency && storedFrequency->IsEqualNode(posted->FindChild("frequency"));
    for (const char* child : {"enable", "username", "password", "directory"})
        if (CompareChildValues(stored, posted, child) != 0) plan.cloudUnchanged = false;
    bool enable = false;
    posted->GetChildValue(enable, "enable", false);
    // The credentials are tried only when something changed and the download is enabled; a
    // disabled set is stored without a check.
    plan.cloudCheck = !plan.cloudUnchanged && enable;
    plan.cloudUser = ChildText(posted, "username");
    // KeepStoredSecrets has already run on this node in PlanPlace, so a password posted back
    // masked is the stored one by now.
    plan.cloudPassword = ChildText(posted, "password");
    return true;
}

bool PlanAuditLog(Plan& plan) {
    CfgNode* posted = plan.node.get();
    CfgNode* stored = plan.before.get();
    if (!HasChild(stored, "enable_audit_log") || !posted->FindChild("enable_audit_log")) {
        JOURNAL(JL_ALW, JS_WARN, JC_WEBSE, "Missing system_event_log.enable_action_log node");
        return false;
    }
    // Only a changed value has to be "true" or "false". Stored "true" with posted "false" gives
    // auditSwitch -1, the reverse gives 1, and equal texts leave it 0.
    const std::string now = ChildText(posted, "enable_audit_log");
    if (now != ChildText(stored, "enable_audit_log")) {
        if (now == "false") {
            plan.auditSwitch = -1;
        } else if (now == "true") {
            plan.auditSwitch = 1;
        } else {
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                    "Invalid option for system_event_log.enable_action_log node: %s", now.c_str());
            return false;
        }
    }
    plan.auditOn = now == "true";
    if (!HasChild(stored, "directory") || !posted->FindChild("directory")) {
        JOURNAL(JL_ALW, JS_WARN, JC_WEBSE, "Missing system_event_log.directory node");
        return false;
    }
    const std::string directory = ChildText(posted, "directory");
    // The audit log holds its directory as a root is held.
    static_assert(kAuditDirectorySize == kRootPathBufferSize);
    if (!FitsRootPath(directory)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to validate new path %s", directory.c_str());
        return false;
    }
    // Only the trailing slashes are ignored: "/logs" to "/logs/" is no move, so the running log is
    // not closed and opened again for it.
    plan.auditMoved = WithoutTrailingSlashes(directory) !=
                      WithoutTrailingSlashes(ChildText(stored, "directory"));
    return true;
}

bool PlanLogHours(Plan& plan, CfgNode* root) {
    CfgNode* posted = plan.node.get();
    // All four are required, so that the order check below works on one complete set of numbers.
    for (const char* child : kLogHourChildren) {
        if (posted->FindChild(child)) continue;
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE,
                "Failed updating 'log.processing.log_hours_in_memory' -- missing one or more of: "
                "'log_table_min_age', 'log_table_min_count', 'log_table_target_count', "
                "'log_table_max_count'");
        return false;
    }
    posted->GetChildValue(plan.minAge, "log_table_min_age", 120u);
    posted->GetChildValue(plan.minCount, "log_table_min_count", 2u);
    posted->GetChildValue(plan.target, "log_table_target_count", 8u);
    posted->GetChildValue(plan.maxCount, "log_table_max_count", 50u);
    // Equal bounds pass. 2, 8, 50 is accepted; 2, 60, 50 is refused because the target lies above
    // the maximum.
    if (plan.minCount > plan.target || plan.minCount > plan.maxCount ||
        plan.target > plan.maxCount) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE,
                "Failed updating 'log.processing.log_hours_in_memory' -- new log hour boundaries "
                "are NOT ordered "
                "properly -- they must relate to one another as follows (min <= target <= max): %u "
                "<= %u <= %u",
                plan.minCount, plan.target, plan.maxCount);
        return false;
    }
    // Apply looks this parent up without creating it, so its absence is reported here, before the
    // change gets that far.
    if (!FindStoreNode(root, "preferences.log.processing", false)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Target node 'log.processing' NOT FOUND");
        return false;
    }
    return true;
}

// The section the post falls in, and the node to check and store for it:
// the posted node itself, the stored section with the posted node in its
// place, or the section found inside the posted node.
bool PlanPlace(Plan& plan, CfgNode* root, CfgNode** slot) {
    CfgNode* posted = *slot;
    const SectionPlace* found = nullptr;
    // Matches in both directions: a place at or inside a section, such as paths.journal, and a
    // place above one, such as "log", which contains the log hours.
    for (const SectionPlace& place : kSections)
        if (StartsWith(plan.place, place.path) || StartsWith(place.path, plan.place))
            found = &place;
    if (!found) {
        // Taking the node empties the caller's slot, so each node has one owner. From here on a
        // failure frees it along with the plan.
        plan.node.reset(*slot);
        *slot = nullptr;
        return KeepStoredSecrets(plan.node.get(),
                                 FindStoreNode(root, Join(plan.place).c_str(), false));
    }
    // Also refuses the delete of a node inside or above a section, such as protocols.http or
    // "log". Below "paths" a delete goes on.
    if (plan.what == StoreAction::kDelete && found->section != Section::kPaths) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Refused delete of %s", Join(plan.place).c_str());
        return false;
    }
    const std::string sectionPath = Join(found->path);
    CfgNode* stored = FindStoreNode(root, sectionPath.c_str(), false);
    if (stored) {
        // Cloned before any secret is filled in or any change made, so it shows the section
        // exactly as it was stored under this lock.
        plan.before.reset(stored->CloneNodeIntoTree(nullptr, nullptr));
        if (!plan.before) return false;
    }
    plan.section = found->section;
    plan.sectionPath = sectionPath;
    // A section is stored in the place of the stored one.
    plan.loadpath = Join(Path(found->path.begin(), found->path.end() - 1));
    plan.name = found->path.back();
    if (plan.place.size() < found->path.size()) {
        // A node above the section (the log hours): the section is taken
        // from inside it and the rest of it is not stored; without it the
        // post is stored as it is.
        Path rest(found->path.begin() + long(plan.place.size()), found->path.end());
        // With "log" posted, rest is {"processing", "log_hours_in_memory"} and the walk goes down
        // through both. One missing step leaves inside null for the remainder.
        CfgNode* inside = posted;
        for (const std::string& name : rest) inside = inside ? inside->FindChild(name) : nullptr;
        if (!inside) {
            // Stored as posted, keeping the stored section in it.
            CfgNode* at = posted;
            for (size_t i = 0; at && i + 1 < rest.size(); ++i)
                at = at->FindChildPath({rest[i]}, true);
            if (!at) return false;
            // The posted node will be attached at a place above the stored section, so the copy is
            // put inside it first to keep those settings. AttachNode does not free a node it
            // refuses, hence the delete.
            if (plan.before) {
                CfgNode* copy = plan.before.release();
                if (!at->AttachNode(copy)) {
                    delete copy;
                    return false;
                }
            }
            // Back to a general change: no section planner runs and Apply makes no comparison. The
            // load path and the name must therefore point at the posted place again instead of the
            // section.
            plan.section = Section::kGeneral;
            plan.before.reset();
            plan.loadpath = Join(Path(plan.place.begin(), plan.place.end() - 1));
            plan.name = posted->Name();
            plan.node.reset(*slot);
            *slot = nullptr;
            return KeepStoredSecrets(plan.node.get(),
                                     FindStoreNode(root, Join(plan.place).c_str(), false));
        }
        // Detached so that the plan alone owns the section. The rest of the posted node stays in
        // the caller's slot.
        plan.node.reset(inside->DetachNode());
    } else if (plan.place.size() > found->path.size()) {
        // A node inside the section: checked as the whole section with the
        // change in it.
        plan.node.reset(plan.before
                            ? plan.before->CloneNodeIntoTree(nullptr, nullptr)
                            : CfgNode::CreateNode(
                                  found->path.back().c_str(), "", nullptr,
                                  Join(Path(found->path.begin(), found->path.end() - 1)).c_str()));
        if (!plan.node) return false;
        CfgNode* parent = plan.node.get();
        // For protocols.http.port the walk starts behind "protocols", enters "http", creating it
        // if needed, and stops there, since the last element is the posted node itself.
        for (size_t i = found->path.size(); parent && i + 1 < plan.place.size(); ++i)
            parent = parent->FindChildPath({plan.place[i]}, true);
        if (!parent) return false;
        if (plan.what == StoreAction::kDelete) {
            // Works on the copy, not on the tree. A child that is not there gives null, which
            // delete accepts, so the section is then stored unchanged.
            delete parent->FindChild(posted->Name());
        } else {
            // On failure the slot still holds the posted node and the caller keeps it; on success
            // the copy owns it and the slot is cleared.
            if (!parent->AttachNode(posted)) return false;
            *slot = nullptr;
        }
        // What gets stored is the whole section with one change in it, so even a delete of
        // paths.journal is an update from here on.
        plan.what = StoreAction::kUpdate;
    } else {
        plan.node.reset(*slot);
        *slot = nullptr;
    }
    return KeepStoredSecrets(plan.node.get(), stored);
}

// Runs under the lock and changes nothing in the settings tree; it may, however, take the posted
// node out of the slot even when it fails later. PlanPlace must come before the section planners,
// as they read plan.node and plan.before.
bool MakePlan(WebRequest& request, StoreAction what, CfgNode** slot, const char* loadpath,
              Plan& plan) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    Path elements = LoadpathElements(loadpath);
    if (elements.front() != "preferences") return false;
    elements.erase(elements.begin());
    // The place includes the posted node: load path "preferences.log.processing" with node
    // "log_hours_in_memory" gives three elements, which is exactly the log hours section.
    elements.push_back((*slot)->Name());
    // Checked before any lookup, because Join glues these elements together with dots again and
    // some of them may become names of new nodes.
    for (const std::string& element : elements)
        if (!IsPlainNodeName(element)) return false;
    plan.what = what;
    plan.place = elements;
    plan.loadpath = loadpath;
    plan.name = (*slot)->Name();
    // Read while the lock is held, since the audit entries are written after it has been released.
    plan.display = ActingUserDisplayName(request);
    if (!PlanPlace(plan, root, slot)) return false;
    switch (plan.section) {
        case Section::kGeneral:
            return true;
        case Section::kPaths:
            return PlanPaths(plan);
        case Section::kProtocols:
            return PlanProtocols(plan);
        case Section::kCloud:
            return PlanCloud(plan);
        case Section::kAuditLog:
            return PlanAuditLog(plan);
        case Section::kLogHours:
            return PlanLogHours(plan, root);
    }
    return false;
}

// ---- the slow checks (no lock held) ------------------------------------------

bool SlowChecks(const Plan& plan) {
    // Works on the plan's own copies alone, so a slow file or network check keeps nobody waiting
    // for the settings tree. Zero is the only result that lets a pair or an account through.
    if (plan.installPair) {
        const int result = ValidateSSLKeyPair(plan.certFile.c_str(), plan.keyFile.c_str(),
                                              plan.keyPassword.c_str());
        if (result != 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Validation error %d for SSL keypair '%s' and '%s'",
                    result, plan.certFile.c_str(), plan.keyFile.c_str());
            return false;
        }
    }
    if (plan.cloudCheck &&
        DatabaseManager::ValidateCloudAuth(plan.cloudUser.c_str(), plan.cloudPassword.c_str()) != 0)
        return false;
    return true;
}

// ---- applying (under the settings-tree lock) ---------------------------------

std::string SslFile(const char* name) {
    // Adds no separator between the parts and needs a root that is not null; both users of it have
    // that settled beforehand.
    return std::string(GetRootPath(RPT_UTILITIES)) + kSslDirectoryName + name;
}

// The results of the removals are not looked at, so it can also be called when no custom pair is
// installed.
void RemoveCustomPair() {
    if (!GetRootPath(RPT_UTILITIES)) return;
    MgxFile_Remove(SslFile(kSslCustomCertName).c_str());
    MgxFile_Remove(SslFile(kSslCustomKeyName).c_str());
}

// Both files are copied beside their places first (synced, links refused;
// the certificate keeps its source's mode, the private key is readable by
// the server's user alone) and then renamed over them, so a failed copy
// leaves the pair that was installed.
bool InstallCustomPair(const Plan& plan) {
    const std::string cert = SslFile(kSslCustomCertName);
    const std::string key = SslFile(kSslCustomKeyName);
    const std::string certCopy = cert + ".new";
    const std::string keyCopy = key + ".new";
    auto dropCopies = [&] {
        MgxFile_Remove(certCopy.c_str());
        MgxFile_Remove(keyCopy.c_str());
    };
    dropCopies();  // left by an earlier failure
    if (!MgxFile_CopySynced(plan.certFile.c_str(), certCopy.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to copy SSL certificate from '%s'",
                plan.certFile.c_str());
        dropCopies();
        return false;
    }
    // The order of the conditions matters: evaluation stops at the first failure, so neither
    // installed file is replaced before both copies are complete.
    if (!MgxFile_CopySynced(plan.keyFile.c_str(), keyCopy.c_str(), kSslPrivateKeyMode) ||
        !MgxFile_RenameReplace(certCopy.c_str(), cert.c_str()) ||
        !MgxFile_RenameReplace(keyCopy.c_str(), key.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to copy SSL key from '%s'",
                plan.keyFile.c_str());
        dropCopies();
        return false;
    }
    return true;
}

// The plan lets go of the node only after the tree has taken it. On failure it still owns the node
// and frees it later, so there is neither a leak nor a double delete.
bool AttachTo(CfgNode* parent, Plan& plan) {
    if (!parent || !parent->AttachNode(plan.node.get())) return false;
    plan.node.release();
    return true;
}

// Stores general nodes and also the "paths" section; for both, PlanPlace has set the load path and
// name to match. Missing parents are created.
bool ApplyGeneral(CfgNode* root, Plan& plan) {
    CfgNode* parent = FindStoreNode(root, plan.loadpath.c_str(), true);
    if (!parent) return false;
    const char* name = plan.name.c_str();
    switch (plan.what) {
        case StoreAction::kAdd:
            if (!AttachTo(parent, plan)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add preferences.%s node", name);
                return false;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Added preferences.%s node", name);
            break;
        case StoreAction::kUpdate:
            if (!AttachTo(parent, plan)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update preferences.%s node", name);
                return false;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated preferences.%s node", name);
            break;
        case StoreAction::kDelete:
            // Deleting a node that is not there succeeds without a journal line, and the parent is
            // committed all the same.
            if (CfgNode* child = parent->FindChild(plan.name)) {
                delete child;
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Deleted preferences.%s node", name);
            }
            break;
        case StoreAction::kOther:
            return false;
    }
    // The result of the commit is not passed on: once the tree in memory has changed, the change
    // counts as made.
    parent->CommitNode();
    return true;
}

bool ApplyCloud(CfgNode* root, Plan& plan) {
    CfgNode* stored = FindStoreNode(root, "preferences.cloud_download", false);
    if (!stored) return false;
    if (!plan.cloudUnchanged) {
        // The five children move one at a time into the stored section, so other children it may
        // have are kept, which replacing the section would not do.
        for (const char* name : kCloudChildren) {
            CfgNode* child = plan.node->FindChild(name);
            // The child leaves the plan's node before it joins the stored one, so that it never
            // has two owners. Between the two steps nobody owns it, hence the delete when
            // attaching fails.
            child->DetachNode();
            if (!stored->AttachNode(child)) {
                delete child;
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update cloud_download node");
                break;
            }
        }
    }
    stored->CommitNode();
    return true;
}

bool Apply(CfgNode* root, Plan& plan) {
    if (plan.section == Section::kGeneral) return ApplyGeneral(root, plan);
    // A section checked without the lock must still be what was checked.
    const std::string& sectionPath = plan.sectionPath;
    CfgNode* now = FindStoreNode(root, sectionPath.c_str(), false);
    // The lock was released for the slow checks, so another request may have changed the section.
    // Appearing, disappearing and any difference in content all refuse the change; otherwise this
    // post would overwrite settings it was never checked against.
    if (bool(now) != bool(plan.before) || (now && !now->IsEqualNode(plan.before.get()))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                "Settings %s changed while the change was checked; not applied",
                sectionPath.c_str());
        return false;
    }
    CfgNode* preferences = FindStoreNode(root, "preferences", true);
    switch (plan.section) {
        case Section::kPaths:
            if (plan.what == StoreAction::kDelete) return ApplyGeneral(root, plan);
            // The directories are made before anything is stored, so when one cannot be created
            // the settings and the running roots stay as they were.
            for (const Plan::Root& moved : plan.roots) {
                if (MgxDir_CreatePath(moved.value.c_str())) continue;
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to validate new path %s",
                        moved.value.c_str());
                return false;
            }
            return ApplyGeneral(root, plan);
        case Section::kProtocols: {
            // The files go in before the settings that rely on them; if they cannot be installed,
            // the stored protocols section is left untouched.
            if (plan.installPair && !InstallCustomPair(plan)) return false;
            const bool add = plan.what == StoreAction::kAdd;
            if (!AttachTo(preferences, plan)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                        add ? "Failed to add protocols node" : "Failed to update protocols node");
                if (plan.installPair) RemoveCustomPair();
                return false;
            }
            if (add)
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Added protocols node");
            else
                JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Updated protocols node");
            // A protocols change that installs no pair of its own leaves none.
            if (!plan.installPair) RemoveCustomPair();
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE,
                    "Modified server protocol settings: HTTP (%d) HTTPS (%s:%d) MG link (%d)",
                    plan.ports.http, plan.ports.https ? "enable" : "disable", plan.ports.httpsPort,
                    plan.ports.mgp);
            preferences->CommitNode();
            return true;
        }
        case Section::kCloud:
            return ApplyCloud(root, plan);
        case Section::kAuditLog:
            if (!AttachTo(preferences, plan)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update preferences.%s node",
                        "system_event_log");
                return false;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated preferences.%s node", "system_event_log");
            preferences->CommitNode();
            return true;
        case Section::kLogHours: {
            // Nothing is created here: PlanLogHours required this parent, and AttachTo refuses a
            // null one if it has gone since.
            CfgNode* processing = FindStoreNode(root, "preferences.log.processing", false);
            if (!AttachTo(processing, plan)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE,
                        "Failed to change 'log.processing.log_hours_in_memory'");
                return false;
            }
            processing->CommitNode();
            return true;
        }
        case Section::kGeneral:
            break;
    }
    return false;
}

// ---- what the running server takes over (no lock held) ----------------------

void RunEffects(const WebRequest& request, const Plan& plan) {
    // Runs after the settings are stored and committed. A failure here is at most journalled; it
    // neither undoes the change nor alters the handler's answer of 0.
    const char* user = request.m_szUserNode;
    const char* display = plan.display.c_str();
    switch (plan.section) {
        case Section::kPaths:
            for (const Plan::Root& moved : plan.roots) {
                // Planned to fit: a root that cannot move is not reported moved.
                if (!SetRootPath(moved.index, moved.value.c_str())) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to validate new path %s",
                            moved.value.c_str());
                    continue;
                }
                AUDIT(AUDIT_ADM011, display, user, moved.word);
                if (moved.index == RPT_DATABASES) QueueAlertCommand_RefreshResources();
                // Comes after SetRootPath, so the journal is reloaded with its new root already in
                // force.
                if (moved.index == RPT_JOURNAL) Journal::ReloadJournalFile();
            }
            break;
        case Section::kCloud:
            if (!plan.cloudUnchanged) DatabaseManager::LoadCloudDownloadTask();
            break;
        case Section::kAuditLog:
            if (plan.auditSwitch < 0) {
                // Written before the log closes, since afterwards there is no open log to take it.
                // Switching on is the mirror image: the log opens first and ADM009 follows.
                AUDIT(AUDIT_ADM008, display, user);
                Syslog::DisableAuditLog();
            }
            if (plan.auditMoved) {
                // The directory is taken while the file is closed; the log
                // opens again there only when it is on.
                if (plan.auditSwitch == 0 && plan.auditOn) Syslog::DisableAuditLog();
                Syslog::SetDirName();
            }
            // For a log that stays on and moves, the sequence is disable, take the directory,
            // enable, then audit the move. One that stays off takes the directory and is not
            // opened.
            if (plan.auditOn && (plan.auditSwitch > 0 || plan.auditMoved)) Syslog::EnableAuditLog();
            if (plan.auditSwitch > 0) AUDIT(AUDIT_ADM009, display, user);
            if (plan.auditMoved) AUDIT(AUDIT_ADM011, display, user, "Audit Log");
            break;
        case Section::kLogHours:
            if (DatabaseManager::AdjustAllLogTables(int(plan.maxCount), int(plan.target),
                                                    int(plan.minAge)))
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE,
                        "Updated 'log_hours_in_memory' changes reflecting: hours-age-min (%u), "
                        "hours_per_db_min (%u), "
                        "hours_per_db_tar (%u), hours_per_db_max (%u)",
                        plan.minAge, plan.minCount, plan.target, plan.maxCount);
            else
                JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE,
                        "Failed to update 'log_hours_in_memory' changes reflecting: hours-age-min "
                        "(%u), "
                        "hours_per_db_min (%u), hours_per_db_tar (%u), hours_per_db_max (%u)",
                        plan.minAge, plan.minCount, plan.target, plan.maxCount);
            break;
        // Neither has anything to take over here; a protocols change ends with the stored settings
        // and the certificate files.
        case Section::kGeneral:
        case Section::kProtocols:
            break;
    }
}

}  // namespace

// Works in four steps: plan under the lock, slow checks without it, apply under it again, then
// effects on the running server without it. Each step runs only if the one before succeeded, and
// up to Apply nothing in the settings tree or on disk changes. The posted node may already have
// left the slot when a later step fails; it is then freed with the plan.
int PreferencesHandler(WebRequest& request, const char* action, CfgNode** slot,
                       const char* loadpath) {
    if (!request.m_bAdmin) return 1;
    const StoreAction what = ParseStoreAction(action);
    if (what == StoreAction::kOther) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unsupported action '%s' for preferences.%s node",
                action, (*slot)->Name().c_str());
        return 1;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return 1;
    // Declared outside both locked blocks because it carries everything from one to the other, and
    // its copies stay valid while the tree is unlocked.
    Plan plan;
    {
        ScopedTreeLock lock(root);
        if (!MakePlan(request, what, slot, loadpath, plan)) return 1;
    }
    if (!SlowChecks(plan)) return 1;
    {
        ScopedTreeLock lock(root);
        if (!Apply(root, plan)) return 1;
    }
    RunEffects(request, plan);
    return 0;
}
