// Built-in schema rules and the seam through which the schema reader answers
// rule look-ups.
#include "settings/mg_cfg_schema.h"

#include <atomic>

#include "settings/mg_cfg_node.h"

SchemaRule::SchemaRule(const char* pattern_, bool isExpression_, int datatype, SchemaRule* parent_,
                       int32_t line_)
    : ownedBody(std::make_unique<SchemaRuleBody>()),
      parent(parent_),
      line(line_),
      pattern(pattern_ ? pattern_ : ""),
      isExpression(isExpression_) {
    body = ownedBody.get();
    body->owner = this;
    body->datatype = datatype;
    if (isExpression) expression.assign(pattern, boost::regex::normal | boost::regex::no_except);
}

const SchemaRule& SchemaRule::DefaultString() {
    static const SchemaRule rule("__default_string__", false, CFG_DT_STRING, nullptr, 0);
    return rule;
}

const SchemaRule& SchemaRule::DefaultKeymap() {
    static const SchemaRule rule("__default_keymap__", false, CFG_DT_KEYMAP, nullptr, 0);
    return rule;
}

namespace {
std::atomic<SchemaRuleLookupFn> g_schemaLookup{nullptr};
// Built before main so that no two threads race to make them later.
[[maybe_unused]] const SchemaRule& g_builtString = SchemaRule::DefaultString();
[[maybe_unused]] const SchemaRule& g_builtKeymap = SchemaRule::DefaultKeymap();
}  // namespace

const SchemaRule* FindSchemaRuleForNode(const CfgNode* node) {
    SchemaRuleLookupFn lookup = g_schemaLookup.load(std::memory_order_acquire);
    if (lookup) {
        if (const SchemaRule* rule = lookup(node)) return rule;
    }
    return &SchemaRule::DefaultString();
}

SchemaRuleLookupFn SetSchemaRuleLookup(SchemaRuleLookupFn lookup) {
    return g_schemaLookup.exchange(lookup, std::memory_order_acq_rel);
}
