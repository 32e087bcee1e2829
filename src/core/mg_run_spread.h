// Work spread over a few threads of its own for the length of one call:
// for the rare step that must walk or write more memory than one processor
// can move in time (a large report's rows, a set of counters files), where
// queueing tasks would add nothing but hand-over.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Runs work(i) for every i below `count`, spread over up to `threads`
// threads, the calling one included; returns when every call has returned.
// The calls take the next i as they finish, so uneven pieces even out.
// Fewer threads run when no more can be started (then the caller does the
// rest). `work` must not throw and must be safe to call on several threads
// at once for different i.
template <class Work>
void RunSpread(size_t count, size_t threads, Work work) {
    std::atomic<size_t> next{0};
    const auto loop = [&next, count, &work] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(count, threads); ++t) {
        try {
            helpers.emplace_back(loop);
        } catch (const std::exception&) {  // system_error, or bad_alloc for the vector
            break;
        }
    }
    loop();
    for (std::thread& helper : helpers) helper.join();
}
