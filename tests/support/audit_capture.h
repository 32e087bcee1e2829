// Audit records written while an AuditCapture is alive, each as
// "<message id> <text>". Records may come from any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_syslog.h"

// Redirects the global AuditCallback to a static function that formats each record into one
// process-wide list, which Lines copies out under the same mutex. The list is static, so it
// outlives the object, and constructing another capture empties it. Captures must end in reverse
// order of creation, because each one puts back the callback it found.
class AuditCapture {
public:
    AuditCapture() : m_previous(AuditCallback) {
        {
            std::lock_guard<std::mutex> hold(Lock());
            Records().clear();
        }
        AuditCallback = &Record;
    }
    ~AuditCapture() { AuditCallback = m_previous; }
    AuditCapture(const AuditCapture&) = delete;
    AuditCapture& operator=(const AuditCapture&) = delete;

    // The records so far, oldest first.
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(Lock());
        return Records();
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Records() {
        static std::vector<std::string> records;
        return records;
    }
    static void Record(unsigned, const char* messageId, const char* format, ...) {
        // Longer text is cut to 2047 characters plus the terminator. Formatting happens before the
        // lock is taken, so threads wait only for the append.
        char text[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> hold(Lock());
        Records().push_back(std::string(messageId) + " " + text);
    }

    AuditCallbackFn m_previous;
};
