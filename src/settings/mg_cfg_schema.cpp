// Schema rules: the built-in rules, the schema file reader, the rule tree
// and the matching of a node to its rule.
#include "settings/mg_cfg_schema.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_lexer.h"
#include "settings/mg_cfg_node.h"

// ---------------------------------------------------------------------------
// SchemaRule

SchemaRule::SchemaRule(const char* pattern_, bool isExpression_, int datatype, SchemaRule* parent_,
                       int32_t line_)
    : ownedBody(std::make_unique<SchemaRuleBody>()),
      parent(parent_),
      line(line_),
      pattern(pattern_ ? pattern_ : ""),
      isExpression(isExpression_) {
    // A rule built this way owns its body, and the back pointer marks it as the owner. Rules that
    // share the body reach it through their own body pointer, while ownedBody is set in the owner
    // alone.
    body = ownedBody.get();
    body->owner = this;
    body->datatype = datatype;
    // With no_except a malformed expression does not throw but leaves the object unusable. Whoever
    // builds a rule must therefore test IsUsable, as AppendCompiledRule does.
    if (isExpression) expression.assign(pattern, boost::regex::normal | boost::regex::no_except);
}

// Builds a second rule over a body that belongs to another rule, which is how aliases work:
// children and datatype are shared, while pattern, parent and line are its own. ownedBody stays
// empty, so this rule never frees the body, and the owner has to live as long as it is used.
SchemaRule::SchemaRule(const std::string& pattern_, bool isExpression_, SchemaRuleBody* sharedBody,
                       SchemaRule* parent_, int32_t line_)
    : body(sharedBody), parent(parent_), line(line_), pattern(pattern_), isExpression(isExpression_) {
    if (isExpression) expression.assign(pattern, boost::regex::normal | boost::regex::no_except);
}

SchemaRule::~SchemaRule() {
    // Freed breadth-first without recursion, so a schema nested deeply
    // cannot exhaust the stack: each rule's own children are taken out of
    // its body before it is deleted.
    if (!ownedBody) return;
    std::vector<SchemaRule*> pending;
    // Only owned children are gathered. A rule that shares a body returned above without reading
    // it, so it does not matter whether the body's owner has already been deleted.
    for (SchemaRule* c = ownedBody->firstChild; c; c = c->next) pending.push_back(c);
    ownedBody->firstChild = ownedBody->lastChild = nullptr;
    while (!pending.empty()) {
        SchemaRule* rule = pending.back();
        pending.pop_back();
        if (rule->ownedBody) {
            for (SchemaRule* c = rule->ownedBody->firstChild; c; c = c->next) pending.push_back(c);
            // Emptying the list before the delete makes the nested destructor find no children, so
            // the calls never go deeper than one level. The children were queued just before,
            // while their next pointers could still be read.
            rule->ownedBody->firstChild = rule->ownedBody->lastChild = nullptr;
        }
        delete rule;
    }
}

// A plain pattern has to equal the element exactly, including case. An expression has to cover the
// whole element: "ab" does not match "abc". An expression that did not compile matches nothing.
bool SchemaRule::Matches(const std::string& element) const {
    if (!isExpression) return element == pattern;
    if (!IsUsable()) return false;
    try {
        return boost::regex_match(element, expression);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so without this handler lack of memory would pass
        // for "no match". LookupInLoadedSchema catches it further up.
        throw;
    } catch (const std::exception&) {
        // Boost gives up on expressions whose matching would take too long.
        return false;
    }
}

// Appending at the end keeps the children in schema order, which decides the first match during
// look-up. The lists are reached through body, so a child added through a sharing rule appears in
// every rule with that body. The child must not be in another list, because its links are
// overwritten.
void SchemaRule::AppendChild(SchemaRule* child) {
    child->previous = body->lastChild;
    child->next = nullptr;
    if (body->lastChild)
        body->lastChild->next = child;
    else
        body->firstChild = child;
    body->lastChild = child;
}

// The answer of FindSchemaRuleForNode when no rule matches. It lives in a function-level static
// and belongs to no tree, so it stays valid when the loaded schema is freed and must never be
// passed to FreeSchemaRules.
const SchemaRule& SchemaRule::DefaultString() {
    static const SchemaRule rule("__default_string__", false, CFG_DT_STRING, nullptr, 0);
    return rule;
}

const SchemaRule& SchemaRule::DefaultKeymap() {
    static const SchemaRule rule("__default_keymap__", false, CFG_DT_KEYMAP, nullptr, 0);
    return rule;
}

namespace {

// Built before main so that no two threads race to make them later.
[[maybe_unused]] const SchemaRule& g_builtString = SchemaRule::DefaultString();
[[maybe_unused]] const SchemaRule& g_builtKeymap = SchemaRule::DefaultKeymap();

// While this is set it replaces the search in the loaded schema altogether; null selects the
// loaded schema.
std::atomic<SchemaRuleLookupFn> g_schemaLookup{nullptr};
// Owned here between ClassInit and ClassFini. ClassInit stores it with release order once the tree
// is complete, and readers load it with acquire order, so they see finished rules.
std::atomic<SchemaRule*> g_schemaRoot{nullptr};
// A plain flag without synchronisation: ClassInit and ClassFini must not overlap each other or run
// on several threads at once.
bool g_initialised = false;
CfgSchema::FileListsResetFn g_fileListsReset = nullptr;

// Only these two datatypes may open a block in the schema and have their children searched.
bool IsAggregate(int datatype) { return datatype == CFG_DT_KEYMAP || datatype == CFG_DT_VECTOR; }

// ---------------------------------------------------------------------------
// Schema lines

enum class LineKind { Ignore, Close, Scalar, Open, CreateAlias, FollowAlias };

// Result of parsing one line; which fields count depends on kind. Ignore and Close use none of the
// others, datatype is set for Scalar and Open, and the alias fields are set for FollowAlias. After
// a failed parse the fields may be partly filled and must not be used.
struct SchemaLine {
    LineKind kind = LineKind::Ignore;
    std::string pattern;
    bool isExpression = false;
    int datatype = 0;
    std::string aliasPattern;
    bool aliasIsExpression = false;
};

// The cast matters because plain char may be signed, and bytes above 127 would otherwise arrive as
// negative numbers. At the end of the line p equals its size.
void SkipBlanks(const std::string& line, size_t& p) {
    while (p < line.size() && IsCfgBlank(static_cast<unsigned char>(line[p]))) ++p;
}

// Takes the position by value, so the caller's own position does not move. npos is accepted
// because ExtractQuotedToken reports it when nothing follows the token.
bool AtEndOrComment(const std::string& line, size_t p) {
    if (p == std::string::npos) return true;
    SkipBlanks(line, p);
    return p >= line.size() || line[p] == '#';
}

// The delimiter also chooses the kind of pattern: quotes enclose literal text, slashes a regular
// expression.
bool IsDelimiter(char c) { return c == '"' || c == '/'; }

bool EqualsWord(const std::string& word, const char* expected) {
    return strcasecmp(word.c_str(), expected) == 0;
}

// Parses one trimmed schema line. False on a syntax failure (the caller
// journals it with the line).
bool ParseSchemaLine(const std::string& line, SchemaLine& out) {
    size_t p = 0;
    if (AtEndOrComment(line, p)) return true;  // kind Ignore
    if (line[p] == '}') {
        // A closing brace has to stand alone on its line; only blanks or a comment may follow it.
        if (!AtEndOrComment(line, p + 1)) return false;
        out.kind = LineKind::Close;
        return true;
    }
    bool open = false;
    if (line[p] == '{') {
        open = true;
        ++p;
        SkipBlanks(line, p);
    }
    if (p >= line.size() || !IsDelimiter(line[p])) return false;
    out.isExpression = line[p] == '/';
    size_t next = 0;
    if (!ExtractQuotedToken(line, p, out.pattern, next)) return false;
    // npos means that the line ended right after the pattern, so the required word is missing.
    if (next == std::string::npos) return false;  // no word
    p = next;
    SkipBlanks(line, p);
    // The word also ends at '#', so a comment may follow it without a blank in between.
    size_t e = p;
    while (e < line.size() && !IsCfgBlank(static_cast<unsigned char>(line[e])) && line[e] != '#') ++e;
    const std::string word = line.substr(p, e - p);
    if (word.empty()) return false;
    p = e;
    if (EqualsWord(word, "CREATE_ALIAS")) {
        // A "{" before the pattern has no effect on such a line.
        out.kind = LineKind::CreateAlias;
        return AtEndOrComment(line, p);
    }
    if (EqualsWord(word, "FOLLOW_ALIAS")) {
        // A reference opens a block that a later "}" has to close, so the opening brace is
        // compulsory here.
        if (!open) return false;
        SkipBlanks(line, p);
        if (p >= line.size() || !IsDelimiter(line[p])) return false;
        out.aliasIsExpression = line[p] == '/';
        if (!ExtractQuotedToken(line, p, out.aliasPattern, next)) return false;
        out.kind = LineKind::FollowAlias;
        return AtEndOrComment(line, next);
    }
    int datatype = CfgNode::DatatypeFromName(word.c_str());
    // The brace and the datatype have to agree: an opened block must be an aggregate, and a line
    // without a brace must name a datatype from CFG_DT_BOOLEAN to CFG_DT_STRING. A mismatch is a
    // syntax failure.
    if (open ? !IsAggregate(datatype) : (datatype < CFG_DT_BOOLEAN || datatype > CFG_DT_STRING))
        return false;
    out.datatype = datatype;
    out.kind = open ? LineKind::Open : LineKind::Scalar;
    return AtEndOrComment(line, p);
}

// Appends a new rule below `current`; false (journalled) when its
// expression does not compile (the rule is freed).
bool AppendCompiledRule(SchemaRule* current, SchemaRule* rule, const char* origin, unsigned lineNo,
                        const std::string& line) {
    // Tested before the rule is linked, so deleting it leaves no dangling pointer in the child
    // list. The function takes over the rule in both cases: afterwards it belongs to the tree or
    // is gone, and the caller must not touch it after false.
    if (!rule->IsUsable()) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                "Schema file (%s:%u) -- rule syntax (%s): invalid regular expression specified (%s)",
                origin, lineNo, line.c_str(), rule->pattern.c_str());
        delete rule;
        return false;
    }
    current->AppendChild(rule);
    return true;
}

// Compares bodies and not rules, because an alias entry and the block it was made from are
// different rules over the same body. The search includes the starting rule itself.
bool UsesBodyInChain(const SchemaRule* rule, const SchemaRuleBody* body) {
    for (; rule; rule = rule->parent)
        if (rule->body == body) return true;
    return false;
}

// Builds the tree line by line, with current as the innermost open block. On failure it returns at
// once and leaves a partial tree in *root, which GenerateSchemaRules frees. It overwrites *root
// without looking at it, so the old tree has to be gone before the call.
bool GenerateSchemaRulesImpl(const char* text, SchemaRule** root, const char* origin) {
    std::vector<std::string> lines;
    if (text == nullptr || !ConvertCstringToLineVector(text, strlen(text), lines, true)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- failure while processing lines", origin);
        return false;
    }
    *root = new SchemaRule(kSchemaRootPattern, false, CFG_DT_KEYMAP, nullptr, 0);
    SchemaRule* current = *root;
    // Rises with each opened block or followed alias and falls with each "}", so it tells how far
    // current is below the root.
    int openBlocks = 0;
    unsigned lineNo = 0;
    for (const std::string& line : lines) {
        ++lineNo;
        SchemaLine parsed;
        if (!ParseSchemaLine(line, parsed)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Schema file (%s) -- syntax failure while processing line %u (%s)", origin, lineNo,
                    line.c_str());
            return false;
        }
        switch (parsed.kind) {
            case LineKind::Ignore:
                break;
            case LineKind::CreateAlias: {
                // Alias entries are stored directly below the root next to ordinary top-level
                // rules, so a clash with either kind is refused. The kind of pattern counts as
                // well: "a" and /a/ do not clash.
                for (SchemaRule* c = (*root)->body->firstChild; c; c = c->next) {
                    if (c->isExpression == parsed.isExpression && c->pattern == parsed.pattern) {
                        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                                "Schema file (%s:%u) -- rule syntax (%s): duplicate alias definition "
                                "specified (%s)",
                                origin, lineNo, line.c_str(), parsed.pattern.c_str());
                        return false;
                    }
                }
                // Alias entries are matched like the rules for tree roots,
                // so their expressions are checked as well.
                auto* entry = new SchemaRule(parsed.pattern, parsed.isExpression, current->body, *root,
                                             int32_t(lineNo));
                if (!AppendCompiledRule(*root, entry, origin, lineNo, line)) return false;
                break;
            }
            case LineKind::FollowAlias: {
                ++openBlocks;
                SchemaRule* entry = nullptr;
                // Only entries from earlier lines exist at this point, so an alias has to be
                // defined above its use. The search covers all children of the root, so an
                // ordinary top-level rule can be referred to as well.
                for (SchemaRule* c = (*root)->body->firstChild; c && !entry; c = c->next)
                    if (c->isExpression == parsed.aliasIsExpression && c->pattern == parsed.aliasPattern)
                        entry = c;
                if (!entry) {
                    JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                            "Schema file (%s:%u) -- rule syntax (%s): invalid alias reference "
                            "specified (%s)",
                            origin, lineNo, line.c_str(), parsed.aliasPattern.c_str());
                    return false;
                }
                // Keeps a block from being placed inside itself. If block "x" creates the alias
                // "common" and a line within "x" follows "common", entry->body is the body of
                // current, and the line is refused.
                if (UsesBodyInChain(current, entry->body)) {
                    JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                            "Schema file (%s:%u) -- rule syntax (%s): duplicate alias reference in an "
                            "ancestor (%s)",
                            origin, lineNo, line.c_str(), parsed.aliasPattern.c_str());
                    return false;
                }
                // The body comes from the alias, but the parent is the block in which the
                // reference is written. The closing brace therefore leads back there and not to
                // the place where the alias was defined.
                auto* reference = new SchemaRule(parsed.pattern, parsed.isExpression, entry->body,
                                                 current, int32_t(lineNo));
                if (!AppendCompiledRule(current, reference, origin, lineNo, line)) return false;
                current = reference;
                break;
            }
            case LineKind::Open: {
                ++openBlocks;
                auto* rule = new SchemaRule(parsed.pattern.c_str(), parsed.isExpression, parsed.datatype,
                                            current, int32_t(lineNo));
                if (!AppendCompiledRule(current, rule, origin, lineNo, line)) return false;
                current = rule;
                break;
            }
            case LineKind::Close:
                // At depth 0 current is the root, whose parent is null. Stopping when the counter
                // reaches -1 keeps current from becoming null for the lines that follow.
                if (--openBlocks < 0) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                            "Invalid configuration line format: encountered excessive '}' (%s)",
                            line.c_str());
                    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                            "Invalid configuration line format: aggregate (parent) node left open -- no "
                            "closing brace '}' (non-zero nested-node counter = %d)",
                            openBlocks);
                    return false;
                }
                current = current->parent;
                break;
            case LineKind::Scalar: {
                // A reference has no body of its own. A scalar appended here would land in the
                // shared body and so appear in every other rule that uses it.
                if (!current->ownedBody) {
                    JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                            "Schema file (%s:%u) -- rule syntax (%s): alias reference cannot have children",
                            origin, lineNo, line.c_str());
                    return false;
                }
                auto* rule = new SchemaRule(parsed.pattern.c_str(), parsed.isExpression, parsed.datatype,
                                            current, int32_t(lineNo));
                if (!AppendCompiledRule(current, rule, origin, lineNo, line)) return false;
                break;
            }
        }
    }
    // Reaching the end with blocks open is an error: two opening lines and one "}" leave the
    // counter at 1.
    if (openBlocks > 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Invalid configuration line format: aggregate (parent) node left open -- no closing "
                "brace '}' (non-zero nested-node counter = %d)",
                openBlocks);
        return false;
    }
    return true;
}

const SchemaRule* LookupInLoadedSchema(const CfgNode* node) {
    // The acquire order makes the rules readable but does not keep them alive: ClassFini must not
    // run while a look-up is in progress or a returned rule is still in use.
    const SchemaRule* root = g_schemaRoot.load(std::memory_order_acquire);
    if (!root || !node) return nullptr;
    try {
        std::vector<std::string> list;
        // The list begins with the topmost node, so its first element is matched against the
        // children of the schema root; the root's own pattern is never compared.
        if (!BuildSchemaNodeList(node, list) || list.empty()) return nullptr;
        return FindSchemaRuleForNodeList_Internal(list, 0, root);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory finding schema rule using node list");
        return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Rule tree

bool ExtractQuotedToken(const std::string& line, size_t position, std::string& token,
                        size_t& next) {
    token.clear();
    next = std::string::npos;
    if (position == std::string::npos || position >= line.size()) return false;
    const char d = line[position];
    // The delimiter is the whole run of equal characters, so a longer run allows the character
    // inside the token: //a/b// has the delimiter // and gives the token a/b. The character after
    // the run always differs from the delimiter, so a successful token is never empty; a bare pair
    // of quotes is read as an opening run of two.
    size_t runEnd = position;
    while (runEnd < line.size() && line[runEnd] == d) ++runEnd;
    if (runEnd >= line.size()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Schema rule syntax (%s) -- no closing delimiter present (%s)",
                line.c_str(), line.c_str() + position);
        return false;
    }
    const std::string delimiter = line.substr(position, runEnd - position);
    const size_t close = line.find(delimiter, runEnd);
    if (close == std::string::npos) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Schema rule syntax (%s) -- no closing delimiter located (%s)",
                line.c_str(), delimiter.c_str());
        return false;
    }
    token = line.substr(runEnd, close - runEnd);
    const size_t after = close + delimiter.size();
    // Gives the position just behind the closing run, or npos when the line ends there, so callers
    // have to test for npos before they index the line.
    next = after < line.size() ? after : std::string::npos;
    return true;
}

void FreeSchemaRules(SchemaRule** root) {
    if (!root) return;
    // Deleting the root is enough because its destructor takes the whole tree along, and a null
    // root is accepted. Clearing the pointer makes a second call harmless.
    delete *root;
    *root = nullptr;
}

bool GenerateSchemaRules(const char* text, SchemaRule** root, const char* origin) {
    if (!root) return false;
    // The old tree is freed before the new text is parsed, so *root must be null or a valid tree
    // on entry, and a failure does not bring the old rules back.
    FreeSchemaRules(root);
    if (!origin) origin = "";
    bool ok = false;
    try {
        ok = GenerateSchemaRulesImpl(text, root, origin);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Out of memory");
        ok = false;
    }
    // Covers both syntax errors and lack of memory: after false, *root is null and no partial tree
    // can be used.
    if (!ok) FreeSchemaRules(root);
    return ok;
}

// Returns the whole file as terminated text that the caller releases with delete[], or null after
// journalling the reason.
char* ReadSchemaFile(const char* path) {
    uint64_t size = 0;
    bool isDirectory = false;
    if (!path || !MgxFile_Stat(path, &size, nullptr, &isDirectory, nullptr)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- does not exist", path ? path : "");
        return nullptr;
    }
    if (isDirectory) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- directory found instead of regular file",
                path);
        return nullptr;
    }
    // The comparison keeps size + 1 from wrapping to 0 and the cast from cutting a 64-bit size.
    // The nothrow form makes lack of memory an ordinary null result.
    char* text = size < SIZE_MAX ? new (std::nothrow) char[size_t(size) + 1] : nullptr;
    if (!text) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- memory failed (new)", path);
        return nullptr;
    }
    // Binary mode keeps the number of bytes read comparable with the size from the file status;
    // text mode may translate line ends on some platforms.
    FILE* file = MgxFile_Fopen(path, "rb");
    if (!file) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- open failed (errno = %d)", path, errno);
        delete[] text;
        return nullptr;
    }
    size_t got = fread(text, 1, size_t(size), file);
    fclose(file);
    // A file that shrank after its size was taken counts as a failure. If it grew, only the size
    // first seen is read.
    if (got < size) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Schema file (%s) -- read was incomplete (%u < %u)", path,
                unsigned(got), unsigned(size));
        delete[] text;
        return nullptr;
    }
    text[got] = '\0';
    return text;
}

// ---------------------------------------------------------------------------
// Matching

bool BuildSchemaNodeList(const CfgNode* node, std::vector<std::string>& list) {
    // Turns the node's ancestry into the element list that the rules are matched against, topmost
    // first. A null node gives an empty list and true; false means that memory ran out, and the
    // list is then empty as well.
    try {
        list.clear();
        std::vector<const CfgNode*> chain;
        for (const CfgNode* n = node; n; n = n->GetParent()) chain.push_back(n);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // A node with a schema path is represented by that path in place of its name, so one
            // node can add several elements: "a.b" adds "a" and "b".
            const std::string& schemaPath = (*it)->GetSchemaPath();
            if (schemaPath.empty()) {
                list.push_back((*it)->Name());
                continue;
            }
            size_t start = 0;
            for (;;) {
                // A plain cut at each dot, without the backslash escapes of SplitPathElements;
                // empty elements are kept.
                size_t dot = schemaPath.find('.', start);
                list.push_back(schemaPath.substr(start, dot == std::string::npos ? dot : dot - start));
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        return false;
    }
    return true;
}

// Each call consumes one element, so the recursion is never deeper than the list is long, even
// where shared bodies let rules repeat.
const SchemaRule* FindSchemaRuleForNodeList_Internal(const std::vector<std::string>& list,
                                                     size_t depth, const SchemaRule* rule) {
    if (!rule) return nullptr;
    // All elements are matched, so this rule describes the node. It may be an aggregate or a
    // scalar.
    if (depth >= list.size()) return rule;
    if (!IsAggregate(rule->Datatype())) {
        // The name shown with its parent's, so that a session's id is masked.
        const std::string shown =
            depth == 0 ? list[0]
                       : MaskSessionIds(list[depth - 1] + "." + list[depth])
                             .substr(list[depth - 1].size() + 1);
        JOURNAL(JL_DEB, JS_INFO, JC_CONFI,
                "Scalar schema rule has no children although some were expected by the node list (%s)",
                shown.c_str());
        return nullptr;
    }
    for (const SchemaRule* child = rule->body->firstChild; child; child = child->next) {
        if (!child->Matches(list[depth])) continue;
        if (const SchemaRule* found = FindSchemaRuleForNodeList_Internal(list, depth + 1, child))
            return found;
    }
    return nullptr;
}

const SchemaRule* FindSchemaRuleForNode(const CfgNode* node) {
    // Loaded once, so the test and the call use the same function even if it is exchanged in
    // between.
    SchemaRuleLookupFn lookup = g_schemaLookup.load(std::memory_order_acquire);
    const SchemaRule* rule = lookup ? lookup(node) : LookupInLoadedSchema(node);
    // No schema, no matching rule and lack of memory in the built-in look-up all end here, so
    // callers always get a rule and need no null test.
    return rule ? rule : &SchemaRule::DefaultString();
}

// Returns the previous function so that a caller can put it back later; passing null goes back to
// the loaded schema.
SchemaRuleLookupFn SetSchemaRuleLookup(SchemaRuleLookupFn lookup) {
    return g_schemaLookup.exchange(lookup, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// The process-wide schema

namespace {

// Puts the default schema file in place of the settings copy: copied under a
// temporary name, forced to disk and renamed over it, so a crash or a power
// cut mid-copy never leaves a truncated settings copy that, being newer,
// would never be replaced.
bool InstallDefaultSchema(const char* defaultPath, const char* schemaPath) {
    // Placing the temporary next to the target keeps both in the same directory, so the rename
    // need not move data between file systems.
    const std::string temporary = std::string(schemaPath) + ".tmp-vmt";
    // The sync has to come before the rename; otherwise the new name could reach the disk ahead of
    // the content. A failed copy may leave part of a file, so the temporary is removed on this way
    // out too.
    if (!MgxFile_Copy(defaultPath, temporary.c_str()) || !MgxFile_SyncPath(temporary.c_str())) {
        MgxFile_Remove(temporary.c_str());
        return false;
    }
    if (!MgxFile_RenameDurably(temporary.c_str(), schemaPath, true)) {
        MgxFile_Remove(temporary.c_str());
        return false;
    }
    return true;
}

// Chooses and reads the schema text; *origin names it in the journal.
char* ChooseSchemaText(const char* schemaPath, const char* defaultPath, const char* text,
                       std::string& origin) {
    // An empty string counts as no path. Two paths mean a settings copy kept up to date from the
    // default, one path is read directly, and the supplied text is used only when neither is
    // given. The result is released by the caller with delete[].
    const bool haveSchema = schemaPath && *schemaPath;
    const bool haveDefault = defaultPath && *defaultPath;
    const char* readPath = nullptr;
    if (haveSchema && haveDefault) {
        const bool schemaExists = MgxFile_Exists(schemaPath);
        const bool defaultExists = MgxFile_Exists(defaultPath);
        // Without a default there is nothing to compare with, so the existing copy is used as it
        // is and only a warning is written.
        if (schemaExists && !defaultExists) {
            JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "No default schema file found at '%s' -- using schema file at '%s'",
                    defaultPath, schemaPath);
        } else if (schemaExists && defaultExists) {
            time_t schemaTime = 0, defaultTime = 0;
            if (!MgxFile_Stat(schemaPath, nullptr, &schemaTime, nullptr, nullptr)) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed obtaining status of schema file (%s)", schemaPath);
                return nullptr;
            }
            if (!MgxFile_Stat(defaultPath, nullptr, &defaultTime, nullptr, nullptr)) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed obtaining status of default schema file (%s)",
                        defaultPath);
                return nullptr;
            }
            // Replaces the copy only if it is strictly older: times 100 and 200 lead to a copy,
            // 200 and 200 do not. Local changes in an older settings copy are lost at this point.
            if (schemaTime < defaultTime) {
                if (!InstallDefaultSchema(defaultPath, schemaPath)) {
                    JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                            "Failed copying latest default schema file (%s) into settings (%s)", defaultPath,
                            schemaPath);
                    return nullptr;
                }
                JOURNAL(JL_ALW, JS_INFO, JC_CONFI, "Copied latest default schema file (%s) into settings (%s)",
                        defaultPath, schemaPath);
            }
        } else if (defaultExists) {
            if (!InstallDefaultSchema(defaultPath, schemaPath)) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed copying default schema file (%s) into settings (%s)",
                        defaultPath, schemaPath);
                return nullptr;
            }
            JOURNAL(JL_ALW, JS_INFO, JC_CONFI, "Copied default schema file (%s) into settings (%s)",
                    defaultPath, schemaPath);
        } else {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    "No schema file found at '%s' nor was a default schema file found at '%s'", schemaPath,
                    defaultPath);
            return nullptr;
        }
        // Whichever branch was taken, the settings copy exists by now and is what gets read; the
        // default file itself is never parsed when both paths are given.
        readPath = schemaPath;
    } else if (haveSchema || haveDefault) {
        // With a single path nothing is copied, so a default file given alone is read in place.
        readPath = haveSchema ? schemaPath : defaultPath;
        if (!MgxFile_Exists(readPath)) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "No schema file found at '%s'", readPath);
            return nullptr;
        }
    } else {
        const bool supplied = text && *text;
        origin = supplied ? kSchemaOriginBuffer : kSchemaOriginInternal;
        // text may be null when nothing was supplied, so strlen and the memcpy below are reached
        // only for real text. The result is then an empty string, still allocated so that the
        // caller can release it like the others.
        const size_t length = supplied ? strlen(text) : 0;
        char* copy = new (std::nothrow) char[length + 1];
        if (!copy) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    supplied ? "Ran out of memory copying the directly-supplied schema buffer"
                             : "Ran out of memory copying the default-internal schema rules");
            return nullptr;
        }
        if (length) memcpy(copy, text, length);
        copy[length] = '\0';
        return copy;
    }
    origin = readPath;
    char* result = ReadSchemaFile(readPath);
    if (!result) JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failure reading schema lines (%s)", readPath);
    return result;
}

}  // namespace

bool CfgSchema::ClassInit(const char* schemaPath, const char* defaultPath, const char* text,
                          const char* baseDirectory) {
    // A second call is refused until ClassFini has run, so the published tree is never replaced
    // while it is in use. A failed first call leaves the flag false and may be repeated.
    if (g_initialised) {
        JOURNAL(JL_NOR, JS_CRIT, JC_CONFI, "Attempt to initialize the CfgNode class more than once");
        return false;
    }
    // Both pointers are declared outside the try block so that the handler can release whatever
    // had been obtained when memory ran out.
    char* schemaText = nullptr;
    SchemaRule* root = nullptr;
    try {
        // Set before the schema is chosen, so the directory stays changed even when the rest
        // fails. A null or empty argument means the current directory.
        CfgNode::sm_settingsDirectory = baseDirectory && *baseDirectory ? baseDirectory : "./";
        std::string origin;
        schemaText = ChooseSchemaText(schemaPath, defaultPath, text, origin);
        if (!schemaText) return false;
        // No release of root is needed on this way out, because GenerateSchemaRules has already
        // freed it and set it to null.
        if (!GenerateSchemaRules(schemaText, &root, origin.c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failure creating schema rules (%s)", origin.c_str());
            delete[] schemaText;
            return false;
        }
        delete[] schemaText;
        // Cleared because a later bad_alloc, for instance in the reset function, would make the
        // handler delete the text a second time.
        schemaText = nullptr;
        JOURNAL(JL_NOR, JS_INFO, JC_CONFI, "Schema origin: '%s'", origin.c_str());
        if (g_fileListsReset) g_fileListsReset();
        // Published last, after everything that may fail: once other threads can see the tree, the
        // handler below must no longer free it.
        g_schemaRoot.store(root, std::memory_order_release);
        g_initialised = true;
        return true;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Out of memory initializing cfg Nodes");
        delete[] schemaText;
        FreeSchemaRules(&root);
        return false;
    }
}

void CfgSchema::ClassFini() {
    if (!g_initialised) {
        JOURNAL(JL_NOR, JS_WARN, JC_CONFI, "Attempt to finalize the CfgNode class when not yet initialized");
        return;
    }
    // The reset function runs while the rules still exist, and only then are they withdrawn.
    if (g_fileListsReset) g_fileListsReset();
    // Withdrawn before being freed, so look-ups that start afterwards find null and get the
    // default string rule. Rules from this tree that were handed out earlier become invalid, so
    // nodes must not keep using them.
    SchemaRule* root = g_schemaRoot.exchange(nullptr, std::memory_order_acq_rel);
    FreeSchemaRules(&root);
    // From here on ClassInit can be called again.
    g_initialised = false;
}

bool CfgSchema::IsInitialised() { return g_initialised; }

// Null before ClassInit has succeeded and again after ClassFini. The tree stays owned by
// CfgSchema, so the pointer must not be kept beyond ClassFini.
const SchemaRule* CfgSchema::Root() { return g_schemaRoot.load(std::memory_order_acquire); }

// The function runs in both ClassInit and ClassFini, so it has to be set before ClassInit to take
// part in the first start. Null switches it off, and the previous one is returned so that it can
// be restored. The variable is not atomic, so set it while neither of those is running.
CfgSchema::FileListsResetFn CfgSchema::SetFileListsReset(FileListsResetFn reset) {
    FileListsResetFn previous = g_fileListsReset;
    g_fileListsReset = reset;
    return previous;
}
