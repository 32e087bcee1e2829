#include "services/mg_update.h"

#include "core/mg_journal.h"

int UpdateVersionCheck::retrieveServerInfo() {
    JOURNAL(JL_DEB, JS_INFO, JC_UTILI, "Update check is not available in this build");
    return 1;
}
