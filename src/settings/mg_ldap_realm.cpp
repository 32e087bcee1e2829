// LDAP realm records: reading them from the settings tree, freeing them,
// and copying a realm for a referred server.
#include "settings/mg_ldap_realm.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "settings/mg_cfg_node.h"

namespace {

// Turns the realm nodes of the settings tree into self-contained LdapRealm values.
// LdapConfigGetRealms takes the tree lock and passes the nodes down through LdapConfigReadRealms
// and LdapConfigGetRealm to the readers of servers, base DNs and search account; the results hold
// copies, so they stay usable after the lock is released. LdapCopyRealmForServer later derives
// one-server realms for referrals, and MayBindAsSearchUser uses the host keys carried along to
// decide which servers may receive the search account. The search password is overwritten whenever
// a record is wiped or destroyed.
void WipeString(std::string& text) {
    if (!text.empty()) {
        volatile char* p = text.data();
        for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
    text.clear();
}

// The value of child `name` into *out when the child exists.
void CopyChild(CfgNode* node, const char* name, std::string* out) {
    CfgNode* child = node->FindChild(name);
    if (child) *out = child->Value();
}

// A boolean child: its value when it parses, else the default.
bool ReadBool(CfgNode* node, const char* name, bool def) {
    CfgNode* child = node->FindChild(name);
    bool value = def;
    // A child that fails to parse yields the default, whatever the failed parse left in value.
    if (child && child->GetNodeValue(value)) return value;
    return def;
}

// A time limit in whole seconds: the child's value when it is a positive
// number, else the default.
int ReadSeconds(CfgNode* node, const char* name, int def) {
    CfgNode* child = node->FindChild(name);
    int value = 0;
    // Zero and negative numbers count as not configured: a network_timeout of 0 gives the default
    // of 10 seconds.
    if (child && child->GetNodeValue(value) && value > 0) return value;
    return def;
}

void ReadList(CfgNode* node, std::vector<std::string>* out) {
    int i;
    for (CfgNode* c = node->GetFirstChild(i); c; c = node->GetNextChild(i)) out->push_back(c->Value());
}

}  // namespace

// Temporary realm copies and reallocated vectors destroy their elements through here, so no copy
// of the password outlives its record.
LdapSearchUser::~LdapSearchUser() { Wipe(); }

void LdapSearchUser::Wipe() {
    WipeString(password);
    dn.clear();
}

std::string LdapServerKey(const LdapServer& server) {
    std::string host = server.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    // Defaulting the port before comparing makes equal servers equal keys: host "DC1" with port 0
    // and use_ssl gives "dc1:636", the same as "dc1" with port 636 set explicitly.
    uint32_t port = server.port ? server.port : (server.use_ssl ? 636 : 389);
    return host + ":" + std::to_string(port);
}

bool LdapRealm::MayBindAsSearchUser(const LdapServer& server) const {
    if (!use_credentials || search_user.dn.empty()) return false;
    std::string key = LdapServerKey(server);
    // In a realm made for a referral, servers holds just the referred host, so own_hosts must
    // decide whenever it is filled. Falling through to servers there would match the referred
    // server against itself and send it the search account.
    if (!own_hosts.empty()) return std::find(own_hosts.begin(), own_hosts.end(), key) != own_hosts.end();
    for (const auto& s : servers)
        if (LdapServerKey(s) == key) return true;
    return false;
}

void LdapFreeRealm(LdapRealm* realm) {
    if (!realm) return;
    // Assigning an empty realm would merely release or reuse the old text buffer, so the password
    // is overwritten beforehand.
    realm->search_user.Wipe();
    *realm = LdapRealm();
}

void LdapFreeRealmList(LdapRealmList* list) {
    if (!list) return;
    for (auto& realm : list->realms) realm.search_user.Wipe();
    list->realms.clear();
}

ResultCode LdapConfigGetServer(CfgNode* serverNode, LdapServer* server) {
    if (!serverNode || !server) return RC_INVALID_ARGUMENT;
    CfgNode* host = serverNode->FindChild("host");
    // The host is checked before anything is written, so a node without one leaves *server
    // untouched.
    if (!host || host->Value().empty()) return RC_NOT_FOUND;
    server->host = host->Value();
    server->port = 0;
    server->use_ssl = false;
    CfgNode* port = serverNode->FindChild("port");
    unsigned value = 0;
    // A port that does not parse or exceeds 65535 stays 0 and so means the default: 70000 is
    // treated like no port at all.
    if (port && port->GetNodeValue(value) && value <= 65535) server->port = value;
    server->use_ssl = ReadBool(serverNode, "use_ssl", false);
    return RC_SUCCESS;
}

ResultCode LdapConfigGetServers(CfgNode* realmNode, LdapRealm* realm) {
    CfgNode* servers = realmNode->FindChild("servers");
    if (!servers) return RC_INVALID_SETTING;
    int i;
    for (CfgNode* c = servers->GetFirstChild(i); c; c = servers->GetNextChild(i)) {
        LdapServer server;
        if (LdapConfigGetServer(c, &server) != RC_SUCCESS) continue;  // no host: skipped
        realm->servers.push_back(server);
        // The key is recorded next to the server while the list is still the configured one; later
        // referral copies replace servers but keep own_hosts.
        realm->own_hosts.push_back(LdapServerKey(server));
    }
    return realm->servers.empty() ? RC_INVALID_SETTING : RC_SUCCESS;
}

ResultCode LdapConfigGetBaseNames(CfgNode* realmNode, LdapRealm* realm) {
    if (CfgNode* users = realmNode->FindChild("user_base_names")) ReadList(users, &realm->user_base_names);
    if (CfgNode* groups = realmNode->FindChild("group_base_names"))
        ReadList(groups, &realm->group_base_names);
    // Missing base DNs are only journaled. The realm still loads, but loops over its base names
    // then have nothing to search.
    if (realm->user_base_names.empty())
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "No LDAP user base DN's configured for realm \"%s\"",
                realm->label.c_str());
    if (realm->group_base_names.empty())
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "No LDAP group base DN's configured for realm \"%s\"",
                realm->label.c_str());
    return RC_SUCCESS;
}

ResultCode LdapConfigGetSearchUser(CfgNode* realmNode, LdapRealm* realm) {
    // Wiping first means a realm node without "search_user" ends up with no account, not with the
    // one from an earlier read.
    realm->search_user.Wipe();
    CfgNode* user = realmNode->FindChild("search_user");
    if (!user) return RC_SUCCESS;
    CopyChild(user, "dn", &realm->search_user.dn);
    CfgNode* password = user->FindChild("password");
    if (password) {
        // Stored passwords are in the codec's text form; a text that does
        // not decode is taken as it is.
        char* plain = DecodePassword(password->Value().c_str());
        // An empty decoding result is treated like a failed one, so the stored text itself becomes
        // the password in both cases.
        if (plain && *plain) {
            realm->search_user.password = plain;
        } else {
            realm->search_user.password = password->Value();
        }
        // The decoded buffer is released even when it is empty, and overwritten first because it
        // holds the plain password.
        if (plain) {
            explicit_bzero(plain, strlen(plain));
            free(plain);
        }
    }
    return RC_SUCCESS;
}

ResultCode LdapConfigGetRealm(CfgNode* realmNode, LdapRealm* realm) {
    if (!realmNode || !realm) return RC_INVALID_ARGUMENT;
    ResultCode rc = RC_SUCCESS;
    try {
        LdapFreeRealm(realm);
        realm->handle = realmNode->Name();
        CopyChild(realmNode, "label", &realm->label);
        CopyChild(realmNode, "type", &realm->type);
        CopyChild(realmNode, "user_naming_attr", &realm->user_naming_attr);
        CopyChild(realmNode, "group_naming_attr", &realm->group_naming_attr);
        CopyChild(realmNode, "group_class", &realm->group_class);
        CopyChild(realmNode, "group_member_attr", &realm->group_member_attr);
        CopyChild(realmNode, "reports_to_attr", &realm->reports_to_attr);
        // The default is applied after the copy, so a child that exists with an empty value gets
        // it as well as a missing child.
        if (realm->group_member_attr.empty()) realm->group_member_attr = kLdapDefaultGroupMemberAttr;
        if (realm->reports_to_attr.empty()) realm->reports_to_attr = kLdapDefaultReportsToAttr;
        realm->cache_credentials = ReadBool(realmNode, "cache_credentials", true);
        realm->use_credentials = ReadBool(realmNode, "use_credentials", false);
        CopyChild(realmNode, "tls_ca_file", &realm->ca_file);
        if (realm->ca_file.empty()) realm->ca_file = kLdapDefaultCaFile;
        realm->network_timeout = ReadSeconds(realmNode, "network_timeout", kLdapDefaultNetworkTimeout);
        realm->search_timeout = ReadSeconds(realmNode, "search_timeout", kLdapDefaultSearchTimeout);
        // Servers come first because they are the one part that can reject the realm. The base
        // name reader needs the label read above for its warnings.
        rc = LdapConfigGetServers(realmNode, realm);
        if (rc == RC_SUCCESS) rc = LdapConfigGetBaseNames(realmNode, realm);
        if (rc == RC_SUCCESS) rc = LdapConfigGetSearchUser(realmNode, realm);
    } catch (const std::bad_alloc&) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "Reading the LDAP realm settings FAILED: %d", int(rc));
        // Clearing here covers partial reads, including one cut short by running out of memory.
        LdapFreeRealm(realm);
    }
    return rc;
}

ResultCode LdapConfigReadRealms(CfgNode* ldapNode, LdapRealmList* list) {
    if (!ldapNode || !list) return RC_INVALID_ARGUMENT;
    CfgNode* realms = ldapNode->FindChild(kLdapRealmsChild);
    if (!realms || !realms->HasChildren()) return RC_INVALID_SETTING;
    try {
        int i;
        for (CfgNode* c = realms->GetFirstChild(i); c; c = realms->GetNextChild(i)) {
            // The realm is built in place at the end of the list. On failure the partial list
            // stays as it is; LdapConfigGetRealms empties it.
            list->realms.emplace_back();
            ResultCode rc = LdapConfigGetRealm(c, &list->realms.back());
            if (rc != RC_SUCCESS) return rc;
        }
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

ResultCode LdapConfigGetRealms(LdapRealmList* list) {
    if (!list) return RC_INVALID_ARGUMENT;
    LdapFreeRealmList(list);
    list->kind = kLdapRealmListKind;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    ResultCode rc;
    {
        // The lock covers just the reading. The records share nothing with the tree, so directory
        // traffic can follow without it.
        ScopedTreeLock hold(root);
        CfgNode* ldap = root->FindChildPath({"external_user_sources", "ldap"});
        rc = ldap ? LdapConfigReadRealms(ldap, list) : RC_INVALID_SETTING;
    }
    if (rc != RC_SUCCESS) LdapFreeRealmList(list);
    return rc;
}

bool LdapCopyRealmForServer(const LdapRealm& source, LdapRealm* copy, const LdapServer& server) {
    if (!copy) return false;
    try {
        std::string key = LdapServerKey(server);
        // The configured realm has depth 0 and each copy adds one, so with a limit of 4 a realm of
        // depth 3 may still be copied and one of depth 4 may not.
        if (source.referral_depth >= kLdapMaxReferralDepth) {
            JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                    "Not following the referral to \"%s\": more than %d referrals deep",
                    key.c_str(), kLdapMaxReferralDepth);
            return false;
        }
        if (std::find(source.visited.begin(), source.visited.end(), key) != source.visited.end()) {
            JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                    "Not following the referral to \"%s\": that server was already visited",
                    key.c_str());
            return false;
        }
        // The new realm is built aside, so that running out of memory halfway leaves *copy as it
        // was.
        LdapRealm made = source;
        // The configured hosts must be noted before servers is replaced below; afterwards they
        // could no longer be told from the referred one.
        if (made.own_hosts.empty())
            for (const auto& s : source.servers) made.own_hosts.push_back(LdapServerKey(s));
        made.servers.assign(1, server);
        // The size test matters for an empty list: resize(1) alone would add an empty base DN to
        // it.
        if (made.user_base_names.size() > 1) made.user_base_names.resize(1);
        if (made.group_base_names.size() > 1) made.group_base_names.resize(1);
        made.visited.push_back(key);
        made.referral_depth = source.referral_depth + 1;
        LdapFreeRealm(copy);
        *copy = std::move(made);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
