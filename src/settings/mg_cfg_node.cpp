// The node record: construction and destruction, tree locks, child
// iteration, datatypes, change stamps and the subtree visitor.
#include "settings/mg_cfg_node.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "settings/mg_cfg_schema.h"

namespace {
// Adapts time() to the ClockFn signature, so that sm_clock can point to it by default.
int64_t SystemClock() { return int64_t(time(nullptr)); }

// Per-thread hold counts of the two long-lived trees, to catch a thread
// that takes the settings tree's lock while it holds only the volatile one.
thread_local int t_settingsHeld = 0;
// Being thread-local, the counts need no lock of their own; LockTree and UnlockTree adjust them in
// pairs.
thread_local int t_volatileHeld = 0;
}  // namespace

std::atomic<uint32_t> CfgNode::sm_versionCounter{0};
CfgNode::ClockFn CfgNode::sm_clock = SystemClock;
std::string CfgNode::sm_settingsDirectory;
CfgNode* CfgTree::sm_settingsTree = nullptr;
CfgNode* CfgTree::sm_volatileTree = nullptr;

CfgNode::CfgNode(const char* name, const char* value)
    : CfgNode(std::string_view(name ? name : ""), std::string_view(value ? value : "")) {}

CfgNode::CfgNode(std::string_view name, std::string_view value) : m_name(name), m_value(value) {
    // Copies all 8 bytes, the seven characters and the closing NUL, which fill m_tag exactly.
    memcpy(m_tag, kCfgNodeTag, sizeof m_tag);
}

CfgNode::~CfgNode() {
    // Must be set before the children go: their destructors see it and skip unlinking, and
    // DeleteChildren skips the stamp.
    m_beingDestroyed = true;
    DeleteChildren();
    // Children destroyed with their parent leave the vectors to the parent.
    if (m_parent && !m_parent->m_beingDestroyed) RemoveSelfAsChild();
    m_tag[0] = '!';
}

void CfgNode::DeleteNode(CfgNode** node) {
    if (!node || !*node) return;
    delete *node;
    *node = nullptr;
}

CfgNode* CfgNode::GetRoot() {
    CfgNode* n = this;
    while (n->m_parent) n = n->m_parent;
    return n;
}

// ---- tree lock ----------------------------------------------------------

bool CfgNode::CreateTreeLock() {
    // Only a root may own a lock, because LockTree and UnlockTree look for it on the topmost
    // ancestor alone.
    if (m_parent) return false;
    if (!m_lock) {
        m_lock = new (std::nothrow) Mutex();
        // An invalid mutex is dropped at once, so a non-null m_lock means a usable lock.
        if (m_lock && !m_lock->IsValid()) DestroyTreeLock();
    }
    return m_lock != nullptr;
}

void CfgNode::DestroyTreeLock() {
    delete m_lock;
    m_lock = nullptr;
}

void CfgNode::LockTree() {
    CfgNode* root = GetRoot();
    if (!root->m_lock) return;
    if (root == CfgTree::sm_settingsTree) {
        // A thread that already holds the settings lock may take it again while holding the
        // volatile one; only a first entry in the wrong order is journalled. The lock is taken
        // either way.
        if (t_settingsHeld == 0 && t_volatileHeld > 0)
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Lock order: settings tree locked while the volatile tree is held");
        root->m_lock->Lock();
        ++t_settingsHeld;
    } else {
        root->m_lock->Lock();
        if (root == CfgTree::sm_volatileTree) ++t_volatileHeld;
    }
}

int CfgNode::SettingsTreeLocksHeld() { return t_settingsHeld; }

// Finds the root afresh, so the node must still be in the tree it was locked through, and the two
// CfgTree root pointers must be the same as at LockTree; otherwise another lock is left or the
// hold counts drift.
void CfgNode::UnlockTree() {
    CfgNode* root = GetRoot();
    if (!root->m_lock) return;
    if (root == CfgTree::sm_settingsTree) --t_settingsHeld;
    else if (root == CfgTree::sm_volatileTree) --t_volatileHeld;
    root->m_lock->Unlock();
}

void CfgNode::ReleaseTreeLock(CfgNode** held) {
    if (!held || !*held) return;
    (*held)->UnlockTree();
    *held = nullptr;
}

// ---- children -----------------------------------------------------------

CfgNode* CfgNode::GetFirstChild(int& index) const {
    index = 0;
    return GetChildByIndex(0);
}

CfgNode* CfgNode::GetNextChild(int& index) const {
    CfgNode* child = GetChildByIndex(index + 1);
    if (child) ++index;
    return child;
}

CfgNode* CfgNode::GetLastChild(int& index) const {
    // Without children the index becomes -1, which GetChildByIndex answers with null.
    index = GetChildCount() - 1;
    return GetChildByIndex(index);
}

CfgNode* CfgNode::GetPrevChild(int& index) const {
    CfgNode* child = GetChildByIndex(index - 1);
    if (child) --index;
    return child;
}

CfgNode* CfgNode::GetChildByIndex(int index) const {
    if (!m_byAge || index < 0 || size_t(index) >= m_byAge->size()) return nullptr;
    return (*m_byAge)[size_t(index)];
}

CfgNode* CfgNode::FindChild(const char* name) const {
    return name ? FindChild(std::string_view(name)) : nullptr;
}

// The index is keyed by string_view, so a look-up builds no temporary string.
CfgNode* CfgNode::FindChild(std::string_view name) const {
    if (!m_byName) return nullptr;
    auto it = m_byName->find(name);
    return it == m_byName->end() ? nullptr : it->second;
}

std::vector<CfgNode*> CfgNode::ChildrenByName() const {
    std::vector<CfgNode*> children;
    // Sorts a copy of the pointers; the insertion order in m_byAge stays as it is.
    if (m_byAge) children = *m_byAge;
    std::sort(children.begin(), children.end(),
              [](const CfgNode* a, const CfgNode* b) { return a->m_name < b->m_name; });
    return children;
}

CfgNode* CfgNode::FindChildByValue(std::string_view value) const {
    if (!m_byAge) return nullptr;
    for (CfgNode* child : *m_byAge)
        if (child->m_value == value) return child;
    return nullptr;
}

// ---- datatypes ----------------------------------------------------------

namespace {
// Indexed by datatype code, so the order must match CfgDatatype; a new code needs its name here
// and the upper bounds in DatatypeName and DatatypeFromName moved.
const char* const kDatatypeNames[] = {"UNDEFINED", "BOOLEAN", "DATETIME", "INTEGER",
                                      "REALNUM",   "STRING",  "VECTOR",   "KEYMAP"};
}

int CfgNode::GetNodeDatatype() const { return m_rule ? m_rule->Datatype() : CFG_DT_UNDEFINED; }

const char* CfgNode::DatatypeName(int datatype) {
    if (datatype < CFG_DT_UNDEFINED || datatype > CFG_DT_KEYMAP) return "INVALID";
    return kDatatypeNames[datatype];
}

const char* CfgNode::RuleDatatypeName(const SchemaRule* rule) {
    return DatatypeName(rule ? rule->Datatype() : CFG_DT_UNDEFINED);
}

int CfgNode::DatatypeFromName(const char* name) {
    if (!name) return CFG_DT_UNDEFINED;
    for (int dt = CFG_DT_BOOLEAN; dt <= CFG_DT_KEYMAP; ++dt)
        if (strcasecmp(name, kDatatypeNames[dt]) == 0) return dt;
    return CFG_DT_UNDEFINED;
}

// ---- stamps -------------------------------------------------------------

uint32_t CfgNode::NextVersion() {
    // fetch_add returns the old value, hence the + 1. From 4294967295 the sum wraps to 0 and the
    // second call yields 1. Relaxed order is enough for distinct numbers but publishes no other
    // data; the tree lock has to do that.
    uint32_t v = sm_versionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    // A wrapped counter skips 0: 0 marks a node that was never stamped.
    if (v == 0) v = sm_versionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return v;
}

uint32_t CfgNode::TouchNodeVersion() {
    // Only this node's flag is consulted; an ancestor with the no-touch flag is still stamped when
    // a node below it changes.
    if (m_noTouch) return m_version;
    uint32_t version = NextVersion();
    // Version and time are taken once, so the whole chain up to the root carries the same stamp.
    int64_t now = sm_clock();
    for (CfgNode* n = this; n; n = n->m_parent) {
        n->m_version = version;
        n->m_changeTime = now;
    }
    return version;
}

void CfgNode::NormalizeDirectoryFlags() {
    // Clears the flag but never sets it. Parents are handled before their children, so one cleared
    // flag carries down through every level below.
    if (m_parent && !m_parent->m_directory) m_directory = false;
    if (!m_byAge) return;
    for (CfgNode* child : *m_byAge) child->NormalizeDirectoryFlags();
}

void CfgNode::ClearNoTouchFlag() {
    m_noTouch = false;
    if (!m_byAge) return;
    for (CfgNode* child : *m_byAge) child->ClearNoTouchFlag();
}

void CfgNode::DeleteChildren() {
    // The name index goes first because its keys are views into the names of the children about to
    // be freed.
    m_byName.reset();
    if (m_byAge) {
        bool wasBeingDestroyed = m_beingDestroyed;
        // Raised for the loop even when this node lives on, so that no child's destructor unlinks
        // itself from the vector being walked.
        m_beingDestroyed = true;
        // Tests i before lowering it, so an unsigned index ends cleanly: with three children it
        // visits 2, 1, 0, the last inserted first.
        for (size_t i = m_byAge->size(); i-- > 0;) delete (*m_byAge)[i];
        m_beingDestroyed = wasBeingDestroyed;
        m_byAge.reset();
    }
    // The flag has its former value again here, so a surviving node is stamped once for the whole
    // removal rather than once per child.
    if (!m_beingDestroyed && !m_noTouch) TouchNodeVersion();
}

// ---- visitor ------------------------------------------------------------

bool CfgNodeIterator::Traverse(CfgNode* node, std::string path) {
    bool descend = true;
    // ProcessNode edits this call's own copy of the path, so a name appended here reaches the
    // children but not the node's siblings.
    bool result = ProcessNode(node, path, descend);
    // A cleared descend with a true result skips only this subtree and the siblings still follow;
    // a false result passes up through each level and ends the whole walk.
    if (!result || !descend) return result;
    int index;
    for (CfgNode* child = node->GetFirstChild(index); child; child = node->GetNextChild(index)) {
        result = Traverse(child, path);
        if (!result) break;
    }
    return result;
}
