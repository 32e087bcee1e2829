// Subtree copies that keep their source's stamps, and content comparison.
#include <new>
#include <stdexcept>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

// Copies one node without its children. With no parent the copy stands alone and belongs to the
// caller; with one it is attached there, and deleted again if the attachment fails. The no-touch
// flag is still set on return.
CfgNode* CfgNode::CloneNode(CfgNode* parent, const char* newName) const {
    CfgNode* copy = nullptr;
    try {
        copy = new CfgNode(newName && *newName ? std::string_view(newName) : std::string_view(m_name),
                           std::string_view(m_value));
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory -- while trying to clone new node (%s:%s)",
                JournalName(), JournalValue());
        return nullptr;
    }
    copy->m_rule = m_rule;
    copy->m_version = m_version;
    copy->m_changeTime = m_changeTime;
    copy->m_directory = m_directory;
    copy->m_noTouch = true;  // inserting the copy must not stamp it
    if (!parent) return copy;
    if (!parent->AttachNode(copy)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to attach newly-cloned node (%s:%s) to parent (%s)",
                copy->JournalName(), copy->JournalValue(), parent->JournalPath().c_str());
        delete copy;
        return nullptr;
    }
    return copy;
}

// Works depth first, cloning each child under the copy of its own parent. newName renames the top
// node alone, as the recursion passes nullptr. Given a parent, the call returns that parent and
// not the copy; the recursion only tests the result for null.
CfgNode* CfgNode::CloneNodeIntoTree(CfgNode* parent, const char* newName) const {
    // A copy into the source's own tree could replace or grow the subtree
    // that is being copied; copies go into another tree or stand alone.
    const CfgNode* sourceRoot = this;
    while (sourceRoot->m_parent) sourceRoot = sourceRoot->m_parent;
    bool sameTree = false;
    if (parent) {
        const CfgNode* parentRoot = parent;
        while (parentRoot->m_parent) parentRoot = parentRoot->m_parent;
        sameTree = parentRoot == sourceRoot;
    }
    CfgNode* copy = sameTree ? nullptr : CloneNode(parent, newName);
    if (!copy) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory cloning node '%s'",
                JournalPath().c_str());
        return nullptr;
    }
    int index;
    for (CfgNode* child = GetFirstChild(index); child; child = GetNextChild(index)) {
        if (!child->CloneNodeIntoTree(copy, nullptr)) {
            // A copy that has a parent stays linked to it when a descendant fails. For a
            // standalone copy the outermost call alone deletes, so no node is deleted twice.
            if (!parent) delete copy;
            return nullptr;
        }
    }
    if (parent) return parent;
    // Cleared only after the last descendant is in place, because InsertSelfAsChildOf reads the
    // flag of the node it links to decide whether to stamp.
    copy->ClearNoTouchFlag();
    return copy;
}

CfgNode* CloneTreeOrThrow(const CfgNode* source) {
    CfgNode* copy = source ? source->CloneNodeIntoTree(nullptr, nullptr) : nullptr;
    if (!copy) throw std::runtime_error("CloneTree failed.");
    return copy;
}

// Equal counts plus a match for each child here are enough, as sibling names are unique. Order
// does not matter: {a=1, b=2} equals {b=2, a=1}. A node's own value counts only when it has no
// children; rules and stamps are not compared.
bool CfgNode::IsEqualContent(const CfgNode* other) const {
    if (!other) return false;
    if (GetChildCount() != other->GetChildCount()) return false;
    if (!HasChildren()) return m_value == other->m_value;
    // Children are matched by exact name: a name holding "." or "\" is one
    // name here, not a path.
    int index;
    for (CfgNode* child = GetFirstChild(index); child; child = GetNextChild(index)) {
        CfgNode* match = other->FindChild(std::string_view(child->m_name));
        if (!match || !child->IsEqualContent(match)) return false;
    }
    return true;
}

bool CfgNode::IsEqualNode(const CfgNode* other) const {
    return other && m_name == other->m_name && IsEqualContent(other);
}

// Call it before newNode is attached: once among the children it would meet its own value and
// count as a duplicate.
bool CfgNode::VerifyUnique(CfgNode* newNode, const char* childPath) {
    if (!HasChildren() || !newNode) return true;
    try {
        std::string key;
        newNode->GetChildValue(key, childPath, "");
        int index;
        for (CfgNode* child = GetFirstChild(index); child; child = GetNextChild(index)) {
            std::string value;
            child->GetChildValue(value, childPath, "");
            if (value != key) continue;
            // A node missing at the child path is shown by the path it would have.
            auto pathAt = [childPath](CfgNode* base) {
                CfgNode* at = base->FindPath(childPath, false);
                return at ? at->GetNodePath() : base->GetNodePath() + "." + (childPath ? childPath : "");
            };
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Duplicate: non-unique value (%s) found at existing node (%s) when verifying new node (%s)",
                    key.c_str(), pathAt(child).c_str(), pathAt(newNode).c_str());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        // An unfinished comparison answers false, so the caller does not take the value for
        // unique.
        return false;
    }
}
