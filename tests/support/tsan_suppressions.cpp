// Reports ThreadSanitizer cannot judge, given to every "_tsan" test program.
//
// glibc's mktime() and localtime_r() keep the zone's name in a static that
// tzset_internal frees and copies again on every call when TZ is unset.
// glibc guards it with its own lock, which ThreadSanitizer cannot see since
// libc is not instrumented, so two threads converting times look like a race
// on that copy.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
