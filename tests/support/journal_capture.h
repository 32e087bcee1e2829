// Test helper: while a JournalCapture lives, JOURNAL entries are recorded
// here instead of being written (JournalCallback is swapped), so a test
// can check which messages a call journalled. One capture at a time; the
// callback and the journal level in force before it are restored when it
// goes. Entries may come from any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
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
    // Captures at the journal level in force.
    JournalCapture() : m_previous(JournalCallback), m_previousLevel(g_journalLevel) { Install(); }
    // Captures with the journal level set to `level` for the capture's life.
    explicit JournalCapture(int level) : JournalCapture() { g_journalLevel = level; }
    ~JournalCapture() {
        std::lock_guard<std::mutex> hold(Lock());
        JournalCallback = m_previous;
        g_journalLevel = m_previousLevel;
        Instance() = nullptr;
    }
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    std::vector<CapturedEntry> Entries() const {
        std::lock_guard<std::mutex> hold(Lock());
        return m_entries;
    }
    // The messages alone, in the order they were journalled.
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> hold(Lock());
        std::vector<std::string> out;
        for (const auto& e : m_entries) out.push_back(e.message);
        return out;
    }
    size_t Size() const {
        std::lock_guard<std::mutex> hold(Lock());
        return m_entries.size();
    }
    bool Empty() const { return Size() == 0; }
    // Number of entries whose message equals `message`.
    int Count(const std::string& message) const {
        std::lock_guard<std::mutex> hold(Lock());
        int n = 0;
        for (const auto& e : m_entries) n += e.message == message;
        return n;
    }
    // The first entry whose message equals `message`, if any.
    std::optional<CapturedEntry> Find(const std::string& message) const {
        std::lock_guard<std::mutex> hold(Lock());
        for (const auto& e : m_entries)
            if (e.message == message) return e;
        return std::nullopt;
    }
    // The entries whose message contains `fragment`.
    std::vector<CapturedEntry> Matching(const std::string& fragment) const {
        std::lock_guard<std::mutex> hold(Lock());
        std::vector<CapturedEntry> out;
        for (const auto& e : m_entries)
            if (e.message.find(fragment) != std::string::npos) out.push_back(e);
        return out;
    }
    // Whether some message contains `fragment` (Find for a whole message).
    bool Has(const std::string& fragment) const { return !Matching(fragment).empty(); }
    // Every message, each followed by "\n" (for failure output and whole-text checks).
    std::string All() const {
        std::lock_guard<std::mutex> hold(Lock());
        std::string all;
        for (const auto& e : m_entries) all += e.message + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(Lock());
        m_entries.clear();
    }

private:
    void Install() {
        std::lock_guard<std::mutex> hold(Lock());
        Instance() = this;
        JournalCallback = &JournalCapture::Record;
    }
    // One lock for the instance pointer and the entries, so an entry from
    // another thread never lands in a capture that is going away.
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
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
        std::lock_guard<std::mutex> hold(Lock());
        JournalCapture* self = Instance();
        if (!self) return;
        self->m_entries.push_back({function ? function : "", level, severity, component, text});
    }

    JournalCallbackFn m_previous;
    int m_previousLevel;
    std::vector<CapturedEntry> m_entries;
};
