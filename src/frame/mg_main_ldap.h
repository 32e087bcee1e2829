// The LDAP step of the start-up sequence and of the finalisation: the client
// library, then the seams through which the login (the external login of
// ValidateUser) and the report filters reach it.
#pragma once

// LdapSubSystem::ClassInit; on success installs the LDAP login as
// ValidateUser's external login and registers the report filters' phases
// with the LDAP filter requests. False when the client library failed.
bool LdapLoginClassInit();
// Removes both seams (external logins are refused again, the filter phases
// unregistered), then LdapSubSystem::ClassFini. Main thread, after the
// master thread and its workers have stopped.
void LdapLoginClassFini();
