// Shared helpers of the settings-tree tests: a journal that keeps its lines,
// and a fixed clock for change times.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

struct JournalLine {
    int level;
    int severity;
    std::string function;
    std::string text;
};

// Routes the journal into memory while it lives (at the normal level by default).
class JournalCapture {
public:
    explicit JournalCapture(int level = JL_NOR) : m_prevCallback(JournalCallback), m_prevLevel(g_journalLevel) {
        Current() = this;
        JournalCallback = &Capture;
        g_journalLevel = level;
    }
    ~JournalCapture() {
        JournalCallback = m_prevCallback;
        g_journalLevel = m_prevLevel;
        Current() = nullptr;
    }

    // The captured lines whose text contains the fragment.
    std::vector<JournalLine> Matching(const std::string& fragment) {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<JournalLine> out;
        for (const auto& line : m_lines)
            if (line.text.find(fragment) != std::string::npos) out.push_back(line);
        return out;
    }
    bool Has(const std::string& fragment) { return !Matching(fragment).empty(); }
    size_t Size() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_lines.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_lines.clear();
    }
    std::string All() {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::string all;
        for (const auto& line : m_lines) all += line.text + "\n";
        return all;
    }

private:
    static JournalCapture*& Current() {
        static JournalCapture* current = nullptr;
        return current;
    }
    static void Capture(const char*, int, const char* function, unsigned, int level, int severity,
                        JournalComponent, const char* format, ...) __attribute__((format(printf, 8, 9))) {
        char text[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        JournalCapture* self = Current();
        if (!self) return;
        std::lock_guard<std::mutex> hold(self->m_mutex);
        self->m_lines.push_back({level, severity, function ? function : "", text});
    }

    JournalCallbackFn m_prevCallback;
    int m_prevLevel;
    std::mutex m_mutex;
    std::vector<JournalLine> m_lines;
};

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
