// The date and field filters of a web API report in-process, over a small
// settings tree: the `filter` child the parameters make, every refusal in
// the order the checks run, and the filter sentence the report shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "settings/settings_root_support.h"
#include "web/mg_webapi.h"

namespace {

const char* const kSettings =
    "dbfields = {\n"
    "  c_ip = {\n    dataset_field = \"true\"\n  } # c_ip\n"
    "  cs_host = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_host\n"
    "  cs_method = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_method\n"
    "  year = {\n    time_based = \"true\"\n  } # year\n"
    "  hour_of_day = {\n    time_based = \"true\"\n    filterable = \"true\"\n  } # hour_of_day\n"
    "} # dbfields\n"
    "roles = {\n"
    "  R = {\n    databases = {\n      0 = {\n        database = \"db1\"\n"
    "        fields = {\n          0 = \"cs_host\"\n          1 = \"cs_method\"\n"
    "        } # fields\n      } # 0\n    } # databases\n  } # R\n"
    "} # roles\n";

class WebApiFilters : public ::testing::Test {
protected:
    void SetUp() override {
        root.Load(kSettings);
        InitFieldLabelMap();
    }
    void TearDown() override { CfgNode::DeleteNode(&definition); }

    // ParseFilterParams on a query as role R on db1: the refusal's status
    // and message, or 0 and the definition (kept until the next call).
    struct Outcome {
        int status = 0;
        std::string message;
    };
    Outcome Filter(const std::string& query, const std::string& role = "R") {
        CfgNode::DeleteNode(&definition);
        definition = CfgNode::CreateNode("definition", "", nullptr, nullptr);
        std::string text = query;
        WebRequest request{};
        request.m_pszPath = text.data();
        Outcome outcome;
        try {
            ScopedTreeLock lock(CfgTree::sm_settingsTree);
            WebAPI::ParseFilterParams(request, definition, role, "db1");
        } catch (const HttpException& e) {
            outcome.status = e.GetStatus();
            outcome.message = e.GetMessage();
        }
        return outcome;
    }
    static std::string Describe(const std::string& query) {
        std::string text = query;
        WebRequest request{};
        request.m_pszPath = text.data();
        return WebAPI::BuildFilterDescription(request);
    }
    std::string At(const char* path) {
        CfgNode* node = definition->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }
    std::string Children(const char* path) {
        CfgNode* node = definition->FindPath(path, false);
        std::string names;
        int i = 0;
        for (CfgNode* child = node ? node->GetFirstChild(i) : nullptr; child;
             child = node->GetNextChild(i))
            names += child->Name() + " ";
        return names;
    }

    SettingsRoot root;
    CfgNode* definition = nullptr;
};

TEST_F(WebApiFilters, DatesBecomeTheFilterRange) {
    struct Case {
        const char* query;
        const char* children;  // of `filter`, in order
        std::vector<std::pair<const char*, const char*>> values;
    };
    const Case kCases[] = {
        {"", "", {}},
        // A negative count is stored as its absolute value.
        {"dateRelativeUnit=day&dateStart=-7",
         "relative_unit start_relative ",
         {{"filter.relative_unit", "day"}, {"filter.start_relative", "7"}}},
        {"dateRelativeUnit=hour&dateEnd=3", "relative_unit end_relative ",
         {{"filter.end_relative", "3"}}},
        // Absolute: seconds as sent, or the instant of an ISO 8601 text.
        {"dateStart=1714564800&dateEnd=%2B1714568399", "start end ",
         {{"filter.start", "1714564800"}, {"filter.end", "1714568399"}}},
        {"dateStart=2024-05-01T14:00:00%2B02:00&dateEnd=2024-05-01T12:59:59Z", "start end ",
         {{"filter.start", "1714564800"}, {"filter.end", "1714568399"}}},
        {"dateStart=2024-05-01T09:30:00-02:30", "start ", {{"filter.start", "1714564800"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        ASSERT_EQ(Filter(c.query).message, "");
        EXPECT_EQ(Children("filter"), c.children);
        for (const auto& [path, value] : c.values) EXPECT_EQ(At(path), value) << path;
    }
}

TEST_F(WebApiFilters, FieldFiltersAreReadUpToTheFirstGap) {
    ASSERT_EQ(Filter("filter0=cs_host|IS|a.test|b.test&filter1=cs_method|ISNOT|POST"
                     "&filter3=cs_host|IS|c.test")
                  .message,
              "");
    EXPECT_EQ(Children("filter"), "fieldfilters type ");
    EXPECT_EQ(At("filter.type"), "and");
    EXPECT_EQ(Children("filter.fieldfilters"), "0 1 ");
    EXPECT_EQ(At("filter.fieldfilters.0.fieldname"), "cs_host");
    EXPECT_EQ(At("filter.fieldfilters.0.matches"), "true");
    EXPECT_EQ(Children("filter.fieldfilters.0.values"), "0 1 ");
    EXPECT_EQ(At("filter.fieldfilters.0.values.1"), "b.test");
    EXPECT_EQ(At("filter.fieldfilters.1.matches"), "false");
    // Values pass unchanged: the report engine reads their prefixes.
    ASSERT_EQ(Filter("filter0=cs_host|IS|filter_file:hosts.txt").message, "");
    EXPECT_EQ(At("filter.fieldfilters.0.values.0"), "filter_file:hosts.txt");

    // Without filter0 the others are not read.
    ASSERT_EQ(Filter("filter1=nosuch|IS|a").message, "");
    EXPECT_EQ(Children("filter"), "");
    // Ten filters at most: filter10 is not even checked.
    std::string ten;
    for (int i = 0; i <= 10; ++i)
        ten += "&filter" + std::to_string(i) + "=" + (i < 10 ? "cs_host|IS|x" : "nosuch");
    ASSERT_EQ(Filter(ten.substr(1)).message, "");
    EXPECT_EQ(Children("filter.fieldfilters"), "0 1 2 3 4 5 6 7 8 9 ");
    // Empty pieces are dropped before the operator is read.
    ASSERT_EQ(Filter("filter0=cs_host||IS|a").message, "");
    EXPECT_EQ(At("filter.fieldfilters.0.values.0"), "a");
}

TEST_F(WebApiFilters, EveryRefusalInTheOrderOfTheChecks) {
    const char* const kStart =
        "Invalid value for parameter dateStart; dateStart must be a number or ISO 8601 string";
    const char* const kEnd =
        "Invalid value for parameter dateEnd; dateEnd must be a number or ISO 8601 string";
    struct Case {
        const char* query;
        int status;
        std::string message;
    };
    const Case kCases[] = {
        {"dateRelativeUnit=Day&dateStart=1", 400, "Invalid value for parameter dateRelativeUnit: Day"},
        {"dateRelativeUnit=days&dateStart=1", 400,
         "Invalid value for parameter dateRelativeUnit: days"},
        {"dateRelativeUnit=day&dateStart=2024-05-01T00:00:00Z", 400, kStart},
        {"dateRelativeUnit=day&dateStart=1.5", 400, kStart},
        {"dateRelativeUnit=day&dateStart=99999999999", 400, kStart},
        {"dateStart=2024-05-01", 400, kStart},
        {"dateStart=%201714564800", 400, kStart},
        {"dateStart=1714564800%20", 400, kStart},
        // The epoch itself is the conversion's failure value.
        {"dateStart=1970-01-01T00:00:00Z", 400, kStart},
        {"dateStart=1&dateEnd=soon", 400, kEnd},
        {"dateRelativeUnit=week", 400,
         "Invalid date filter; dateRelativeUnit was specified with dateStart or dateEnd"},
        {"filter0=cs_host|IS", 400, "Invalid value for parameter filter0; Too few tokens"},
        {"filter0=cs_host|is|a", 400,
         "Invalid value for parameter filter0; Operator must be IS or ISNOT"},
        {"filter0=cs_host|IS|a&filter1=nosuch|IS|a", 400, "Invalid column nosuch"},
        {"filter0=c_ip|IS|10.0.0.1", 401, "Role does not have access to field c_ip"},
        {"filter0=year|IS|2024", 400,
         "Invalid value for parameter filter0; field year cannot be used as a filter."},
        // Dates before filters; within a filter the count, the operator,
        // the field, the role, the flag.
        {"dateRelativeUnit=x&filter0=nosuch", 400, "Invalid value for parameter dateRelativeUnit: x"},
        {"filter0=nosuch|is", 400, "Invalid value for parameter filter0; Too few tokens"},
        {"filter0=nosuch|is|a", 400,
         "Invalid value for parameter filter0; Operator must be IS or ISNOT"},
        {"filter0=nosuch|IS|a", 400, "Invalid column nosuch"},
    };
    for (const Case& c : kCases) {
        const Outcome outcome = Filter(c.query);
        EXPECT_EQ(outcome.status, c.status) << c.query;
        EXPECT_EQ(outcome.message, c.message) << c.query;
    }
    // The administrator's role may filter on any field that allows it.
    EXPECT_EQ(Filter("filter0=hour_of_day|IS|9", "_admin").message, "");
    EXPECT_EQ(CfgNode::SettingsTreeLocksHeld(), 0) << "every refusal unlocks";
}

TEST_F(WebApiFilters, TheFilterSentence) {
    struct Case {
        const char* query;
        const char* text;
    };
    const Case kCases[] = {
        {"dateRelativeUnit=day&dateStart=7&filter0=cs_method|IS|POST|HEAD",
         "Date is Current and Previous 7 days ${dateRange} where Method Is \"POST\" or \"HEAD\""},
        {"filter0=c_ip|ISNOT|127.0.0.1&filter1=cs_method|IS|POST"
         "&filter2=cs_method|IS|POST|HEAD|CONNECT",
         "Date is All Dates ${dateRange} where Client IP Is not \"127.0.0.1\", Method Is \"POST\" "
         "and Method Is \"POST\", \"HEAD\" or \"CONNECT\""},
        {"dateRelativeUnit=week&dateStart=3&dateEnd=1", "Date is Previous 3 weeks ${dateRange}"},
        // Absolute ends are left to the report, which writes them as dates.
        {"dateStart=1714564800&dateEnd=1714568399", "Date is From ${dateStart} To ${dateEnd} ${dateRange}"},
        {"dateStart=2024-05-01T14:00:00%2B02:00", "Date is From ${dateStart} ${dateRange}"},
        // Only an end: nothing at all, filters or not.
        {"dateEnd=5&filter0=cs_host|IS|a", ""},
        // An operator it cannot read empties the whole sentence.
        {"filter0=cs_host|IS|a&filter1=cs_host||IS|a", ""},
        {"filter0=cs_host|is|a", ""},
        // An empty value before the last keeps its comma; no label, no
        // operator, no bar: the text as it stands.
        {"filter0=cs_host|IS|a||b", "Date is All Dates ${dateRange} where Site Is \"a\", \"\", \"b\""},
        {"filter0=nosuch|IS|a", "Date is All Dates ${dateRange} where nosuch Is \"a\""},
        {"filter0=cs_host|a", "Date is All Dates ${dateRange} where Site\"a\""},
        {"filter0=plain", "Date is All Dates ${dateRange} where \"plain\""},
    };
    for (const Case& c : kCases) EXPECT_EQ(Describe(c.query), c.text) << c.query;
    // No upper bound here: eleven filters, eleven phrases.
    std::string eleven;
    for (int i = 0; i <= 10; ++i) eleven += "&filter" + std::to_string(i) + "=cs_host|IS|x";
    const std::string text = Describe(eleven.substr(1));
    size_t phrases = 0;
    for (size_t at = 0; (at = text.find("Site Is", at)) != std::string::npos; ++at) ++phrases;
    EXPECT_EQ(phrases, 11u) << text;
}

TEST(WebApiReportId, OnlyAWholeSigned32BitNumber) {
    struct Case {
        const char* text;
        bool valid;
        int32_t value;
    };
    const Case kCases[] = {
        {"65537", true, 65537},    {"+7", true, 7},       {"-1", true, -1},
        {"2147483647", true, INT32_MAX}, {"2147483648", false, 0}, {" 7", false, 0},
        {"7 ", false, 0},          {"", false, 0},        {"+", false, 0},
        {"0x10", false, 0},        {"+-1", false, 0},
    };
    for (const Case& c : kCases) {
        int32_t value = 0;
        EXPECT_EQ(ParseStrictInt32(c.text, &value), c.valid) << "'" << c.text << "'";
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
