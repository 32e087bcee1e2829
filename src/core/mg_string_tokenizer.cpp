/*
 * Walks a borrowed text one token ahead: FindNext locates the next run of non-delimiters, and
 * NextToken copies that run, then searches on from its end.
 */
#include "core/mg_string_tokenizer.h"

StringTokenizer::StringTokenizer(const std::string& text, const char* delimiters)
    : m_rText(text), m_pszDelimiters(delimiters ? delimiters : "") {
    FindNext(0);
}

void StringTokenizer::FindNext(size_t from) {
    m_nStart = m_rText.find_first_not_of(m_pszDelimiters, from);
    m_nEnd = m_nStart == std::string::npos ? std::string::npos
                                           : m_rText.find_first_of(m_pszDelimiters, m_nStart);
}

std::string StringTokenizer::NextToken() {
    if (m_nStart == std::string::npos) {
        m_strCurrent.clear();
        return m_strCurrent;
    }
    // The last token of "a,b" split on "," has no delimiter after it, so the text size, 3, ends
    // it.
    const size_t end = m_nEnd == std::string::npos ? m_rText.size() : m_nEnd;
    m_strCurrent.assign(m_rText, m_nStart, end - m_nStart);
    FindNext(end);
    return m_strCurrent;
}
