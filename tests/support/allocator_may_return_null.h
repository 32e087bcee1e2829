// Test helper: under a sanitizer, an allocation the system refuses comes
// back as null (and reaches the new handler) instead of ending the test
// program. Include it in exactly one source file of a test program: it
// defines the sanitizer's default-options hooks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
