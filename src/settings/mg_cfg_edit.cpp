// Structural edits: create, add, attach, unlink, rename, rule binding, and
// the commit of a changed node.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_commit.h"
#include "settings/mg_cfg_lexer.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"

namespace {
const char* Txt(const char* s) { return s ? s : ""; }
// Null until SetCommitHandler installs a store. The release on exchange and the acquire on load
// let a committing thread see what the installing thread wrote beforehand.
std::atomic<CfgNode::CommitFn> g_commit{nullptr};

bool IsAggregate(int datatype) { return datatype == CFG_DT_KEYMAP || datatype == CFG_DT_VECTOR; }

// Session nodes are named by the session's id and hold its token: the
// journal shows neither (the id is a bearer credential).
constexpr const char kSessionsNodeName[] = "sessions";

// A child's name and value below `parent` as the journal may show them.
bool IsSessionsOrBelow(const CfgNode* parent) {
    return parent && (parent->Name() == kSessionsNodeName || parent->IsBelowSessions());
}
// Only the direct children of the sessions node are named by an id, so deeper names stay readable.
// Values are masked at every depth below it, by ChildValueForJournal.
const char* ChildNameForJournal(const CfgNode* parent, const char* name) {
    return parent && parent->Name() == kSessionsNodeName ? kSecretValueMask : Txt(name);
}
const char* ChildValueForJournal(const CfgNode* parent, const char* name, const char* value) {
    return IsSessionsOrBelow(parent) ? kSecretValueMask : ValueForJournal(name, Txt(value));
}

// Children of a directory node are stored as files or directories named
// after them. A name the store cannot use would make every later commit of
// that directory fail, so it is refused when the child is made or renamed.
bool RefusedBelowDirectory(const CfgNode* parent, const std::string& name) {
    if (!parent || !parent->GetDirectoryFlag() || CfgCommit::IsStorableName(name)) return false;
    JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Refused node name that cannot name a settings file (%s) below (%s)",
            ChildNameForJournal(parent, name.c_str()), parent->JournalPath().c_str());
    return true;
}
}  // namespace

// Masks the path element after each element that is exactly "sessions". In "a.sessions.42.token"
// the name is found at 2, begin is 10 and end is 13, so the two characters from 11 on are
// replaced. "mysessions.42" stays as it is, because the match does not start an element, and so
// does a path that ends in "sessions". An id that is the last element is replaced up to the end of
// the string.
std::string MaskSessionIds(std::string path) {
    const std::string name = kSessionsNodeName;
    for (size_t at = 0; (at = path.find(name, at)) != std::string::npos; at += name.size()) {
        const size_t begin = at + name.size();
        const bool element =
            (at == 0 || path[at - 1] == '.') && begin < path.size() && path[begin] == '.';
        if (!element) continue;
        const size_t end = path.find('.', begin + 1);
        path.replace(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1,
                     kSecretValueMask);
    }
    return path;
}

// Tests the ancestors only. The sessions node itself gives false, which is why IsSessionsOrBelow
// also compares the parent's own name.
bool CfgNode::IsBelowSessions() const {
    for (const CfgNode* n = this; n->m_parent; n = n->m_parent)
        if (n->m_parent->m_name == kSessionsNodeName) return true;
    return false;
}

std::string CfgNode::JournalPath() const { return MaskSessionIds(GetNodePath()); }

const char* CfgNode::JournalName() const {
    const bool session = m_parent && m_parent->m_name == kSessionsNodeName;
    return session ? kSecretValueMask : m_name.c_str();
}

const char* CfgNode::JournalValue() const {
    if (IsBelowSessions()) return kSecretValueMask;
    return ValueForJournal(m_name.c_str(), m_value.c_str());
}

// Builds the node, attaches it, then binds its rule. Without a parent the caller owns the result;
// with one the tree does. A sibling that already has this name is replaced together with its
// subtree by the attachment, so AddNode looks for an existing child before it comes here.
CfgNode* CfgNode::CreateNode(const char* name, const char* value, CfgNode* parent,
                             const char* schemaPath) {
    if (!name || !*name) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Encountered unspecified node name for creating child node value (%s)",
                ValueForJournal(name, Txt(value)));
        return nullptr;
    }
    if (!IsWritableNodeName(name)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Refused node name that the settings files cannot hold (%s)",
                name);
        return nullptr;
    }
    CfgNode* node = nullptr;
    try {
        node = new CfgNode(name, value);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory -- while trying to create new node (%s:%s)",
                name, ValueForJournal(name, Txt(value)));
        return nullptr;
    }
    try {
        if (schemaPath && *schemaPath) node->m_schemaPath = schemaPath;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory -- while trying to create node fields (%s:%s)",
                name, ValueForJournal(name, Txt(value)));
        delete node;
        return nullptr;
    }
    if (parent && !parent->AttachNode(node)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to attach newly-created node (%s:%s) to parent (%s)",
                ChildNameForJournal(parent, name), ChildValueForJournal(parent, name, value),
                parent->JournalPath().c_str());
        // A failed AttachNode leaves m_parent null, so the node is still unlinked and belongs to
        // this method.
        delete node;
        return nullptr;
    }
    // The rule is looked up once the node stands in its place in the tree.
    node->SetNodeRuleAndType(FindSchemaRuleForNode(node));
    return node;
}

// Updates or creates: an existing child keeps its node, age and children and only gets the new
// value, while an unknown name goes through CreateNode. The result stays owned by the tree.
CfgNode* CfgNode::AddNode(const char* name, const char* value) {
    CfgNode* child = FindChild(name);
    if (child) {
        if (IsAggregate(child->GetNodeDatatype()) && value && *value)
            JOURNAL(JL_NOR, JS_WARN, JC_CONFI, "Non-empty value supplied for aggregate-typed node (%s:%s)",
                    child->JournalPath().c_str(), ChildValueForJournal(this, name, value));
        if (child->SetNodeValue(value, true)) return child;
    } else {
        child = CreateNode(name, value, this, nullptr);
        if (child) return child;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory adding name:value '%s:%s' to parent '%s'",
            ChildNameForJournal(this, name), ChildValueForJournal(this, name, value),
            JournalPath().c_str());
    return nullptr;
}

CfgNode* CfgNode::AddNode(const char* name, int value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%d", value);
    return AddNode(name, text);
}

CfgNode* CfgNode::AddNode(const char* name, int64_t value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%" PRId64, value);
    return AddNode(name, text);
}

CfgNode* AddNodeOrThrow(CfgNode* parent, const char* name, const std::string& value) {
    CfgNode* node = parent ? parent->AddNode(name, value.c_str()) : nullptr;
    if (!node) throw std::runtime_error("AddNode failed");
    return node;
}

// The checked way into a tree. On success this node's tree owns the child; on null the caller
// still does. A node that has a parent must go through DetachNode first, since it may stand in the
// child lists of one parent only.
CfgNode* CfgNode::AttachNode(CfgNode* node) {
    if (!node) return nullptr;
    if (RefusedBelowDirectory(this, node->m_name)) return nullptr;
    if (node->m_parent) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Failed attaching child '%s' to new parent '%s' because it already has old parent '%s'",
                node->JournalName(), JournalPath().c_str(), node->m_parent->JournalPath().c_str());
        return nullptr;
    }
    // A node attached inside its own subtree would make the parent chain a
    // loop: every lock, stamp and path walk would never end.
    bool insideNode = false;
    // Walks from this node up to the root. If A holds B and B holds C, attaching A to C meets A on
    // the way up and is refused, as is attaching a node to itself.
    for (CfgNode* n = this; n; n = n->m_parent)
        if (n == node) insideNode = true;
    if (insideNode || !node->InsertSelfAsChildOf(this)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed inserting '%s:%s' as child of '%s'",
                ChildNameForJournal(this, node->m_name.c_str()),
                ChildValueForJournal(this, node->m_name.c_str(), node->m_value.c_str()),
                JournalPath().c_str());
        return nullptr;
    }
    return node;
}

// Must run before each insertion: it makes both child containers exist, and RemoveSelfAsChild
// frees them when the last child leaves. After a failure the containers may exist and be empty.
bool CfgNode::EnsureVectorExistence() {
    const char* which = "ByAge";
    try {
        if (!m_byAge) {
            auto v = std::make_unique<ByAgeVector>();
            v->reserve(kCfgChildVectorInitial);
            m_byAge = std::move(v);
        }
        which = "ByName";
        if (!m_byName) m_byName = std::make_unique<ByNameIndex>();
        // Room for one more entry, so that the insertion itself cannot fail
        // half-way. Growth is geometric: appends stay amortised constant.
        which = "ByAge";
        if (m_byAge->size() == m_byAge->capacity()) m_byAge->reserve(m_byAge->capacity() * 2);
        return true;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory creating children vector (%s) for parent node (%s)",
                which, JournalPath().c_str());
        return false;
    }
}

// Runs when a child is appended, since a node with children needs an aggregate datatype and holds
// no value of its own. A node that already has an aggregate rule is left alone. A node without a
// rule gets the default one even if its datatype already reads as aggregate.
void CfgNode::ForceAggregateParent() {
    int former = GetNodeDatatype();
    if (m_rule && IsAggregate(former)) return;
    SetNodeRuleAndType(&SchemaRule::DefaultKeymap());
    if (!m_value.empty()) SetNodeValue("", true);
    JOURNAL(JL_DEB, JS_WARN, JC_CONFI, "Parent node (%s) has non-aggregate datatype (%s) -- forced default of KEYMAP",
            JournalPath().c_str(), DatatypeName(former));
}

void CfgNode::NormalizeDirectoryFlagsAfterInsert(CfgNode* child) {
    // Siblings already obey the rule; walking them on every insertion would
    // make filling a large sibling set quadratic.
    bool had = m_directory;
    // A directory node may only stand below another directory node. If this node loses its flag
    // here, the whole subtree has to be walked again, as directories below it lose their ground;
    // otherwise only the new child can break the rule.
    if (m_parent && !m_parent->m_directory) m_directory = false;
    if (had != m_directory) NormalizeDirectoryFlags();
    else child->NormalizeDirectoryFlags();
}

// Links this node into both of the parent's containers, or into neither. A new name is appended as
// the youngest child; a name already taken replaces its holder. Each failure path sets m_parent
// back to null, because a node with a parent set is taken to be linked and would try to unlink
// itself when deleted.
bool CfgNode::InsertSelfAsChildOf(CfgNode* parent) {
    if (!parent) return false;
    m_parent = parent;
    if (!parent->EnsureVectorExistence()) {
        m_parent = nullptr;
        return false;
    }
    auto sameName = parent->m_byName->find(std::string_view(m_name));
    if (sameName == parent->m_byName->end()) {
        ByAgeVector& byAge = *parent->m_byAge;
        // One more than the youngest age, not the child count. With ages 0, 1, 2 and the middle
        // child removed, the next age is 3, where the count would give 2 a second time. This keeps
        // the vector sorted by age, as the binary searches need.
        m_age = byAge.empty() ? 0 : byAge.back()->m_age + 1;
        byAge.push_back(this);  // room was reserved: cannot throw
        try {
            // The key is a view of m_name, not a copy, so the name must not change while the entry
            // is in the index; ChangeSelfAsChild takes the entry out first.
            parent->m_byName->emplace(std::string_view(m_name), this);
        } catch (const std::bad_alloc&) {
            byAge.pop_back();
            m_parent = nullptr;
            return false;
        }
        parent->ForceAggregateParent();
        parent->NormalizeDirectoryFlagsAfterInsert(this);
        if (!m_noTouch) TouchNodeVersion();
        return true;
    }
    // Replacement: the new node takes the old one's age and place.
    CfgNode* old = sameName->second;
    m_age = old->m_age;
    delete old;  // unlinks itself, stamping the parent unless it is no-touch
    // Needed a second time: if the old node was the only child, its removal has just freed both
    // containers. References taken before the delete would dangle, so byAge is bound only after
    // this.
    if (!parent->EnsureVectorExistence()) {
        m_parent = nullptr;
        return false;
    }
    ByAgeVector& byAge = *parent->m_byAge;
    // Finds the gap the old node left. With ages 0, 1, 2 and the child of age 1 replaced, the
    // vector now holds 0, 2; the search stops at 2 and the insertion restores 0, 1, 2.
    auto at = std::lower_bound(byAge.begin(), byAge.end(), m_age,
                               [](const CfgNode* n, uint64_t age) { return n->m_age < age; });
    byAge.insert(at, this);  // room was reserved: cannot throw
    try {
        parent->m_byName->emplace(std::string_view(m_name), this);
    } catch (const std::bad_alloc&) {
        byAge.erase(std::find(byAge.begin(), byAge.end(), this));
        m_parent = nullptr;
        return false;
    }
    parent->NormalizeDirectoryFlagsAfterInsert(this);
    TouchNodeVersion();
    return true;
}

// Takes this node out of both containers. A container that is missing or does not hold the node is
// journalled and does not stop the removal, so m_parent is null afterwards in every case. The node
// itself is not deleted.
void CfgNode::RemoveSelfAsChild() {
    CfgNode* parent = m_parent;
    if (!parent) return;
    bool found = false;
    if (!parent->m_byAge) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Parent node (%s) failed referencing its child vector (ByAge)",
                parent->JournalPath().c_str());
    } else {
        ByAgeVector& byAge = *parent->m_byAge;
        // Narrows the search by age, which relies on the vector being sorted; the pointer
        // comparison below then makes sure that only this very node is erased.
        auto range = std::equal_range(
            byAge.begin(), byAge.end(), this,
            [](const CfgNode* a, const CfgNode* b) { return a->m_age < b->m_age; });
        for (auto it = range.first; it != range.second; ++it) {
            if (*it == this) {
                byAge.erase(it);
                found = true;
                break;
            }
            JOURNAL(JL_DEB, JS_WARN, JC_CONFI,
                    "Encountered another identically-aged (%u) child (%s) while trying to remove self",
                    unsigned(m_age), JournalPath().c_str());
        }
        if (byAge.empty()) parent->m_byAge.reset();
    }
    if (!found)
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Failed to locate self (%s) as child (ByAge) of parent while trying to remove self",
                JournalPath().c_str());

    found = false;
    if (!parent->m_byName) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Parent node (%s) failed referencing its child vector (ByName)",
                parent->JournalPath().c_str());
    } else {
        auto it = parent->m_byName->find(std::string_view(m_name));
        if (it != parent->m_byName->end()) {
            if (it->second == this) {
                parent->m_byName->erase(it);
                found = true;
            } else {
                JOURNAL(JL_DEB, JS_WARN, JC_CONFI,
                        "Encountered another identically-named child (%s) while trying to remove self",
                        JournalPath().c_str());
            }
        }
        if (parent->m_byName->empty()) parent->m_byName.reset();
    }
    if (!found)
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Failed to locate self (%s) as child (ByName) of parent while trying to remove self",
                JournalPath().c_str());

    // Has to come before m_parent is cleared, since the stamp reaches the parent through that
    // link.
    if (!m_noTouch) TouchNodeVersion();
    m_parent = nullptr;
}

// The caller owns the returned node, which keeps its subtree. A node without a parent is returned
// unchanged.
CfgNode* CfgNode::DetachNode() {
    if (m_parent) RemoveSelfAsChild();
    return this;
}

// A node without a parent is renamed directly; a child goes through ChangeSelfAsChild, because its
// parent's index refers to the name. Setting the present name again succeeds without a stamp.
bool CfgNode::SetNodeName(const char* name) {
    // Sibling names are never empty: an empty name could not be found again.
    if (!name || !*name) return false;
    if (m_name == name) return true;
    if (!IsWritableNodeName(name)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Refused node name that the settings files cannot hold (%s)",
                name);
        return false;
    }
    if (m_parent) return ChangeSelfAsChild(name);
    try {
        m_name = name;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Out of memory setting node name %s", name);
        return false;
    }
    if (!m_noTouch) TouchNodeVersion();
    return true;
}

// Renames within the same parent. Age and place among the siblings stay as they are, as only the
// name index is touched. Unlike an insertion, a name held by a sibling is refused and nothing is
// replaced.
bool CfgNode::ChangeSelfAsChild(const char* name) {
    CfgNode* parent = m_parent;
    if (!parent || !name || !*name) return SetNodeName(name);
    if (m_name == name) return true;
    // SetNodeName journals the refusal and returns before it would call back here, so the two
    // methods cannot recurse without end.
    if (!IsWritableNodeName(name)) return SetNodeName(name);
    if (RefusedBelowDirectory(parent, name)) return false;
    if (CfgNode* other = parent->FindChild(name)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Duplicate: existing child name (%s) matches new 'change' name",
                other->JournalPath().c_str());
        return false;
    }
    if (!parent->m_byName) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Parent node (%s) failed referencing its child vector (ByName)",
                parent->JournalPath().c_str());
        return false;
    }
    std::string newName;
    try {
        newName = name;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Out of memory setting node name %s",
                ChildNameForJournal(parent, name));
        return false;
    }
    // Take the entry out of the index and put it back under its new name:
    // the index node is reused, so nothing is allocated once the name is.
    auto it = parent->m_byName->find(std::string_view(m_name));
    if (it == parent->m_byName->end() || it->second != this) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Failed to locate self (%s) as child (ByName) of parent while trying to change self",
                JournalPath().c_str());
        return false;
    }
    auto entry = parent->m_byName->extract(it);
    // The swap leaves the extracted key viewing the wrong characters, so it is set anew before the
    // entry returns to the index. The insertion cannot collide, as the duplicate check above has
    // passed.
    m_name.swap(newName);
    entry.key() = std::string_view(m_name);
    parent->m_byName->insert(std::move(entry));
    if (!m_noTouch) TouchNodeVersion();
    return true;
}

// A rule is bound once. A node without one takes the given rule, or the STRING default for null.
// After that the sole change accepted is from STRING to KEYMAP; anything else returns false and
// keeps the old rule, even the same rule given again. Only the pointer is kept, so the rule must
// outlive the node.
bool CfgNode::SetNodeRuleAndType(const SchemaRule* rule) {
    if (!m_rule) {
        if (rule) {
            m_rule = rule;
        } else {
            m_rule = &SchemaRule::DefaultString();
            JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "Configuration node (%s:%s) defaulted type as %s",
                    JournalName(), JournalValue(), "STRING");
        }
        return true;
    }
    if (!rule) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Configuration node (%s:%s) already defined type as %s (attempted to clear type)",
                JournalPath().c_str(), JournalValue(), RuleDatatypeName(m_rule));
        return false;
    }
    // Lets a node become a parent later: one created without a schema rule is STRING by default,
    // and its first child makes ForceAggregateParent ask for KEYMAP.
    if (m_rule->Datatype() == CFG_DT_STRING && rule->Datatype() == CFG_DT_KEYMAP) {
        JOURNAL(JL_DEB, JS_WARN, JC_CONFI, "Overriding configuration node '%s:%s' datatype %s with %s",
                JournalPath().c_str(), JournalValue(), "STRING", "KEYMAP");
        m_rule = rule;
        return true;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
            "Configuration node (%s:%s) already defined type as %s (attempted to redefine type as %s)",
            JournalPath().c_str(), JournalValue(), RuleDatatypeName(m_rule), RuleDatatypeName(rule));
    return false;
}

// ---- commit ---------------------------------------------------------------

bool CfgNode::CommitNode() {
    std::string target;
    try {
        std::string directory;
        GetDirectoryPath(directory);
        target = sm_settingsDirectory + directory;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return CommitToPath(this, target);
}

// Returns the handler that was set before, so a caller can put it back; null removes the store.
CfgNode::CommitFn CfgNode::SetCommitHandler(CommitFn commit) {
    return g_commit.exchange(commit, std::memory_order_acq_rel);
}

bool CfgNode::CommitToPath(CfgNode* node, const std::string& targetDirectory) {
    // Loaded once into a local, so that the handler tested is also the one called if another
    // thread exchanges it meanwhile.
    CommitFn commit = g_commit.load(std::memory_order_acquire);
    // Without a store nothing reaches the disk, and that is not a success.
    if (!commit) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "No settings store to commit node (%s) into (%s)",
                node ? node->JournalPath().c_str() : "", targetDirectory.c_str());
        return false;
    }
    return node && commit(node, targetDirectory);
}
