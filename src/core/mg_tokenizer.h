// Tokenizer: a strtok-style splitter. All tokenizers of the process are
// serialised by one re-entrant lock, held from construction to
// destruction: a second thread that creates a tokenizer waits until the
// first one is destroyed. A tokenizer created while another one lives on
// the same thread is not honoured: it journals and returns no tokens.
#pragma once

class Tokenizer {
public:
    // `text` is split in place (as strtok does) and must stay live and
    // writable while this object is in use; `delimiters` likewise live.
    Tokenizer(char* text, const char* delimiters);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The next token (NUL-terminated inside the text), or null at the end
    // and for a nested tokenizer.
    char* GetNextToken();

    // 1 for the only living tokenizer, above 1 for a nested one.
    int GetDepth() const { return m_nDepth; }
    // Number of tokenizers alive in the process.
    static int GetLivingCount();

private:
    char* m_pText;  // non-null until the first token is taken
    const char* m_pDelimiters;
    char* m_pSavePosition;
    int m_nDepth;
};
