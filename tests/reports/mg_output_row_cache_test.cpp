// The row cache writer: rows stored in chunks and read back in order,
// pushed back, refused when they do not fit a record; the totals copy.
#include "reports/mg_output_row_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "reports/mg_output.h"
#include "support/journal_capture.h"

namespace {

// ptrs points into the strings of texts, so a Rows must stay alive and unchanged while its
// pointers are in use. A copy would still point at the strings of the Rows it was copied from.
struct Rows {
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    explicit Rows(std::vector<std::string> t) : texts(std::move(t)) {
        for (auto& s : texts) ptrs.push_back(s.c_str());
    }
    int count() const { return int(ptrs.size()); }
};

struct Read {
    int result, count = -1, nesting = -1, leaf = -1;
    std::string first;
};

// Reads one row and copies its first text into a string, so the result does not depend on the
// writer's array afterwards. On a failed read first stays empty and only result tells the end of
// the rows. Passing true goes through GetFirstRow, which starts again at row 0.
Read Next(cCacheOutput& writer, bool first = false) {
    Read r{};
    char** texts = nullptr;
    r.result = first ? writer.GetFirstRow(&r.count, &texts, &r.nesting, &r.leaf)
                     : writer.GetNextRow(&r.count, &texts, &r.nesting, &r.leaf);
    if (r.result == 0 && texts && r.count > 0) r.first = texts[0];
    return r;
}

// Row i holds the texts "row i" and i * 10, which lets a reader check order by the first text
// alone. The ASSERT inside leaves only this helper on failure; the calling test goes on.
void AddNumbered(cCacheOutput& writer, int rows) {
    for (int i = 0; i < rows; ++i) {
        Rows row({"row " + std::to_string(i), std::to_string(i * 10)});
        // Every fifth row a group summary (leaf 0) with its level as nesting.
        const bool summary = i % 5 == 4;
        // Row 4 goes in with nesting 1 and leaf 0, row 7 with nesting 7 % 3 = 1 and leaf 1, so
        // equal nestings occur with both kinds of row.
        ASSERT_EQ(writer.RowOut(row.count(), row.ptrs.data(), nullptr, summary ? 1 : i % 3,
                                summary ? 0 : 1),
                  0);
    }
}

TEST(RowCacheTest, RowsComeBackInOrderAcrossChunks) {
    cCacheOutput writer;
    AddNumbered(writer, 25);
    // Chunks hold ten rows: 25 rows fill two and half of a third, and the reads below cross a
    // chunk border at rows 10 and 20.
    EXPECT_EQ(writer.rowCache().chunkCount(), 3);
    EXPECT_EQ(writer.rowCache().rowCount(), 25);
    for (int i = 0; i < 25; ++i) {
        const Read r = Next(writer, i == 0);
        ASSERT_EQ(r.result, 0) << i;
        EXPECT_EQ(r.first, "row " + std::to_string(i));
        EXPECT_EQ(r.count, 2);
        EXPECT_EQ(r.leaf, i % 5 == 4 ? 0 : 1) << i;
        EXPECT_EQ(r.nesting, i % 5 == 4 ? 1 : i % 3) << i;
    }
    EXPECT_EQ(Next(writer).result, -1);
    // Reading again starts over.
    EXPECT_EQ(Next(writer, true).first, "row 0");
}

TEST(RowCacheTest, UngetRowStepsBackButNotBelowTheStart) {
    cCacheOutput writer;
    AddNumbered(writer, 12);
    ASSERT_EQ(Next(writer, true).first, "row 0");
    // One row has been read, so the first push back moves the cursor from 1 to 0; the second finds
    // it at 0 and must leave it there.
    writer.rowCache().UngetRow();
    EXPECT_EQ(writer.rowCache().cursor(), 0);
    writer.rowCache().UngetRow();
    EXPECT_EQ(writer.rowCache().cursor(), 0);
    EXPECT_EQ(Next(writer).first, "row 0");
    // After row 5 is read the cursor stands at 6. Pushing back gives 5, so row 5 comes a second
    // time and row 6 follows it.
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(Next(writer).first, "row " + std::to_string(i));
    writer.rowCache().UngetRow();
    EXPECT_EQ(Next(writer).first, "row 5");
    EXPECT_EQ(Next(writer).first, "row 6");
}

TEST(RowCacheTest, AnEmptyCacheHasNoRows) {
    cCacheOutput writer;
    EXPECT_EQ(Next(writer, true).result, -1);
    EXPECT_EQ(Next(writer).result, -1);
    EXPECT_FALSE(writer.hasTotals());
}

TEST(RowCacheTest, RowsUpToARecordAreStoredLargerOnesRefused) {
    // A group report of 32 columns passes 33 texts, the group label taking two.
    std::vector<std::string> texts33(kRowCacheTexts);
    for (int i = 0; i < kRowCacheTexts; ++i) texts33[i] = "t" + std::to_string(i);
    std::vector<std::string> texts34 = texts33;
    texts34.push_back("one too many");
    // Exactly the text area, terminators included, and one byte more.
    const std::string full(kRowCacheTextBytes - 1, 'x');
    // A text takes its length plus one byte for the terminator. A text of kRowCacheTextBytes - 1
    // characters therefore just fits, and one of kRowCacheTextBytes does not. An empty text after
    // a full one still needs its own terminator, so that pair is refused too.
    const std::string over(kRowCacheTextBytes, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        int result;
    } cases[] = {
        {"33 texts", texts33, 0},
        {"34 texts", texts34, -1},
        {"a full text area", {full}, 0},
        {"one byte past the text area", {over}, -1},
        {"two texts past the text area", {full, ""}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalCapture journal;
        cCacheOutput writer;
        // A row stored ahead of the tried one shows that a refusal leaves earlier rows readable
        // and adds nothing: the count stays 1 and the second read returns -1.
        Rows before({"before"});
        ASSERT_EQ(writer.RowOut(1, before.ptrs.data(), nullptr, 0, 1), 0);
        Rows row(c.texts);
        EXPECT_EQ(writer.RowOut(row.count(), row.ptrs.data(), nullptr, 0, 1), c.result);
        EXPECT_EQ(journal.Has("does not fit a cached row record"), c.result != 0);
        EXPECT_EQ(writer.rowCache().rowCount(), c.result == 0 ? 2 : 1);
        EXPECT_EQ(Next(writer, true).first, "before");
        const Read r = Next(writer);
        if (c.result != 0) {
            EXPECT_EQ(r.result, -1);
            continue;
        }
        EXPECT_EQ(r.count, row.count());
        char** got = nullptr;
        int count, nesting, leaf;
        // Next keeps only the first text, so the row is pushed back and read again to compare
        // every text in it.
        writer.rowCache().UngetRow();
        ASSERT_EQ(writer.GetNextRow(&count, &got, &nesting, &leaf), 0);
        for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], c.texts[i]);
    }
}

TEST(RowCacheTest, AnInconsistentCursorIsJournalled) {
    JournalCapture journal(JL_ALW);
    cOutputRowCache cache;
    RowCacheRecord* row = nullptr;
    EXPECT_EQ(cache.getCurrentRow(&row, false), -1);
    EXPECT_TRUE(journal.Find("Invalid current row index: 0"));
    EXPECT_TRUE(journal.Find("Invalid current row chunk. Row chunk was NULL."));
    ASSERT_EQ(cache.Reserve(10), 0);
    // With true, a row inside the reserved space is enough, even though it holds nothing yet. With
    // false the index must also lie below the chunk's valid rows, and here there are none.
    EXPECT_EQ(cache.getCurrentRow(&row, true), 0);
    EXPECT_EQ(cache.getCurrentRow(&row, false), -1);
    EXPECT_TRUE(journal.Find("Invalid current row index: 0. Index exceeds chunk's valid rows."));
    // Space grows in whole chunks of ten, so a request for 25 rows gives room for 30.
    EXPECT_EQ(cache.Reserve(25), 0);
    EXPECT_EQ(cache.capacity(), 30);
}

TEST(RowCacheTest, ReportTailCopiesTheGrandTotals) {
    DataSetContext db;
    db->layout.counterCount = 3;
    uint64_t totals[3] = {5, 900, 30};
    ReportData report;
    report.databaseContext = db.get();
    cCacheOutput writer;
    // A report without grand totals (log detail) gets no copy.
    EXPECT_EQ(writer.ReportTail(&report, 0), 0);
    EXPECT_FALSE(writer.hasTotals());
    report.grandTotals = totals;
    EXPECT_EQ(writer.ReportTail(&report, 0), 0);
    // The report lets go of its pointers and the source array is changed, so the 5 read below can
    // only come from the writer's own copy.
    report.grandTotals = nullptr;
    report.databaseContext = nullptr;
    totals[0] = 0;
    ASSERT_TRUE(writer.hasTotals());
    ASSERT_EQ(writer.counterCount(), 3);
    EXPECT_EQ(writer.totals()[0], 5u);
    EXPECT_EQ(writer.totals()[2], 30u);
}

}  // namespace
