// Socket::StartTls: the client side of STARTTLS with OpenSSL 3. The
// certificate is always verified; a connection that cannot be verified
// is given up, never used in the clear.
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/mg_journal.h"
#include "services/mg_smtp_socket.h"

namespace {

// The most recent OpenSSL error of this thread, for the journal.
std::string LastTlsError() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "no detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

int Socket::StartTls(const char* host, const std::string& caFile) {
    ERR_clear_error();
    m_tlsContext = SSL_CTX_new(TLS_client_method());
    if (!m_tlsContext) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: TLS set-up failed (%s)", LastTlsError().c_str());
        return -1;
    }
    SSL_CTX_set_min_proto_version(m_tlsContext, TLS1_2_VERSION);
    SSL_CTX_set_verify(m_tlsContext, SSL_VERIFY_PEER, nullptr);
    const bool loaded = caFile.empty()
                            ? SSL_CTX_set_default_verify_paths(m_tlsContext) == 1
                            : SSL_CTX_load_verify_locations(m_tlsContext, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: CA certificates '%s' could not be loaded (%s)",
                caFile.empty() ? "(system store)" : caFile.c_str(), LastTlsError().c_str());
        return -1;
    }
    m_ssl = SSL_new(m_tlsContext);
    if (!m_ssl || SSL_set_fd(m_ssl, m_socket) != 1) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: TLS set-up failed (%s)", LastTlsError().c_str());
        return DropTls();
    }
    // The certificate must name the server we meant to reach: its address
    // when we were given one, else its name (which also goes out as SNI).
    in_addr numeric;
    const bool named = inet_pton(AF_INET, host, &numeric) == 1
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host) == 1
                           : SSL_set1_host(m_ssl, host) == 1 &&
                                 SSL_set_tlsext_host_name(m_ssl, host) == 1;
    if (!named) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: TLS set-up failed for host '%s' (%s)", host,
                LastTlsError().c_str());
        return DropTls();
    }
    if (SSL_connect(m_ssl) != 1) {
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK)
            JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: certificate of '%s' refused (%s)", host,
                    X509_verify_cert_error_string(verify));
        else
            JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: TLS handshake with '%s' failed (%s)", host,
                    LastTlsError().c_str());
        return DropTls();
    }
    return 0;
}

// Nothing more goes over a connection whose TLS failed, not even a
// close_notify, and nothing is ever sent on it in the clear: the caller
// gives it up.
int Socket::DropTls() {
    SSL_free(m_ssl);
    m_ssl = nullptr;
    MgxSocket_close(m_socket);
    m_socket = MGX_INVALID_SOCKET;
    return -1;
}
