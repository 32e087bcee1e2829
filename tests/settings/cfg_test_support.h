// Shared helpers of the settings-tree tests: a journal that keeps its lines
// (support/journal_capture.h), and a fixed clock for change times.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"

// A settable clock for change times.
class FixedClock {
public:
    explicit FixedClock(int64_t now) : m_prev(CfgNode::sm_clock) {
        Now() = now;
        CfgNode::sm_clock = [] { return Now(); };
    }
    ~FixedClock() { CfgNode::sm_clock = m_prev; }
    void Set(int64_t now) { Now() = now; }
    static int64_t& Now() {
        static int64_t now = 0;
        return now;
    }

private:
    CfgNode::ClockFn m_prev;
};

// Names of the children in insertion order, joined by ",".
inline std::string ChildNames(const CfgNode* node) {
    std::string names;
    int i;
    for (CfgNode* c = node->GetFirstChild(i); c; c = node->GetNextChild(i)) {
        if (!names.empty()) names += ",";
        names += c->Name();
    }
    return names;
}
