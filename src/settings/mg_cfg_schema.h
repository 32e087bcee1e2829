// The settings schema: a tree of rules, read at start-up from the schema
// file, that gives every settings node its rule and with it its datatype.
// Each rule matches one level of a node's path, by exact name or by a
// regular expression (Boost.Regex default syntax, case-sensitive, matched
// against the whole path element); aggregate rules hold the rules of the
// next level. Aliases let one aggregate definition be reused elsewhere.
//
// Two built-in rules exist for the life of the process ("__default_string__"
// and "__default_keymap__"), outside the schema tree. A node that no rule
// matches gets the built-in STRING rule.
//
// Schema file syntax, one rule per line (blank lines and "#" comments
// ignored):
//   "name" STRING                 scalar rule (BOOLEAN, DATETIME, INTEGER,
//   /expr/ INTEGER                REALNUM or STRING) below the current rule
//   { "name" KEYMAP               opens an aggregate rule (KEYMAP or VECTOR)
//   }                             closes it
//   "alias" CREATE_ALIAS          names the body of the current rule
//   { "name" FOLLOW_ALIAS "alias" opens a reference that uses that body
// A pattern is delimited by a run of double quotes (literal) or slashes
// (expression); a pattern holding its delimiter is written between longer
// runs ( //a/b// ). Words are compared without regard to case.
//
// Threads: the rule tree is built by CfgSchema::ClassInit and freed by
// CfgSchema::ClassFini on the main thread while no tree is edited; in
// between it is only read, so look-ups need no lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>

class CfgNode;
struct SchemaRule;

// The schema file's name in the settings and settings default directories.
constexpr const char* kSchemaFileName = "configuration_nodes_schema.txt";
// Origins named in the journal when no schema file is read.
constexpr const char* kSchemaOriginBuffer = "<using directly-supplied schema buffer>";
constexpr const char* kSchemaOriginInternal = "<using-default-internal schema rules>";
// The pattern of the root rule of every rule tree.
constexpr const char* kSchemaRootPattern = "schema_root";

// The part of a rule that aliases share.
struct SchemaRuleBody {
    SchemaRule* owner = nullptr;       // the rule that created this body
    SchemaRule* firstChild = nullptr;  // rules of the next level, schema order
    SchemaRule* lastChild = nullptr;
    int32_t datatype = 0;              // CfgDatatype code (1..7)
};

// One schema rule. Nodes point at rules without owning them. A rule that
// owns a body owns the rules in that body's child list and frees them with
// itself; alias entries and alias references own nothing.
struct SchemaRule {
    // Makes a rule with its own body of the given datatype. An expression
    // pattern is compiled without throwing; check IsUsable() before use.
    SchemaRule(const char* pattern, bool isExpression, int datatype, SchemaRule* parent,
               int32_t line);
    // Makes an alias entry or alias reference: no body of its own, it uses
    // `sharedBody` (which must outlive it).
    SchemaRule(const std::string& pattern, bool isExpression, SchemaRuleBody* sharedBody,
               SchemaRule* parent, int32_t line);
    ~SchemaRule();
    SchemaRule(const SchemaRule&) = delete;
    SchemaRule& operator=(const SchemaRule&) = delete;

    // The datatype of the nodes this rule matches; 0 without a body.
    int Datatype() const { return body ? body->datatype : 0; }
    // False for an expression pattern that failed to compile.
    bool IsUsable() const { return !isExpression || expression.status() == 0; }
    // Literal: the same bytes; expression: matches the whole element. An
    // unusable expression, or one too costly to evaluate, matches nothing.
    bool Matches(const std::string& element) const;
    // Appends `child` to the list of the body in use; the body's owner then
    // owns it.
    void AppendChild(SchemaRule* child);

    std::unique_ptr<SchemaRuleBody> ownedBody;  // null for alias entries/references
    SchemaRuleBody* body = nullptr;             // owned body or an aliased one
    SchemaRule* parent = nullptr;
    SchemaRule* next = nullptr;
    SchemaRule* previous = nullptr;
    int32_t line = 0;
    std::string pattern;
    bool isExpression = false;
    boost::regex expression;

    // The built-in rules: STRING "__default_string__" and KEYMAP
    // "__default_keymap__". They live until the process exits.
    static const SchemaRule& DefaultString();
    static const SchemaRule& DefaultKeymap();
};

// ---- rule tree -------------------------------------------------------------

// Reads a whole schema file into a NUL-terminated buffer that the caller
// frees with delete[]; null (journalled) when it cannot.
char* ReadSchemaFile(const char* path);

// Parses the schema text into a new rule tree in *root (any tree it held is
// freed first). False, with a journal entry naming origin and line and
// *root null, at the first line that fails.
bool GenerateSchemaRules(const char* text, SchemaRule** root, const char* origin);

// Frees a rule tree made by GenerateSchemaRules and nulls *root.
void FreeSchemaRules(SchemaRule** root);

// Reads one delimited pattern of a schema line at `position`: the
// delimiter is the run of identical characters found there, and the token
// ends where the same run occurs again. *next follows the closing run
// (std::string::npos at the end). False (journalled) without a closing run.
bool ExtractQuotedToken(const std::string& line, size_t position, std::string& token,
                        size_t& next);

// ---- matching --------------------------------------------------------------

// The node list of a node: the names from its tree's root down to the node;
// a node with a schema path contributes that path's elements (split at ".")
// in place of its name. False only when memory runs out.
bool BuildSchemaNodeList(const CfgNode* node, std::vector<std::string>& list);

// The rule matched by list[depth..] below `rule`, or null. Children are
// tried in schema order; a match that fails deeper down falls back to the
// next matching sibling.
const SchemaRule* FindSchemaRuleForNodeList_Internal(const std::vector<std::string>& list,
                                                     size_t depth, const SchemaRule* rule);

// The rule for a node that stands in its place in its tree: the loaded
// schema's matching rule, else the built-in STRING rule. Never null.
const SchemaRule* FindSchemaRuleForNode(const CfgNode* node);

// A look-up that replaces the schema's (tests); null restores the schema.
// Returns the previous one. Call while no tree is being edited.
using SchemaRuleLookupFn = const SchemaRule* (*)(const CfgNode* node);
SchemaRuleLookupFn SetSchemaRuleLookup(SchemaRuleLookupFn lookup);

// ---- the process-wide schema -------------------------------------------------

class CfgSchema {
public:
    // Loads the schema once and sets CfgNode::sm_settingsDirectory to
    // baseDirectory ("./" when null or empty).
    // - schemaPath and defaultPath given: the settings copy is used; it is
    //   first replaced by the default copy when it is missing or older.
    // - only one given: that file, which must exist.
    // - neither: a copy of `text`; an empty or null text gives a schema with
    //   the root rule only (every node gets the built-in STRING rule).
    // False, journalled, when the schema cannot be loaded or the class is
    // already initialised.
    static bool ClassInit(const char* schemaPath, const char* defaultPath, const char* text,
                          const char* baseDirectory);
    // Frees the rule tree. Nodes point at its rules, so every tree that uses
    // them must be destroyed first.
    static void ClassFini();
    static bool IsInitialised();
    // The root rule of the loaded schema, null when none is loaded.
    static const SchemaRule* Root();

    // Called by ClassInit (on success) and ClassFini to empty the commit's
    // file lists, which the settings store owns. Returns the previous one.
    using FileListsResetFn = void (*)();
    static FileListsResetFn SetFileListsReset(FileListsResetFn reset);
};
