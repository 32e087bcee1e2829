/*
 * Checks how schema text becomes a tree of rules, how nodes find their rule and datatype in it,
 * and how an installed schema file is chosen, refreshed or refused against a default one.
 * ClassInit loads the rules into state shared by the whole class, and the nodes created afterwards
 * point into them. A test therefore has to load a schema before building nodes, and free the nodes
 * before ClassFini. Parser tests bypass that state by calling GenerateSchemaRules directly, while
 * the file tests add a temporary directory with files of chosen ages.
 */
#include "settings/mg_cfg_schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class SchemaTest : public ::testing::Test {
protected:
    void TearDown() override {
        tree.reset();  // nodes point at rules: trees go first
        // Some tests end with the class already finalised or never initialised, and a needless
        // ClassFini would be journalled as an error.
        if (CfgSchema::IsInitialised()) CfgSchema::ClassFini();
    }
    // Returns nothing because the ASSERT macros can be used only in void functions.
    void Load(const std::string& text) {
        // The two file paths are null, so the rules come from the text itself. The last argument
        // becomes the settings directory.
        ASSERT_TRUE(CfgSchema::ClassInit(nullptr, nullptr, text.c_str(), "/tmp/x/")) << journal.All();
        tree.reset(CfgNode::CreateNode("settings", "", nullptr, nullptr));
    }
    // Creates the path below the tree (names separated by "/") and returns
    // the last node.
    CfgNode* Make(const std::string& path) {
        CfgNode* node = tree.get();
        std::stringstream in(path);
        std::string name;
        while (std::getline(in, name, '/')) {
            // Existing nodes are reused, so naming a path twice gives the same node and helpers
            // may be called repeatedly on it.
            CfgNode* child = node->FindChild(name);
            node = child ? child : CfgNode::CreateNode(name.c_str(), "", node, nullptr);
        }
        return node;
    }
    // Creates the node if it is missing, so asking for a type also changes the tree.
    const char* Type(const std::string& path) { return CfgNode::DatatypeName(Make(path)->GetNodeDatatype()); }
    const std::string& RuleOf(const std::string& path) { return Make(path)->GetRule()->pattern; }
    // Parses without touching the class-wide rules. It also checks that a root is handed back
    // exactly when parsing succeeds, and frees it in either case, so FreeSchemaRules has to accept
    // a null root.
    bool Fails(const std::string& text) {
        SchemaRule* root = nullptr;
        bool ok = GenerateSchemaRules(text.c_str(), &root, "test");
        EXPECT_EQ(ok, root != nullptr);
        FreeSchemaRules(&root);
        return !ok;
    }

    JournalCapture journal{JL_DEB};
    std::unique_ptr<CfgNode> tree;
};

TEST_F(SchemaTest, LiteralRulesGiveTypesAndUnmatchedNodesTheDefault) {
    Load("{ \"settings\" KEYMAP\n"
         "  { \"preferences\" KEYMAP\n"
         "    \"version\" STRING\n"
         "  }\n"
         "}\n");
    EXPECT_STREQ(Type("preferences/version"), "STRING");
    EXPECT_EQ(RuleOf("preferences/version"), "version");
    EXPECT_STREQ(Type("preferences"), "KEYMAP");
    EXPECT_EQ(RuleOf("preferences"), "preferences");
    // Compared by address: unmatched nodes share one default rule object.
    EXPECT_EQ(Make("other")->GetRule(), &SchemaRule::DefaultString());
    EXPECT_TRUE(journal.Has("Schema origin: '<using directly-supplied schema buffer>'"));
    EXPECT_EQ(CfgNode::sm_settingsDirectory, "/tmp/x/");
}

TEST_F(SchemaTest, ExpressionsMatchWholeElementsAndMatchingBacktracks) {
    Load("{ \"settings\" KEYMAP\n"
         "  { \"x\" KEYMAP\n"
         "    \"a\" BOOLEAN\n"
         "  }\n"
         "  { /x|z/ VECTOR\n"
         "    /[0-9]+/ INTEGER\n"
         "  }\n"
         "  /.*/ STRING\n"
         "  /d[a-z]/ REALNUM\n"
         "}\n");
    EXPECT_EQ(RuleOf("x"), "x");
    EXPECT_STREQ(Type("x/a"), "BOOLEAN");
    // The search enters the literal "x" first, finds only "a" below it, and goes back to the
    // sibling /x|z/, whose [0-9]+ child fits.
    EXPECT_STREQ(Type("x/17"), "INTEGER");  // the literal "x" has no rule for 17
    EXPECT_EQ(RuleOf("x/17"), "[0-9]+");
    EXPECT_STREQ(Type("z"), "VECTOR");
    EXPECT_STREQ(Type("dz"), "STRING");  // the first matching sibling wins
    // Nothing matches z/a: the literal does not match z, the expression
    // rule has no child for "a", and /.*/ is scalar with an element left.
    journal.Clear();
    EXPECT_EQ(Make("x/b")->GetRule(), &SchemaRule::DefaultString());
    EXPECT_TRUE(journal.Has("Scalar schema rule has no children although some were expected by the node list"));
    EXPECT_STREQ(Type("x17"), "STRING");  // an expression must match the whole element
}

TEST_F(SchemaTest, SchemaPathStandsInForTheNodeName) {
    Load("{ \"settings\" KEYMAP\n"
         "  { \"templates\" KEYMAP\n"
         "    { \"report\" KEYMAP\n"
         "      \"rows\" INTEGER\n"
         "    }\n"
         "  }\n"
         "}\n");
    // The last argument is a dotted schema path that the lookup uses in place of the node's own
    // name, so any name can take the report rules.
    CfgNode* custom = CfgNode::CreateNode("my report", "", tree.get(), "templates.report");
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->GetRule()->pattern, "report");
    std::vector<std::string> list;
    CfgNode* rows = CfgNode::CreateNode("rows", "5", custom, nullptr);
    ASSERT_TRUE(BuildSchemaNodeList(rows, list));
    // "my report" doesn't appear: its schema path is split into templates and report below
    // settings, and rows follows by its own name. That list leads to the INTEGER rule.
    EXPECT_EQ(list, (std::vector<std::string>{"settings", "templates", "report", "rows"}));
    EXPECT_STREQ(CfgNode::DatatypeName(rows->GetNodeDatatype()), "INTEGER");
}

TEST_F(SchemaTest, AliasesReuseAnAggregateElsewhere) {
    Load("{ \"settings\" KEYMAP\n"
         "  { \"databases\" KEYMAP\n"
         "    { /.+/ KEYMAP\n"
         "      \"database_fields\" CREATE_ALIAS\n"
         "      \"enabled\" BOOLEAN\n"
         "      { \"field\" KEYMAP\n"
         "        \"width\" INTEGER\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "  { \"template\" FOLLOW_ALIAS \"database_fields\"\n"
         "    { \"extra\" KEYMAP\n"
         "    }\n"
         "  }\n"
         "}\n");
    // The template line states no type of its own. CREATE_ALIAS names the aggregate around it,
    // here the /.+/ KEYMAP, and the reference takes over that type together with its children.
    EXPECT_STREQ(Type("template"), "KEYMAP");
    EXPECT_STREQ(Type("template/enabled"), "BOOLEAN");
    EXPECT_STREQ(Type("template/field/width"), "INTEGER");
    // An opening line inside a reference lands in the aliased body, so it is
    // seen wherever that body is used.
    EXPECT_STREQ(Type("databases/d1/extra"), "KEYMAP");
    // The aliased body keeps its own entries after the reference has added to it.
    EXPECT_STREQ(Type("databases/d1/field/width"), "INTEGER");
}

TEST_F(SchemaTest, StringNodeGivenChildrenIsForcedToKeymap) {
    Load("{ \"settings\" KEYMAP\n"
         "  \"note\" STRING\n"
         "  \"count\" INTEGER\n"
         "}\n");
    const std::string text = "note = {\n  sub = \"1\"\n}\ncount = {\n  sub = \"2\"\n}\n";
    // The text opens a block under two nodes that the schema declares as scalars, so parsing meets
    // the conflict after each node already has a rule.
    ASSERT_TRUE(CreateTreeFromBuffer(tree.get(), text.c_str(), text.size())) << journal.All();
    CfgNode* note = tree->FindChild("note");
    EXPECT_EQ(note->GetRule(), &SchemaRule::DefaultKeymap());
    EXPECT_TRUE(journal.Has("has non-aggregate datatype (STRING) -- forced default of KEYMAP"));
    // Only STRING may become KEYMAP: INTEGER keeps its rule, the child is added.
    CfgNode* count = tree->FindChild("count");
    EXPECT_STREQ(CfgNode::DatatypeName(count->GetNodeDatatype()), "INTEGER");
    EXPECT_TRUE(journal.Has("attempted to redefine type as KEYMAP"));
    EXPECT_EQ(count->GetChildCount(), 1);
    // The forced default has no child rules to offer, so "sub" falls back to the default string
    // rule.
    EXPECT_EQ(note->FindChild("sub")->GetRule(), &SchemaRule::DefaultString());
}

TEST_F(SchemaTest, EmptySchemaGivesOnlyTheRoot) {
    Load("");
    // Empty text isn't treated as a supplied schema: the origin names the internal default rules.
    EXPECT_TRUE(journal.Has("Schema origin: '<using-default-internal schema rules>'"));
    // The root still has a body, just no rules in it, so lookups need no special case.
    EXPECT_EQ(CfgSchema::Root()->body->firstChild, nullptr);
    EXPECT_EQ(Make("anything/below")->GetRule(), &SchemaRule::DefaultString());
}

TEST_F(SchemaTest, InitTwiceAndFiniWithoutInit) {
    Load("");
    // The second call is refused and the rules already loaded stay in use.
    EXPECT_FALSE(CfgSchema::ClassInit(nullptr, nullptr, "", nullptr));
    EXPECT_TRUE(journal.Has("Attempt to initialize the CfgNode class more than once"));
    // Nodes hold pointers to rules, so the tree must go before the rules are freed.
    tree.reset();
    CfgSchema::ClassFini();
    CfgSchema::ClassFini();
    EXPECT_TRUE(journal.Has("Attempt to finalize the CfgNode class when not yet initialized"));
    EXPECT_EQ(CfgSchema::Root(), nullptr);
}

TEST_F(SchemaTest, FileListsAreEmptiedOnInitAndFini) {
    // Static so that the lambda can count without capturing. It is set to zero separately because
    // a static keeps its value when the test is repeated in one process.
    static int calls;
    calls = 0;
    auto previous = CfgSchema::SetFileListsReset([] { ++calls; });
    Load("");
    tree.reset();
    CfgSchema::ClassFini();
    // The earlier hook is put back so that later tests don't call this one. The expected two calls
    // are one from ClassInit and one from ClassFini.
    CfgSchema::SetFileListsReset(previous);
    EXPECT_EQ(calls, 2);
}

TEST_F(SchemaTest, SyntaxAndRuleFailures) {
    // An opening brace goes with an aggregate type or an alias reference and is wrong on a scalar,
    // while an aggregate without one is wrong too. The nesting counter ends at 1 for a node left
    // open and at -1 for an extra closing brace. A reference inside the very body it names is
    // refused, since following it would never end. Rule errors carry the line as "test:5".
    struct Case {
        const char* text;
        const char* message;
    } const kCases[] = {
        {"{ \"x\" STRING\n}\n", "Schema file (test) -- syntax failure while processing line 1 ({ \"x\" STRING)"},
        {"\"x\" KEYMAP\n", "syntax failure while processing line 1"},
        {"# c\n\"x\" UNDEFINED\n", "syntax failure while processing line 2"},
        {"\"x\" STRING junk\n", "syntax failure while processing line 1"},
        {"\"x\"\n", "syntax failure while processing line 1"},
        {"x STRING\n", "syntax failure while processing line 1"},
        {"} junk\n", "syntax failure while processing line 1"},
        {"\"x\" FOLLOW_ALIAS \"a\"\n", "syntax failure while processing line 1"},
        {"\"x STRING\n", "no closing delimiter located (\")"},
        {"{ \"\n", "no closing delimiter present (\")"},
        {"{ \"s\" KEYMAP\n", "node left open -- no closing brace '}' (non-zero nested-node counter = 1)"},
        {"}\n", "encountered excessive '}' (})"},
        {"}\n", "(non-zero nested-node counter = -1)"},
        {"/[a-/ STRING\n", "Schema file (test:1) -- rule syntax (/[a-/ STRING): invalid regular expression "
                           "specified ([a-)"},
        {"/(/ CREATE_ALIAS\n", "invalid regular expression specified"},
        {"{ \"s\" FOLLOW_ALIAS \"nope\"\n}\n", "invalid alias reference specified (nope)"},
        {"\"a\" CREATE_ALIAS\n\"a\" CREATE_ALIAS\n",
         "Schema file (test:2) -- rule syntax (\"a\" CREATE_ALIAS): duplicate alias definition specified (a)"},
        {"{ \"s\" KEYMAP\n  \"inner\" CREATE_ALIAS\n  { \"r\" FOLLOW_ALIAS \"inner\"\n  }\n}\n",
         "duplicate alias reference in an ancestor (inner)"},
        {"{ \"t\" KEYMAP\n  \"al\" CREATE_ALIAS\n}\n{ \"s\" FOLLOW_ALIAS \"al\"\n  \"v\" STRING\n}\n",
         "Schema file (test:5) -- rule syntax (\"v\" STRING): alias reference cannot have children"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // Cleared each round so that a message from an earlier case can't satisfy a later one.
        journal.Clear();
        EXPECT_TRUE(Fails(c.text));
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
}

TEST_F(SchemaTest, AcceptedForms) {
    struct Case {
        const char* text;
    } const kCases[] = {
        {"{\"x\"KEYMAP\n}\n"},                              // no blanks needed after "{" and a token
        {"{ \"x\" keymap # comment\n} # closes x\n"},       // words in any case, comments after lines
        {"//a/b// STRING\n"},                               // a slash inside doubled slashes
        {"\"a\" CREATE_ALIAS\n/a/ CREATE_ALIAS\n"},         // same text, different kinds
        {"{ \"x\" CREATE_ALIAS\n"},                         // "{" means nothing on an alias line
        {"\n\n# only comments\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(Fails(c.text)) << journal.All();
    }
    SchemaRule* root = nullptr;
    ASSERT_TRUE(GenerateSchemaRules("//a/b// STRING\n", &root, "t"));
    // The doubled slashes are delimiters and drop out, leaving the single one as part of the
    // pattern. Matches then accepts the element "a/b" as a whole.
    EXPECT_EQ(root->body->firstChild->pattern, "a/b");
    EXPECT_TRUE(root->body->firstChild->Matches("a/b"));
    EXPECT_EQ(root->body->firstChild->line, 1);
    FreeSchemaRules(&root);
}

TEST_F(SchemaTest, ExtractQuotedTokenRuns) {
    std::string token;
    size_t next = 0;
    // A run of two quotes opens the token, so the single quote before hi belongs to it. Of the
    // three quotes after hi, the first two close the token.
    ASSERT_TRUE(ExtractQuotedToken("\"\"say \"hi\"\"\" STRING", 0, token, next));
    EXPECT_EQ(token, "say \"hi");  // the first closing run ends the token
    // The character at the start position decides the delimiter, here a slash. Nothing follows the
    // closing one, so next becomes npos.
    ASSERT_TRUE(ExtractQuotedToken("x/a/", 1, token, next));
    EXPECT_EQ(token, "a");
    EXPECT_EQ(next, std::string::npos);
    EXPECT_FALSE(ExtractQuotedToken("x", 5, token, next));
    // Passing that npos back in fails cleanly, as does any start beyond the end of the text.
    EXPECT_FALSE(ExtractQuotedToken("x", std::string::npos, token, next));
}

// With 100000 levels, one stack frame per level could exhaust the stack, so the rules have to be
// freed in a loop. Fails does the freeing.
TEST_F(SchemaTest, DeeplyNestedSchemaIsFreedWithoutRecursion) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{ \"n\" KEYMAP\n";
    for (int i = 0; i < 100000; ++i) text += "}\n";
    EXPECT_FALSE(Fails(text));
}

// ---------------------------------------------------------------------------
// Installed and default schema files

class SchemaFileTest : public SchemaTest {
protected:
    // Only the names and the default directory are prepared. Neither schema file exists until a
    // test writes it.
    void SetUp() override {
        installed = dir + "/configuration_nodes_schema.txt";
        fs::create_directory(dir + "/default");
        shipped = dir + "/default/configuration_nodes_schema.txt";
    }
    void Put(const std::string& path, const std::string& text, int ageSeconds) {
        WriteFile(path, text);
        // Set after the write, which would otherwise leave the current time. A larger age means an
        // older file, so tests fix the order without waiting.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    }
    // A null text argument makes ClassInit work from the two file paths.
    bool Init(const char* schema, const char* def) { return CfgSchema::ClassInit(schema, def, nullptr, nullptr); }
    // The datatype the loaded schema gives settings.v.
    std::string TypeOfV() {
        tree.reset(CfgNode::CreateNode("settings", "", nullptr, nullptr));
        return Type("v");
    }

    // The two texts differ only in the type of v, so TypeOfV tells which one was loaded: INTEGER
    // for the old, BOOLEAN for the new.
    static constexpr const char* kOld = "{ \"settings\" KEYMAP\n \"v\" INTEGER\n}\n";
    static constexpr const char* kNew = "{ \"settings\" KEYMAP\n \"v\" BOOLEAN\n}\n";
    // Has to stay declared before dir, because members are initialised in that order and dir reads
    // its path.
    TempDir temp{"mg_cfg_schema_"};
    std::string dir = temp.path();
    std::string installed, shipped;
};

TEST_F(SchemaFileTest, OlderInstalledCopyIsReplacedByTheDefault) {
    // The installed file is 100 seconds old and the default 10, so the default is newer and must
    // overwrite it before the rules are read.
    Put(installed, kOld, 100);
    Put(shipped, kNew, 10);
    ASSERT_TRUE(Init(installed.c_str(), shipped.c_str())) << journal.All();
    EXPECT_EQ(ReadFile(installed), kNew);
    EXPECT_EQ(TypeOfV(), "BOOLEAN");
    EXPECT_TRUE(journal.Has("Copied latest default schema file (" + shipped + ") into settings (" + installed + ")"));
    EXPECT_TRUE(journal.Has("Schema origin: '" + installed + "'"));
    // No temporary file may remain beside the installed one after the copy.
    EXPECT_FALSE(fs::exists(installed + ".tmp-vmt"));
    // Init passes a null directory, which becomes "./".
    EXPECT_EQ(CfgNode::sm_settingsDirectory, "./");
}

TEST_F(SchemaFileTest, NewerInstalledCopyIsKept) {
    // The ages are swapped: differing content alone doesn't cause a copy, only a newer default
    // does.
    Put(installed, kOld, 10);
    Put(shipped, kNew, 100);
    ASSERT_TRUE(Init(installed.c_str(), shipped.c_str()));
    EXPECT_EQ(ReadFile(installed), kOld);
    EXPECT_EQ(TypeOfV(), "INTEGER");
    EXPECT_FALSE(journal.Has("Copied"));
}

TEST_F(SchemaFileTest, MissingInstalledCopyIsMadeFromTheDefault) {
    Put(shipped, kNew, 10);
    ASSERT_TRUE(Init(installed.c_str(), shipped.c_str()));
    EXPECT_EQ(ReadFile(installed), kNew);
    EXPECT_TRUE(journal.Has("Copied default schema file (" + shipped + ") into settings (" + installed + ")"));
}

TEST_F(SchemaFileTest, InstalledCopyAloneIsUsedWithAWarning) {
    Put(installed, kOld, 10);
    ASSERT_TRUE(Init(installed.c_str(), shipped.c_str()));
    EXPECT_EQ(TypeOfV(), "INTEGER");
    auto lines = journal.Matching("No default schema file found at '" + shipped + "' -- using schema file at '" +
                                  installed + "'");
    ASSERT_EQ(lines.size(), 1u);
    // Going on without a default is allowed, so this is a warning and not an error.
    EXPECT_EQ(lines[0].severity, JS_WARN);
}

TEST_F(SchemaFileTest, FailuresLeaveTheClassUninitialised) {
    EXPECT_FALSE(Init(installed.c_str(), shipped.c_str()));
    EXPECT_TRUE(journal.Has("No schema file found at '" + installed + "' nor was a default schema file found at '" +
                            shipped + "'"));
    EXPECT_FALSE(Init(installed.c_str(), nullptr));
    EXPECT_TRUE(journal.Has("No schema file found at '" + installed + "'"));
    // Something now exists under the installed name, so the failure comes from reading it, not
    // from finding it.
    fs::create_directory(installed);
    EXPECT_FALSE(Init(installed.c_str(), nullptr));
    EXPECT_TRUE(journal.Has("directory found instead of regular file"));
    EXPECT_TRUE(journal.Has("Failure reading schema lines (" + installed + ")"));
    Put(shipped, "{ \"broken\" KEYMAP\n", 10);
    // With no installed path the default is read directly, and its unclosed node makes rule
    // creation fail.
    EXPECT_FALSE(Init(nullptr, shipped.c_str()));
    EXPECT_TRUE(journal.Has("Failure creating schema rules (" + shipped + ")"));
    // A failed ClassInit must leave nothing half set up, or the next attempt would be refused as a
    // second initialisation.
    EXPECT_FALSE(CfgSchema::IsInitialised());
}

TEST_F(SchemaFileTest, ShippedSchemaLoadsAndTypesTheTopNodes) {
    // The build supplies the source directory, so this loads the schema that is really shipped. A
    // renamed top rule there would show up here.
    const std::string path = std::string(MG_SOURCE_DIR) + "/data/settings_default/configuration_nodes_schema.txt";
    ASSERT_TRUE(Init(nullptr, path.c_str())) << journal.All();
    tree.reset(CfgNode::CreateNode("settings", "", nullptr, nullptr));
    for (const char* top : {"preferences", "local_users", "roles", "schedule", "databases", "user_info",
                            "log_sources", "archives", "ldap_users"}) {
        SCOPED_TRACE(top);
        CfgNode* node = Make(top);
        EXPECT_EQ(node->GetRule()->pattern, top);
        EXPECT_TRUE(node->GetNodeDatatype() == CFG_DT_KEYMAP || node->GetNodeDatatype() == CFG_DT_VECTOR);
    }
    EXPECT_STREQ(Type("preferences/version"), "STRING");
    // The same schema also describes a second root besides "settings". This tree is local to the
    // test body, so it is gone before TearDown frees the rules.
    std::unique_ptr<CfgNode> vol(CfgNode::CreateNode("volatile", "", nullptr, nullptr));
    EXPECT_EQ(vol->GetRule()->pattern, "volatile");
}

}  // namespace
