#include "logdb/mg_punycode_url.h"

#include <stringprep.h>

#include <atomic>

#include "core/mg_journal.h"

namespace {
std::atomic<bool> g_missing{false};
}  // namespace

void SetLibIDNMissingForTest(bool missing) { g_missing = missing; }

bool LoadLibIDNLibrary() {
    if (g_missing.load() || stringprep_check_version(nullptr) == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to locate LIBIDN library '%s'", "libidn");
        return false;
    }
    return true;
}
