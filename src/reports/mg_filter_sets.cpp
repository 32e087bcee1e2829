// Filter sets from filter definitions; see mg_filter_sets.h.
#include "reports/mg_filter_sets.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_time.h"
#include "settings/mg_cfg_node.h"

namespace {

// The child at `index` in insertion order, or null. A direct look-up: the
// walk asks for each value by its position, and a filter listing many
// values must not cost their square.
CfgNode* ChildAt(const CfgNode* node, int32_t index) { return node->GetChildByIndex(index); }

// A root child made by AddFilters for a source name, not a definition added
// without one.
bool IsSourceChild(const CfgNode* child) {
    return child->Name().compare(0, strlen(kUnnamedDefinitionPrefix), kUnnamedDefinitionPrefix) != 0;
}

// Definitions of the root child `child`: its children, or itself.
int32_t DefinitionCount(const CfgNode* child) {
    return IsSourceChild(child) ? child->GetChildCount() : 1;
}
CfgNode* DefinitionAt(CfgNode* child, int32_t index) {
    return IsSourceChild(child) ? ChildAt(child, index) : child;
}

// Builds the clause of one field filter, or returns a result code.
int CompileFieldFilter(FilterWalk& walk, const FilterValueScope& scope, const FilterTarget& target,
                       CfgNode* fieldFilter) {
    const ProfileContext* context = scope.context;
    char name[kFilterFieldNameMaxLength + 1];
    fieldFilter->GetChildValue(name, sizeof name, kFieldNameNode, "");
    const int32_t field = FindDatabaseField(context, name);
    CfgNode* values = fieldFilter->FindChild(kValuesNode);
    if (field < 0 || !values) return RC_SUCCESS;
    FilterClause clause;
    clause.obscured = target.obscurer && target.obscurer->IsObscured(name);
    bool matches = true;
    fieldFilter->GetChildValue(matches, kMatchesNode, true);
    clause.type = matches ? kClauseMustMatch : kClauseMustNotMatch;
    bool compare = false;
    fieldFilter->GetChildValue(compare, kCompareNode, false);
    clause.compare = compare;
    std::string comparator;
    fieldFilter->GetChildValue(comparator, kComparatorNode, "");
    clause.comparator = ParseFilterComparator(comparator.c_str());
    const bool caseInsensitive = (context->fields[size_t(field)].flags & DFF_CASE_INSENSITIVE) != 0;

    if (compare) {
        CfgNode* first = ChildAt(values, 0);
        CfgNode* second = ChildAt(values, 1);
        if (first) {
            const int rc = ResolveFilterValue(scope, caseInsensitive, field, first->Value().c_str(),
                                              &walk.ids, true,
                                              second ? second->Value().c_str() : nullptr);
            if (rc != RC_SUCCESS) return rc;
        }
    } else {
        for (CfgNode* value; (value = ChildAt(values, walk.valueIndex)) != nullptr; ++walk.valueIndex) {
            const int rc = ResolveFilterValue(scope, caseInsensitive, field, value->Value().c_str(),
                                              &walk.ids, false, nullptr);
            if (rc != RC_SUCCESS) return rc;
        }
    }
    clause.ids = std::move(walk.ids);
    walk.ids.clear();
    if (clause.ids.empty()) clause.ids.push_back(kFilterIdNotFound);
    std::sort(clause.ids.begin(), clause.ids.end());
    clause.ids.erase(std::unique(clause.ids.begin(), clause.ids.end()), clause.ids.end());
    FilterSet& set = target.sets->back();
    if (set.fields.size() <= size_t(field)) set.fields.resize(context->fields.size());
    set.fields[size_t(field)].push_back(std::move(clause));
    walk.valueIndex = 0;
    return RC_SUCCESS;
}

// The name of a definition's copy below `parent`: its own name while no
// sibling has it, else the name and a free position, so that a copy never
// replaces one added before. Copies below the root itself carry
// kUnnamedDefinitionPrefix, which tells them from the source children.
std::string CopyName(const CfgNode* parent, const CfgNode* definition, bool inSource) {
    const std::string base = inSource ? definition->Name() : kUnnamedDefinitionPrefix;
    if (inSource && !base.empty() && !parent->FindChild(base)) return base;
    for (int n = parent->GetChildCount();; ++n) {
        std::string name = base + (inSource && !base.empty() ? "_" : "") + std::to_string(n);
        if (!parent->FindChild(name)) return name;
    }
}

}  // namespace

FilterComparator ParseFilterComparator(const char* text) {
    static const struct {
        const char* name;
        FilterComparator value;
    } kNames[] = {{"greaterthan", FCMP_GREATER_THAN},
                  {"lessthan", FCMP_LESS_THAN},
                  {"betweennum", FCMP_BETWEEN},
                  {"notbetweennum", FCMP_NOT_BETWEEN}};
    for (const auto& n : kNames)
        if (text && strcasecmp(text, n.name) == 0) return n.value;
    return FCMP_NONE;
}

int AddFilters(CfgNode** root, const CfgNode* definition, const char* source) {
    if (!root || !definition) return RC_INVALID_ARGUMENT;
    CfgNode* copy = nullptr;
    try {
        if (!*root) {
            *root = new CfgNode(kFilterRootName, "");
        }
        CfgNode* parent = *root;
        if (source) {
            parent = (*root)->FindChild(source);
            if (!parent) {
                parent = new CfgNode(source, kFilterSourceValue);
                if (!(*root)->AttachNode(parent)) {
                    delete parent;
                    parent = nullptr;
                }
            }
        }
        if (parent) {
            const std::string name = CopyName(parent, definition, source != nullptr);
            copy = definition->CloneNodeIntoTree(nullptr, name.c_str());
            if (copy && parent->AttachNode(copy)) return RC_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
    }
    delete copy;
    JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Failed to add filter to report struct filter");
    return RC_OUT_OF_MEMORY;
}

int WalkFilterDefinitions(FilterWalk& walk, const FilterValueScope& scope,
                          const FilterTarget& target, int64_t now) {
    CfgNode* root = target.root;
    if (!root) return RC_SUCCESS;
    try {
        for (CfgNode* source; (source = ChildAt(root, walk.sourceIndex)) != nullptr; ++walk.sourceIndex) {
            for (; walk.definitionIndex < DefinitionCount(source); ++walk.definitionIndex) {
                CfgNode* definition = DefinitionAt(source, walk.definitionIndex);
                if (!definition) break;
                if (!walk.rangeApplied) {
                    ApplyFilterTimeRange(definition, now, target.start, target.end);
                    walk.rangeApplied = 1;
                    walk.newSet = 1;
                }
                if (CfgNode* fieldFilters = definition->FindChild(kFieldFiltersNode)) {
                    if (walk.newSet) {
                        target.sets->emplace_back();
                        target.sets->back().fields.resize(scope.context->fields.size());
                        walk.newSet = 0;
                    }
                    for (CfgNode* fieldFilter;
                         (fieldFilter = ChildAt(fieldFilters, walk.fieldFilterIndex)) != nullptr;
                         ++walk.fieldFilterIndex) {
                        const int rc = CompileFieldFilter(walk, scope, target, fieldFilter);
                        // After a failure the walk is not touched again: a
                        // directory look-up that failed may have freed the
                        // state that holds it.
                        if (rc != RC_SUCCESS) return rc;
                    }
                    walk.fieldFilterIndex = 0;
                }
                walk.rangeApplied = 0;
                walk.newSet = 0;
            }
            walk.definitionIndex = 0;
        }
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    walk.Reset();
    return RC_SUCCESS;
}
