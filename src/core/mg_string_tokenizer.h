// StringTokenizer: splits a text on a set of delimiter characters, keeping
// no global state, so tokenizers may nest and run on any number of threads
// at once (unlike Tokenizer, which serialises the whole process).
#pragma once

#include <string>

class StringTokenizer {
public:
    // A token is a maximal run of characters that are not delimiters:
    // leading, trailing and doubled delimiters make no empty tokens. `text`
    // and `delimiters` must stay live while this object is in use.
    StringTokenizer(const std::string& text, const char* delimiters);

    // True while a further token follows.
    bool HasMoreTokens() const { return m_nStart != std::string::npos; }
    // The next token (copied; also kept as Current()) and advances; empty
    // when there is none.
    std::string NextToken();
    const std::string& Current() const { return m_strCurrent; }

private:
    void FindNext(size_t from);

    const std::string& m_rText;
    const char* m_pszDelimiters;
    size_t m_nStart = std::string::npos;  // of the next token; npos at the end
    size_t m_nEnd = std::string::npos;
    std::string m_strCurrent;
};
