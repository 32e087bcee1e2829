/*
 * Runs the tokenizer over writable text through three situations: alone, nested inside another on
 * the same thread, and in turn with others on several threads. The tokenizers share a living count
 * and a depth, so how one behaves depends on which others exist at that moment. Scopes therefore
 * matter here: a tokenizer has to be destroyed before the next can start at depth 1.
 */
#include "core/mg_tokenizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/journal_capture.h"

namespace {

// Hands the tokenizer a private writable copy, because a string literal must not be modified. Each
// token is copied into the vector while that buffer still exists.
std::vector<std::string> Split(const char* text, const char* delimiters) {
    std::string copy(text);
    std::vector<std::string> tokens;
    Tokenizer tokenizer(copy.data(), delimiters);
    while (char* token = tokenizer.GetNextToken()) tokens.push_back(token);
    return tokens;
}

}  // namespace

TEST(Tokenizer, SplitsLikeStrtok) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    const Case kCases[] = {
        {"a,b,,c", ",", {"a", "b", "c"}},
        {",,lead and trail,,", ",", {"lead and trail"}},
        {"x=1; y=2", "; =", {"x", "1", "y", "2"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"no delimiter", "", {"no delimiter"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(Split(c.text, c.delimiters), c.tokens) << c.text;
    // Every Split call has destroyed its tokenizer by now, so a count other than 0 would mean a
    // destructor missed its decrement.
    EXPECT_EQ(Tokenizer::GetLivingCount(), 0);
}

TEST(Tokenizer, NullTextGivesNoTokens) {
    Tokenizer tokenizer(nullptr, ",");
    EXPECT_EQ(tokenizer.GetNextToken(), nullptr);
    EXPECT_EQ(tokenizer.GetNextToken(), nullptr);
}

TEST(Tokenizer, NestedTokenizerIsRefusedAndOuterGoesOn) {
    JournalCapture capture;
    char outerText[] = "a b c";
    Tokenizer outer(outerText, " ");
    EXPECT_EQ(outer.GetDepth(), 1);
    EXPECT_STREQ(outer.GetNextToken(), "a");
    {
        char innerText[] = "x,y";
        Tokenizer inner(innerText, ",");
        EXPECT_EQ(inner.GetDepth(), 2);
        // A refused tokenizer reports the end at once, which a caller cannot tell from text
        // without tokens except through the journal.
        EXPECT_EQ(inner.GetNextToken(), nullptr);
        EXPECT_STREQ(innerText, "x,y");  // left untouched
    }
    EXPECT_STREQ(outer.GetNextToken(), "b");
    EXPECT_STREQ(outer.GetNextToken(), "c");
    EXPECT_EQ(outer.GetNextToken(), nullptr);

    for (const char* message : {"Tokenizer is NOT reentrant -- nested call will not be honored",
                                "Tokenizer is NOT reentrant -- returning NULL from GetNextToken"}) {
        std::optional<CapturedEntry> entry = capture.Find(message);
        ASSERT_TRUE(entry) << message;
        EXPECT_EQ(entry->level, JL_ALW);
        EXPECT_EQ(entry->severity, JS_ERRO);
        EXPECT_EQ(entry->component, JC_UTILI);
    }
    // Exactly two entries: one for the nested construction and one for the single GetNextToken
    // call on it. The outer tokenizer's own calls add nothing.
    EXPECT_EQ(capture.Entries().size(), 2u);
}

TEST(Tokenizer, TokenizersOfDifferentThreadsAreSerialised) {
    // Each thread's tokenizer is the only living one while it works, so
    // none is ever refused as nested.
    JournalCapture capture;
    std::vector<std::thread> threads;
    // Atomic because all four threads increment it.
    std::atomic<int> tokens{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                char text[] = "1 2 3";
                Tokenizer tokenizer(text, " ");
                EXPECT_EQ(tokenizer.GetDepth(), 1);
                EXPECT_EQ(Tokenizer::GetLivingCount(), 1);
                while (tokenizer.GetNextToken()) ++tokens;
            }
        });
    for (auto& t : threads) t.join();
    // Each text yields 3 tokens, so 4 threads with 200 rounds give 2400. A refused tokenizer would
    // lower the total.
    EXPECT_EQ(tokens, 4 * 200 * 3);
    EXPECT_TRUE(capture.Entries().empty());
}
