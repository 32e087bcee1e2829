// GET /mydatastore in-process: the object literal the browser evaluates,
// byte for byte, with its stamps, filters, value forms, escaping, secrets
// and what a user who is not an administrator may read.
#include "web/mg_data_store_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace {

// The datatypes the writer tells apart, at the depths it tells apart.
constexpr const char* kSchema = R"(
{ "settings" KEYMAP
  { "roles" KEYMAP
    { /.+/ KEYMAP
      "label" STRING
      "created" DATETIME
      { "databaseMap" KEYMAP
        /.+/ INTEGER
      }
      { "history" KEYMAP
        "created" DATETIME
      }
      { "tags" VECTOR
        /[0-9]+/ STRING
      }
      "enabled" BOOLEAN
      "weight" REALNUM
    }
  }
  { "dates" KEYMAP
    /.+/ DATETIME
  }
}
)";

// What one request gave. The status stays 200 unless the handler threw an HttpException, whose
// message is then the body; etag is taken from the request in both cases.
struct Served {
    int status = 200;
    std::string body;
    uint64_t etag = 0;
};

// Calls the handler directly, with no server or socket: a test loads settings text into root, Get
// builds a request and returns a Served. The schema is shared by the whole suite, while root is
// new for each test because GoogleTest constructs a fixture object per test, so stamps and nodes
// do not carry over through it.
class DataStoreReadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(CfgSchema::ClassInit(nullptr, nullptr, kSchema, "/tmp/")); }
    static void TearDownTestSuite() { CfgSchema::ClassFini(); }

    Served Get(const std::string& query, bool admin = true, const char* user = "admin_1") {
        WebRequest request{};
        // m_pszPath takes a pointer to writable characters, so the query is copied; the copy has
        // to live until the handler returns.
        std::string text = query;
        request.m_pszPath = text.data();
        request.m_bAdmin = admin;
        snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", user);
        snprintf(request.m_szRole, sizeof request.m_szRole, "%s", admin ? "_admin" : "Sales");
        SocketBuffer body;
        HttpResponse response(&request, &body);
        Served served;
        try {
            ServeMyDataStore(request, response);
        } catch (const HttpException& e) {
            served.status = e.GetStatus();
            served.body = e.GetMessage();
        }
        // The bytes are copied by length before SBFree gives the buffer back. A handler that wrote
        // nothing leaves the body "".
        if (served.status == 200 && body.m_pData) served.body.assign(body.m_pData, size_t(body.m_nLength));
        served.etag = request.m_nETag;
        SBFree(&body);
        return served;
    }

    SettingsRoot root;
};

}  // namespace

TEST_F(DataStoreReadTest, TheWorkedExampleAndAReadSinceItsETag) {
    root.Load(
        "roles = {\n  R1 = {\n    label = \"Sales team\"\n    created = \"1700000000\"\n"
        "    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n  } # R1\n} # roles\n");
    // 1700000000 seconds after 1970 is 2023-11-14 22:13:20 UTC. The schema declares databaseMap's
    // entries INTEGER, which is why the "0" is expected without quotes.
    const Served first = Get("loadpath=roles");
    EXPECT_EQ(first.body,
              "{items:[{_nodeName:\"R1\",\"label\":\"Sales team\","
              "\"created\":{_type:\"Date\",_value:\"2023-11-14T22:13:20.0Z\"},"
              "\"databaseMap\":{\"default\":0}}]}");
    // The ETag is the version of the node named by loadpath, here roles, and it is the number a
    // later request passes back as since.
    EXPECT_EQ(first.etag, root.Settings()->FindChild("roles")->GetVersion());

    // One level deeper the same time is a Date of milliseconds.
    CfgNode* roles = root.Settings()->FindChild("roles");
    // The true argument makes the missing history node on the way. Its created is a DATETIME like
    // the one above, but it sits one level further down, where the expected form is seconds times
    // 1000.
    ASSERT_TRUE(CfgNode::CreateNode("created", "1700000000", roles->FindChildPath({"R1", "history"}, true), nullptr));
    const Served deeper = Get("loadpath=roles");
    EXPECT_NE(deeper.body.find("\"history\":{\"created\":new Date(1700000000000)}"), std::string::npos)
        << deeper.body;

    // Only a second role added since: the first is marked unchanged.
    ASSERT_TRUE(CfgNode::CreateNode("label", "Ops", roles->FindChildPath({"R2"}, true), nullptr));
    // deeper.etag was taken after history was added and before R2 was, so R1 counts as known to
    // the reader and R2 alone is written in full.
    const Served since = Get("loadpath=roles&since=" + std::to_string(deeper.etag));
    EXPECT_EQ(since.body,
              "{items:[{_nodeName:\"R1\", _nodeValue:\"_u_\"},{_nodeName:\"R2\",\"label\":\"Ops\"}]}");
    // Nothing changed since the latest stamp: every item unchanged, the
    // node's own stamp still the ETag.
    const Served again = Get("loadpath=roles&since=" + std::to_string(since.etag));
    EXPECT_EQ(again.body,
              "{items:[{_nodeName:\"R1\", _nodeValue:\"_u_\"},{_nodeName:\"R2\", _nodeValue:\"_u_\"}]}");
    EXPECT_EQ(again.etag, since.etag);
    // A member deeper down that did not change is marked by name.
    root.Settings()->FindPath("roles.R1.label", false)->SetNodeValue("Sales");
    // The served node is now R1 itself, so its members are the items. The label changed after
    // again.etag and comes in full, while created did not. Comparing the find result with 0 pins
    // the start of the body and leaves the items after it open.
    const Served member = Get("loadpath=roles.R1&since=" + std::to_string(again.etag));
    EXPECT_EQ(member.body.find("{items:[{_nodeName:\"label\",_nodeValue:\"Sales\"},"
                               "{_nodeName:\"created\", _nodeValue:\"_u_\"}"),
              0u)
        << member.body;
}

TEST_F(DataStoreReadTest, TheFormsOfItemsAndValues) {
    // The schema knows only roles and dates, so the values under plain and gone are expected as
    // quoted strings, even "1". For the dates, -86400 is one day before 1970, 4102444800 lies
    // beyond the 32-bit limit of 2147483647, and "12abc" counts as 12 seconds.
    root.Load(
        "plain = {\n  a = \"x\"\n  b = {\n    c = \"1\"\n  } # b\n} # plain\n"
        "roles = {\n  R = {\n    tags = \"\"\n    enabled = \"true\"\n    weight = \"2.5\"\n"
        "    databaseMap = {\n      one = \"1,evil:1\"\n      two = \"\"\n      three = \"007\"\n"
        "    } # databaseMap\n  } # R\n"
        "  V = {\n    tags = {\n      0 = \"first\"\n      1 = \"second\"\n    } # tags\n  } # V\n} # roles\n"
        "dates = {\n  empty = \"\"\n  early = \"-86400\"\n  late = \"4102444800\"\n  junk = \"12abc\"\n} # dates\n"
        "gone = {\n  kept = \"1\"\n  old = {\n    state = \"delete\"\n  } # old\n} # gone\n"
        "dead = {\n  state = \"delete\"\n  x = \"1\"\n} # dead\n");
    struct Case {
        const char* query;
        const char* body;
    };
    // Each row is a query and the entire body expected for it. The databaseMap row shows why a
    // number is checked before it goes out bare: 1,evil:1 without quotes would add a member to the
    // literal the browser evaluates, and 007 would be read as octal or refused.
    const Case kCases[] = {
        // A leaf item and a subtree item side by side.
        {"loadpath=plain", "{items:[{_nodeName:\"a\",_nodeValue:\"x\"},{_nodeName:\"b\",\"c\":\"1\"}]}"},
        // Excluded items leave no comma behind; members are never filtered.
        {"loadpath=plain&include=b", "{items:[{_nodeName:\"b\",\"c\":\"1\"}]}"},
        {"loadpath=plain&include=zz,a", "{items:[{_nodeName:\"a\",_nodeValue:\"x\"}]}"},
        // Numbers and flags bare only when they are plain literals; an empty
        // VECTOR is []; a VECTOR item carries its elements as its value.
        {"loadpath=roles",
         "{items:[{_nodeName:\"R\",\"tags\":[],\"enabled\":true,\"weight\":2.5,\"databaseMap\":"
         "{\"one\":\"1,evil:1\",\"two\":\"\",\"three\":\"007\"}},"
         "{_nodeName:\"V\",\"tags\":[\"first\",\"second\"]}]}"},
        {"loadpath=roles.V", "{items:[{_nodeName:\"tags\",_nodeValue:[\"first\",\"second\"]}]}"},
        // Dates from 64-bit times: none, before 1970, after 2038, digits first.
        {"loadpath=dates",
         "{items:[{_nodeName:\"empty\",_nodeValue:{_type:\"Date\",_value:\"1970-01-01T00:00:00.0Z\"}},"
         "{_nodeName:\"early\",_nodeValue:{_type:\"Date\",_value:\"1969-12-31T00:00:00.0Z\"}},"
         "{_nodeName:\"late\",_nodeValue:{_type:\"Date\",_value:\"2100-01-01T00:00:00.0Z\"}},"
         "{_nodeName:\"junk\",_nodeValue:{_type:\"Date\",_value:\"1970-01-01T00:00:12.0Z\"}}]}"},
        // Deleted entries are left out; a deleted served node gives nothing.
        {"loadpath=gone", "{items:[{_nodeName:\"kept\",_nodeValue:\"1\"}]}"},
        {"loadpath=dead", ""},
        // Nothing there, a leaf, no loadpath, path syntax: no items.
        {"loadpath=nosuch", "{items:[]}"},
        {"loadpath=plain.a", "{items:[]}"},
        {"", "{items:[]}"},
        {"loadpath=plain%2Eb%3Dx", "{items:[]}"},
        {"loadpath=plain..b", "{items:[]}"},
    };
    for (const Case& c : kCases) {
        // Every row fails on the same line below, so the trace adds the query to the failure
        // message.
        SCOPED_TRACE(c.query);
        // Only the body is compared. The "" expected for a deleted node is thus distinct from
        // "{items:[]}", the answer for a path that leads to no items.
        EXPECT_EQ(Get(c.query).body, c.body);
    }
}

TEST_F(DataStoreReadTest, NamesAndValuesAreEscapedAndSecretsStayHome) {
    // This node is made through the tree's own calls, so the quote in its name and the control
    // characters in its value need no escaping in settings text. The Load that follows adds to the
    // tree: plain is still served afterwards.
    CfgNode* node = root.Settings()->FindChildPath({"plain", "q\"uote"}, true);
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
    // treats as line ends inside a string. The literal is split before the "e" because a hex
    // escape takes all hex digits that follow, and \xA8e would be a single escape. The closing
    // script tag would end an inline script, so its angle brackets are expected as \x3C and \x3E.
    node->SetNodeValue("a\"b\\c\nd\r\xE2\x80\xA8" "e\xE2\x80\xA9</script>");
    root.Load(
        "local_users = {\n  u1 = {\n    username = \"ann\"\n    password_checksum = \"c2VjcmV0\"\n"
        "    email = \"\"\n  } # u1\n} # local_users\n"
        "preferences = {\n  smtp_server = {\n    primary = {\n      password = \"hunter2\"\n"
        "      username = \"mail\"\n    } # primary\n    backup = {\n      password = \"\"\n"
        "    } # backup\n  } # smtp_server\n} # preferences\n");
    EXPECT_EQ(Get("loadpath=plain").body,
              "{items:[{_nodeName:\"q\\\"uote\",_nodeValue:"
              "\"a\\\"b\\\\c\\nd\\r\\u2028e\\u2029\\x3C/script\\x3E\"}]}");
    // The checksum is replaced by eight asterisks whatever its length, while ordinary members such
    // as username, and the empty email, come through as they are.
    EXPECT_EQ(Get("loadpath=local_users").body,
              "{items:[{_nodeName:\"u1\",\"username\":\"ann\",\"password_checksum\":\"********\","
              "\"email\":\"\"}]}");
    // The request is for the top node, two levels above the passwords, so this shows that masking
    // also applies deep inside a subtree. The first check looks for the secret anywhere in the
    // body, the next for the mask in its place.
    const std::string preferences = Get("loadpath=preferences").body;
    EXPECT_EQ(preferences.find("hunter2"), std::string::npos) << preferences;
    EXPECT_NE(preferences.find("\"primary\":{\"password\":\"********\",\"username\":\"mail\"}"),
              std::string::npos)
        << preferences;
    // An empty password stays empty instead of being masked, so the reader can tell that none is
    // set.
    EXPECT_NE(preferences.find("\"backup\":{\"password\":\"\"}"), std::string::npos) << preferences;
}

TEST_F(DataStoreReadTest, AUserReadsOnlyTheirOwnEntries) {
    // Ann and bob have matching entries in each per-user branch, so a leak would show as bob's
    // data in ann's answer. Of the archives, g1 names ann, g2 names bob and g3 names no user at
    // all.
    root.Load(
        "local_users = {\n  ann = {\n    username = \"ann\"\n  } # ann\n  bob = {\n    username = \"bob\"\n"
        "  } # bob\n} # local_users\n"
        "user_info = {\n  ann = {\n    preferences = {\n      language = \"en\"\n    } # preferences\n"
        "  } # ann\n  bob = {\n    preferences = {\n      language = \"de\"\n    } # preferences\n"
        "  } # bob\n} # user_info\n"
        "external_user_sources = {\n  ldap = {\n    realms = {\n      corp = {\n        label = \"Corp\"\n"
        "      } # corp\n    } # realms\n  } # ldap\n} # external_user_sources\n"
        "archives = {\n  root = \"/a\"\n  guids = {\n    g1 = {\n      user = \"ann\"\n    } # g1\n"
        "    g2 = {\n      user = \"bob\"\n    } # g2\n    g3 = {\n      name = \"x\"\n    } # g3\n"
        "  } # guids\n  users = {\n    ann = {\n      g1 = \"g1\"\n    } # ann\n    bob = {\n"
        "      g2 = \"g2\"\n    } # bob\n  } # users\n} # archives\n");
    struct Case {
        const char* query;
        const char* userBody;  // for ann, who is no administrator
    };
    // What ann may not read looks just like a path that does not exist: an empty item list, not an
    // error. Filtering works both on the items, as in local_users, and one level down, as in
    // archives, where guids keeps g1 alone and loses the ownerless g3 as well as bob's g2. The
    // plain value root stays visible.
    const Case kCases[] = {
        {"loadpath=local_users", "{items:[{_nodeName:\"ann\",\"username\":\"ann\"}]}"},
        {"loadpath=user_info", "{items:[{_nodeName:\"ann\",\"preferences\":{\"language\":\"en\"}}]}"},
        {"loadpath=user_info.ann.preferences", "{items:[{_nodeName:\"language\",_nodeValue:\"en\"}]}"},
        {"loadpath=user_info.bob.preferences", "{items:[]}"},
        {"loadpath=user_info.bob", "{items:[]}"},
        {"loadpath=external_user_sources.ldap.realms", "{items:[]}"},
        {"loadpath=external_user_sources", "{items:[]}"},
        {"loadpath=archives",
         "{items:[{_nodeName:\"root\",_nodeValue:\"/a\"},{_nodeName:\"guids\",\"g1\":{\"user\":\"ann\"}},"
         "{_nodeName:\"users\",\"ann\":{\"g1\":\"g1\"}}]}"},
        {"loadpath=archives.users", "{items:[{_nodeName:\"ann\",\"g1\":\"g1\"}]}"},
        {"loadpath=archives.users.bob", "{items:[]}"},
        {"loadpath=archives.guids.g2", "{items:[]}"},
        {"loadpath=archives.guids.g1", "{items:[{_nodeName:\"user\",_nodeValue:\"ann\"}]}"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Get(c.query, false, "ann").body, c.userBody);
    }
    // An administrator reads them all.
    EXPECT_NE(Get("loadpath=local_users").body.find("\"bob\""), std::string::npos);
    // These two paths gave ann an empty list, so finding data here proves that the entries exist
    // and that her empty answers came from the access rule.
    EXPECT_NE(Get("loadpath=user_info.bob").body.find("\"de\""), std::string::npos);
    EXPECT_NE(Get("loadpath=external_user_sources.ldap.realms").body.find("Corp"), std::string::npos);
    // g3 has no user and appeared in none of ann's answers; an administrator still sees it.
    EXPECT_NE(Get("loadpath=archives").body.find("\"g3\""), std::string::npos);
}

TEST_F(DataStoreReadTest, AUsersReportListsMergeWithTheSharedOnes) {
    // The shared list is found through the database: databases.default has the type proxy, which
    // leads to dbtype_reports.proxy.reports. Ann's own list holds _report_1, which also exists
    // there with another label, and _report_2, which does not.
    root.Load(
        "databases = {\n  default = {\n    type = \"proxy\"\n  } # default\n} # databases\n"
        "dbtype_reports = {\n  proxy = {\n    reports = {\n      _report_1 = {\n        label = \"shared one\"\n"
        "      } # _report_1\n      _report_3 = {\n        label = \"shared three\"\n      } # _report_3\n"
        "    } # reports\n  } # proxy\n} # dbtype_reports\n"
        "user_info = {\n  ann = {\n    roles = {\n      Sales = {\n        databases = {\n          default = {\n"
        "            reports = {\n              _report_1 = {\n                label = \"mine\"\n"
        "              } # _report_1\n              _report_2 = {\n                label = \"two\"\n"
        "              } # _report_2\n            } # reports\n          } # default\n"
        "        } # databases\n      } # Sales\n    } # roles\n  } # ann\n} # user_info\n");
    // For _report_1, present in both lists, the shared label wins over "mine". Ann's _report_2
    // comes out between the shared _report_1 and _report_3, not appended after them.
    const Served merged = Get("loadpath=user_info.ann.roles.Sales.databases.default.reports", false, "ann");
    EXPECT_EQ(merged.body,
              "{items:[{_nodeName:\"_report_1\",\"label\":\"shared one\"},"
              "{_nodeName:\"_report_2\",\"label\":\"two\"},{_nodeName:\"_report_3\",\"label\":\"shared three\"}]}");
    EXPECT_NE(merged.etag, 0u);
    // Another user's list is not read through the merge either.
    EXPECT_EQ(Get("loadpath=user_info.ann.roles.Sales.databases.default.reports", false, "bob").body,
              "{items:[]}");
    // This path ends in reports but has no databases part to name a database. Get runs as an
    // administrator by default, so the 400 is not a matter of access rights.
    const Served noDatabase = Get("loadpath=user_info.ann.roles.Sales.reports");
    EXPECT_EQ(noDatabase.status, 400);
    EXPECT_EQ(noDatabase.body, "Invalid database in request.");
    // The path does name a database, but the settings hold none called other, so there is no type
    // to look up. The handler leaves by an exception here, and a tree lock it still held would
    // stay counted after Get has caught it.
    const Served noType = Get("loadpath=user_info.ann.roles.Sales.databases.other.reports");
    EXPECT_EQ(noType.status, 500);
    EXPECT_EQ(noType.body, "Invalid database type.");
    // The tree lock was given back on that way out.
    EXPECT_EQ(CfgNode::SettingsTreeLocksHeld(), 0);
}
