#include "core/mg_tokenizer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include "core/mg_journal.h"
#include "core/mg_xplat.h"

namespace {

MgxCritSec* s_pTokenizerCritSec = nullptr;
std::atomic<int> s_nLivingTokenizers{0};

void DestroyTokenizerCritSec() { MgxCritSec_Destroy(&s_pTokenizerCritSec); }

// Creates the tokenizer lock while the process initialises its statics,
// before the program's entry runs, and destroys it at exit.
struct TokenizerCS {
    TokenizerCS() {
        s_pTokenizerCritSec = MgxCritSec_Create();
        if (!s_pTokenizerCritSec) {
            JOURNAL(JL_ALW, JS_CRIT, JC_START, "Tokenizer failed creating critical section");
            return;
        }
        atexit(DestroyTokenizerCritSec);
    }
};
TokenizerCS s_oTokenizerCS;

}  // namespace

Tokenizer::Tokenizer(char* text, const char* delimiters)
    : m_pText(text), m_pDelimiters(delimiters), m_pSavePosition(nullptr), m_nDepth(0) {
    MgxCritSec_Enter(s_pTokenizerCritSec);
    m_nDepth = ++s_nLivingTokenizers;
    if (m_nDepth > 1)
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI,
                "Tokenizer is NOT reentrant -- nested call will not be honored");
}

Tokenizer::~Tokenizer() {
    --s_nLivingTokenizers;
    MgxCritSec_Leave(s_pTokenizerCritSec);
}

char* Tokenizer::GetNextToken() {
    if (m_nDepth > 1) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI,
                "Tokenizer is NOT reentrant -- returning NULL from GetNextToken");
        return nullptr;
    }
    // A tokenizer given no text has nothing to split.
    if (!m_pText && !m_pSavePosition) return nullptr;
    // strtok semantics with this object's own position, so a tokenizer is
    // unaffected by strtok calls elsewhere.
    char* token = strtok_r(m_pText, m_pDelimiters ? m_pDelimiters : "", &m_pSavePosition);
    m_pText = nullptr;
    return token;
}

int Tokenizer::GetLivingCount() { return s_nLivingTokenizers.load(); }
