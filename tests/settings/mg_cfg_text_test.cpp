/*
 * Checks the settings text format in both directions: text parsed into a node tree, a tree written
 * back as text, and the same through files. The fixture keeps one holder node, under which parsed
 * nodes appear as children, and a journal capture in which failures are looked up by their
 * message. Reader tests compare children and journal lines, and writer tests compare exact text.
 * The random test joins the two: it grows a tree, writes it, parses the result under a fresh
 * holder, compares both trees and writes again. Because the holder is shared within a test, loops
 * must empty it or expect what an earlier parse left.
 */
#include "settings/mg_cfg_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The end of the message for a line whose start looks right but which as a whole fits none of the
// three allowed forms.
constexpr const char* kMustBe = "must be \"<name> = {\" or else \"<name> = <value>\" or else \"}\"";

class CfgTextTest : public ::testing::Test {
protected:
    // The size leaves out the terminating NUL that c_str() supplies. The reader insists on finding
    // it at that position, so a buffer without one cannot be passed this way.
    bool Parse(const std::string& text) { return CreateTreeFromBuffer(root.get(), text.c_str(), text.size()); }
    // A failed write is recorded as a test failure but does not stop the test; the caller gets
    // whatever text was produced up to then.
    std::string Write(const CfgNode* node) {
        std::string out;
        EXPECT_TRUE(WriteCfgTree(node, out));
        return out;
    }

    JournalCapture journal{JL_NOR};
    std::unique_ptr<CfgNode> root = std::make_unique<CfgNode>("root", "");
};

// ---------------------------------------------------------------------------
// Reader

TEST_F(CfgTextTest, SingleLines) {
    struct Case {
        const char* line;
        const char* name;     // the node made, or null when the line fails
        const char* value;
        const char* message;  // part of the journalled failure
    } const kCases[] = {
        {"a = \"\"", "a", "", nullptr},
        {"a = \"{\"", "a", "{", nullptr},
        {"a=\"x\"", nullptr, nullptr, "line 1: expecting '}' (a=\"x\")"},
        {"a = x", nullptr, nullptr, "line 1: value must be quoted (a = x)"},
        {"a : \"x\"", nullptr, nullptr, "line 1: ' = ' required between name and value (a : \"x\")"},
        {"a = \"x\" y", nullptr, nullptr, kMustBe},
        {"a = \"x\"y", nullptr, nullptr, kMustBe},
        {"a = \"x", nullptr, nullptr, kMustBe},
        {"a =", nullptr, nullptr, kMustBe},
        {"a = \"x\" # note", "a", "x", nullptr},
        {"}x", nullptr, nullptr, "line 1: expecting '}' (}x)"},
        {"\"}\"", nullptr, nullptr, "expecting '}'"},
        {"\"\" = \"v\"", nullptr, nullptr, "line 1: name must be non-empty"},
        {"\"my name\" = \"v\"", "my name", "v", nullptr},
        {"a = \"say \\\"hi\\\"\"", "a", "say \\\"hi\\\"", nullptr},
        {"a = \"ends \\\\\"", "a", "ends \\\\", nullptr},
        {"a =\\ \"two\\nlines \\\"q\\\" \\\\\"", "a", "two\nlines \"q\" \\", nullptr},
        {"a =\\ \"bad \\q\"", nullptr, nullptr, "line 1: escaped value holds an unknown escape"},
        {"a =\\ {", nullptr, nullptr, "line 1: value must be quoted"},
        {"} # anything", nullptr, nullptr, "line 1: encountered excessive '}' (} # anything)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        root->DeleteChildren();
        // Cleared for each case, so that a message from an earlier line cannot satisfy the search
        // below.
        journal.Clear();
        const bool ok = Parse(c.line);
        EXPECT_EQ(ok, c.name != nullptr);
        if (c.name) {
            ASSERT_EQ(root->GetChildCount(), 1);
            CfgNode* node = root->FindChild(c.name);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->Value(), c.value);
        } else {
            // A line that fails must leave no half-made node behind.
            EXPECT_EQ(root->GetChildCount(), 0);
            auto lines = journal.Matching(c.message);
            // The failure has to be reported exactly once, and as an error.
            ASSERT_EQ(lines.size(), 1u) << journal.All();
            EXPECT_EQ(lines[0].level, JL_ALW);
            EXPECT_EQ(lines[0].severity, JS_ERRO);
        }
    }
}

TEST_F(CfgTextTest, BlocksCloseAndLineEndsAndIndentationDoNotMatter) {
    const std::string lf = "a = {\n  b = \"1\"\n  c = {\n    d = \"\"\n  } # c\n} # a\ne = \"2\"";
    std::string crlf;
    // Builds the same text with carriage returns, so the two variants differ in nothing but their
    // line ends.
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // The closing braces carry no name or an unrelated one, and the indentation is arbitrary: the
    // text after # is not compared with the name of the block.
    const std::string tabs = "a = {\n\tb = \"1\"\n\t\t\tc = {\nd = \"\"\n}\n      }   # whatever\n\te = \"2\"\n";
    for (const std::string& text : {lf, crlf, tabs}) {
        root->DeleteChildren();
        ASSERT_TRUE(Parse(text)) << journal.All();
        EXPECT_EQ(ChildNames(root.get()), "a,e");
        CfgNode* a = root->FindChild("a");
        EXPECT_EQ(ChildNames(a), "b,c");
        EXPECT_EQ(a->FindChild("c")->FindChild("d")->Value(), "");
        EXPECT_EQ(root->FindChild("e")->Value(), "2");
    }
}

TEST_F(CfgTextTest, LaterDefinitionReplacesEarlierInItsPlace) {
    ASSERT_TRUE(Parse("x = \"1\"\ny = \"2\"\nx = {\n  z = \"3\"\n}\n"));
    // The second x is a block while the first was a value, and it still takes the first position.
    // Adding it at the end would give "y,x".
    EXPECT_EQ(ChildNames(root.get()), "x,y");
    EXPECT_EQ(root->FindChild("x")->FindChild("z")->Value(), "3");
}

TEST_F(CfgTextTest, UnclosedBlockFailsNamingLastLineAndCount) {
    ASSERT_TRUE(Parse("keep = \"1\""));
    EXPECT_FALSE(Parse("a = {\n  b = {\n    c = \"1\"\n\n"));
    EXPECT_TRUE(journal.Has("Invalid configuration format at line 4: aggregate (parent) node left open -- no "
                            "closing brace '}' (non-zero nested-node counter = 2)"))
        << journal.All();
    // The parent loses the children it had before the call too.
    EXPECT_EQ(root->GetChildCount(), 0);
}

TEST_F(CfgTextTest, FailureMidBlockReportsLineAndLeftOpenCount) {
    EXPECT_FALSE(Parse("a = {\n  b = \"1\"\n  bad\n} # a\n"));
    EXPECT_TRUE(journal.Has("line 3: expecting '}' (bad)"));
    EXPECT_TRUE(journal.Has("line 3: aggregate (parent) node left open"));
    EXPECT_EQ(root->GetChildCount(), 0);
}

TEST_F(CfgTextTest, NestingDeeperThanTheLimitIsRefused) {
    std::string deep;
    // One opening line more than the limit, 1001 in all. The blocks are never closed either, so
    // the journal check is what shows that the depth stopped the parse and not the missing braces.
    for (int i = 0; i < kCfgMaxNestingDepth + 1; ++i) deep += "n = {\n";
    EXPECT_FALSE(Parse(deep));
    EXPECT_TRUE(journal.Has("blocks nested deeper than 1000 levels")) << journal.All();
    EXPECT_EQ(root->GetChildCount(), 0);

    std::string limit;
    for (int i = 0; i < kCfgMaxNestingDepth; ++i) limit += "n = {\n";
    // The leaf sits inside the innermost allowed block, so the limit counts blocks and not nodes.
    // The writer must cope with the same depth.
    limit += "leaf = \"x\"\n";
    for (int i = 0; i < kCfgMaxNestingDepth; ++i) limit += "}\n";
    ASSERT_TRUE(Parse(limit));
    std::string out;
    EXPECT_TRUE(WriteCfgTree(root->FindChild("n"), out));
}

TEST_F(CfgTextTest, RefusesNullAndUnterminatedText) {
    ASSERT_TRUE(Parse("keep = \"1\""));
    EXPECT_FALSE(CreateTreeFromBuffer(root.get(), nullptr, 0));
    const char raw[3] = {'a', 'b', 'c'};
    // The position after the given two bytes holds 'c' and not a NUL, so the text counts as
    // unterminated. The array has three bytes so that looking at that position stays within it.
    EXPECT_FALSE(CreateTreeFromBuffer(root.get(), raw, 2));
    // This differs from a syntax error, which empties the parent: here the text is refused before
    // the old children are touched.
    EXPECT_EQ(root->GetChildCount(), 1);  // a text that cannot be split changes nothing
    EXPECT_FALSE(CreateTreeFromBuffer(nullptr, "a = \"1\"", 7));
}

// ---------------------------------------------------------------------------
// Writer

TEST_F(CfgTextTest, WritesTheDocumentedExample) {
    CfgNode* alpha = CfgNode::CreateNode("alpha", "", nullptr, nullptr);
    std::unique_ptr<CfgNode> owner(alpha);
    CfgNode::CreateNode("beta", "1", alpha, nullptr);
    CfgNode* gamma = CfgNode::CreateNode("gamma", "", alpha, nullptr);
    // An empty leaf is written as an empty quoted value and not as an empty block; gamma becomes a
    // block because it has a child.
    CfgNode::CreateNode("delta", "", gamma, nullptr);
    EXPECT_EQ(Write(alpha),
              "alpha = {\n"
              "  beta = \"1\"\n"
              "  gamma = {\n"
              "    delta = \"\"\n"
              "  } # gamma\n"
              "} # alpha\n");
}

TEST_F(CfgTextTest, NameFormsAndValueOfAParentAndEscapedValues) {
    ASSERT_TRUE(Parse("\"my name\" = {\n  x = \"1\"\n}\n"));
    CfgNode* parent = root->FindChild("my name");
    // A node with children is written as a block, and the format has no place for a value there,
    // so this text must not appear in the output.
    parent->SetNodeValue("lost", false);
    CfgNode::CreateNode("a#b", "multi\nline", parent, nullptr);
    CfgNode::CreateNode("q\\\"q", "say \\\"hi\\\"", parent, nullptr);
    CfgNode::CreateNode("k", "KEYMAP without children", parent, nullptr);
    EXPECT_EQ(Write(parent),
              "\"my name\" = {\n"
              "  x = \"1\"\n"
              "  \"a#b\" =\\ \"multi\\nline\"\n"
              "  \"q\\\"q\" = \"say \\\"hi\\\"\"\n"
              "  k = \"KEYMAP without children\"\n"
              "} # my name\n");
}

TEST_F(CfgTextTest, UnwritableNameOrNulValueFailsTheWrite) {
    // The name starts with a quote that no backslash precedes.
    CfgNode bad("\"lead", "v");
    std::string out;
    EXPECT_FALSE(WriteCfgTree(&bad, out));
    EXPECT_TRUE(journal.Has("Configuration node name cannot be written (\"lead)"));
    // The explicit length of 3 carries the NUL into the value; as a C string it would end after
    // the "a".
    CfgNode nul(std::string_view("n"), std::string_view("a\0b", 3));
    EXPECT_FALSE(WriteCfgTree(&nul, out));
    EXPECT_TRUE(journal.Has("Configuration node value holds a NUL byte (n)"));
}

TEST_F(CfgTextTest, StreamWriteFailureIsReported) {
    // Linux answers writes to this device with ENOSPC, error number 28.
    FILE* full = fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    CfgNode node("n", "v");
    // The text is short enough to rest in the stream's buffer, so the error shows only on a flush.
    // The writer has to flush before it answers, or it would report success here.
    EXPECT_FALSE(WriteCfgTree(&node, full));
    EXPECT_TRUE(journal.Has("Failed writing configuration text for node (n) (errno = 28)")) << journal.All();
    fclose(full);
    EXPECT_FALSE(WriteCfgTree(&node, static_cast<FILE*>(nullptr)));
}

// ---------------------------------------------------------------------------
// Round trip

void ExpectSameTree(const CfgNode* a, const CfgNode* b) {
    // A failed ASSERT leaves only the current call of this recursion, so the caller has to ask
    // HasFatalFailure afterwards.
    ASSERT_EQ(a->Name(), b->Name());
    ASSERT_EQ(a->GetChildCount(), b->GetChildCount()) << a->GetNodePath();
    // Values are compared on leaves only, because the written text drops the value of a node that
    // has children.
    if (!a->HasChildren()) {
        ASSERT_EQ(a->Value(), b->Value()) << a->GetNodePath();
        return;
    }
    // Comparing by position makes the order of the children part of the check.
    for (int i = 0; i < a->GetChildCount(); ++i)
        ExpectSameTree(a->GetChildByIndex(i), b->GetChildByIndex(i));
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, int maxLength) {
    std::string text;
    // The length runs from 0 to maxLength. Single bytes are picked and not characters, so the text
    // can hold torn UTF-8 sequences, which must survive the round trip too.
    for (int n = int(rng() % (maxLength + 1)); n > 0; --n) text += alphabet[rng() % alphabet.size()];
    return text;
}

// Adds up to four children to the node and goes on below about a third of them. The depth starts
// at 0 and stops at 4, so a tree has at most five levels under its top node.
void Grow(CfgNode* node, std::mt19937& rng, int depth) {
    static const std::string kNameChars = "abAB _\"\\#{}=\t\xc3\xa9\xe6\x97\xa5";
    static const std::string kValueChars = "ab \\\"\n\r\t#{}=\xc3\xa9";
    for (int n = int(rng() % 5); n > 0; --n) {
        std::string name = RandomText(rng, kNameChars, 6);
        // A name the writer would refuse fails the whole write, and a second node of the same name
        // would replace the first on reading, so both are skipped and not counted as errors.
        if (!IsWritableNodeName(name) || node->FindChild(name)) continue;
        std::string value = RandomText(rng, kValueChars, 10);
        CfgNode* child = CfgNode::CreateNode(name.c_str(), value.c_str(), node, nullptr);
        ASSERT_NE(child, nullptr);
        if (depth < 4 && rng() % 3 == 0) Grow(child, rng, depth + 1);
    }
}

TEST_F(CfgTextTest, RandomTreesRoundTrip) {
    // The seed is fixed and the C++ standard defines the numbers this generator yields, so a
    // failing tree comes back on the next run.
    std::mt19937 rng(20240611);
    // These record whether the special forms turned up at all; without them a change to the
    // alphabets could leave the test passing while it covers nothing but plain text.
    bool sawEscapedValue = false, sawQuotedName = false, sawUtf8 = false;
    for (int round = 0; round < 200; ++round) {
        std::unique_ptr<CfgNode> tree(CfgNode::CreateNode("top", "", nullptr, nullptr));
        Grow(tree.get(), rng, 0);
        const std::string text = Write(tree.get());
        sawEscapedValue |= text.find(" =\\ \"") != std::string::npos;
        // Two blanks and a quote after a line feed can only be a quoted name directly under the
        // top node, since line feeds within values are written as escapes.
        sawQuotedName |= text.find("\n  \"") != std::string::npos;
        sawUtf8 |= text.find("\xe6\x97\xa5") != std::string::npos;
        std::unique_ptr<CfgNode> back = std::make_unique<CfgNode>("holder", "");
        ASSERT_TRUE(CreateTreeFromBuffer(back.get(), text.c_str(), text.size())) << text << journal.All();
        ASSERT_EQ(back->GetChildCount(), 1);
        ExpectSameTree(tree.get(), back->GetChildByIndex(0));
        // Stops at the first tree that differs and shows its text, which the comparison itself
        // does not print.
        if (HasFatalFailure()) {
            ADD_FAILURE() << text;
            return;
        }
        // Written again, the text is the same.
        EXPECT_EQ(Write(back->GetChildByIndex(0)), text);
    }
    // The trees did exercise the escaped and quoted forms.
    EXPECT_TRUE(sawEscapedValue);
    EXPECT_TRUE(sawQuotedName);
    EXPECT_TRUE(sawUtf8);
}

// ---------------------------------------------------------------------------
// One file

class CfgFileTest : public CfgTextTest {
protected:
    // Returns the path, so a file can be made right inside a table of cases.
    std::string Put(const std::string& name, const std::string& bytes) {
        std::string path = temp.file(name);
        WriteFile(path, bytes);
        return path;
    }
    TempDir temp{"mg_cfg_text_"};
    // Members are set up in the order of declaration, so temp must stay above this line.
    std::string dir = temp.path();
};

TEST_F(CfgFileTest, WritesThroughAStreamAndReadsBack) {
    ASSERT_TRUE(Parse("prefs = {\n  \"a b\" = \"1\"\n  note =\\ \"x\\ny\"\n}\n"));
    const std::string path = dir + "/prefs.cfg";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WriteCfgTree(root->FindChild("prefs"), file));
    // Closing flushes what is still buffered, so it must succeed before the file is read back.
    ASSERT_EQ(fclose(file), 0);
    std::unique_ptr<CfgNode> back = std::make_unique<CfgNode>("settings", "");
    ASSERT_TRUE(ReadCfgTree_FromFile(back.get(), path.c_str()));
    ExpectSameTree(root->FindChild("prefs"), back->FindChild("prefs"));
    EXPECT_EQ(back->FindChild("prefs")->FindChild("note")->Value(), "x\ny");
}

TEST_F(CfgFileTest, NodeNamesComeFromTheTextAndCrLfReads) {
    const std::string path = Put("foo.cfg", "bar = {\r\n  v = \"1\"\r\n} # bar\r\n");
    ASSERT_TRUE(ReadCfgTree_FromFile(root.get(), path.c_str()));
    EXPECT_EQ(ChildNames(root.get()), "bar");
}

TEST_F(CfgFileTest, BadFilesFailWithAJournalEntry) {
    // The text before the NUL, a = "1" and its line feed, fills offsets 0 to 7, which gives the 8
    // in the message. A directory fails in the same way as a missing file.
    struct Case {
        std::string path;
        const char* message;
    } const kCases[] = {
        {dir + "/missing.cfg", "Failed to open configuration file ("},
        {dir, "Failed to open configuration file ("},
        {Put("nul.cfg", std::string("a = \"1\"\n\0b = \"2\"\n", 18)), "holds a NUL byte at offset 8"},
        {Put("broken.cfg", "a = {\n"), "Failed to create tree from configuration file ("},
        {Put("garbage.cfg", "\xff\xfe\x01 = = =\n"), "Failed to create tree from configuration file ("},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        journal.Clear();
        // Parsed again for each case, which also shows that the holder can still be used after a
        // failed read.
        ASSERT_TRUE(Parse("keep = \"1\""));
        EXPECT_FALSE(ReadCfgTree_FromFile(root.get(), c.path.c_str()));
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
}

TEST_F(CfgFileTest, EmptyFileGivesNoNodes) {
    const std::string path = Put("empty.cfg", "");
    // Having no nodes is a success, so a caller cannot tell from the result alone that the file
    // was empty.
    EXPECT_TRUE(ReadCfgTree_FromFile(root.get(), path.c_str()));
    EXPECT_EQ(root->GetChildCount(), 0);
}

}  // namespace
