// The TLS set-up against real key files made by the openssl tool and the
// shipped key scripts, with the settings in a test root: what is published,
// what is journalled, which pair is served; and the key scripts themselves.
#include "web/mg_ssl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A host whose only interface is the loopback one.
int LoopbackOnly(ifaddrs** list) {
    *list = nullptr;
    // Success with an empty list: the caller finds no address to use, which is a different case
    // from a failed call.
    return 0;
}
// Goes with the function above, which allocates nothing, so the system's own release function must
// not be used on its list.
void FreeNothing(ifaddrs*) {}

// Gives each test its own utilities directory, settings and journal. The TLS context, the path
// table and the test switches are shared by the whole process, so they are put back after each
// test.
class SslTest : public ::testing::Test {
protected:
    void SetUp() override {
        utilities_ = dir_.path() + "/";
        ssl_ = fs::path(dir_.path()) / "ssl";
        fs::create_directories(ssl_);
        for (const char* script : {kSslKeygenScript, kSslKeycheckScript})
            fs::copy_file(fs::path(MG_SOURCE_DIR) / "data" / "utilities" / "ssl" / script, ssl_ / script);
        saved_ = RootPathTable[RPT_UTILITIES];
        // The table keeps a bare pointer into utilities_, so that string must not change until
        // TearDown has restored the old entry.
        RootPathTable[RPT_UTILITIES] = utilities_.c_str();
    }
    void TearDown() override {
        CleanupSSL();
        SetSSLFunctionsMissingForTest(false);
        SetHostInfoSourceForTest(nullptr);
        RootPathTable[RPT_UTILITIES] = saved_;
    }
    // A self-signed pair named <name>.cert / <name>.key, protected by
    // `password` when not empty.
    void MakePair(const std::string& name, const std::string& subject, const std::string& password = "") {
        // The single quotes let a password contain a space, as "cu stom" does. A password or name
        // with a single quote in it would break the command.
        const std::string protection = password.empty() ? "-nodes" : "-passout pass:'" + password + "'";
        // The tool's own output is thrown away, so "ok" stands for its exit status. A failed
        // assertion here leaves only this helper, and the calling test goes on.
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -days 2 -subj '/CN=" + subject + "' " +
                        protection + " -keyout '" + (ssl_ / (name + ".key")).string() + "' -out '" +
                        (ssl_ / (name + ".cert")).string() + "' >/dev/null 2>&1 && echo ok"),
                  "ok\n");
    }
    void Configure(const std::string& ssl) {
        root_.Load("preferences = {\n  protocols = {\n    http = {\n      ssl = {\n" + ssl +
                   "      } # ssl\n    } # http\n  } # protocols\n} # preferences\n");
        ConfigureSSL();
    }
    // Reads the volatile tree, where the set-up publishes its outcome, and not the settings it was
    // given. The marker for an absent node keeps "not published" apart from "published empty".
    std::string Published(const char* child) {
        CfgNode* node = root_.Volatile()->FindPath(
            (std::string("preferences.protocols.http.ssl.") + child).c_str(), false);
        return node ? node->Value() : "<missing>";
    }

    TempDir dir_;
    std::string utilities_;
    fs::path ssl_;
    const char* saved_ = nullptr;
    SettingsRoot root_;
    JournalCapture journal_;
};

// Ends in a newline so that tests can append further settings. It names neither a password nor a
// choice of pair.
const char* kEnabled =
    "mode = \"enable\"\nport = \"8443\"\nssl_v2 = \"false\"\nssl_v3 = \"false\"\ntls_v1 = \"true\"\n";

}  // namespace

TEST_F(SslTest, SettingsThatLeaveHttpsOff) {
    struct Case {
        const char* what;
        std::string ssl;
        const char* mode;  // published
        const char* journalled;
    };
    const Case kCases[] = {
        {"disabled", "mode = \"disable\"\n", "disable", nullptr},
        {"an unknown mode", "mode = \"on\"\n", "error", "Failed to recognize SSL configuration specification 'mode=on'"},
        {"no port", "mode = \"enable\"\ntls_v1 = \"true\"\n", "error", "Failed to find SSL configuration node 'port'"},
        {"no protocol", "mode = \"enable\"\nport = \"8443\"\n", "error",
         "Failed to find any enabled protocols in SSL configuration"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, because the disabled case deletes the default pair.
        MakePair("default", "x");
        // Messages of the previous case must not satisfy this one's check.
        journal_.Clear();
        Configure(c.ssl);
        EXPECT_EQ(GlobalContext::GetTlsContext(), nullptr);
        EXPECT_EQ(Published("mode"), c.mode);
        if (c.journalled) {
            EXPECT_TRUE(journal_.Has(c.journalled));
        }
        // Turning HTTPS off removes the default pair.
        EXPECT_EQ(fs::exists(ssl_ / "default.key"), strcmp(c.mode, "disable") != 0);
    }
    // The settings are complete and would otherwise enable HTTPS, so the "missing" mode can only
    // come from the absent library functions.
    SetSSLFunctionsMissingForTest(true);
    Configure(kEnabled);
    EXPECT_EQ(Published("mode"), "missing");
}

// The protocols that are off leave the default cipher list with their
// exclusions: the published context offers what that list names.
TEST_F(SslTest, TheCipherListExcludesTheProtocolsThatAreOff) {
    // Joins the names in list order, so comparing two results also compares the order of
    // preference. The stack belongs to the context and is not freed here.
    auto names = [](SSL_CTX* context) {
        std::string text;
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
            text += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + ":";
        return text;
    };
    // Builds the expected value with the library itself: a fresh server context is given the list,
    // and its resulting ciphers are read back. No cipher names need to be written down, and the
    // test follows whatever the installed library supports.
    auto offered = [&names](const std::string& list) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_set_cipher_list(context, list.c_str()), 1) << list;
        const std::string text = names(context);
        SSL_CTX_free(context);
        return text;
    };
    struct Case {
        const char* switches;
        const char* exclusions;
    };
    // Each switch that is off adds one exclusion, in the order SSLv2, SSLv3, TLSv1. With all three
    // on, the default list is used unchanged.
    const Case kCases[] = {
        {"ssl_v2 = \"false\"\nssl_v3 = \"false\"\ntls_v1 = \"true\"\n", ":!SSLv2:!SSLv3"},
        {"ssl_v2 = \"true\"\nssl_v3 = \"true\"\ntls_v1 = \"false\"\n", ":!TLSv1"},
        {"ssl_v2 = \"true\"\nssl_v3 = \"true\"\ntls_v1 = \"true\"\n", ""},
    };
    MakePair("default", "x");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.switches);
        Configure(std::string("mode = \"enable\"\nport = \"8443\"\n") + c.switches);
        auto* context = static_cast<SSL_CTX*>(GlobalContext::GetTlsContext());
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(names(context), offered(std::string(kSslDefaultCipherList) + c.exclusions));
        // Drops this case's context, so that the next case cannot pass on one left over from here.
        CleanupSSL();
    }
    // The exclusions matter: each protocol's switch changes what is offered.
    EXPECT_NE(offered(std::string(kSslDefaultCipherList) + ":!SSLv2:!SSLv3"), offered(kSslDefaultCipherList));
    // Without these two checks, the comparisons above would also pass if the exclusions had no
    // effect and every list gave the same ciphers.
    EXPECT_NE(offered(std::string(kSslDefaultCipherList) + ":!TLSv1"), offered(kSslDefaultCipherList));
}

TEST_F(SslTest, TheCustomPairOrTheDefaultPair) {
    MakePair("default", "default.example");
    MakePair("custom", "custom.example", "cu stom");
    // The settings hold the password in encoded form, while the key file is protected with the
    // plain one. The encoded string is the caller's to free, which is done once it has been
    // copied.
    char* encoded = EncodePassword("cu stom");
    const std::string password = std::string("password = \"") + encoded + "\"\n";
    free(encoded);

    Configure(std::string(kEnabled) + "use_default_cert = \"false\"\n" + password);
    EXPECT_NE(GlobalContext::GetTlsContext(), nullptr);
    EXPECT_EQ(GlobalContext::GetHttpsPort(), 8443);
    EXPECT_EQ(Published("use_default_cert"), "false");
    // The browser never sees a password.
    EXPECT_EQ(Published("password"), "<missing>");
    CleanupSSL();

    // A custom key of another pair: the default pair is served instead.
    MakePair("other", "other.example");
    // Both files remain well formed, and other.key has no password, so the only thing wrong is
    // that the key does not belong to custom.cert.
    fs::copy_file(ssl_ / "other.key", ssl_ / "custom.key", fs::copy_options::overwrite_existing);
    journal_.Clear();
    Configure(std::string(kEnabled) + "use_default_cert = \"false\"\n");
    EXPECT_NE(GlobalContext::GetTlsContext(), nullptr);
    // OpenSSL refuses the key when it is loaded beside the certificate.
    EXPECT_TRUE(journal_.Has("SSL rejected unusable custom private key"));
    EXPECT_TRUE(journal_.Has("Custom SSL certificate failure forced failover to default certificate"));
    // The setting still says "false". What is published is the pair in use, so it changes with the
    // failover.
    EXPECT_EQ(Published("use_default_cert"), "true");
}

TEST_F(SslTest, TheDefaultPairIsGeneratedOnlyWithAHostAddress) {
    // The source is registered by address, so it has to outlive its use. It is taken out again
    // further down, before this scope ends.
    const HostInfoSource loopback{nullptr, nullptr, nullptr, &LoopbackOnly, &FreeNothing};
    SetHostInfoSourceForTest(&loopback);
    // No pair has been made in this test, so the set-up has to generate one, and that needs an
    // address to name it after.
    Configure(kEnabled);
    EXPECT_EQ(GlobalContext::GetTlsContext(), nullptr);
    EXPECT_TRUE(journal_.Has("Failed to obtain unique host IP address"));
    EXPECT_EQ(Published("mode"), "error");

    // With an address the script leaves both files, named for it and valid
    // for the loopback names too: a client that connects to 127.0.0.1 or
    // localhost checks it (openssl's own verification).
    SetHostInfoSourceForTest(nullptr);
    // Called directly with a fixed address, so that the result does not depend on the interfaces
    // of the machine running the test.
    EXPECT_EQ(GenerateDefaultKeyPair((ssl_.string() + "/").c_str(), "192.0.2.7",
                                     DefaultCertificateNames(), ""),
              0);
    const std::string cert = (ssl_ / "default.cert").string();
    EXPECT_NE(Shell("openssl x509 -noout -subject -in '" + cert + "'").find("CN = 192.0.2.7"),
              std::string::npos);
    // The certificate is self-signed and therefore serves as its own authority. The last line of
    // output is the verdict for the name or address given.
    for (const char* check : {"-verify_ip 192.0.2.7", "-verify_ip 127.0.0.1", "-verify_ip ::1",
                              "-verify_hostname localhost"})
        EXPECT_EQ(Shell("openssl verify -CAfile '" + cert + "' " + check + " '" + cert +
                        "' 2>&1 | tail -1"),
                  cert + ": OK\n")
            << check;
    // An address the certificate does not carry must be refused, which shows that the checks above
    // really compare the names.
    EXPECT_NE(Shell("openssl verify -CAfile '" + cert + "' -verify_ip 192.0.2.8 '" + cert +
                    "' 2>&1"),
              cert + ": OK\n");
    EXPECT_TRUE(fs::exists(ssl_ / "default.key"));
    CleanupSSL();
    // The pair is now on disk, so the same settings that failed at the start of the test lead to a
    // working context.
    Configure(kEnabled);
    EXPECT_NE(GlobalContext::GetTlsContext(), nullptr);
}

TEST_F(SslTest, PairCheckRunsNoShellOnThePaths) {
    MakePair("default", "a");
    MakePair("other", "b", "se cret");
    char* encoded = EncodePassword("se cret");
    const std::string secret = encoded;
    free(encoded);
    const std::string cert = (ssl_ / "default.cert").string();
    const std::string key = (ssl_ / "default.key").string();
    // Put into a double-quoted shell argument, this text would close the quotes, run touch and
    // open new quotes. The file "x" would then be the trace of a command that ran.
    const std::string injected = "\"; touch " + (fs::path(dir_.path()) / "x").string() + "; \"";
    struct Case {
        const char* what;
        std::string certificate, key, password;
        int result;  // -1: any non-zero
    };
    // The last two cases have result codes of their own, so a bad password or an overlong path can
    // be told from a pair that does not match. A certificate path of kSslCommandLimit characters
    // uses up the limit before the key is even added.
    const Case kCases[] = {
        {"a matching pair", cert, key, "", 0},
        {"a protected key with its password", (ssl_ / "other.cert").string(),
         (ssl_ / "other.key").string(), secret, 0},
        {"a key of another pair", cert, (ssl_ / "other.key").string(), secret, -1},
        {"a command in the certificate path", injected, key, "", -1},
        {"a password the codec did not make", cert, key, "not encoded", kSslResultBadPassword},
        {"paths too long", std::string(kSslCommandLimit, 'c'), key, "", kSslResultCommandTooLong},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const int result = ValidateSSLKeyPair(c.certificate.c_str(), c.key.c_str(), c.password.c_str());
        // A mismatch is reported by the check itself, so its exact code is left open. Zero is the
        // one value that would be wrong.
        if (c.result < 0) {
            EXPECT_NE(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "x"));
    // The password never reached this process's environment.
    EXPECT_EQ(getenv(kSslPasswordVariable), nullptr);
    // The log entry shows that the key check script did run, so the refusals above were not all
    // made before it was started.
    EXPECT_NE(ReadFile(ssl_ / kSslLogName).find("keycheck"), std::string::npos);
}

// The settings never contain "password" here, so a protected custom key can be opened only with a
// default one: the site's if it is set, otherwise the built-in one. The third case shows that the
// site's replaces the built-in one and is not tried in addition to it.
TEST_F(SslTest, AKeyWithoutConfiguredPasswordOpensWithTheDefaultPassword) {
    MakePair("default", "x");
    struct Case {
        const char* what;
        const char* keyPassword;      // the custom key's protection
        const char* defaultPassword;  // the setting, null: none
        bool custom;                  // the custom pair is served
    };
    const Case kCases[] = {
        {"the built-in default", kSslBuiltInDefaultPassword, nullptr, true},
        {"a default set by the site", "site default", "site default", true},
        {"the built-in one no longer, once the site set its own", kSslBuiltInDefaultPassword,
         "site default", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Overwrites the custom pair of the previous case with one protected by this case's
        // password.
        MakePair("custom", "custom.example", c.keyPassword);
        std::string settings = std::string(kEnabled) + "use_default_cert = \"false\"\n";
        if (c.defaultPassword) {
            char* encoded = EncodePassword(c.defaultPassword);
            settings += std::string("default_password = \"") + encoded + "\"\n";
            free(encoded);
        }
        CleanupSSL();
        Configure(settings);
        // True in the third case as well, where the default pair steps in. The published choice of
        // pair is what tells the cases apart.
        EXPECT_NE(GlobalContext::GetTlsContext(), nullptr);
        EXPECT_EQ(Published("use_default_cert"), c.custom ? "false" : "true");
        // Each case starts from the shipped settings again.
        CfgNode* ssl = root_.Settings()->FindPath("preferences.protocols.http.ssl", false);
        if (ssl) ssl->DeleteChildren();
    }
}
