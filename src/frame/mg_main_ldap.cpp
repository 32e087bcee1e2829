/*
 * Ties the LDAP client library to the external login and the report filters: the library starts
 * before they are connected and ends after they are disconnected.
 */
#include "frame/mg_main_ldap.h"

#include "reports/mg_filter.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_ldap.h"
#include "settings/mg_ldap_filter.h"
#include "settings/mg_ldap_login.h"

bool LdapLoginClassInit() {
    if (!LdapSubSystem::ClassInit()) return false;
    LdapLogin_Install();
    ReportFilters_RegisterHooks();
    return true;
}

void LdapLoginClassFini() {
    LdapFilter_RegisterHooks(LdapFilterHooks{});
    SetExternalAuthenticator(nullptr);
    LdapSubSystem::ClassFini();
}
