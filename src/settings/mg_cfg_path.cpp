// Paths: splitting, the two look-up engines, node paths, and value access by
// path.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"

namespace {
// Optional texts pass through here because neither a std::string built from a null pointer nor a
// null %s argument is defined; null reads as "".
const char* Txt(const char* s) { return s ? s : ""; }
}  // namespace

// Each listed character has a meaning in at least one path notation: the dot separates elements,
// the backslash escapes in SplitPathElements, and the equals sign and brackets build expressions
// in FindImpl. A name without them needs no escaping in a path.
bool IsPlainNodeName(std::string_view name) {
    return !name.empty() && name.find_first_of(".=[]\\") == std::string_view::npos;
}

// Cuts the path at unescaped dots: a\.b.c gives "a.b" and "c". A backslash before any character
// other than a dot or a quote is kept as text, so a backslash cannot itself be escaped. A leading
// or doubled dot yields an empty element, which FindPath refuses. A null or empty path succeeds
// with no elements; false means that memory ran out.
bool SplitPathElements(const char* path, std::vector<std::string>& elements) {
    elements.clear();
    if (!path || !*path) return true;
    try {
        std::string element;
        for (const char* p = path;;) {
            char c = *p;
            if (c == '\0') {
                elements.push_back(element);
                return true;
            }
            // Looking at p[1] stays inside the string because c is not the terminator, so p[1] is
            // at worst the terminator itself.
            if (c == '\\' && (p[1] == '.' || p[1] == '"')) {
                element += p[1];
                p += 2;
                continue;
            }
            if (c == '.') {
                elements.push_back(element);
                element.clear();
                if (*++p == '\0') return true;  // a trailing dot adds nothing
                continue;
            }
            element += c;
            ++p;
        }
    } catch (const std::bad_alloc&) {
        elements.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory creating vector while parsing %s",
                MaskSessionIds(Txt(path)).c_str());
        return false;
    }
}

// Walks down from this node one element at a time. With create, missing elements are added with an
// empty value, and nodes added before a later failure stay in the tree: "a..b" adds "a", then
// returns null at the empty element. An empty path is journalled as an error and does not mean
// this node.
CfgNode* CfgNode::FindPath(const char* path, bool create) {
    std::vector<std::string> elements;
    if (!SplitPathElements(path, elements) || elements.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "SplitPathElements returned no parsed elements to FindPath (an empty path "
                "string may have been supplied: '%s')",
                MaskSessionIds(Txt(path)).c_str());
        return nullptr;
    }
    CfgNode* current = this;
    for (const std::string& element : elements) {
        // Children have non-empty names: an empty element never matches.
        if (element.empty()) return nullptr;
        CfgNode* next = current->FindChild(element);
        if (!next) {
            if (!create) return nullptr;
            next = current->AddNode(element.c_str(), "");
            if (!next) return nullptr;
        }
        current = next;
    }
    return current;
}

// Takes the names exactly as given, without splitting or unescaping, so a name containing a dot
// can be reached without a backslash. An empty list returns this node, unlike an empty path in
// FindPath. The catch covers the temporary string, which is needed because a string_view need not
// end in a terminator.
CfgNode* CfgNode::FindChildPath(std::initializer_list<std::string_view> names, bool create) {
    CfgNode* current = this;
    for (std::string_view name : names) {
        if (name.empty()) return nullptr;
        CfgNode* next = current->FindChild(name);
        if (!next) {
            if (!create) return nullptr;
            try {
                next = current->AddNode(std::string(name).c_str(), "");
            } catch (const std::bad_alloc&) {
                next = nullptr;
            }
            if (!next) return nullptr;
        }
        current = next;
    }
    return current;
}

// The format is expanded before the path is parsed, so dots, brackets and equals signs that arrive
// through the arguments act as path syntax too.
CfgNode* CfgNode::Find(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CfgNode* node = FindImpl(false, format, args);
    va_end(args);
    return node;
}

CfgNode* CfgNode::FindOrCreate(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CfgNode* node = FindImpl(true, format, args);
    va_end(args);
    return node;
}

// Expands the format, then resolves one dot-separated token per turn, each relative to the node
// found by the previous one. The caller keeps ownership of args and ends it; only copies are
// consumed here.
CfgNode* CfgNode::FindImpl(bool create, const char* format, va_list args) {
    if (!format || !*format) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Find was passed a NULL or empty path");
        return nullptr;
    }
    try {
        std::string path;
        {
            va_list copy;
            // Formatting uses up a va_list, so the measuring pass and the writing pass each need a
            // fresh copy.
            va_copy(copy, args);
            int n = vsnprintf(nullptr, 0, format, copy);
            va_end(copy);
            if (n < 0) return nullptr;
            // One character more than the text, because vsnprintf also writes a terminator; the
            // later resize to n drops it again.
            path.resize(size_t(n) + 1);
            va_copy(copy, args);
            vsnprintf(path.data(), path.size(), format, copy);
            va_end(copy);
            path.resize(size_t(n));
        }
        // Leading dots are skipped here and runs of dots after each token, so "..a..b." reads as
        // "a.b" and a path of dots alone returns this node. It also guarantees that a token is
        // never empty, which the reads of token[0] rely on.
        size_t pos = 0;
        while (pos < path.size() && path[pos] == '.') ++pos;
        CfgNode* current = this;
        while (pos < path.size()) {
            // The cut is made at every dot before the token is examined, and there is no escape as
            // in SplitPathElements. A value inside an expression therefore cannot contain a dot.
            size_t dot = path.find('.', pos);
            size_t end = dot == std::string::npos ? path.size() : dot;
            std::string_view token(path.data() + pos, end - pos);
            pos = end;
            while (pos < path.size() && path[pos] == '.') ++pos;

            CfgNode* found = nullptr;
            bool plainName = false;
            if (token[0] == '[') {
                size_t close = token.find("]=");
                if (close == std::string_view::npos) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                            "Find was passed an invalid path; No matching %s; path=%s", "]=",
                            MaskSessionIds(format).c_str());
                    return nullptr;
                }
                // For "[id]=5", close is 3, so the name is "id" and the value "5". The match is
                // the first child that itself has a child "id" with the value "5"; the outer child
                // becomes current, not the "id" node.
                std::string_view name = token.substr(1, close - 1);
                std::string_view value = token.substr(close + 2);
                int i;
                for (CfgNode* c = current->GetFirstChild(i); c; c = current->GetNextChild(i)) {
                    CfgNode* key = c->FindChild(name);
                    if (key && key->m_value == value) {
                        found = c;
                        break;
                    }
                }
            } else if (token[0] == '=') {
                found = current->FindChildByValue(token.substr(1));
            } else if (size_t eq = token.find('='); eq != std::string_view::npos) {
                // Only the child that FindChild returns for the name is compared with the value.
                CfgNode* child = current->FindChild(token.substr(0, eq));
                if (child && child->m_value == token.substr(eq + 1)) found = child;
            } else {
                plainName = true;
                found = current->FindChild(token);
            }
            if (found) {
                current = found;
                continue;
            }
            if (!create) return nullptr;
            // An expression describes a node to look for and gives no single name to create, so
            // create works for plain tokens only. Nodes added for earlier tokens remain.
            if (!plainName) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Cannot create node for advanced find expression: %.*s",
                        int(token.size()), token.data());
                return nullptr;
            }
            // The token is a view into the middle of path, so it needs its own terminated copy for
            // AddNode.
            std::string name(token);
            current = current->AddNode(name.c_str(), "");
            if (!current) return nullptr;
            printf("%s\n", name.c_str());
        }
        return current;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "'FindImpl' ran out of memory (%s)",
                MaskSessionIds(format).c_str());
        return nullptr;
    }
}

// Creates whatever is missing on the way. A null start node, a refused path and a failed creation
// all end in the same exception, so a returned pointer is never null.
CfgNode* FindNodeOrThrow(CfgNode* node, const char* path) {
    CfgNode* found = node ? node->FindPath(path, true) : nullptr;
    if (!found) throw std::runtime_error("FindNode failed to create new node.");
    return found;
}

// ---- node paths -----------------------------------------------------------

bool CfgNode::BuildNodePath(std::string& path) const {
    try {
        // The parents are collected upwards and written out in reverse, so the topmost name comes
        // first. Names are joined as they are: a dot within a name is not escaped, and such a path
        // would not split back into the same elements.
        std::vector<const CfgNode*> chain;
        for (const CfgNode* n = this; n; n = n->m_parent) chain.push_back(n);
        path.clear();
        // The test compares before it decrements, which lets an unsigned index count down to 0
        // without wrapping. With three nodes i is 2, 1, 0, and the dot follows the first two only.
        for (size_t i = chain.size(); i-- > 0;) {
            path += chain[i]->m_name;
            if (i) path += '.';
        }
        return true;
    } catch (const std::bad_alloc&) {
        path.clear();
        return false;
    }
}

// An empty result counts as a failure too. The fallback starts with four dots to show that the
// parents are missing; if even that cannot be allocated, path ends up empty.
void CfgNode::GetNodePath(std::string& path) const {
    if (BuildNodePath(path) && !path.empty()) return;
    try {
        path = "...." + m_name;
    } catch (const std::bad_alloc&) {
        path.clear();
    }
}

std::string CfgNode::GetNodePath() const {
    std::string path;
    GetNodePath(path);
    return path;
}

std::string& CfgNode::GetDirectoryPath(std::string& path) const {
    try {
        std::vector<const CfgNode*> chain;
        // The topmost node is left out because the loop ends at the node without a parent. Levels
        // not marked as directories are skipped: a directory "a" holding a plain "b" holding a
        // directory "c" gives "a/c" for "c".
        for (const CfgNode* n = this; n->m_parent; n = n->m_parent)
            if (n->m_directory) chain.push_back(n);
        path.clear();
        for (size_t i = chain.size(); i-- > 0;) {
            path += chain[i]->m_name;
            if (i) path += '/';
        }
    } catch (const std::bad_alloc&) {
        // The caller sees an empty path here, the same result as for a node with no directory
        // level.
        path.clear();
    }
    return path;
}

// ---- readers by path ------------------------------------------------------

bool CfgNode::GetChildValue(char* buffer, size_t size, const char* path, const char* def) {
    // Nothing can be written to such a buffer, not even the terminator, so it stays untouched and
    // the default is not applied.
    if (!buffer || size == 0) return false;
    CfgNode* node = FindPath(path, false);
    const char* text = node ? node->m_value.c_str() : Txt(def);
    size_t n = node ? node->m_value.size() : strlen(text);
    // Longer text is cut to leave room for the terminator: with size 4, "hello" becomes "hel". The
    // result does not report the cut, since it only says whether the node exists.
    if (n > size - 1) n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return node != nullptr;
}

// True means that the node was found, even when its value is empty; a null default reads as "". If
// memory runs out, out is emptied instead of receiving the default.
bool CfgNode::GetChildValue(std::string& out, const char* path, const char* def) {
    try {
        CfgNode* node = FindPath(path, false);
        out = node ? node->m_value : std::string(Txt(def));
        return node != nullptr;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

namespace {
template <typename T>
bool ReadTyped(CfgNode* self, T& out, const char* path, T def) {
    CfgNode* node = self->FindPath(path, false);
    // A missing node and a value that GetNodeValue rejects are treated alike. The default is
    // assigned after the attempt, so whatever a failed read left in out is replaced.
    if (node && node->GetNodeValue(out)) return true;
    out = def;
    return false;
}
}  // namespace

bool CfgNode::GetChildValue(bool& out, const char* path, bool def) { return ReadTyped(this, out, path, def); }
bool CfgNode::GetChildValue(int& out, const char* path, int def) { return ReadTyped(this, out, path, def); }
bool CfgNode::GetChildValue(unsigned& out, const char* path, unsigned def) {
    return ReadTyped(this, out, path, def);
}
bool CfgNode::GetChildValue(int64_t& out, const char* path, int64_t def) {
    return ReadTyped(this, out, path, def);
}
bool CfgNode::GetChildValue(double& out, const char* path, double def) {
    return ReadTyped(this, out, path, def);
}

// Has no default to fall back on: if the node is missing, seconds keeps its previous content, so
// the caller must check the result.
bool CfgNode::GetChildValue(int64_t& seconds, const char* path) {
    CfgNode* node = FindPath(path, false);
    return node && node->GetNodeValue(seconds);
}

bool CfgNode::GetChildValue_time_Formatted(int64_t& seconds, const char* path, int64_t def) {
    CfgNode* node = FindPath(path, false);
    if (node && node->GetNodeValue_time_Formatted(seconds)) return true;
    seconds = def;
    return false;
}

// ---- writers by path ------------------------------------------------------

namespace {

// "<parent name>.<path>" as a failure message may show it: a session id in
// it masked (the parent's own name too, when it is one).
std::string JournalChildPath(const CfgNode* parent, const char* path) {
    // The parent's name is put in front before masking, so the masking sees the path together with
    // its parent and not the path alone.
    return MaskSessionIds(std::string(parent->JournalName()) + "." + Txt(path));
}

// Detects masking by comparison: if the shown text differs from the plain parent name and path,
// something in it was masked, and the value must then be hidden as well.
bool ShowsSession(const CfgNode* parent, const std::string& shown, const char* path) {
    return parent->IsBelowSessions() || shown != parent->Name() + "." + Txt(path);
}

// The value a failure message may show for the node at path: masked when
// the node's name is that of a secret.
const char* ValueForJournalAt(const char* path, const char* value) {
    std::vector<std::string> elements;
    // The last element names the node that holds the value, so it alone decides about masking. A
    // path without elements is passed on with no name.
    if (!SplitPathElements(path, elements) || elements.empty()) return ValueForJournal(nullptr, value);
    return ValueForJournal(elements.back().c_str(), value);
}

// The writers by path: finds or creates the node at path below `parent` and
// sets its value to `text` (version stamped); false, journalled with the
// value's `kind`, on failure.
bool SetChildText(CfgNode* parent, const char* path, const char* text, const char* kind) {
    // The node is created before its value is set, so a failure in SetNodeValue can leave a new
    // node with an empty value behind.
    CfgNode* node = parent->FindPath(path, true);
    if (node && node->SetNodeValue(text, true)) return true;
    const std::string shown = JournalChildPath(parent, path);
    const char* value =
        ShowsSession(parent, shown, path) ? kSecretValueMask : ValueForJournalAt(path, Txt(text));
    JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Failed to find|create|set %s node '%s' to %s", kind,
            shown.c_str(), value);
    return false;
}

}  // namespace

bool CfgNode::SetChildValue(const char* path, const char* value) {
    return SetChildText(this, path, value, "char*");
}

// A char pointer converts to bool implicitly. The const char* overload must stay next to this one,
// or string arguments would silently be stored as "true".
bool CfgNode::SetChildValue(const char* path, bool value) {
    return SetChildText(this, path, value ? "true" : "false", "bool");
}

bool CfgNode::SetChildValue(const char* path, int value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%d", value);
    return SetChildText(this, path, text, "int");
}

bool CfgNode::SetChildValue(const char* path, int64_t value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%" PRId64, value);
    return SetChildText(this, path, text, "int64");
}

bool CfgNode::SetChildValue(const char* path, double value) {
    // "%f" of a huge number needs more than the scratch size: format fully.
    char text[512];
    // The largest double has 309 digits before the point; with the sign, the point and six
    // decimals that makes 317 characters, so nothing is cut. Six decimals also mean that 0.0000001
    // is stored as "0.000000".
    snprintf(text, sizeof text, "%f", value);
    return SetChildText(this, path, text, "double");
}

// Does not go through SetChildText because the node itself turns the seconds into text.
bool CfgNode::SetChildValue_time_Formatted(const char* path, int64_t seconds) {
    CfgNode* node = FindPath(path, true);
    if (node && node->SetNodeValue_time_Formatted(seconds)) return true;
    JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Failed to find|create|set time node '%s' to %" PRId64,
            JournalChildPath(this, path).c_str(), seconds);
    return false;
}

// Creates the node when it is missing, so touching an unknown path adds an empty node. The result
// 0 stands for failure.
uint32_t CfgNode::TouchChildVersion(const char* path) {
    CfgNode* node = FindPath(path, true);
    if (!node) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Failed to find %s", MaskSessionIds(Txt(path)).c_str());
        return 0;
    }
    return node->TouchNodeVersion();
}
