#include "web/mg_ssl.h"

#include "core/mg_journal.h"

void ConfigureSSL() {
    JOURNAL(JL_NOR, JS_INFO, JC_SSL, "HTTPS is not available in this build -- HTTP only");
}

void CleanupSSL() {}
