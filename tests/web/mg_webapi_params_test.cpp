// The web API's field checks and report parameters in-process, over a
// small settings tree: the definition a request's parameters make, the
// splitter, the field tests, e-mail and reply-format parameters and the
// field label map.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "settings/settings_root_support.h"
#include "web/mg_webapi.h"

namespace {

// Settings tree that the fixture's tests parse against; the expected tables below follow from its
// flags and role lists. Role R lists c_ip only under db0 and cs_host only under db1, so the same
// field can be granted or refused depending on the database. Role Empty has an entry for db1 with
// no fields in it. Tests reach the tree either through Define, which runs the request steps in
// order and records the first refusal, or by building DatabaseField objects directly. Changing a
// flag or a list here shifts expectations in several tests at once.
const char* const kSettings =
    "dbfields = {\n"
    "  c_ip = {\n    dataset_field = \"true\"\n  } # c_ip\n"
    "  cs_host = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_host\n"
    "  vid = {\n    dataset_field = \"true\"\n    video_dataset_field = \"true\"\n  } # vid\n"
    "  year = {\n    time_based = \"true\"\n    dataset_field = \"false\"\n  } # year\n"
    "  hits = {\n    counter_field = \"true\"\n  } # hits\n"
    "  sc_bytes = {\n    counter_field = \"true\"\n  } # sc_bytes\n"
    "  cs_referer = {\n    string_bag_field = \"true\"\n    url_field = \"true\"\n  } # "
    "cs_referer\n"
    "  cs_uri_path = {\n    string_bag_field = \"true\"\n  } # cs_uri_path\n"
    "  url = {\n    url_field = \"true\"\n  } # url\n"
    "  date_time = \"\"\n"
    "  time = {\n    counter_field = \"TRUE\"\n  } # time\n"
    "} # dbfields\n"
    "roles = {\n"
    "  R = {\n    label = \"Role R\"\n    databases = {\n"
    "      0 = {\n        database = \"db0\"\n        fields = {\n          0 = \"c_ip\"\n"
    "        } # fields\n      } # 0\n"
    "      1 = {\n        database = \"db1\"\n        fields = {\n          0 = \"cs_host\"\n"
    "        } # fields\n      } # 1\n"
    "    } # databases\n  } # R\n"
    "  Empty = {\n    databases = {\n      0 = {\n        database = \"db1\"\n"
    "        fields = \"\"\n      } # 0\n    } # databases\n  } # Empty\n"
    "} # roles\n";

// GoogleTest builds a new fixture for each test, so every test loads its own tree and starts with
// a null definition. Within one test, Define may be called repeatedly, and each call replaces the
// definition and params of the one before.
class WebApiParams : public ::testing::Test {
protected:
    void SetUp() override { root.Load(kSettings); }

    // Runs /api/create's parameter steps on a query as role R on db1: the
    // refusal's status and message, or 0 and the definition (kept in
    // `definition` until the next call).
    struct Outcome {
        // Stays 0 unless a step throws HttpException, so an empty message together with 0 means
        // that all steps ran.
        int status = 0;
        std::string message;
    };
    Outcome Define(const std::string& query, const std::string& role = "R") {
        // Frees the previous call's definition before a new one is made; on a test's first call
        // the pointer is still null. Pointers into the old definition must not be kept across
        // calls.
        CfgNode::DeleteNode(&definition);
        definition = CfgNode::CreateNode("definition", "", nullptr, nullptr);
        // Reset so that a value such as showLast from an earlier query can't show up in the next
        // result.
        params = WebAPIReportParams();
        // The request holds only a pointer into this writable copy, so the copy has to outlive
        // every parse step below.
        std::string text = query;
        WebRequest request{};
        request.m_pszPath = text.data();
        Outcome outcome;
        try {
            // Declared inside the try block so that unwinding releases the lock before the handler
            // runs, on a refusal as on success.
            ScopedTreeLock lock(CfgTree::sm_settingsTree);
            // The first step to throw ends the sequence, so this order decides which message a
            // query with several faults gets. The definition then keeps whatever the earlier steps
            // had put into it.
            WebAPI::ParseReportFields(request, definition, role, "db1", params);
            WebAPI::ParseSortParam(request, definition, role, "db1");
            WebAPI::ParseLabelParam(request, definition);
            WebAPI::ParseDeliveryParams(request, params);
            WebAPI::CheckColumnCount(params);
            // Comes last because it reads the field names, summary levels and format that earlier
            // steps left in params. The size test is true from two levels on: cs_host|year gives
            // true, while cs_host alone or no summarizeBy gives false.
            WebAPI::ParseGraphParams(request, definition, params.fieldNames, 0,
                                     params.summarizeBy.size() > 1, params.format);
        } catch (const HttpException& e) {
            outcome.status = e.GetStatus();
            outcome.message = e.GetMessage();
        }
        return outcome;
    }
    // Returns a marker for an absent node, so that it can be told from a node with an empty value.
    // Needs a definition, hence a call to Define first.
    std::string At(const char* path) {
        CfgNode* node = definition->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }
    void TearDown() override { CfgNode::DeleteNode(&definition); }

    SettingsRoot root;
    CfgNode* definition = nullptr;
    WebAPIReportParams params;
};

// Every character of the delimiter string separates, and a run of them counts as one: "|a||b|"
// gives a and b, and "|||" gives nothing. Spaces around a piece are kept.
TEST(TokenizeString, RunsWithoutDelimiters) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> pieces;
    };
    const Case kCases[] = {
        {"a|b", "|", {"a", "b"}},
        {"|a||b|", "|", {"a", "b"}},
        {"", "|", {}},
        {"|||", "|", {}},
        {" a | b ", "|", {" a ", " b "}},
        {"hits:desc", ":", {"hits", "desc"}},
        {"a:b|c", ":|", {"a", "b", "c"}},
        {"abc", "|", {"abc"}},
    };
    for (const Case& c : kCases) {
        // The entry already present proves that pieces are appended and the caller's vector is not
        // cleared.
        std::vector<std::string> out = {"kept"};
        TokenizeString(c.text, out, c.delimiters);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "'" << c.text << "'";
    }
}

// The number of summarizeBy fields picks the type and the preset limits: none or one gives 1000,
// two give 100 and 10, three give 10 each. A sent limit is read from its leading number, so "x5"
// becomes 0, "+4z" becomes 4, and 99999999999 is capped at 2147483647. Levels the report lacks get
// no node at all.
TEST_F(WebApiParams, TypeAndRowLimitsByTheNumberOfSummaryFields) {
    struct Case {
        const char* query;
        const char* type;
        const char* first;
        const char* second;
        const char* third;
    };
    const Case kCases[] = {
        {"columns=cs_host|hits&label=T", "log_detail", "1000", "<missing>", "<missing>"},
        {"summarizeBy=cs_host&label=T", "1_level_summary", "1000", "<missing>", "<missing>"},
        {"summarizeBy=cs_host|year&label=T", "2_level_summary", "100", "10", "<missing>"},
        {"summarizeBy=cs_host|year|cs_host&label=T", "3_level_summary", "10", "10", "10"},
        // One number on two levels keeps the second's preset.
        {"summarizeBy=cs_host|year&rows=5&label=T", "2_level_summary", "5", "10", "<missing>"},
        {"summarizeBy=cs_host|year&rows=x5|7&label=T", "2_level_summary", "0", "7", "<missing>"},
        {"summarizeBy=cs_host|year|year&rows=%20-3|0|+4z|9&label=T", "3_level_summary", "-3", "0",
         "4"},
        {"summarizeBy=cs_host&rows=99999999999&label=T", "1_level_summary", "2147483647",
         "<missing>", "<missing>"},
    };
    for (const Case& c : kCases) {
        // Fatal on purpose: after a refusal the definition may be half built, and the checks below
        // would only add noise.
        ASSERT_EQ(Define(c.query).message, "") << c.query;
        EXPECT_EQ(At("type"), c.type) << c.query;
        EXPECT_EQ(At("first_level_rows"), c.first) << c.query;
        EXPECT_EQ(At("second_level_rows"), c.second) << c.query;
        EXPECT_EQ(At("third_level_rows"), c.third) << c.query;
    }
}

// Summary fields and columns count together: 30 in all are taken, 31 not.
TEST_F(WebApiParams, ThirtyColumnsInAll) {
    // Builds three summary fields plus the given number of columns. The first hits is already in
    // the text, so the loop starts at 1. Repeated names count each time: 27 makes 30 in all, 28
    // makes 31.
    auto query = [](int columns) {
        std::string text = "summarizeBy=cs_host|year|cs_host&label=T&columns=hits";
        for (int i = 1; i < columns; ++i) text += "|hits";
        return text;
    };
    EXPECT_EQ(Define(query(27)).message, "");
    EXPECT_EQ(Define(query(28)).message, "Too many columns; Max number of columns=30");
}

TEST_F(WebApiParams, TheDefinitionOfAChartedSummary) {
    ASSERT_EQ(
        Define(
            "summarizeBy=cs_host&columns=hits|sc_bytes&graphType=Bar&graphColumns=sc_bytes|cs_host"
            "&label=Top&sort=hits:DESC&showLast=TRUE&videoReport=True")
            .message,
        "");
    // Summary fields are numbered before the columns: cs_host is 0, hits is 1 and sc_bytes is 2.
    EXPECT_EQ(At("columns.0.dbfield"), "cs_host");
    EXPECT_EQ(At("columns.0.visible"), "true");
    EXPECT_EQ(At("columns.2.dbfield"), "sc_bytes");
    EXPECT_EQ(At("graphs.graph_type"), "Bar");
    // Graph columns are stored as positions in that numbering, in the order requested, so
    // sc_bytes|cs_host becomes 2 and then 0.
    EXPECT_EQ(At("graphs.graph_columns.0"), "2");
    EXPECT_EQ(At("graphs.graph_columns.1"), "0");
    EXPECT_EQ(At("showChart"), "true");
    EXPECT_EQ(At("sort_field"), "hits");
    EXPECT_EQ(At("sort_direction"), "descending");
    for (const char* fixed : {"read_only", "is_temp_report", "is_webapi_report"})
        EXPECT_EQ(At(fixed), "true");
    EXPECT_EQ(At("group"), "unfiled");
    // The spelling of the value matters: "TRUE" switches showLast on, while "True" leaves
    // videoReport off.
    EXPECT_TRUE(params.showLast);
    EXPECT_FALSE(params.videoReport);
    // The query names neither format nor action, so these two are the defaults; the second query
    // below overrides both.
    EXPECT_EQ(params.format, 3u);
    EXPECT_EQ(params.action, 4u);

    // Without a chart: the defaults, also on two levels.
    ASSERT_EQ(Define("summarizeBy=cs_host|year&label=T&action=download&format=csv").message, "");
    EXPECT_EQ(At("graphs.graph_type"), "Pie");
    // With no graphColumns sent, a single -1 takes the place of a column position.
    EXPECT_EQ(At("graphs.graph_columns.0"), "-1");
    EXPECT_EQ(At("showChart"), "false");
    EXPECT_EQ(params.format, 2u);
    EXPECT_EQ(params.action, 3u);
}

// The direction is checked before the field, which is why nosuch:up complains about the direction
// and plain nosuch about the column. Letter case in the direction is ignored, and a missing
// direction means descending. "%3A%3A" decodes to two colons, which leave no pieces to read.
TEST_F(WebApiParams, SortFieldsAndDirections) {
    struct Case {
        const char* sort;
        const char* direction;  // null: refused with `message`
        const char* message;
    };
    const Case kCases[] = {
        {"hits", "descending", ""},
        {"hits:asc", "ascending", ""},
        {"hits:ASCENDING", "ascending", ""},
        {"hits:Desc", "descending", ""},
        // Not a dataset field: any role may sort by it.
        {"year:asc", "ascending", ""},
        {"hits:up", nullptr,
         "Invalid value for parameter: sort; direction must be ascending or descending"},
        {"nosuch:up", nullptr,
         "Invalid value for parameter: sort; direction must be ascending or descending"},
        {"nosuch", nullptr, "Invalid column nosuch"},
        {"c_ip:asc", nullptr, "Role does not have access to field c_ip"},
        {"%3A%3A", nullptr,
         "Invalid value for parameter: sort; expected syntax: fieldName:sortDirection; example: "
         "hits:desc"},
    };
    for (const Case& c : kCases) {
        const Outcome outcome = Define(std::string("summarizeBy=cs_host&label=T&sort=") + c.sort);
        EXPECT_EQ(outcome.message, c.message) << c.sort;
        // Refused cases carry a null direction, as there is no sort result to compare.
        if (c.direction) {
            EXPECT_EQ(At("sort_direction"), c.direction) << c.sort;
        }
    }
}

TEST_F(WebApiParams, TheFieldTests) {
    // The field methods are called directly here, without Define, so the test holds the tree lock
    // itself until it ends.
    ScopedTreeLock lock(CfgTree::sm_settingsTree);
    struct Case {
        const char* field;
        // The two column flags are the results of IsValidColumn(true) and IsValidColumn(false). Of
        // these fields, only hits passes both.
        bool detailColumn;
        bool summaryColumn;
        bool roleR;      // role R on db1 (field list: cs_host)
        bool roleEmpty;  // role Empty on db1 (no fields)
    };
    const Case kCases[] = {
        {"c_ip", true, false, false, false},      {"cs_host", true, false, true, false},
        {"year", true, false, true, true},        {"hits", true, true, true, true},
        // Text without a value list is the role's only when listed; the
        // composed URL shows the path the role does not list.
        {"cs_referer", false, false, false, false}, {"cs_uri_path", true, false, false, false},
        {"url", true, false, false, false},         {"date_time", true, false, true, true},
        {"time", false, false, true, true},
    };
    for (const Case& c : kCases) {
        const DatabaseField field(c.field);
        EXPECT_EQ(field.GetName(), c.field);
        EXPECT_EQ(field.IsValidColumn(true), c.detailColumn) << c.field;
        EXPECT_EQ(field.IsValidColumn(false), c.summaryColumn) << c.field;
        EXPECT_EQ(field.RoleHasAccess("R", "db1"), c.roleR) << c.field;
        EXPECT_EQ(field.RoleHasAccess("Empty", "db1"), c.roleEmpty) << c.field;
        // The administrator's role passes for every field in the table, including those that both
        // other roles are refused.
        EXPECT_TRUE(field.RoleHasAccess("_admin", "db1")) << c.field;
    }
    // The role's entry for the database decides, not any entry of the role.
    EXPECT_TRUE(DatabaseField("c_ip").RoleHasAccess("R", "db0"));
    // cs_host is listed for R under db1 only, so asking about db0 fails. A role absent from the
    // tree is answered with false, not with an exception.
    EXPECT_FALSE(DatabaseField("cs_host").RoleHasAccess("R", "db0"));
    EXPECT_FALSE(DatabaseField("cs_host").RoleHasAccess("Nosuch", "db1"));
    // Names are looked up as they are, never as paths.
    for (const char* name : {"", "roles.R", "dbfields", "c_ip.dataset_field", "[label]=Role R"}) {
        // The constructor does the lookup and throws for an unknown name. "c_ip.dataset_field"
        // would resolve as a path below dbfields, yet it must be refused like any other unknown
        // name.
        try {
            DatabaseField field(name);
            ADD_FAILURE() << name;
        } catch (const HttpException& e) {
            EXPECT_EQ(e.GetStatus(), 400);
            EXPECT_EQ(e.GetMessage(), std::string("Invalid column ") + name);
        }
    }
}

// A line break inside a recipient or subject value would begin a new header line, so each of those
// is refused by name. The body may contain line breaks, even a line holding a single dot, and
// arrives unchanged. Copies without emailTo are refused too.
TEST_F(WebApiParams, EmailParametersRefuseForgedHeaderLines) {
    struct Case {
        const char* query;
        const char* message;  // "" accepted
    };
    const Case kCases[] = {
        {"emailTo=a@example.test&emailCC=b@example.test&emailSubject=Hi&emailBody=line%0A.%0Anext",
         ""},
        {"emailCC=b@example.test", "Missing required parameter emailTo"},
        {"emailTo=a@example.test%0D%0ABcc:%20x@example.test",
         "Invalid value for parameter emailTo; line breaks are not allowed"},
        {"emailTo=a@example.test&emailCC=b%0Ac",
         "Invalid value for parameter emailCC; line breaks are not allowed"},
        {"emailTo=a@example.test&emailBCC=b%0Ac",
         "Invalid value for parameter emailBCC; line breaks are not allowed"},
        {"emailTo=a@example.test&emailSubject=Hi%0AX-Extra:%201",
         "Invalid value for parameter emailSubject; line breaks are not allowed"},
    };
    for (const Case& c : kCases) {
        // Each case gets its own context, freed at the end of the loop body whether or not the
        // query was accepted.
        CfgNode* context = CfgNode::CreateNode("EventContext", "", nullptr, nullptr);
        std::string text = c.query;
        WebRequest request{};
        request.m_pszPath = text.data();
        std::string message;
        try {
            WebAPI::ParseEmailParams(request, context);
        } catch (const HttpException& e) {
            EXPECT_EQ(e.GetStatus(), 400);
            message = e.GetMessage();
        }
        EXPECT_EQ(message, c.message) << c.query;
        if (message.empty()) {
            EXPECT_EQ(context->FindPath("to", false)->Value(), "a@example.test");
            EXPECT_EQ(context->FindPath("cc", false)->Value(), "b@example.test");
            // The query sends no emailBCC, yet the node exists with an empty value.
            EXPECT_EQ(context->FindPath("bcc", false)->Value(), "");
            EXPECT_EQ(context->FindPath("subject", false)->Value(), "Hi");
            EXPECT_EQ(context->FindPath("body", false)->Value(), "line\n.\nnext");
        }
        CfgNode::DeleteNode(&context);
    }
}

// Leaving the parameter out means plain, but a word that isn't recognised means JSON. Matching is
// case-sensitive, so "XML" ends up as JSON.
TEST(WebApiResponseFormat, OnlyTheExactWordsChooseAForm) {
    struct Case {
        const char* query;
        int32_t format;
    };
    const Case kCases[] = {{"", HEF_PLAIN},
                           {"responseFormat=plain", HEF_PLAIN},
                           {"responseFormat=html", HEF_HTML},
                           {"responseFormat=xml", HEF_XML},
                           {"responseFormat=XML", HEF_JSON},
                           {"responseFormat=json", HEF_JSON}};
    for (const Case& c : kCases) {
        std::string text = c.query;
        WebRequest request{};
        request.m_pszPath = text.data();
        SocketBuffer body;
        HttpResponse response(&request, &body);
        WebAPI::ParseResponseFormat(request, response);
        EXPECT_EQ(response.m_nFormat, c.format) << c.query;
    }
}

// Eight threads race to fill the map, and a ninth call follows once they have finished. The map
// must come out complete whichever thread gets there first.
TEST(FieldLabelMap, FilledOnceByWhicheverCallerComesFirst) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([] { InitFieldLabelMap(); });
    // All threads are joined before the map is read, so the checks below never overlap with a
    // caller still filling it.
    for (std::thread& t : callers) t.join();
    InitFieldLabelMap();
    const auto& labels = FieldLabelMap();
    EXPECT_EQ(labels.size(), 18u);
    EXPECT_EQ(labels.at("cs_host"), "Site");
    EXPECT_EQ(labels.at("sc_filter_result"), "Verdict");
    EXPECT_EQ(labels.at("proxy_ip"), "Log Source");
    // Uses count because at would throw for a missing key, and here the absence is the expected
    // result.
    EXPECT_EQ(labels.count("requests"), 0u);
}

}  // namespace
