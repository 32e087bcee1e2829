// Synchronous directory searches: users, groups, nested groups, DNs by
// attribute, realm tests and group lists.
#include "settings/mg_ldap_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

namespace {

// Runs the synchronous directory searches behind login, settings tests and group lists. The public
// functions check arguments, build the filter and turn memory exhaustion into a status, while the
// helpers above them open a connection, search and recurse into other servers. A referral or
// search reference is followed by making a one-server copy of the realm and searching again with
// it; the copy carries the visited servers and the depth, and that is what ends the recursion.
// Connections and results are held by local objects that release them on return, and
// LdapGetNestedGroupsForWindows and LdapSearchForClass work on a connection the caller keeps open.
const LdapFunctionTable& Api() { return LdapSubSystem::Api(); }

bool Empty(const char* text) { return !text || !*text; }

// The DN of an entry; false when it has none.
bool EntryDn(LDAP* ld, LDAPMessage* entry, std::string* dn) {
    // The text belongs to this function and must be freed on both ways out, including the one
    // where copying it throws.
    char* text = Ldap_Get_Dn(ld, entry);
    if (!text) return false;
    try {
        *dn = text;
    } catch (const std::bad_alloc&) {
        free(text);
        throw;
    }
    free(text);
    return true;
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
    // The comparison is exact, so two spellings of one DN that differ in case count as different
    // entries.
    return std::find(list.begin(), list.end(), text) != list.end();
}

// A realm copy for a search reference: the referred server with the
// reference's base DN as the only user and group base. False when the
// reference is not to be followed.
bool CopyForReference(const LdapRealm& realm, const LdapServer& server, const std::string& base,
                      LdapRealm* copy) {
    // The copy keeps the first base DNs of the source, which need not exist on the referred
    // server, so both are replaced by the base named in the reference.
    if (!LdapCopyRealmForServer(realm, copy, server)) return false;
    copy->user_base_names.assign(1, base);
    copy->group_base_names.assign(1, base);
    return true;
}

// A realm copy for the first referral of `result`: the realm's settings on
// the referred server. False when the result carries no referral worth
// following.
bool CopyForReferral(LDAP* ld, LDAPMessage* result, const LdapRealm& realm, LdapRealm* copy) {
    LdapServer referred;
    // The order matters: the referred server is known only once the first call has succeeded.
    // Depth and revisit checks happen in the second call, and its refusal means the referral is
    // not followed.
    return getLdapReferralServer(ld, result, &realm, &referred) &&
           LdapCopyRealmForServer(realm, copy, referred);
}

// Follows the search references of `result` worth following (see
// getLdapReferenceServers): closes `ld`, then calls found(copy, base) with a
// realm copy for each reference and its base DN until one returns true.
// False when there were none or none found the entry.
template <class Found>
bool FollowReferences(LdapConnection& ld, LDAPMessage* result, const char* base,
                      const LdapRealm& realm, Found found) {
    std::vector<LdapServer> servers;
    std::vector<std::string> bases;
    // servers and bases are filled in step, so that index i names one reference in both.
    if (!result || !getLdapReferenceServers(ld.Get(), result, base, &realm, &servers, &bases))
        return false;
    // The references are already copied out, so the connection can be closed before others are
    // opened. The callers must not use ld for a search after this.
    ld.Reset();
    for (size_t i = 0; i < servers.size(); ++i) {
        LdapRealm copy;
        // A reference refused for depth or a repeated visit is skipped, and the remaining ones are
        // still tried.
        if (!CopyForReference(realm, servers[i], bases[i], &copy)) continue;
        if (found(copy, bases[i].c_str())) return true;
    }
    return false;
}

// ------------------------------------------------------------ users

int SearchForUser(const LdapRealm* realm, const LdapServer* server, const char* base,
                  const char* name, std::string* dn, std::vector<std::string>* groups,
                  std::vector<std::string>* nested) {
    LdapConnection ld;
    int status = ldapGetSearchConnection(realm, server, ld.Out());
    if (status != LDAP_ST_SUCCESS) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                "ldapGetSearchConnection(pRealm, pServer, &pldap) host=\"%s\", user=\"%s\" FAILED %d\n",
                server->host.c_str(), realm->search_user.dn.c_str(), status);
        return status;
    }
    bool checkNested = LdapCheckForNestedGroups();
    // Without a naming attribute no filter can be formed for the name, so the search ends before a
    // request is sent.
    if (realm->user_naming_attr.empty()) return LDAP_ST_NO_SUCH_ATTRIBUTE;
    char filter[kLdapFilterSize];
    if (!LdapBuildFilter(filter, sizeof filter, realm->user_naming_attr.c_str(), name))
        return LDAP_ST_FILTER_ERROR;
    // The list ends at its first null. With no group attribute configured the fourth element is
    // already null and just the three fixed names are requested.
    const char* attrs[] = {"dn", "cn", "objectClass",
                           realm->group_naming_attr.empty() ? nullptr : realm->group_naming_attr.c_str(),
                           nullptr};
    LdapMessageHolder result;
    status = Ldap_Search_S(ld.Get(), base, kLdapScopeSubtree, filter, attrs, 0, result.Out());

    // Exceeding the size limit can still deliver entries, and a single one is enough here.
    if (status == LDAP_ST_SUCCESS || status == LDAP_ST_SIZELIMIT_EXCEEDED) {
        // Just the first entry is used; further matches under this base are ignored.
        LDAPMessage* entry = result.Get() ? Api().first_entry(ld.Get(), result.Get()) : nullptr;
        if (entry) {
            if (!EntryDn(ld.Get(), entry, dn)) return LDAP_ST_NO_SUCH_ATTRIBUTE;
            BerElement* ber = nullptr;
            for (char* attr = Api().first_attribute(ld.Get(), entry, &ber); attr;
                 attr = Api().next_attribute(ld.Get(), entry, ber)) {
                // The comparison must come before memfree, which releases the attribute name. It
                // is case-sensitive, so the configured name has to match the server's spelling.
                bool isGroups = !realm->group_naming_attr.empty() && realm->group_naming_attr == attr;
                Api().memfree(attr);
                // Once groups has values, later attributes are passed over, so the same values are
                // not added twice.
                if (!isGroups || !groups->empty()) continue;
                JOURNAL(JL_DEB, JS_INFO, JC_LDAP, "group attribute found: %s",
                        realm->group_naming_attr.c_str());
                LdapGetValues(ld.Get(), entry, realm->group_naming_attr.c_str(), groups);
            }
            // The 0 tells the library to free just the element and not its buffer, as it requires
            // after walking attributes.
            if (ber) Api().ber_free_fn(ber, 0);
            if (checkNested) {
                // One nested list serves all direct groups. If A and B are both in C, expanding A
                // adds C and looks it up; expanding B finds C present and adds nothing. A group
                // reached twice is therefore not expanded twice.
                for (size_t i = 0; i < groups->size(); ++i) {
                    std::string group = (*groups)[i];
                    ResultCode rc = LdapGetNestedGroupsForWindows(
                        realm, ld.Get(), group.c_str(), realm->group_naming_attr.c_str(), nested);
                    // This code for one group is journaled and dropped, so the user is still found
                    // with the groups collected so far. Other failures end the search.
                    if (rc == RC_MISSING_VALUE) {
                        JOURNAL(JL_ALW, JS_WARN, JC_LDAP,
                                "LdapGetNestedGroupsForWindows returning error for host=\"%s\", "
                                "bind user=\"%s\", group=\"%s\", error code= %d and discarding "
                                "this error.",
                                server->host.c_str(), realm->search_user.dn.c_str(), group.c_str(),
                                int(rc));
                    } else if (rc != RC_SUCCESS) {
                        return rc;
                    }
                }
            }
            // The user's own DN joins the groups after the nested lookup, so it is not expanded as
            // if it were a group. A found user therefore has at least one element in groups.
            groups->push_back(*dn);
            return LDAP_ST_SUCCESS;
        }
        // No entry here: follow the search references worth following.
        bool found = FollowReferences(
            ld, result.Get(), base, *realm, [&](const LdapRealm& copy, const char* refBase) {
                // An earlier reference may have failed after filling part of the output, so each
                // attempt starts from empty results.
                dn->clear();
                groups->clear();
                nested->clear();
                return SearchForUser(&copy, &copy.servers[0], refBase, name, dn, groups,
                                     nested) == LDAP_ST_SUCCESS;
            });
        return found ? LDAP_ST_SUCCESS : LDAP_ST_NO_SUCH_OBJECT;
    }
    if (status == LDAP_ST_REFERRAL) {
        LdapRealm copy;
        // A referral that is not followed is reported as LDAP_ST_REFERRAL itself, so the caller
        // sees why there is no user.
        if (!CopyForReferral(ld.Get(), result.Get(), *realm, &copy))
            return status;
        // The referral has been read by now, so closing first keeps a chain of referrals from
        // holding a connection per hop.
        ld.Reset();
        return SearchForUser(&copy, &copy.servers[0], base, name, dn, groups, nested);
    }
    return status;
}

// Looks `dn` up once on `ld` and appends its values of `attribute` that
// are not in *list yet.
ResultCode NestedLookup(const LdapRealm* realm, LDAP* ld, const std::string& dn,
                        const char* attribute, std::vector<std::string>* list) {
    const char* attrs[] = {"objectClass", attribute, nullptr};
    LdapMessageHolder result;
    // Base scope reads the one entry named by dn, and the presence filter on objectClass matches
    // it whatever its class.
    int status = Ldap_Search_S(ld, dn.c_str(), kLdapScopeBase, "objectClass=*", attrs, 0,
                               result.Out());
    if (status == LDAP_ST_REFERRAL) {
        // The entry lives elsewhere: read it there; whatever happens there
        // does not fail this lookup.
        LdapRealm copy;
        if (!CopyForReferral(ld, result.Get(), *realm, &copy))
            return RC_SUCCESS;
        // A second connection is opened because ld belongs to the caller, who still needs it for
        // the groups that follow.
        LdapConnection other;
        if (ldapGetSearchConnection(&copy, &copy.servers[0], other.Out()) == LDAP_ST_SUCCESS)
            NestedLookup(&copy, other.Get(), dn, attribute, list);
        return RC_SUCCESS;
    }
    if (status != LDAP_ST_SUCCESS) return LdapMapError(status);
    LDAPMessage* entry = result.Get() ? Api().first_entry(ld, result.Get()) : nullptr;
    // An entry that is absent from a successful result adds nothing and is no error.
    if (!entry) return RC_SUCCESS;
    // Values are collected separately and then appended if new. Appending at the end matters:
    // LdapGetNestedGroupsForWindows walks the same list by index and relies on new DNs standing
    // behind its position.
    std::vector<std::string> values;
    LdapGetValues(ld, entry, attribute, &values);
    for (auto& value : values)
        if (!Contains(*list, value)) list->push_back(std::move(value));
    return RC_SUCCESS;
}

// ------------------------------------------------------------ groups of a member

void GroupsForMember(const LdapRealm* realm, const LdapServer* server,
                     const std::vector<std::string>& bases, const char* filter,
                     std::vector<std::string>* list, int* recorded) {
    LdapConnection ld;
    int status = ldapGetSearchConnection(realm, server, ld.Out());
    if (status != LDAP_ST_SUCCESS) {
        *recorded = status;
        return;
    }
    const char* attrs[] = {"objectClass", nullptr};
    // A failing base does not stop the others. If the second of three bases fails, the list holds
    // the DNs of the first and third, and *recorded holds the second's status. A later failure
    // replaces an earlier one.
    for (const auto& base : bases) {
        LdapMessageHolder result;
        status = Ldap_Search_S(ld.Get(), base.c_str(), kLdapScopeSubtree, filter, attrs, 0,
                               result.Out());
        if (status == LDAP_ST_SUCCESS) {
            bool any = false;
            for (LDAPMessage* e = Api().first_entry(ld.Get(), result.Get()); e;
                 e = Api().next_entry(ld.Get(), e)) {
                // An entry without a readable DN still counts as a hit, so references are not
                // followed because of it.
                any = true;
                std::string dn;
                if (!EntryDn(ld.Get(), e, &dn)) {
                    *recorded = LDAP_ST_NO_SUCH_ATTRIBUTE;
                    continue;
                }
                // Insertion at the front reverses the order of arrival: entries A, B, C end as C,
                // B, A. DNs already listed are not checked for.
                list->insert(list->begin(), dn);
            }
            if (any) continue;
            std::vector<LdapServer> servers;
            std::vector<std::string> refBases;
            if (!getLdapReferenceServers(ld.Get(), result.Get(), base.c_str(), realm, &servers,
                                         &refBases))
                continue;
            // Unlike a search for one user, every reference is tried, because each may add groups.
            // The connection stays open for the remaining bases.
            for (size_t i = 0; i < servers.size(); ++i) {
                LdapRealm copy;
                if (!CopyForReference(*realm, servers[i], refBases[i], &copy)) continue;
                GroupsForMember(&copy, &copy.servers[0], copy.group_base_names, filter, list,
                                recorded);
            }
        } else if (status == LDAP_ST_REFERRAL) {
            // Only the base that was referred is searched on the other server; the loop here goes
            // on with the next base itself.
            LdapRealm copy;
            if (CopyForReferral(ld.Get(), result.Get(), *realm, &copy))
                GroupsForMember(&copy, &copy.servers[0], std::vector<std::string>(1, base), filter,
                                list, recorded);
        } else {
            *recorded = status;
        }
    }
}

// ------------------------------------------------------------ one DN

int FindUser(const LdapRealm* realm, const LdapServer* server, const char* base,
             const char* filter, std::string* dn) {
    LdapConnection ld;
    int status = ldapGetSearchConnection(realm, server, ld.Out());
    if (status != LDAP_ST_SUCCESS) return status;
    const char* attrs[] = {"objectClass", nullptr};
    LdapMessageHolder result;
    status = Ldap_Search_Ext_S(ld.Get(), base, kLdapScopeSubtree, filter, attrs, 0, 1, result.Out());
    // The status is handed back as it is, so callers must accept LDAP_ST_SIZELIMIT_EXCEEDED with a
    // DN as a hit, too.
    if (status == LDAP_ST_SUCCESS || status == LDAP_ST_SIZELIMIT_EXCEEDED) {
        LDAPMessage* entry = result.Get() ? Api().first_entry(ld.Get(), result.Get()) : nullptr;
        // Search references are not followed here: a result without entries ends as not found, in
        // contrast to SearchForUser.
        if (!entry) return LDAP_ST_NO_SUCH_OBJECT;
        if (!EntryDn(ld.Get(), entry, dn)) return LDAP_ST_NO_SUCH_ATTRIBUTE;
        return status;
    }
    if (status == LDAP_ST_REFERRAL) {
        LdapRealm copy;
        if (!CopyForReferral(ld.Get(), result.Get(), *realm, &copy))
            return status;
        // The connection is closed before the recursion, after its referral has been read. The
        // base and filter carry over unchanged.
        ld.Reset();
        return FindUser(&copy, &copy.servers[0], base, filter, dn);
    }
    return status;
}

ResultCode SearchDnByAttribute(const LdapRealm* realm, const LdapServer* server, const char* base,
                               const char* filter, std::string* dn) {
    LdapConnection ld;
    int status = ldapGetSearchConnection(realm, server, ld.Out());
    if (status != LDAP_ST_SUCCESS) return LdapMapError(status);
    const char* attrs[] = {"objectClass", nullptr};
    LdapMessageHolder result;
    status = Ldap_Search_S(ld.Get(), base, kLdapScopeSubtree, filter, attrs, 0, result.Out());
    if (status == LDAP_ST_SUCCESS || status == LDAP_ST_SIZELIMIT_EXCEEDED) {
        LDAPMessage* entry = result.Get() ? Api().first_entry(ld.Get(), result.Get()) : nullptr;
        // Any first entry settles the search; one whose DN cannot be read is an error of its own
        // and does not lead on to the references.
        if (entry) return EntryDn(ld.Get(), entry, dn) ? RC_SUCCESS : RC_NO_NAMING_ATTRIBUTE;
        bool found = FollowReferences(
            ld, result.Get(), base, *realm, [&](const LdapRealm& copy, const char* refBase) {
                return SearchDnByAttribute(&copy, &copy.servers[0], refBase, filter, dn) ==
                       RC_SUCCESS;
            });
        // Failures on referred servers are not passed on: if none delivers a DN, the answer is
        // simply a missing value.
        return found ? RC_SUCCESS : RC_MISSING_VALUE;
    }
    if (status == LDAP_ST_REFERRAL) {
        LdapRealm copy;
        if (!CopyForReferral(ld.Get(), result.Get(), *realm, &copy))
            return LdapMapError(status);
        ld.Reset();
        return SearchDnByAttribute(&copy, &copy.servers[0], base, filter, dn);
    }
    return LdapMapError(status);
}

}  // namespace

// ------------------------------------------------------------ public

bool LdapCheckForNestedGroups() {
    CfgNode* root = CfgTree::sm_settingsTree;
    // Nested groups are looked up unless the setting says otherwise, so no tree, no node and an
    // unreadable value all give true.
    if (!root) return true;
    ScopedTreeLock hold(root);
    CfgNode* node = root->FindChildPath({"preferences", "ldap", "checkForNestedGroups"}, true);
    bool value = true;
    // The value is set again because a failed parse may have changed it.
    if (node && !node->GetNodeValue(value)) value = true;
    return value;
}

int LdapSearchForUser(const LdapRealm* realm, const LdapServer* server, const char* base,
                      const char* name, std::string* dn, std::vector<std::string>* groups,
                      std::vector<std::string>* nestedGroups) {
    // The outputs are emptied before the arguments are checked, so they are empty on a parameter
    // error as well.
    if (dn) dn->clear();
    if (groups) groups->clear();
    if (nestedGroups) nestedGroups->clear();
    if (!realm || !server || !base || !name || !dn || !groups || !nestedGroups)
        return LDAP_ST_PARAM_ERROR;
    if (server->host.empty()) return LDAP_ST_NO_SUCH_OBJECT;
    int status;
    try {
        status = SearchForUser(realm, server, base, name, dn, groups, nestedGroups);
    } catch (const std::bad_alloc&) {
        status = LDAP_ST_NO_MEMORY;
    }
    // The search may have set the DN and some groups before it failed. Clearing them keeps a
    // caller from using a partial user.
    if (status != LDAP_ST_SUCCESS) {
        dn->clear();
        groups->clear();
        nestedGroups->clear();
    }
    return status;
}

ResultCode LdapGetNestedGroupsForWindows(const LdapRealm* realm, LDAP* ld, const char* dn,
                                         const char* attribute, std::vector<std::string>* list) {
    if (!realm || !ld || Empty(dn) || Empty(attribute) || !list) return RC_INVALID_ARGUMENT;
    try {
        // Breadth first over the list itself: a DN is looked up only when it
        // first joins the list, so cycles among groups end, and deep chains
        // use no stack.
        size_t next = list->size();
        // The walk starts behind what the list already held. With X in the list, A in B and C, B
        // in D and C in B: the first lookup gives X, B, C; B adds D; C and D add nothing, and the
        // loop ends. With a cycle, A itself can join the list.
        ResultCode rc = NestedLookup(realm, ld, dn, attribute, list);
        while (rc == RC_SUCCESS && next < list->size()) {
            // The DN is copied because the lookup appends to this same list, which can move its
            // strings in memory.
            std::string current = (*list)[next++];
            rc = NestedLookup(realm, ld, current, attribute, list);
        }
        // An error stops the walk, but the groups found up to then remain in the list.
        return rc;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}

int LdapSearchGroupsForMember(const LdapRealm* realm, const LdapServer* server,
                              const char* memberDn, std::vector<std::string>* list) {
    if (!realm || !server || Empty(memberDn) || !list) return LDAP_ST_PARAM_ERROR;
    if (server->host.empty()) return LDAP_ST_NO_SUCH_OBJECT;
    // The attribute is checked ahead of the filter so that a missing setting is reported as such
    // and not as a filter error.
    if (realm->group_naming_attr.empty()) return LDAP_ST_NO_SUCH_ATTRIBUTE;
    char filter[kLdapFilterSize];
    if (!LdapBuildFilter(filter, sizeof filter, realm->group_naming_attr.c_str(), memberDn))
        return LDAP_ST_FILTER_ERROR;
    int recorded = LDAP_ST_SUCCESS;
    try {
        // One filter serves all bases and referred servers, so it is built just once.
        GroupsForMember(realm, server, realm->group_base_names, filter, list, &recorded);
    } catch (const std::bad_alloc&) {
        return LDAP_ST_NO_MEMORY;
    }
    // A failure status does not mean an empty list: hits from bases that worked are kept.
    return recorded;
}

int LdapFindUserOnServer(const LdapRealm* realm, const LdapServer* server, const char* base,
                         const char* name, std::string* dn) {
    if (dn) dn->clear();
    if (!realm || !server || !base || !name || !dn) return LDAP_ST_PARAM_ERROR;
    if (server->host.empty()) return LDAP_ST_NO_SUCH_OBJECT;
    if (realm->user_naming_attr.empty()) return LDAP_ST_NO_SUCH_ATTRIBUTE;
    char filter[kLdapFilterSize];
    if (!LdapBuildFilter(filter, sizeof filter, realm->user_naming_attr.c_str(), name))
        return LDAP_ST_FILTER_ERROR;
    int status;
    try {
        status = FindUser(realm, server, base, filter, dn);
    } catch (const std::bad_alloc&) {
        status = LDAP_ST_NO_MEMORY;
    }
    // Exceeding the size limit comes with a valid DN here, so the DN is kept for that status and
    // the status is returned unchanged.
    if (status != LDAP_ST_SUCCESS && status != LDAP_ST_SIZELIMIT_EXCEEDED) dn->clear();
    return status;
}

ResultCode LdapTestSettings(CfgNode* realmNode) {
    LdapRealm realm;
    ResultCode result;
    {
        ScopedTreeLock hold(realmNode);
        // The realm is copied under the lock and the lock is released at the end of the block, so
        // slow servers do not block the settings tree.
        result = realmNode ? LdapConfigGetRealm(realmNode, &realm) : RC_INVALID_ARGUMENT;
    }
    if (result == RC_SUCCESS) {
        // This is the answer when the realm has no base DN to try.
        result = RC_MISSING_VALUE;
        try {
            // "Any user": a presence filter on the naming attribute, which
            // no escaped name could produce.
            std::string filter;
            // The name goes into the filter unescaped, so it has to pass as an attribute name
            // first: "uid" gives "uid=*". Otherwise the filter stays empty and the loop below
            // reports a missing attribute.
            if (LdapIsAttributeName(realm.user_naming_attr.c_str()))
                filter = realm.user_naming_attr + "=*";
            bool found = false;
            for (const auto& server : realm.servers) {
                if (server.host.empty()) continue;
                for (const auto& base : realm.user_base_names) {
                    std::string dn;
                    int status = filter.empty() ? int(LDAP_ST_NO_SUCH_ATTRIBUTE)
                                                : FindUser(&realm, &server, base.c_str(),
                                                           filter.c_str(), &dn);
                    // One entry from one server is enough for the test to pass; both loops then
                    // end.
                    if (status == LDAP_ST_SUCCESS || status == LDAP_ST_SIZELIMIT_EXCEEDED) {
                        result = RC_SUCCESS;
                        found = true;
                        break;
                    }
                    // A malformed base DN ends the tries on this server, but the next server is
                    // still asked and its outcome replaces this one.
                    if (status == LDAP_ST_INVALID_DN_SYNTAX) {
                        result = RC_NO_SUCH_USER;
                        break;
                    }
                    result = LdapMapError(status);
                    // The other base DNs would meet the same unreachable server, so the loop moves
                    // on to the next server. Without a hit, the result is that of the last try.
                    if (result == RC_HOST_UNREACHABLE) break;
                }
                if (found) break;
            }
        } catch (const std::bad_alloc&) {
            result = RC_OUT_OF_MEMORY;
        }
    }
    LdapFreeRealm(&realm);
    if (result != RC_SUCCESS)
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "Testing the LDAP settings FAILED: %d", int(result));
    return result;
}

ResultCode LdapSearchDnByAttribute(const LdapRealm* realm, const LdapServer* server,
                                   const char* base, const char* attribute, const char* value,
                                   std::string* dn) {
    if (dn) dn->clear();
    if (!realm || !server || !base || !attribute || !value || !dn) return RC_INVALID_ARGUMENT;
    // An empty host is reported as unreachable without trying to connect.
    if (server->host.empty()) return RC_HOST_UNREACHABLE;
    char filter[kLdapFilterSize];
    // A value or attribute that cannot be made into a filter counts as the caller's mistake, not
    // as an entry that was not found.
    if (!LdapBuildFilter(filter, sizeof filter, attribute, value)) return RC_INVALID_ARGUMENT;
    ResultCode rc;
    try {
        rc = SearchDnByAttribute(realm, server, base, filter, dn);
    } catch (const std::bad_alloc&) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS) dn->clear();
    return rc;
}

ResultCode LdapSearchUserDn(const char* name, std::string* dn) {
    if (!name || !dn) return RC_INVALID_ARGUMENT;
    dn->clear();
    LdapRealmList list;
    ResultCode rc = LdapConfigGetRealms(&list);
    if (rc != RC_SUCCESS) return rc;
    rc = RC_MISSING_VALUE;
    for (const auto& realm : list.realms)
        for (const auto& server : realm.servers)
            for (const auto& base : realm.user_base_names) {
                // Realms, servers and base DNs are tried in their configured order and the first
                // hit wins. An error does not stop the walk, so the code returned without a hit is
                // that of the last attempt, or RC_MISSING_VALUE if there was nothing to try.
                rc = LdapSearchDnByAttribute(&realm, &server, base.c_str(),
                                             realm.user_naming_attr.c_str(), name, dn);
                if (rc == RC_SUCCESS) return rc;
            }
    return rc;
}

int LdapSearchForClass(const LdapRealm* realm, LDAP* ld, const char* base,
                       const char* objectClass, const char* pattern,
                       std::set<std::string>* names) {
    // The class name is placed in the filter unescaped, so it must have the form of an attribute
    // name.
    if (!realm || !ld || !base || !names || !LdapIsAttributeName(objectClass))
        return LDAP_ST_PARAM_ERROR;
    std::string filter;
    const char* searchBase = base;
    int scope = kLdapScopeSubtree;
    try {
        // The pattern chooses among three searches. Empty, with class "group", gives
        // "objectClass=group" below the base. A leading '*' adds a cn test with the escaped
        // pattern. Anything else, such as "cn=ops,dc=example", is taken as a DN: that one entry is
        // read, and neither base nor class plays a part.
        if (Empty(pattern)) {
            filter = std::string("objectClass=") + objectClass;
        } else if (pattern[0] == '*') {
            filter = std::string("(&(objectClass=") + objectClass + ")(cn=" +
                     LdapEscapeFilterValue(pattern, true) + "))";
        } else {
            filter = "(objectclass=*)";
            searchBase = pattern;
            scope = kLdapScopeBase;
        }
    } catch (const std::bad_alloc&) {
        return LDAP_ST_NO_MEMORY;
    }
    // An overlong filter is refused whole; cutting it would search for something else.
    if (filter.size() >= kLdapClassFilterSize) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                "The LDAP group search filter would be %zu characters long, more than %zu; the "
                "search is refused",
                filter.size(), kLdapClassFilterSize - 1);
        return LDAP_ST_FILTER_ERROR;
    }
    const char* attrs[] = {"objectClass", nullptr};
    LdapMessageHolder result;
    int status = Ldap_Search_S(ld, searchBase, scope, filter.c_str(), attrs, 0, result.Out());
    try {
        if (status == LDAP_ST_SUCCESS || status == LDAP_ST_SIZELIMIT_EXCEEDED) {
            bool any = false;
            for (LDAPMessage* e = result.Get() ? Api().first_entry(ld, result.Get()) : nullptr; e;
                 e = Api().next_entry(ld, e)) {
                any = true;
                std::string dn;
                // The set drops DNs found twice and keeps them sorted. It is never cleared here,
                // so results add up over several calls.
                if (EntryDn(ld, e, &dn)) names->insert(dn);
            }
            // References are followed only if this server returned no entry at all.
            if (any || !result.Get()) return status;
            std::vector<LdapServer> servers;
            std::vector<std::string> bases;
            if (!getLdapReferenceServers(ld, result.Get(), searchBase, realm, &servers, &bases))
                return status;
            for (size_t i = 0; i < servers.size(); ++i) {
                LdapRealm copy;
                if (!CopyForReference(*realm, servers[i], bases[i], &copy)) continue;
                // The caller's connection stays open, since it belongs to the caller and may serve
                // further bases.
                LdapConnection other;
                int bound = ldapGetSearchConnection(&copy, &copy.servers[0], other.Out());
                if (bound != LDAP_ST_SUCCESS) {
                    JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                            "Binding to the referred LDAP server \"%s\" FAILED %d",
                            servers[i].host.c_str(), bound);
                    // One referred server that cannot be bound does not keep the others from being
                    // asked.
                    continue;
                }
                // The status of this call is ignored and the outer one returned, so what the
                // reference contributed shows only in names. With a DN as pattern, the same DN is
                // read on the referred server.
                LdapSearchForClass(&copy, other.Get(), bases[i].c_str(), objectClass, pattern, names);
            }
            return status;
        }
        if (status == LDAP_ST_REFERRAL) {
            LdapRealm copy;
            if (!CopyForReferral(ld, result.Get(), *realm, &copy))
                return status;
            LdapConnection other;
            int bound = ldapGetSearchConnection(&copy, &copy.servers[0], other.Out());
            if (bound != LDAP_ST_SUCCESS) return bound;
            // A given base is searched again on the referred server. With an empty one, the group
            // bases of the original realm are used, because the copy keeps only the first of them.
            if (!Empty(base))
                return LdapSearchForClass(&copy, other.Get(), base, realm->group_class.c_str(),
                                          pattern, names);
            int last = LDAP_ST_SUCCESS;
            for (const auto& groupBase : realm->group_base_names)
                last = LdapSearchForClass(&copy, other.Get(), groupBase.c_str(),
                                          realm->group_class.c_str(), pattern, names);
            // This is the status of the last base alone; DNs from the earlier ones are in names
            // regardless.
            return last;
        }
    } catch (const std::bad_alloc&) {
        return LDAP_ST_NO_MEMORY;
    }
    // A filter error is returned without a journal line; other failures are logged with the base
    // and filter used.
    if (status != LDAP_ST_FILTER_ERROR)
        JOURNAL(JL_ALW, JS_ERRO, JC_LDAP, "ldap_search_s(%s, %s) FAILED %d", searchBase,
                filter.c_str(), status);
    return status;
}

std::string& LdapListGroups(std::string& out, const char* realmHandle, const char* pattern,
                            const char* base, bool* sizeLimit) {
    // The output is emptied before the other arguments are read, so none of them may point into
    // it.
    out.clear();
    if (sizeLimit) *sizeLimit = false;
    if (!realmHandle) return out;
    try {
        LdapRealmList list;
        if (LdapConfigGetRealms(&list) != RC_SUCCESS) return out;
        const LdapRealm* realm = nullptr;
        for (const auto& r : list.realms)
            if (r.handle == realmHandle) {
                // The pointer refers into list, which must therefore outlive the searches below.
                realm = &r;
                break;
            }
        if (!realm) return out;
        std::set<std::string> names;
        for (const auto& server : realm->servers) {
            if (server.host.empty()) continue;
            LdapConnection ld;
            // A server that cannot be bound is passed over in favour of the next one.
            if (ldapGetSearchConnection(realm, &server, ld.Out()) != LDAP_ST_SUCCESS) continue;
            auto search = [&](const char* searchBase) {
                int status = LdapSearchForClass(realm, ld.Get(), searchBase,
                                                realm->group_class.c_str(), pattern, &names);
                // The flag is only ever set here, so one truncated search marks the whole answer
                // as incomplete. Other failures show up only as missing names.
                if (status == LDAP_ST_SIZELIMIT_EXCEEDED && sizeLimit) *sizeLimit = true;
            };
            // A given base replaces the configured group bases; it is not searched in addition to
            // them.
            if (!Empty(base)) {
                search(base);
            } else {
                for (const auto& groupBase : realm->group_base_names) search(groupBase.c_str());
            }
            // The servers are treated as alternatives: the first that yields names ends the loop,
            // and the next is asked only if there were none.
            if (!names.empty()) break;
        }
        // The set's order makes the text sorted: "cn=b" and "cn=a" become "cn=a|cn=b", with no
        // separator at either end.
        for (const auto& name : names) {
            if (!out.empty()) out += '|';
            out += name;
        }
    } catch (const std::bad_alloc&) {
        // A list cut short by lack of memory is dropped, so the caller does not mistake it for a
        // complete one.
        out.clear();
    }
    return out;
}

std::string& LdapGetGroupList(std::string& out, const char* realmHandle, const char* pattern,
                              bool* sizeLimit) {
    // The null base makes the search cover all group base DNs of the realm.
    return LdapListGroups(out, realmHandle, pattern, nullptr, sizeLimit);
}
