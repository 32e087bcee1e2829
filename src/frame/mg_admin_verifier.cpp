#include "frame/mg_admin_verifier.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "settings/mg_password_verifier.h"

namespace {

class VerifierAhead {
public:
    VerifierAhead() = default;
    VerifierAhead(const VerifierAhead&) = delete;
    VerifierAhead& operator=(const VerifierAhead&) = delete;
    // At the process's exit too: the thread is joined before the crypto
    // library's own exit handler runs (StartAdministratorVerifier).
    ~VerifierAhead() { Forget(); }

    void Start(const char* password) {
        Forget();
        m_password = password;
        try {
            m_thread = std::thread([this] { m_verifier = MakePasswordChecksum(m_password.c_str()); });
        } catch (const std::system_error&) {
            Forget();  // derived when taken
        }
    }

    char* Take(const char* password) {
        Join();
        char* verifier = nullptr;
        if (m_verifier && password && m_password == password) std::swap(verifier, m_verifier);
        Forget();
        return verifier ? verifier : MakePasswordChecksum(password);
    }

private:
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    void Forget() {
        Join();
        OPENSSL_cleanse(m_password.data(), m_password.size());
        m_password.clear();
        free(m_verifier);
        m_verifier = nullptr;
    }

    std::thread m_thread;
    std::string m_password;
    char* m_verifier = nullptr;
};

VerifierAhead& Ahead() {
    static VerifierAhead ahead;
    return ahead;
}

}  // namespace

void StartAdministratorVerifier(const char* password) {
    if (!password || !*password) return;
    // The crypto library registers its exit handler when it initialises.
    // Initialised here, before the holder exists, it has registered that
    // handler first, so the holder is destroyed (its thread joined) before
    // the handler runs, on every way out of the process.
    OPENSSL_init_crypto(0, nullptr);
    Ahead().Start(password);
}

char* TakeAdministratorVerifier(const char* password) { return Ahead().Take(password); }
