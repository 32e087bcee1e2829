// ConfigureSSL and what it needs: the function table, the key password and
// the published outcome.
#include "web/mg_ssl.h"

#include <openssl/err.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "core/mg_socket_buffer.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"

// Turns the settings below preferences.protocols.http.ssl into an OpenSSL server context and hands
// it, with the port, to the rest of the server through GlobalContext. ConfigureSSL binds the
// function table and starts one SslSetup run, which copies the settings, builds the context, loads
// a certificate and key, and publishes the result in the volatile tree. A step that fails goes
// through Fail(), which journals the reason, frees what was built and leaves HTTPS off. OpenSSL is
// reached only through g_sslFunctions, so the table must be bound before a context can exist.
// While a key loads, OpenSSL calls GetPwdCB, which reads the password from g_encodedPassword.
SSLFunctionTable g_sslFunctions = {};

namespace {

constexpr const char* kSslSettingsPath = "preferences.protocols.http.ssl";
constexpr const char* kHttpVolatilePath = "preferences.protocols.http";
constexpr const char* kRenegotiationPath = "preferences.protocols.secure_renegotiation_required";
constexpr const char* kDefaultPasswordChild = "default_password";
// Blocks of the password codec's text form.
constexpr size_t kPasswordCodeBlockDigits = 7;

// While set, BindSSLFunctions empties the table instead of filling it, so set-up takes the path of
// an absent library.
std::atomic<bool> g_missingForTest{false};
// The configured (still encoded) key password, for GetPwdCB during set-up.
std::string g_encodedPassword;

// The volatile pointer keeps the compiler from dropping writes to memory that is not read again.
// The bytes must go before clear(), which only resets the size and would leave the loop nothing to
// count.
void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
    text.clear();
}

// The codec writes whole blocks of hexadecimal digits; anything else was
// not made by it.
bool LooksEncoded(const char* code) {
    // A code of 14 hexadecimal digits passes and one of 13 fails. An empty text passes too, since
    // 0 is a multiple of 7, so the callers sort out the empty case before they decode.
    const size_t length = strlen(code);
    if (length % kPasswordCodeBlockDigits != 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (!isxdigit(static_cast<unsigned char>(code[i]))) return false;
    return true;
}

// On failure the target text keeps its old value. The decoder's buffer belongs to the caller and
// is released with free().
bool Decode(const char* code, std::string* text) {
    if (!LooksEncoded(code)) return false;
    char* decoded = DecodePassword(code);
    if (!decoded) return false;
    // A password longer than kSslPasswordMax is cut to that length, not refused.
    text->assign(decoded, strnlen(decoded, kSslPasswordMax));
    memset(decoded, 0, strlen(decoded));
    free(decoded);
    return true;
}

// Takes the configured default password if there is one that decodes, else the built-in one, so a
// caller always gets an answer. An absent entry falls back silently, a damaged one is journalled
// first.
std::string DefaultPassword() {
    std::string encoded;
    {
        // The lock covers only the copy of the encoded text; decoding runs after its release.
        // GetPwdCB can come here in the middle of a key load, which works because ReadSettings has
        // let go of this tree by then.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* root = CfgTree::sm_settingsTree;
        CfgNode* node = root ? root->FindPath(kSslSettingsPath, false) : nullptr;
        if (node) node->GetChildValue(encoded, kDefaultPasswordChild, "");
    }
    std::string password;
    if (encoded.empty() || !Decode(encoded.c_str(), &password)) {
        if (!encoded.empty())
            JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Failed to decrypt default private key password");
        password = kSslBuiltInDefaultPassword;
    }
    return password;
}

void JournalErrors() { JournalSSLErrors(JL_ALW, JS_ERRO, JC_SSL, ""); }

std::string SslDirectory() {
    const char* utilities = GetRootPath(RPT_UTILITIES);
    return std::string(utilities ? utilities : "") + kSslDirectoryName;
}

// Publishes `mode` as the volatile preferences.protocols.http.ssl.mode.
void PublishMode(const char* mode) {
    // Without a volatile tree there is nowhere to publish, and the call ends without a journal
    // entry.
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath((std::string(kSslSettingsPath) + ".mode").c_str(), true);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Failed to find SSL configuration volatile node 'mode'");
        return;
    }
    if (!node->SetNodeValue(mode))
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Failed to set SSL configuration volatile node 'mode=%s'",
                mode);
}

// The shared pointer is cleared before the context is freed, so a later GetTlsContext cannot
// return freed memory. The table is checked because it is empty when binding never happened or was
// switched off.
void FreeContext() {
    auto* context = static_cast<SSL_CTX*>(GlobalContext::GetTlsContext());
    GlobalContext::SetTlsContext(nullptr);
    if (context && g_sslFunctions.SSL_CTX_free) g_sslFunctions.SSL_CTX_free(context);
}

// The state of one set-up run. Fail() undoes what was built.
class SslSetup {
public:
    // Also runs after Publish has given the copy away and set the pointer to null, so DeleteNode
    // has to accept a null node here.
    ~SslSetup() { CfgNode::DeleteNode(&m_copy); }

    void Run();

private:
    // Journals message (when given) and the failure, and leaves HTTPS off.
    bool Fail(const std::string& message = "");
    bool ReadSettings();
    bool BuildContext();
    bool LoadPair(bool custom);
    bool EnsureDefaultPair();
    bool Publish();

    // Private clone of the settings node, owned by this object until Publish attaches it to the
    // volatile tree.
    CfgNode* m_copy = nullptr;
    // Starts as the default list and gains one exclusion for each protocol switch that is off.
    std::string m_cipherList = kSslDefaultCipherList;
    // Starts as the configured choice and turns true on failover, so in Publish it names the pair
    // really in use.
    bool m_useDefault = true;
    // Owned here until Run passes it to GlobalContext. The destructor does not free it, so each
    // early exit after its creation has to go through Fail().
    SSL_CTX* m_context = nullptr;
};

// Always returns false, so a step can end with "return Fail(...)". The message stays empty where
// the cause is already journalled or the library is absent.
bool SslSetup::Fail(const std::string& message) {
    if (!message.empty()) JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "%s", message.c_str());
    JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "SSL disabled because of initialization error");
    CfgNode::DeleteNode(&m_copy);
    // An unloaded table tells the browser that the library is missing, which is a different state
    // from a faulty configuration.
    PublishMode(g_sslFunctions.loaded ? "error" : "missing");
    if (m_context) g_sslFunctions.SSL_CTX_free(m_context);
    m_context = nullptr;
    FreeContext();
    // ReadSettings stores the port before a certificate has been tried, so a later failure has to
    // take it back.
    GlobalContext::SetHttpsPort(0);
    Wipe(g_encodedPassword);
    return false;
}

// Steps 1 to 4: the settings copy, the mode, the port, the password and the
// protocol switches. False when HTTPS stays off (already published).
bool SslSetup::ReadSettings() {
    std::string mode;
    {
        // The clone is made under the lock and later steps read only the clone, so the slow work
        // with files and scripts does not hold up the settings tree.
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock lock(root);
        CfgNode* node = root ? root->FindPath(kSslSettingsPath, false) : nullptr;
        if (node) {
            m_copy = node->CloneNodeIntoTree(nullptr, nullptr);
            if (!m_copy)
                return Fail(FormatString("Failed to clone SSL configuration node '%s'", kSslSettingsPath));
            m_copy->GetChildValue(mode, "mode", "");
        }
    }
    // A missing node counts as disabled. A node without a mode leaves the text empty and fails at
    // the "enable" test instead.
    if (!m_copy || mode == "disable") {
        CfgNode::DeleteNode(&m_copy);
        PublishMode(g_sslFunctions.loaded ? "disable" : "missing");
        const std::string directory = SslDirectory();
        // With HTTPS disabled the generated pair is deleted, so the next start that needs it makes
        // a new one in EnsureDefaultPair. The custom pair stays.
        MgxFile_Remove((directory + kSslDefaultKeyName).c_str());
        MgxFile_Remove((directory + kSslDefaultCertName).c_str());
        return false;
    }
    if (mode != "enable")
        return Fail(FormatString("Failed to recognize SSL configuration specification 'mode=%s'", mode.c_str()));
    int port = 0;
    m_copy->GetChildValue(port, "port", 0);
    // A missing port reads as 0 and is refused like 65536; 1 to 65535 pass.
    if (port <= 0 || port > 65535) return Fail("Failed to find SSL configuration node 'port'");
    GlobalContext::SetHttpsPort(port);
    m_copy->GetChildValue(m_useDefault, "use_default_cert", true);
    // Kept in a global because OpenSSL calls GetPwdCB without a pointer to this object.
    m_copy->GetChildValue(g_encodedPassword, "password", "");
    struct Switch {
        const char* child;
        const char* enabled;
        const char* exclusion;
    };
    static const Switch kSwitches[] = {{"ssl_v2", "SSLv2 enabled", ":!SSLv2"},
                                       {"ssl_v3", "SSLv3 enabled", ":!SSLv3"},
                                       {"tls_v1", "TLSv1 enabled", ":!TLSv1"}};
    bool any = false;
    // With only tls_v1 on, the list becomes the default plus ":!SSLv2:!SSLv3". A switch missing
    // from the settings counts as off.
    for (const Switch& s : kSwitches) {
        bool on = false;
        m_copy->GetChildValue(on, s.child, false);
        if (on) JOURNAL(JL_NOR, JS_INFO, JC_SSL, "%s", s.enabled);
        else m_cipherList += s.exclusion;
        any = any || on;
    }
    if (!any) return Fail("Failed to find any enabled protocols in SSL configuration");
    return true;
}

// Steps 5, 6 and 8: the method, the context, the cipher list, the session
// id context and no client certificates.
bool SslSetup::BuildContext() {
    if (!g_sslFunctions.loaded) BindSSLFunctions(0);
    // No message is needed: Fail() sees the unloaded table and publishes "missing".
    if (!g_sslFunctions.loaded) return Fail();
    JOURNAL(JL_NOR, JS_INFO, JC_SSL, "SSL version %s", g_sslFunctions.OpenSSL_version(0));
    const SSL_METHOD* method = g_sslFunctions.TLS_server_method();
    if (!method) {
        JournalErrors();
        return Fail("SSL failed to create SSL method object");
    }
    m_context = g_sslFunctions.SSL_CTX_new(method);
    if (!m_context) {
        JournalErrors();
        return Fail("SSL failed to create context object");
    }
    if (g_sslFunctions.SSL_CTX_set_cipher_list(m_context, m_cipherList.c_str()) != 1) {
        JournalErrors();
        return Fail(FormatString("SSL failed to set cipher list '%s'", m_cipherList.c_str()));
    }
    return true;
}

bool SslSetup::EnsureDefaultPair() {
    const std::string directory = SslDirectory();
    const std::string key = directory + kSslDefaultKeyName;
    const std::string certificate = directory + kSslDefaultCertName;
    // Both files must be present; if either is gone, the script runs for the pair.
    if (MgxFile_Exists(key.c_str()) && MgxFile_Exists(certificate.c_str())) return true;
    JOURNAL(JL_NOR, JS_INFO, JC_SSL, "SSL generating default certificate");
    char address[64];
    GetLocalIpAddress(address, sizeof address);
    // The address goes to the script for the certificate, and loopback would not identify this
    // host to other machines.
    if (strcmp(address, "127.0.0.1") == 0) return Fail("Failed to obtain unique host IP address");
    std::string password;
    if (!g_encodedPassword.empty() && !Decode(g_encodedPassword.c_str(), &password))
        JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Failed to decrypt private key password");
    const int result = GenerateDefaultKeyPair(directory.c_str(), address,
                                              DefaultCertificateNames(), password.c_str());
    Wipe(password);
    // The exit code is only journalled. Whether both files exist afterwards decides if set-up goes
    // on.
    if (result != 0) JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "SSL system request failed with error %d", result);
    if (!MgxFile_Exists(key.c_str()) || !MgxFile_Exists(certificate.c_str()))
        return Fail(FormatString("SSL failed to generate default certificate. See %sssl.log for more information", directory.c_str()));
    return true;
}

// Step 7 for one pair. False after a journalled rejection.
bool SslSetup::LoadPair(bool custom) {
    const std::string directory = SslDirectory();
    const std::string certificate = directory + (custom ? kSslCustomCertName : kSslDefaultCertName);
    const std::string key = directory + (custom ? kSslCustomKeyName : kSslDefaultKeyName);
    const char* what = custom ? "custom" : "default";
    std::string rejection;
    // The certificate is loaded before the key, so that the key can be checked against it. The
    // first step that fails sets the rejection and skips the rest.
    if (g_sslFunctions.SSL_CTX_use_certificate_chain_file(m_context, certificate.c_str()) != 1) {
        rejection = FormatString("SSL rejected unusable %s certificate", what);
    } else {
        // The callback has to be in place before the key file is read, because OpenSSL asks for
        // the password during that call, and only for an encrypted key. A wrong password therefore
        // shows up as an unusable private key.
        g_sslFunctions.SSL_CTX_set_default_passwd_cb_userdata(m_context, nullptr);
        g_sslFunctions.SSL_CTX_set_default_passwd_cb(m_context, &GetPwdCB);
        if (g_sslFunctions.SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM) != 1)
            rejection = FormatString("SSL rejected unusable %s private key", what);
        else if (g_sslFunctions.SSL_CTX_check_private_key(m_context) != 1)
            rejection = FormatString("SSL rejected %s certificate with incompatible key", what);
    }
    if (rejection.empty()) return true;
    // Emptying the error queue here also keeps errors of a rejected custom pair out of the journal
    // entries for the default pair.
    JournalErrors();
    JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "%s", rejection.c_str());
    return false;
}

bool SslSetup::Publish() {
    // Overwrites the configured choice in the copy, so after a failover the published node says
    // that the default pair is in use.
    m_copy->SetChildValue("use_default_cert", m_useDefault);
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root) return Fail(FormatString("Failed to find SSL configuration volatile node '%s'", kHttpVolatilePath));
    ScopedTreeLock lock(root);
    CfgNode* http = root->FindPath(kHttpVolatilePath, true);
    if (!http) {
        // Fail() calls PublishMode, which locks this same tree, so the lock is released first.
        lock.Unlock();
        return Fail(FormatString("Failed to find SSL configuration volatile node '%s'", kHttpVolatilePath));
    }
    // The browser learns the mode and the pair in use, never a password.
    for (const char* secret : {"password", kDefaultPasswordChild})
        if (CfgNode* child = m_copy->FindChild(secret)) CfgNode::DeleteNode(&child);
    // The attached copy still carries mode "enable", so success needs no call to PublishMode.
    if (!http->AttachNode(m_copy)) {
        lock.Unlock();
        return Fail(FormatString("Failed to add SSL configuration volatile node '%s.ssl'", kHttpVolatilePath));
    }
    // The volatile tree owns the node now; a pointer left here would make the destructor delete
    // it.
    m_copy = nullptr;
    return true;
}

void SslSetup::Run() {
    // A false result means the step has already published its outcome and cleaned up.
    if (!ReadSettings() || !BuildContext()) return;
    bool loaded = false;
    if (!m_useDefault) {
        loaded = LoadPair(true);
        if (!loaded) {
            JOURNAL(JL_NOR, JS_WARN, JC_SSL,
                    "Custom SSL certificate failure forced failover to default certificate");
            m_useDefault = true;
        }
    }
    // The default pair is looked for or generated only when no custom pair was accepted.
    if (!loaded) {
        if (!EnsureDefaultPair()) return;
        if (!LoadPair(false)) {
            // LoadPair only journals a rejection, because a custom one may still be followed by
            // the default pair. With no pair left, the clean-up has to be done here.
            Fail();
            return;
        }
    }
    char id[64];
    // OpenSSL accepts at most 32 bytes as session id context. The prefix has 8 and a 64-bit number
    // at most 20 digits, so the text stays within 28.
    snprintf(id, sizeof id, "VMTally:%lu", g_sslFunctions.OpenSSL_version_num());
    if (g_sslFunctions.SSL_CTX_set_session_id_context(
            m_context, reinterpret_cast<const unsigned char*>(id), unsigned(strlen(id))) != 1) {
        JournalErrors();
        Fail("SSL failed to set session id context");
        return;
    }
    g_sslFunctions.SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    // The context is shared only after publishing has worked. Until then m_context still holds it,
    // so that Fail() can free it.
    if (!Publish()) return;
    GlobalContext::SetTlsContext(m_context);
    m_context = nullptr;
    // The key is loaded, so the password callback has no further use for the stored text.
    Wipe(g_encodedPassword);
}

}  // namespace

// Returns 0 in both cases and ignores its argument; callers must look at g_sslFunctions.loaded.
// That flag is set last, after the pointers are filled.
int BindSSLFunctions(int) {
    if (g_missingForTest.load()) {
        g_sslFunctions = SSLFunctionTable{};
        return 0;
    }
    SSLFunctionTable& t = g_sslFunctions;
    t.ERR_get_error = &::ERR_get_error;
    t.ERR_error_string_n = &::ERR_error_string_n;
    t.OpenSSL_version_num = &::OpenSSL_version_num;
    t.OpenSSL_version = &::OpenSSL_version;
    t.TLS_server_method = &::TLS_server_method;
    t.SSL_CTX_new = &::SSL_CTX_new;
    t.SSL_CTX_free = &::SSL_CTX_free;
    t.SSL_CTX_set_cipher_list = &::SSL_CTX_set_cipher_list;
    t.SSL_CTX_use_certificate_chain_file = &::SSL_CTX_use_certificate_chain_file;
    t.SSL_CTX_set_default_passwd_cb = &::SSL_CTX_set_default_passwd_cb;
    t.SSL_CTX_set_default_passwd_cb_userdata = &::SSL_CTX_set_default_passwd_cb_userdata;
    t.SSL_CTX_use_PrivateKey_file = &::SSL_CTX_use_PrivateKey_file;
    t.SSL_CTX_check_private_key = &::SSL_CTX_check_private_key;
    t.SSL_CTX_set_session_id_context = &::SSL_CTX_set_session_id_context;
    t.SSL_CTX_set_verify = &::SSL_CTX_set_verify;
    t.SSL_new = &::SSL_new;
    t.SSL_free = &::SSL_free;
    t.SSL_set_accept_state = &::SSL_set_accept_state;
    t.SSL_set_fd = &::SSL_set_fd;
    t.SSL_read = &::SSL_read;
    t.SSL_write = &::SSL_write;
    t.SSL_get_error = &::SSL_get_error;
    t.SSL_set_options = &::SSL_set_options;
    t.SSL_clear_options = &::SSL_clear_options;
    t.loaded = true;
    return 0;
}

// Setting it empties a bound table at once. Clearing it does not refill the table; that takes the
// next BindSSLFunctions.
void SetSSLFunctionsMissingForTest(bool missing) {
    g_missingForTest.store(missing);
    if (missing) g_sslFunctions = SSLFunctionTable{};
}

// Takes errors off OpenSSL's queue, oldest first, until the code is 0. The queue belongs to the
// calling thread, so this must run on the thread whose call failed.
void JournalSSLErrors(int level, int severity, uint64_t component, const char* prefix) {
    if (!g_sslFunctions.loaded) return;
    while (unsigned long code = g_sslFunctions.ERR_get_error()) {
        char text[512];
        g_sslFunctions.ERR_error_string_n(code, text, sizeof text);
        JOURNAL(level, severity, component, "%s%s", prefix, text);
    }
}

// Context and port are reset first, so HTTPS counts as off unless the run gets through to its end.
void ConfigureSSL() {
    GlobalContext::SetTlsContext(nullptr);
    GlobalContext::SetHttpsPort(0);
    BindSSLFunctions(0);
    SslSetup setup;
    setup.Run();
}

void CleanupSSL() {
    FreeContext();
    Wipe(g_encodedPassword);
}

// A null or empty code stands for the default password and always succeeds. False is left for a
// code that is present but does not decode, and the output is then unchanged.
bool DecodeKeyPassword(const char* encoded, std::string* password) {
    if (!encoded || !*encoded) {
        *password = DefaultPassword();
        return true;
    }
    if (Decode(encoded, password)) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_SSL, "Failed to decrypt private key password");
    return false;
}

// Returns the password length without the terminating zero, as OpenSSL expects. A configured
// password that does not decode is journalled and replaced by the default.
int GetPwdCB(char* buffer, int size, int, void*) {
    if (!buffer || size <= 0) return 0;
    std::string password;
    if (!DecodeKeyPassword(g_encodedPassword.c_str(), &password)) password = DefaultPassword();
    // One byte is kept for the zero: with a size of 5, an 8-character password is cut to 4
    // characters and the zero goes to index 4.
    const size_t length = std::min(password.size(), size_t(size - 1));
    memcpy(buffer, password.data(), length);
    buffer[length] = '\0';
    Wipe(password);
    return int(length);
}

bool SecureRenegotiationRequired() {
    // Stays true when the settings tree or the node is missing, so the requirement has to be
    // switched off explicitly.
    bool required = true;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    if (CfgNode* node = root ? root->FindPath(kRenegotiationPath, false) : nullptr)
        node->GetNodeValue(required);
    return required;
}
