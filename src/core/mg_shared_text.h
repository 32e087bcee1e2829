// A short text that one thread may replace while others read it (a
// database's or a log source's label: the settings change it while tasks
// put it in their messages). Each read is a copy taken under the text's own
// lock, so a reader never sees half of a replacement.
#pragma once

#include <mutex>
#include <string>

class SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    // A copy of the text as it stands. A copy used within one expression
    // (`label.Get().c_str()` as a message's argument) lives until its end.
    std::string Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    // Replaces the text. The copy is made before the lock is taken, so
    // std::bad_alloc leaves the old text in place.
    void Set(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.swap(text);
    }

private:
    mutable std::mutex mutex_;  // a leaf: nothing else is locked under it
    std::string text_;
};
