/*
 * Replaces global operator new and delete with versions over malloc and free, in which one stored
 * size makes the next nothrow request of exactly that size, single or array, return null, while
 * the throwing forms ignore it.
 */
#include "support/refused_nothrow_new.h"

#include <cstdlib>
#include <new>

namespace {
size_t g_refuseSize = 0;
}  // namespace

void RefuseNextNothrowNew(size_t size) { g_refuseSize = size; }

void* operator new(size_t n) {
    // malloc(0) may return null, which would be taken for exhausted memory here.
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (g_refuseSize && n == g_refuseSize) {
        g_refuseSize = 0;
        return nullptr;
    }
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
