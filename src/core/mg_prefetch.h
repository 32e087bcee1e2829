// Cache-line prefetches for loops that work ahead of their data: each is a
// hint that changes nothing.
#pragma once

#include <cstddef>

// The cache line of the processors the server runs on.
constexpr size_t kCacheLineBytes = 64;

// Asks for the cache line of `address` ahead of its use. The empty volatile
// statement keeps the request: GCC deletes a loop (or the part of a loop it
// splits off) whose only work is prefetching, taking the requests with it.
inline void PrefetchLine(const void* address) {
    __builtin_prefetch(address);
    asm volatile("" : : "r"(address));
}

// Asks for the cache line of `address` ahead of a write to it. The line
// comes in owned at once, where a plain prefetch brings it in shared and
// the write then asks the other processors for it a second time: a line
// that another processor wrote last (a counters row, a block given back by
// another thread) costs two transfers instead of one. x86 processors
// without the instruction take it as a no-op; the asm also keeps the
// request as above.
inline void PrefetchLineForWriting(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1);
    asm volatile("" : : "r"(address));
#endif
}
