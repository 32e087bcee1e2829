// Test helper: while a JournalCapture lives, JOURNAL entries are recorded
// here instead of being written (JournalCallback is swapped), so a test
// can check which messages a call journalled. One capture at a time.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_journal.h"

struct CapturedEntry {
    std::string function;
    int level;
    int severity;
    JournalComponent component;
    std::string message;
};

class JournalCapture {
public:
    JournalCapture() : m_previous(JournalCallback) {
        Instance() = this;
        JournalCallback = &JournalCapture::Record;
    }
    ~JournalCapture() {
        JournalCallback = m_previous;
        Instance() = nullptr;
    }

    std::vector<CapturedEntry> Entries() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_entries;
    }
    // Number of entries whose message equals `message`.
    int Count(const std::string& message) {
        std::lock_guard<std::mutex> hold(m_lock);
        int n = 0;
        for (auto& e : m_entries) n += e.message == message;
        return n;
    }
    // The first entry with `message`, or null.
    bool Find(const std::string& message, CapturedEntry* out) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto& e : m_entries)
            if (e.message == message) {
                if (out) *out = e;
                return true;
            }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_entries.clear();
    }

private:
    static JournalCapture*& Instance() {
        static JournalCapture* instance = nullptr;
        return instance;
    }
    __attribute__((format(printf, 8, 9))) static void Record(
        const char*, int, const char* function, unsigned, int level, int severity,
        JournalComponent component, const char* format, ...) {
        char text[2048] = "";
        if (format) {
            va_list args;
            va_start(args, format);
            vsnprintf(text, sizeof text, format, args);
            va_end(args);
        }
        JournalCapture* self = Instance();
        if (!self) return;
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_entries.push_back({function ? function : "", level, severity, component, text});
    }

    JournalCallbackFn m_previous;
    std::mutex m_lock;
    std::vector<CapturedEntry> m_entries;
};
