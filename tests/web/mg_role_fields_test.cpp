// What a role's field list lets through, over the field kinds of the
// shipped field definitions.
#include "web/mg_role_fields.h"

#include <gtest/gtest.h>

#include "settings/mg_cfg_node.h"
#include "settings/settings_root_support.h"

namespace {

// Fields differ by the flags in their definitions: dataset and string bag fields depend on the
// role's list, while time-based and counter fields pass whatever the list says.
TEST(RoleFields, WhatAFieldListLetsThrough) {
    SettingsRoot root;
    root.Load(
        "dbfields = {\n"
        "  cs_host = {\n    type = \"string\"\n    dataset_field = \"true\"\n  } # cs_host\n"
        "  cs_uri_scheme = {\n    type = \"string\"\n    dataset_field = \"true\"\n  } # cs_uri_scheme\n"
        "  cs_uri_path = {\n    type = \"string\"\n    string_bag_field = \"true\"\n  } # cs_uri_path\n"
        "  cs_uri_query = {\n    type = \"string\"\n    string_bag_field = \"true\"\n  } # cs_uri_query\n"
        "  filename = {\n    type = \"string\"\n  } # filename\n"
        "  sc_filter_category = {\n    type = \"string\"\n    dataset_field = \"true\"\n  } # sc_filter_category\n"
        "  url = {\n    url_field = \"true\"\n    dataset_field = \"false\"\n  } # url\n"
        "  hour = {\n    time_based = \"true\"\n  } # hour\n"
        "  sc_bytes = {\n    type = \"number\"\n    counter_field = \"true\"\n  } # sc_bytes\n"
        "} # dbfields\n"
        "lists = {\n  host = {\n    0 = \"cs_host\"\n  } # host\n"
        "  url = {\n    0 = \"cs_uri_scheme\"\n    1 = \"cs_host\"\n    2 = \"cs_uri_path\"\n"
        "    3 = \"cs_uri_query\"\n    4 = \"sc_filter_category\"\n  } # url\n} # lists\n");
    // These nodes belong to the settings tree held by root, which therefore has to stay in scope
    // for all the checks below.
    const CfgNode* dbfields = root.Settings()->FindChild("dbfields");
    const CfgNode* host = root.Settings()->FindChildPath({"lists", "host"});
    const CfgNode* parts = root.Settings()->FindChildPath({"lists", "url"});
    struct Case {
        const char* field;
        bool host;   // a list of cs_host alone
        bool parts;  // the URL's parts and the category
        bool none;   // no list at all
    };
    // "url" needs more than cs_host, one of its parts, so the host list refuses it and the longer
    // list lets it through. "categories_text" and "date_time" have no definition above: the first
    // passes with the list that holds sc_filter_category, the second passes with every list.
    // "filename" is defined without any flag and is in neither list, so it is refused throughout.
    const Case kCases[] = {
        {"cs_host", true, true, false},         {"cs_uri_path", false, true, false},
        {"cs_uri_query", false, true, false},   {"filename", false, false, false},
        {"url", false, true, false},            {"categories_text", false, true, false},
        {"date_time", true, true, true},        {"hour", true, true, true},
        {"sc_bytes", true, true, true},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(FieldListAllows(dbfields, host, c.field), c.host) << c.field;
        EXPECT_EQ(FieldListAllows(dbfields, parts, c.field), c.parts) << c.field;
        // A null list grants nothing by itself: only the time fields and the counter remain, so a
        // missing list is not read as "everything allowed".
        EXPECT_EQ(FieldListAllows(dbfields, nullptr, c.field), c.none) << c.field;
    }
}

}  // namespace
