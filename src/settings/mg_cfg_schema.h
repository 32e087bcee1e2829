// Schema rules as the settings tree sees them: a rule fixes the datatype of
// the nodes bound to it. Two built-in rules exist for the life of the
// process ("__default_string__" and "__default_keymap__"); the rule tree read
// from the schema file hangs below a root rule owned by the schema reader.
//
// Until the schema reader is installed, FindSchemaRuleForNode answers every
// node with the built-in STRING rule. The reader plugs itself in with
// SetSchemaRuleLookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/regex.hpp>

class CfgNode;
struct SchemaRule;

// The part of a rule that aliases share.
struct SchemaRuleBody {
    SchemaRule* owner = nullptr;       // the rule that created this body
    SchemaRule* firstChild = nullptr;  // rules of the next level, schema order
    SchemaRule* lastChild = nullptr;
    int32_t datatype = 0;              // CfgDatatype code (1..7)
};

// One schema rule. Nodes point at rules without owning them.
struct SchemaRule {
    // Makes a rule with its own body of the given datatype. An expression
    // pattern is compiled without throwing; check IsUsable() before use.
    SchemaRule(const char* pattern, bool isExpression, int datatype, SchemaRule* parent,
               int32_t line);
    SchemaRule(const SchemaRule&) = delete;
    SchemaRule& operator=(const SchemaRule&) = delete;

    // The datatype of the nodes this rule matches; 0 without a body.
    int Datatype() const { return body ? body->datatype : 0; }
    // False for an expression pattern that failed to compile.
    bool IsUsable() const { return !isExpression || expression.status() == 0; }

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

// The rule for a node that stands in its place in its tree: the schema's
// matching rule, else the built-in STRING rule. Never null.
using SchemaRuleLookupFn = const SchemaRule* (*)(const CfgNode* node);
const SchemaRule* FindSchemaRuleForNode(const CfgNode* node);

// Installs the schema's matcher (null restores the built-in answer).
// Returns the previous one. Call while no tree is being edited.
SchemaRuleLookupFn SetSchemaRuleLookup(SchemaRuleLookupFn lookup);
