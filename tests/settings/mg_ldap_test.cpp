// LDAP client binding: status mapping, filters, URLs and DNs, and binds,
// LDAPS certificate checks and time limits against a real slapd.
#include "settings/mg_ldap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/journal_capture.h"
#include "support/slapd_server.h"
#include "support/text_count.h"

namespace {

// Builds a realm with one server, the search account and two-second limits. Tests change single
// fields of it, such as ca_file, search_user or the timeouts, so a new default here reaches the
// URL, bind and timeout tests alike.
LdapRealm RealmFor(const std::string& host, uint16_t port, bool tls) {
    LdapRealm realm;
    realm.label = "Test realm";
    realm.user_naming_attr = "uid";
    realm.servers.push_back({host, port, tls});
    realm.user_base_names = {"ou=people,dc=a,dc=test"};
    realm.search_user.dn = "cn=search,dc=a,dc=test";
    realm.search_user.password = "searchpw";
    realm.use_credentials = true;
    realm.network_timeout = 2;
    realm.search_timeout = 2;
    return realm;
}

TEST(LdapMapError, TableAndClientCodes) {
    struct Case {
        int status;
        ResultCode rc;
    } kCases[] = {
        {0, RC_SUCCESS},          {1, RC_NOT_INITIALISED},   {32, RC_MISSING_VALUE},
        {49, RC_AUTH_FAILED},     {52, RC_HOST_UNREACHABLE}, {81, RC_HOST_UNREACHABLE},
        {91, RC_HOST_UNREACHABLE}, {89, RC_INVALID_ARGUMENT}, {90, RC_OUT_OF_MEMORY},
        {92, RC_NOT_SUPPORTED_FOR_OUTPUT}, {4, RC_FAILURE}, {10, RC_FAILURE}, {53, RC_FAILURE},
        {85, RC_FAILURE},
        // libldap's own negative codes: -1 server down, -11 connect error,
        // -9 parameter error, -10 no memory, -12 not supported.
        {LDAP_SERVER_DOWN, RC_HOST_UNREACHABLE}, {LDAP_CONNECT_ERROR, RC_HOST_UNREACHABLE},
        {LDAP_PARAM_ERROR, RC_INVALID_ARGUMENT}, {LDAP_NO_MEMORY, RC_OUT_OF_MEMORY},
        {LDAP_NOT_SUPPORTED, RC_NOT_SUPPORTED_FOR_OUTPUT}, {LDAP_TIMEOUT, RC_FAILURE},
    };
    // Protocol statuses and libldap's negative codes go through the same function, so a caller
    // need not know which kind it holds. The status is streamed into the message because the table
    // rows have no other label.
    for (const auto& c : kCases) EXPECT_EQ(LdapMapError(c.status), c.rc) << c.status;
    // Both samples fit 80 minus the library code: 80 - (-1) = 81 and 80 - (-17) = 97. The 81 is
    // also in the table above, where it maps to RC_HOST_UNREACHABLE just as LDAP_SERVER_DOWN does.
    EXPECT_EQ(LdapStatusFromLibrary(-1), 81);
    EXPECT_EQ(LdapStatusFromLibrary(-17), 97);
}

TEST(LdapFilter, EscapesOutsideValuesAndRefusesLongFilters) {
    struct Case {
        const char* value;
        const char* filter;
    } kCases[] = {
        {"alice", "uid=alice"},
        {"*", "uid=\\2a"},
        {"a*)(uid=*", "uid=a\\2a\\29\\28uid=\\2a"},
        {"x\\y", "uid=x\\5cy"},
        {"cn=Lee\\, Ann,dc=a", "uid=cn=Lee\\5c, Ann,dc=a"},
        {"\xc3\xa9t\xc3\xa9", "uid=\xc3\xa9t\xc3\xa9"},  // UTF-8 stays as it is
    };
    char buffer[kLdapFilterSize];
    for (const auto& c : kCases) {
        // Only the value is escaped, character by character: in "a*)(uid=*" each star becomes \2a,
        // the closing parenthesis \29 and the opening one \28. The equals sign stays, since
        // without parentheses it cannot start a second condition.
        ASSERT_TRUE(LdapBuildFilter(buffer, sizeof buffer, "uid", c.value)) << c.value;
        EXPECT_STREQ(buffer, c.filter);
    }
    // With true as second argument the stars stay wildcards, while parentheses are still escaped
    // and so cannot change the structure of the filter.
    EXPECT_EQ(LdapEscapeFilterValue("*a(b)*", true), "*a\\28b\\29*");

    JournalCapture journal;
    // 4 + 507 characters fill the 511 usable bytes exactly; one more is refused.
    std::string fits(507, 'x');
    EXPECT_TRUE(LdapBuildFilter(buffer, sizeof buffer, "uid", fits.c_str()));
    EXPECT_EQ(strlen(buffer), 511u);
    std::string longer(508, 'x');
    EXPECT_FALSE(LdapBuildFilter(buffer, sizeof buffer, "uid", longer.c_str()));
    // The buffer held the 511-character filter of the call before, so the empty string shows that
    // a refusal clears it. A caller that misses the false result finds no stale or cut-off filter.
    EXPECT_STREQ(buffer, "");
    // Escaping counts: 200 stars become 600 characters.
    std::string stars(200, '*');
    // The length is judged after escaping: 200 stars give 4 + 600 = 604 characters, too many for
    // 511, although the unescaped 204 would fit.
    EXPECT_FALSE(LdapBuildFilter(buffer, sizeof buffer, "uid", stars.c_str()));
    // The attribute name is checked and not escaped: one with parentheses is refused, and so is an
    // empty one.
    EXPECT_FALSE(LdapBuildFilter(buffer, sizeof buffer, "uid)(x", "a"));
    EXPECT_FALSE(LdapBuildFilter(buffer, sizeof buffer, "", "a"));
}

TEST(LdapUrls, ReferralServersKeepTls) {
    LdapRealm plain = RealmFor("dir.a.test", 0, false);
    LdapRealm tls = RealmFor("dir.a.test", 0, true);
    struct Case {
        const char* url;
        const LdapRealm* realm;
        bool ok;
        const char* host;
        uint32_t port;
        bool ssl;
        const char* base;
    } kCases[] = {
        {"ldap://dc2.a.test:636/dc=a,dc=test", &plain, true, "dc2.a.test", 636, true, "dc=a,dc=test"},
        {"ldap://dc2.a.test/", &plain, true, "dc2.a.test", 389, false, ""},
        {"ldap://dc2.a.test:3268/ou=x%20y,dc=a??sub", &plain, true, "dc2.a.test", 3268, false,
         "ou=x y,dc=a"},
        {"ldaps://dc2.a.test/dc=a", &plain, true, "dc2.a.test", 636, true, "dc=a"},
        // A TLS realm never follows into plain LDAP.
        {"ldap://dc2.a.test/dc=a", &tls, true, "dc2.a.test", 0, true, "dc=a"},
        {"ldap://dc2.a.test:389/dc=a", &tls, true, "dc2.a.test", 0, true, "dc=a"},
        {"ldap://dc2.a.test:1389/dc=a", &tls, true, "dc2.a.test", 1389, true, "dc=a"},
        {"http://dc2.a.test/", &plain, false, "", 0, false, ""},
        {"ldap:///dc=a", &plain, false, "", 0, false, ""},
        {"not a url", &plain, false, "", 0, false, ""},
    };
    for (const auto& c : kCases) {
        LdapServer server;
        std::string base;
        ASSERT_EQ(LdapServerFromUrl(c.url, c.realm, &server, &base), c.ok) << c.url;
        // For a refused URL only the return value counts; the other columns of those rows are
        // fillers and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(server.host, c.host) << c.url;
        EXPECT_EQ(server.port, c.port) << c.url;
        EXPECT_EQ(server.use_ssl, c.ssl) << c.url;
        EXPECT_EQ(base, c.base) << c.url;
    }
}

TEST(LdapDn, DomainAndFirstValue) {
    // Lower-case and upper-case dc parts are joined with dots, and a space after a comma is
    // skipped. The next line pins that a part spelled "Dc" is left out, which gives "b" and not
    // "a.b".
    EXPECT_EQ(LdapDnToDomain("dc=a, DC=b,dc=c"), "a.b.c");
    EXPECT_EQ(LdapDnToDomain("ou=x,Dc=a,dc=b"), "b");
    EXPECT_EQ(LdapDnToDomain("ou=x,o=y"), "");
    std::string value;
    // The escaped comma belongs to the value and does not end it; the backslash is removed from
    // the result.
    ASSERT_TRUE(LdapDnFirstValue("CN=Lee\\, Ann,OU=x,DC=a", &value));
    EXPECT_EQ(value, "Lee, Ann");
    EXPECT_FALSE(LdapDnFirstValue("", &value));
    EXPECT_EQ(LdapCollapseBackslashes("cn=Lee\\\\, Ann,dc=a"), "cn=Lee\\, Ann,dc=a");
    // Backslashes collapse pair by pair in a single pass: four become two, not one.
    EXPECT_EQ(LdapCollapseBackslashes("a\\\\\\\\b"), "a\\\\b");
}

TEST(LdapSubSystemTest, ClassLifecycleAndMissingLibrary) {
    JournalCapture journal;
    EXPECT_TRUE(LdapSubSystem::ClassInit());
    // The second call still returns true but only journals. Initialisation is a flag and not a
    // counter, so the first ClassFini below undoes both calls and the second one finds it already
    // false.
    EXPECT_TRUE(LdapSubSystem::ClassInit());
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already true"), 1);
    // The journal level is global. It is set back to JL_NOR further down so that later tests do
    // not run at this level.
    g_journalLevel = JL_DEB;
    LdapSubSystem::SetLibraryMissingForTest(true);
    EXPECT_EQ(LdapInit("127.0.0.1", 1, false, nullptr), nullptr);
    // One failed LdapInit writes both lines, once each. They are counted before the next call,
    // which also runs with the library marked as missing.
    EXPECT_EQ(journal.Count("Failed to locate LDAP library 'libldap'"), 1);
    EXPECT_EQ(journal.Count("Loading the LDAP entry points failed"), 1);
    LdapServer server{"127.0.0.1", 1, false};
    LDAP* ld = nullptr;
    // A missing library is reported as a status even with a null realm, so this path must not read
    // the realm.
    EXPECT_EQ(ldapGetSearchConnection(nullptr, &server, &ld), LDAP_ST_UNAVAILABLE);
    LdapSubSystem::SetLibraryMissingForTest(false);
    // Clearing the flag is enough to make LdapInit work again in the same process. No server is
    // started for this: libldap connects on the first operation, not when the handle is made.
    LDAP* opened = LdapInit("127.0.0.1", 0, false, nullptr);
    EXPECT_NE(opened, nullptr);
    LdapUnbind(opened);
    g_journalLevel = JL_NOR;
    LdapSubSystem::ClassFini();
    LdapSubSystem::ClassFini();
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already false"), 1);
}

// A slash or question mark would end the host part of an LDAP URL, so such names are refused with
// a null handle, as are an empty name and one with a space.
TEST(LdapInitTest, RefusesUnusableHosts) {
    for (const char* host : {"", "a/b", "a b", "x?y"})
        EXPECT_EQ(LdapInit(host, 389, false, nullptr), nullptr) << host;
}

// Gives every bind test its own running directories and a realm that points at the plain port of
// the main one. GoogleTest builds a new fixture object for each test, so changes to the realm do
// not leak into the next.
class LdapBindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // directories that did not start.
        ASSERT_TRUE(dirs.Start(/*tls=*/true, false, &error)) << error;
        realm = RealmFor("127.0.0.1", dirs.main.Port(), false);
        realm.ca_file = dirs.certs.caFile;
    }
    TestDirectories dirs;
    LdapRealm realm;
};

TEST_F(LdapBindTest, SearchAccountRightWrongAndUnknown) {
    struct Case {
        const char* dn;
        const char* password;
        int status;
    } kCases[] = {
        {"cn=search,dc=a,dc=test", "searchpw", LDAP_ST_SUCCESS},
        {"cn=search,dc=a,dc=test", "wrong", LDAP_ST_INVALID_CREDENTIALS},
        {"cn=nobody,dc=a,dc=test", "searchpw", LDAP_ST_INVALID_CREDENTIALS},
        // No password: refused here, never sent as an unauthenticated bind.
        {"cn=search,dc=a,dc=test", "", LDAP_ST_INVALID_CREDENTIALS},
        // Doubled backslashes of a stored DN bind with single ones.
        {"cn=Lee\\\\, Ann,dc=a,dc=test", "annpw", LDAP_ST_SUCCESS},
    };
    for (const auto& c : kCases) {
        realm.search_user.dn = c.dn;
        realm.search_user.password = c.password;
        // The pointer starts as a non-null dummy, so the null check below passes for a failed bind
        // only if the call itself resets it. Without that reset, LdapUnbind would be handed the
        // dummy.
        LDAP* ld = reinterpret_cast<LDAP*>(1);
        EXPECT_EQ(ldapGetSearchConnection(&realm, &realm.servers[0], &ld), c.status) << c.dn;
        EXPECT_EQ(realm.search_user.dn, c.dn);  // the realm's copy is never changed
        EXPECT_EQ(ld == nullptr, c.status != 0);
        LdapUnbind(ld);
    }
    // Two binds as the search account reached the server (right and wrong
    // password); the one without a password did not.
    EXPECT_EQ(CountOf(dirs.main.Log(), "BIND dn=\"cn=search,dc=a,dc=test\" method=128"), 2);

    // Without use_credentials the bind is anonymous.
    realm.use_credentials = false;
    LdapConnection ld;
    // The realm still holds the DN and password of the last table row, so the empty DN in the log
    // comes from the flag and not from a cleared account.
    EXPECT_EQ(ldapGetSearchConnection(&realm, &realm.servers[0], ld.Out()), LDAP_ST_SUCCESS);
    EXPECT_NE(dirs.main.Log().find("BIND dn=\"\" method=128"), std::string::npos);

    // A user's own bind.
    LdapConnection user(LdapInit("127.0.0.1", dirs.main.Port(), false, &realm));
    ASSERT_NE(user.Get(), nullptr);
    EXPECT_EQ(LdapSimpleBindUtf8(user.Get(), "uid=alice,ou=people,dc=a,dc=test", "alicepw"), 0);
    // The same handle has just bound successfully; the wrong password must still give 49 and not
    // the earlier success.
    EXPECT_EQ(LdapSimpleBindUtf8(user.Get(), "uid=alice,ou=people,dc=a,dc=test", "bobpw"), 49);
}

TEST_F(LdapBindTest, LdapsVerifiesCertificateAndHostName) {
    LdapServer server{"127.0.0.1", dirs.main.TlsPort(), true};
    realm.servers = {server};
    LdapConnection ld;
    EXPECT_EQ(ldapGetSearchConnection(&realm, &server, ld.Out()), LDAP_ST_SUCCESS);
    ASSERT_NE(ld.Get(), nullptr);
    const char* attrs[] = {"uid", nullptr};
    LdapMessageHolder result;
    // A search over the same handle shows that the TLS session carries more than the bind.
    EXPECT_EQ(Ldap_Search_S(ld.Get(), "ou=people,dc=a,dc=test", kLdapScopeSubtree, "uid=alice",
                            attrs, 0, result.Out()),
              0);
    EXPECT_EQ(LdapSubSystem::Api().count_entries(ld.Get(), result.Get()), 1);

    // Another CA: the server's certificate does not verify.
    TestCertificates other;
    // The second set is made for the same address, so the issuing CA is what differs from the
    // successful connection above.
    ASSERT_TRUE(MakeTestCertificates(dirs.certDir.path(), "other", "127.0.0.1", &other));
    realm.ca_file = other.caFile;
    LdapConnection refused;
    // An earlier connection in this process succeeded with the right CA. The failure here shows
    // that ca_file is applied for each connection and not kept from the first.
    int status = ldapGetSearchConnection(&realm, &server, refused.Out());
    EXPECT_NE(status, 0);
    EXPECT_EQ(LdapMapError(status), RC_HOST_UNREACHABLE) << status;
    EXPECT_EQ(refused.Get(), nullptr);

    // The right CA, but a host name the certificate does not name.
    realm.ca_file = dirs.certs.caFile;
    // Same port and CA as in the successful case, so only the name check can refuse it. This entry
    // is not in realm.servers: the server argument decides where to connect.
    LdapServer byName{"localhost", dirs.main.TlsPort(), true};
    LdapConnection wrongName;
    EXPECT_NE(ldapGetSearchConnection(&realm, &byName, wrongName.Out()), 0);

    // A missing CA file verifies nothing.
    realm.ca_file = dirs.certDir.path() + "/missing.crt";
    LdapConnection missing;
    EXPECT_NE(ldapGetSearchConnection(&realm, &server, missing.Out()), 0);
}

TEST(LdapTimeouts, SilentServerFailsInsteadOfHanging) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    for (bool tls : {false, true}) {
        LdapRealm realm = RealmFor("127.0.0.1", silent.Port(), tls);
        realm.network_timeout = 1;
        realm.search_timeout = 1;
        auto start = std::chrono::steady_clock::now();
        LdapConnection ld;
        int status = ldapGetSearchConnection(&realm, &realm.servers[0], ld.Out());
        // The cast cuts off fractions, so 9.9 seconds count as 9 and the check below fails from 10
        // full seconds on. That is far above the one-second limits, which leaves room for several
        // waits in a row.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        // Which step gives up first can differ between plain LDAP and a TLS handshake, so three
        // statuses are accepted; what matters is an error, a null handle and a bounded time.
        EXPECT_TRUE(status == LDAP_ST_TIMEOUT || status == LDAP_ST_SERVER_DOWN ||
                    status == LDAP_ST_CONNECT_ERROR)
            << "tls " << tls << " status " << status;
        EXPECT_EQ(ld.Get(), nullptr);
        EXPECT_LT(seconds, 10) << "tls " << tls;
    }
}

TEST_F(LdapBindTest, SearchWrappersValuesAndReferral) {
    LdapConnection ld;
    ASSERT_EQ(ldapGetSearchConnection(&realm, &realm.servers[0], ld.Out()), 0);
    const char* attrs[] = {"uid", "cn", nullptr};
    LdapMessageHolder result;
    ASSERT_EQ(Ldap_Search_S(ld.Get(), "ou=people,dc=a,dc=test", kLdapScopeSubtree, "uid=alice",
                            attrs, 0, result.Out()),
              0);
    // The entry is part of the result message and is not freed by itself; it must not be used once
    // the holder has released the result.
    LDAPMessage* entry = LdapSubSystem::Api().first_entry(ld.Get(), result.Get());
    ASSERT_NE(entry, nullptr);
    char* dn = Ldap_Get_Dn(ld.Get(), entry);
    ASSERT_NE(dn, nullptr);
    EXPECT_STREQ(dn, "uid=alice,ou=people,dc=a,dc=test");
    // The caller owns the DN and releases it with free, whereas the value list below has its own
    // release function.
    free(dn);
    char** values = Ldap_Get_Values(ld.Get(), entry, "cn");
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(values[0], "Alice Example");
    EXPECT_EQ(values[1], nullptr);
    LdapFreeTextList(values);
    // The search did not ask for mail, so the entry cannot carry it; an absent attribute gives
    // null and not an empty list.
    EXPECT_EQ(Ldap_Get_Values(ld.Get(), entry, "mail"), nullptr);

    // A base outside the server's naming context gives its default referral.
    LdapMessageHolder referral;
    EXPECT_EQ(Ldap_Search_S(ld.Get(), "dc=b,dc=test", kLdapScopeSubtree, "uid=carol", attrs, 0,
                            referral.Out()),
              LDAP_ST_REFERRAL);
    LdapServer referred;
    // The search above returned an error status yet still filled in its message, because the
    // referral URL is read from there. The realm is passed along since its TLS setting affects the
    // server that results.
    ASSERT_TRUE(getLdapReferralServer(ld.Get(), referral.Get(), &realm, &referred));
    EXPECT_EQ(referred.host, "127.0.0.1");
    EXPECT_EQ(referred.port, dirs.child.Port());
    EXPECT_FALSE(referred.use_ssl);

    // Asynchronous search; controls are journalled and left out.
    JournalCapture journal;
    int id = -1;
    LDAPControl* none[] = {nullptr};
    // The control list is not null but holds no control, and the journal line is still written:
    // passing a list at all is enough. The search itself goes ahead.
    EXPECT_EQ(Ldap_Search_Ext(ld.Get(), "ou=people,dc=a,dc=test", kLdapScopeSubtree, "uid=bob",
                              attrs, 0, none, nullptr, 0, 1, &id),
              0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(journal.Count("Server search controls are not supported."), 1);
    LdapMessageHolder async;
    struct timeval wait = {5, 0};
    // LDAP_MSG_ALL waits for the whole answer and returns it as one chain, so the type is that of
    // the final result while the count still finds the entry.
    EXPECT_EQ(LdapSubSystem::Api().result(ld.Get(), id, LDAP_MSG_ALL, &wait, async.Out()),
              LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(LdapSubSystem::Api().count_entries(ld.Get(), async.Get()), 1);
}

}  // namespace
