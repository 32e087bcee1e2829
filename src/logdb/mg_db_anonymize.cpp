/*
 * Replaces the values of barred fields with texts encrypted from their dataset ids.
 * SetRoleDatabase comes first: it turns the role's settings entry into a field set and, when that
 * set is not empty, makes a DBCrypto for it. The caller then asks IsObscured about a field and
 * hands the ids of a barred one to ObscureValue, which encrypts, cuts and shapes the text. Trouble
 * with the cryptography does not stop this path: given an output buffer, Encrypt leaves a
 * terminated string in it, so the error text is shaped like a real one.
 */
#include "logdb/mg_db_anonymize.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"

namespace {

// Settings read: roles.<role>.databases.<n>.{database, fieldsToObscure}
// and the global field definitions dbfields.<name>.
constexpr const char* kRoleDatabasesNode = "databases";
constexpr const char* kRoleDatabaseChild = "database";
constexpr const char* kFieldsToObscureNode = "fieldsToObscure";
constexpr const char* kDbFieldsNode = "dbfields";
// Where the dots of an obscured client address go.
constexpr size_t kObscuredIpDots[] = {3, 7, 11};

// Atomic because objects used by different tasks read it in Init and in Encrypt while a test may
// set it.
std::atomic<bool> g_cryptoMissing{false};

void CopyErrorText(char* output) {
    snprintf(output, kObscuredValueBufferSize, "%s", kAnonymizationErrorText);
}

// The role's `fieldsToObscure` node for the database, or null. Role and
// database names are matched as exact bytes, never parsed as a path, so a
// name holding "." or "=" cannot reach another role's entry. Call with the
// settings tree's lock held.
CfgNode* FindFieldsToObscure(CfgNode* root, const char* database, const char* role) {
    CfgNode* databases = root->FindChildPath({kRolesNode, role, kRoleDatabasesNode});
    if (!databases) return nullptr;
    int i = 0;
    for (CfgNode* entry = databases->GetFirstChild(i); entry; entry = databases->GetNextChild(i)) {
        CfgNode* name = entry->FindChild(kRoleDatabaseChild);
        // The first entry naming the database decides: if it has no `fieldsToObscure` child the
        // result is null, and later entries for the same database are not looked at.
        if (name && name->Value() == database) return entry->FindChild(kFieldsToObscureNode);
    }
    return nullptr;
}

}  // namespace

bool DBCryptoLibraryAvailable() { return !g_cryptoMissing.load(); }

void SetDBCryptoMissingForTest(bool missing) { g_cryptoMissing = missing; }

// ---- DBCrypto ------------------------------------------------------------

DBCrypto::~DBCrypto() { EVP_CIPHER_CTX_free(m_context); }

ResultCode DBCrypto::Init() {
    // Success here lets SetRoleDatabase finish, so the fields still count as obscured and their
    // values become the error text.
    if (!DBCryptoLibraryAvailable()) return RC_SUCCESS;
    m_keyed = false;
    // A second Init reuses the context and replaces its key; m_keyed was cleared first so that a
    // failure on the way leaves HasKey false.
    if (!m_context && !(m_context = EVP_CIPHER_CTX_new())) return RC_OUT_OF_MEMORY;
    unsigned char password[kDBCryptoPasswordSize];
    unsigned char salt[sizeof kDBCryptoSalt];
    // EVP_BytesToKey reads exactly 8 salt bytes, which the two 32-bit words supply.
    memcpy(salt, kDBCryptoSalt, sizeof salt);
    if (RAND_bytes(password, sizeof password) != 1) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Failed to make the anonymization key.");
        return RC_SUCCESS;
    }
    // The key and vector live on in the context only.
    unsigned char key[kDBCryptoKeySize];
    unsigned char iv[kDBCryptoIvSize];
    int keyLength = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt, password,
                                   sizeof password, kDBCryptoIterations, key, iv);
    // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(password, sizeof password);
    if (keyLength != int(kDBCryptoKeySize)) {
        // Only a failed derivation gives another length: no key then.
        JOURNAL(JL_ALW, JS_INFO, JC_REPOR, "initStringCrypto key size %d bits", keyLength * 8);
    } else if (EVP_EncryptInit_ex(m_context, EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Failed to make the anonymization key.");
    } else {
        m_keyed = true;
    }
    // The failure branches above fall through to here instead of returning, so the buffers are
    // wiped on those paths too.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return RC_SUCCESS;
}

ResultCode DBCrypto::Encrypt(const unsigned char* input, int* length, char* output) {
    if (!output) return RC_INVALID_ARGUMENT;
    if (!DBCryptoLibraryAvailable()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
                "Failed to anonymize, because SSL library is not loaded.");
        CopyErrorText(output);
        return RC_NOT_INITIALISED;
    }
    // Must precede the EVP calls below: without a key m_context may still be null.
    if (!HasKey()) {
        CopyErrorText(output);
        return RC_NOT_INITIALISED;
    }
    if (!input || !length || *length < 0) {
        CopyErrorText(output);
        return RC_INVALID_ARGUMENT;
    }
    // Padding adds 1 to 16 bytes, so the cipher text outgrows the input by one block at most: 2
    // bytes become 16, and 16 become 32.
    std::unique_ptr<unsigned char[]> cipher(
        new (std::nothrow) unsigned char[size_t(*length) + EVP_MAX_BLOCK_LENGTH]);
    if (!cipher) {
        CopyErrorText(output);
        return RC_OUT_OF_MEMORY;
    }
    // Each value starts again from the key and vector the context was set up
    // with (a re-initialisation without parameters restores the vector), so
    // equal inputs give equal texts.
    int written = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(m_context, nullptr, nullptr, nullptr, nullptr) != 1 ||
        EVP_EncryptUpdate(m_context, cipher.get(), &written, input, *length) != 1 ||
        EVP_EncryptFinal_ex(m_context, cipher.get() + written, &last) != 1) {
        CopyErrorText(output);
        return RC_FAILURE;
    }
    std::unique_ptr<char, decltype(&free)> text(Base64Encode(cipher.get(), size_t(written + last)),
                                                &free);
    if (!text) {
        CopyErrorText(output);
        return RC_OUT_OF_MEMORY;
    }
    size_t textLength = strlen(text.get());
    snprintf(output, kObscuredValueBufferSize, "%s", text.get());
    *length = int(textLength) + 1;
    return RC_SUCCESS;
}

// ---- DBObscureField --------------------------------------------------------

ResultCode DBObscureField::SetRoleDatabase(const char* database, const char* role) {
    const char* db = database ? database : "";
    const char* r = role ? role : "";
    try {
        // Tested before the settings are read, so a `fieldsToObscure` list configured for this
        // role has no effect.
        if (strcmp(r, kAdminRoleName) == 0) {
            m_database = db;
            m_role = r;
            m_fields.clear();
            m_crypto.reset();
            m_served = true;
            return RC_SUCCESS;
        }
        // m_served is part of the test because a new object holds two empty strings, which would
        // otherwise match null arguments and leave the set unbuilt.
        if (m_served && m_database == db && m_role == r) return RC_SUCCESS;
        m_served = false;
        m_database = db;
        m_role = r;
        ResultCode rc = initObscureFieldList(db, r);
        if (rc == RC_SUCCESS && m_fields.empty()) {
            m_crypto.reset();
        } else if (rc == RC_SUCCESS) {
            auto crypto = std::make_unique<DBCrypto>();
            rc = crypto->Init();
            // A crypto object whose Init succeeded without making a key is kept too, and the pair
            // then counts as served, so asking for the same pair again does not draw a new key.
            if (rc == RC_SUCCESS) m_crypto = std::move(crypto);
        }
        if (rc != RC_SUCCESS) {
            Forget();
            return rc;
        }
        m_served = true;
        return RC_SUCCESS;
    } catch (const std::bad_alloc&) {
        Forget();
        return RC_OUT_OF_MEMORY;
    }
}

// Clearing needs no memory, so this can run inside the bad_alloc handler.
void DBObscureField::Forget() {
    m_served = false;
    m_database.clear();
    m_role.clear();
    m_fields.clear();
    m_crypto.reset();
}

ResultCode DBObscureField::initObscureFieldList(const char* database, const char* role) {
    m_fields.clear();
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root || !database || !role) return RC_SUCCESS;
    try {
        // Held for the whole walk, since `list`, `child` and the `name` reference point into the
        // tree.
        ScopedTreeLock lock(root);
        CfgNode* list = FindFieldsToObscure(root, database, role);
        if (!list) return RC_SUCCESS;
        int i = 0;
        for (CfgNode* child = list->GetFirstChild(i); child; child = list->GetNextChild(i)) {
            const std::string& name = child->Value();
            if (root->FindChildPath({kDbFieldsNode, name}))
                m_fields.insert(name);
            else
                JOURNAL(JL_ALW, JS_INFO, JC_REPOR, "Incorrect field to obscure %s", name.c_str());
        }
    } catch (const std::bad_alloc&) {
        m_fields.clear();
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

bool DBObscureField::IsObscured(const char* field) const {
    // The set's transparent comparison takes the string_view directly, so no std::string is built
    // per lookup.
    return field && m_fields.find(std::string_view(field)) != m_fields.end();
}

size_t DBObscureField::ObscureValue(const char* fieldName, const char* /*value*/, uint32_t id,
                                    char* output) {
    std::string_view field = fieldName ? fieldName : "";
    // The decimal text and its terminator: at most one block, so 24 Base64
    // characters come back.
    char digits[16];
    // The signed cast makes id 4294967295 the text "-1". The longest text, "-2147483648", takes 12
    // bytes with its terminator and so stays under the 16-byte block.
    int length = snprintf(digits, sizeof digits, "%d", static_cast<int32_t>(id)) + 1;
    if (m_crypto)
        m_crypto->Encrypt(reinterpret_cast<const unsigned char*>(digits), &length, output);
    else
        CopyErrorText(output);
    size_t size = strlen(output);
    if (field == kObscuredIpField) {
        // Dots overwrite characters rather than being inserted: the error text becomes
        // "ano.ymi.ati.n e", 15 characters long.
        for (size_t at : kObscuredIpDots)
            if (at < size) output[at] = '.';
        if (size > kObscuredIpLength) output[kObscuredIpLength] = '\0';
    } else {
        // The 24 Base64 characters are cut to 20, which also drops the "==" padding; the error
        // text has 19 and stays whole.
        if (size > kObscuredValueLength) output[kObscuredValueLength] = '\0';
        if (field == kObscuredPortField && isdigit(static_cast<unsigned char>(output[0])))
            output[0] = 'a';
    }
    return strlen(output);
}
