// The browser's data store on the real vmtally: every reply evaluated by
// node as the browser evaluates it, what each user may read and write,
// secrets that never leave the server, and changes that survive a restart
// (checked through the server and in the settings files themselves).
//
// Users: the administrator "admin", the local users pete (A, role Sales)
// and quinn (B), and the directory users of a slapd realm "corp".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "e2e/web_session_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "support/password_checksum.h"
#include "support/slapd_server.h"

using namespace web_e2e;

namespace {

constexpr const char* kQuinnPassword = "quinn pass";
// A label that would end or break a string literal written as it is.
const std::string kAwkwardLabel = "say \"hi\" \\ back\nline two \xE2\x80\xA8 end";
// Stored secrets that no reply may carry.
constexpr const char* kSecrets[] = {"smtp-secret", "cloud-secret", "bind-secret"};

// Settings text of one node, written by the settings writer (so values with
// quotes and line feeds are written the way the reader takes them back).
std::string NodeText(CfgNode* node) {
    std::string text;
    WriteCfgTree(node, text);
    return text;
}

std::string UserNodeOf(const Session& session) {
    const size_t at = session.cookies.find("usernode=") + 9;
    return session.cookies.substr(at, session.cookies.find(';', at) - at);
}

class DataStoreE2E : public WebSessionE2E {
protected:
    void SetUp() override {
        WebSessionE2E::SetUp();
        SlapdOptions options;
        options.suffix = "dc=e,dc=test";
        options.ldifFile = std::string(MG_SOURCE_DIR) + "/tests/e2e/fixtures/ldap/small.ldif";
        ASSERT_TRUE(slapd_.Start(options)) << slapd_.Error();
        const fs::path defaults = dir_ / "settings_default";
        // pete also holds the role Legacy; quinn beside pete.
        Replace(defaults / "local_users.cfg", "      0 = \"Sales\"\n", "      0 = \"Sales\"\n      1 = \"Legacy\"\n");
        Replace(defaults / "local_users.cfg", "} # local_users\n",
                "  user_quinn = {\n    username = \"quinn\"\n    b64username = \"cXVpbm4=\"\n"
                "    password_checksum = \"" + PasswordChecksum(kQuinnPassword) + "\"\n    email = \"q@e.test\"\n"
                "    roles = {\n      0 = \"Sales\"\n    } # roles\n  } # user_quinn\n} # local_users\n");
        // Each one's own saved reports and archive entries; a run of quinn's report.
        for (const char* user : {"user_pete", "user_quinn"})
            WriteFile(defaults / "user_info" / (std::string(user) + ".cfg"),
                      std::string(user) + " = {\n  roles = {\n    Sales = {\n      databases = {\n"
                      "        default = {\n          reports = {\n            _report_1 = {\n"
                      "              label = \"" + user + " report\"\n            } # _report_1\n"
                      "          } # reports\n        } # default\n      } # databases\n    } # Sales\n"
                      "    Legacy = {\n      x = \"1\"\n    } # Legacy\n  } # roles\n} # " + user + "\n");
        WriteFile(defaults / "archives.cfg",
                  "archives = {\n  guids = {\n    gp = {\n      user = \"user_pete\"\n      name = \"pete file\"\n"
                  "    } # gp\n    gq = {\n      user = \"user_quinn\"\n      name = \"quinn file\"\n"
                  "    } # gq\n  } # guids\n} # archives\n");
        WriteFile(defaults / "schedule.cfg",
                  "schedule = {\n  run_quinn = {\n    type = \"report\"\n    report = \"_report_1\"\n"
                  "    user = \"user_quinn\"\n    role = \"Sales\"\n    database = \"default\"\n"
                  "    action = \"archive\"\n    format = \"csv\"\n    enabled = \"false\"\n"
                  "  } # run_quinn\n} # schedule\n");
        // A role whose label is awkward text, and times at three depths.
        CfgNode role("Ops", "");
        role.AddNode("label", kAwkwardLabel.c_str());
        role.AddNode("created", "1700000000");
        role.FindChildPath({"history", "created"}, true)->SetNodeValue("1700000000");
        Replace(defaults / "roles.cfg", "} # roles\n",
                NodeText(&role) + "  Legacy = {\n    label = \"Legacy\"\n  } # Legacy\n} # roles\n");
        Replace(defaults / "configuration_nodes_schema.txt",
                "  { \"roles\" KEYMAP\n    { /.+/ KEYMAP\n",
                "  { \"roles\" KEYMAP\n    { /.+/ KEYMAP\n      \"created\" DATETIME\n"
                "      { \"history\" KEYMAP\n        \"created\" DATETIME\n      }\n");
        // Secrets.
        Replace(defaults / "preferences.cfg", "      username = \"\"\n      password = \"\"\n    } # primary",
                "      username = \"mail\"\n      password = \"smtp-secret\"\n    } # primary");
        Replace(defaults / "preferences.cfg", "    username = \"\"\n    password = \"\"\n    directory",
                "    username = \"cloud\"\n    password = \"cloud-secret\"\n    directory");
        // The realm on slapd, and a group of it beside a group of another.
        Replace(defaults / "external_user_sources.cfg", "realms = \"\"",
                "realms = {\n      corp = {\n        label = \"Corp\"\n        type = \"openldap\"\n"
                "        user_naming_attr = \"uid\"\n        group_class = \"groupOfNames\"\n"
                "        group_member_attr = \"member\"\n        use_credentials = \"false\"\n"
                "        cache_credentials = \"true\"\n        network_timeout = \"2\"\n"
                "        search_timeout = \"5\"\n        servers = {\n          0 = {\n"
                "            host = \"127.0.0.1\"\n            port = \"" + std::to_string(slapd_.Port()) + "\"\n"
                "            use_ssl = \"false\"\n          } # 0\n        } # servers\n"
                "        user_base_names = {\n          0 = \"ou=people,dc=e,dc=test\"\n        } # user_base_names\n"
                "        group_base_names = {\n          0 = \"ou=groups,dc=e,dc=test\"\n        } # group_base_names\n"
                "        search_user = {\n          dn = \"cn=nobody\"\n          password = \"bind-secret\"\n"
                "        } # search_user\n      } # corp\n    } # realms");
        WriteFile(defaults / "groups.cfg",
                  "groups = {\n  corp_staff = {\n    realm = \"corp\"\n    group = \"cn=staff,ou=groups,dc=e,dc=test\"\n"
                  "    roles = {\n      0 = \"Sales\"\n    } # roles\n  } # corp_staff\n"
                  "  elsewhere_ops = {\n    realm = \"elsewhere\"\n  } # elsewhere_ops\n} # groups\n");
    }

    // A GET of the data store; the body is also checked for secrets.
    Reply Read(const std::string& query, const Session& session) {
        const Reply reply = Get("mydatastore?" + query, session);
        EXPECT_EQ(reply.status, "200") << query << reply.body;
        for (const char* secret : kSecrets) EXPECT_EQ(reply.body.find(secret), std::string::npos) << query;
        // No password checksum of any user.
        EXPECT_EQ(reply.body.find("$pbkdf2"), std::string::npos) << query;
        return reply;
    }
    Reply Post(const std::string& query, const std::string& body, const Session& session, bool token = true) {
        const fs::path file = dir_ / "post.body";
        WriteFile(file, body);
        std::string args = "-H 'Cookie: " + session.cookies + "' ";
        if (token) args += "-H 'X-CSRF-TOKEN: " + session.token + "' ";
        return Fetch(args + "--data-binary '@" + file.string() + "' '" + Https("mydatastore?" + query) + "'");
    }
    // The reply evaluated by node as the browser does, then `check` (the
    // body of a function of the value v) run on it; its result as text.
    std::string Evaluate(const std::string& reply, const std::string& check) {
        const fs::path body = dir_ / "reply.js";
        const fs::path script = dir_ / "check.js";
        WriteFile(body, reply);
        WriteFile(script, check);
        return Shell("node -e 'const fs = require(\"fs\");"
                     "const v = eval(\"(\" + fs.readFileSync(0, \"utf8\") + \")\");"
                     "process.stdout.write(String(new Function(\"v\", fs.readFileSync(process.argv[1], \"utf8\"))(v)))' '" +
                     script.string() + "' < '" + body.string() + "' 2>&1");
    }
    // A settings file as the settings reader takes it.
    std::unique_ptr<CfgNode> SettingsFile(const std::string& relative) {
        auto holder = std::make_unique<CfgNode>("holder", "");
        const std::string path = (dir_ / "settings" / relative).string();
        if (!ReadCfgTree_FromFile(holder.get(), path.c_str())) return nullptr;
        return holder;
    }
    void Restart() {
        StopServer();
        StartServer();
    }

    SlapdServer slapd_;
};

}  // namespace

TEST_F(DataStoreE2E, ReadsEvaluateAndShowEachUserOnlyTheirs) {
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");

    // Every reply evaluates to an object with an items array.
    for (const char* path : {"roles", "databases", "log_sources", "log_sources.assigned", "archives", "preferences",
                             "local_users", "external_user_sources.ldap.realms", "groups",
                             "user_info.user_pete.roles.Sales.databases.default.reports"}) {
        SCOPED_TRACE(path);
        for (const Session* session : {&admin, &pete})
            EXPECT_EQ(Evaluate(Read(std::string("loadpath=") + path, *session).body, "return Array.isArray(v.items)"),
                      "true");
    }
    // Databases carry their live state.
    EXPECT_EQ(Evaluate(Read("loadpath=databases", admin).body,
                       "return v.items[0]._nodeName + ' ' + typeof v.items[0].status"),
              "default string");
    // The awkward label reads back as it is stored; times at depth 1, 2, 3.
    const Reply roles = Read("loadpath=roles", admin);
    const std::string label = "say \\\"hi\\\" \\\\ back\\nline two \\u2028 end";
    EXPECT_EQ(Evaluate(roles.body, "const ops = v.items.find(i => i._nodeName === 'Ops');"
                                   "return ops.label === \"" + label + "\""),
              "true")
        << roles.body;
    EXPECT_EQ(Evaluate(roles.body, "const ops = v.items.find(i => i._nodeName === 'Ops');"
                                   "return ops.created._value + ' ' + ops.history.created.toISOString()"),
              "2023-11-14T22:13:20.0Z 2023-11-14T22:13:20.000Z");
    EXPECT_EQ(Evaluate(Read("loadpath=roles.Ops", admin).body,
                       "return v.items.find(i => i._nodeName === 'created')._nodeValue._type"),
              "Date");

    // Since the last ETag nothing changed; after a change only that item.
    const std::string etag = roles.headers.substr(roles.headers.find("ETag: ") + 6,
                                                  roles.headers.find("\r\n", roles.headers.find("ETag: ")) -
                                                      roles.headers.find("ETag: ") - 6);
    EXPECT_EQ(Evaluate(Read("loadpath=roles&since=" + etag, admin).body,
                       "return v.items.map(i => i._nodeName + '=' + i._nodeValue).join()"),
              "Sales=_u_,Ops=_u_,Legacy=_u_");
    EXPECT_EQ(Post("loadpath=roles&action=update", "Sales = {\n  label = \"Sales\"\n  databaseMap = {\n"
                   "    default = \"0\"\n  } # databaseMap\n  databases = {\n    0 = {\n      database = \"default\"\n"
                   "      fields = {\n        0 = \"cs_host\"\n      } # fields\n    } # 0\n  } # databases\n} # Sales\n",
                   admin).body,
              "{success: true}");
    EXPECT_EQ(Evaluate(Read("loadpath=roles&since=" + etag, admin).body,
                       "return v.items.map(i => i._nodeName + '=' + (i._nodeValue || i.label)).join()"),
              "Sales=Sales,Ops=_u_,Legacy=_u_");
    // An include list leaves no stray commas.
    EXPECT_EQ(Evaluate(Read("loadpath=roles&include=Ops", admin).body, "return v.items.length"), "1");
    EXPECT_EQ(Evaluate(Read("loadpath=preferences&include=zzz,smtp_server", admin).body,
                       "return v.items.map(i => i._nodeName).join()"),
              "smtp_server");
    EXPECT_EQ(Evaluate(Read("loadpath=preferences.smtp_server", admin).body,
                       "return v.items.find(i => i._nodeName === 'primary').password"),
              "********");

    // A user sees their own entries only, and no realm.
    struct Case {
        const char* path;
        const char* check;
        const char* expected;
    };
    const Case kPete[] = {
        {"external_user_sources", "return v.items.length", "0"},
        {"external_user_sources.ldap.realms", "return v.items.length", "0"},
        {"user_info.user_quinn", "return v.items.length", "0"},
        {"user_info.user_quinn.roles.Sales.databases.default.reports", "return v.items.length", "0"},
        {"user_info.user_pete.roles.Sales.databases.default.reports", "return v.items[0].label", "user_pete report"},
        {"local_users", "return v.items.map(i => i._nodeName + ':' + i.password_checksum).join()",
         "user_pete:********"},
        {"archives.guids", "return v.items.map(i => i._nodeName).join()", "gp"},
    };
    for (const Case& c : kPete) {
        SCOPED_TRACE(c.path);
        const Reply reply = Read(std::string("loadpath=") + c.path, pete);
        EXPECT_EQ(Evaluate(reply.body, c.check), c.expected) << reply.body;
        EXPECT_EQ(reply.body.find("quinn"), std::string::npos) << reply.body;
    }
}

TEST_F(DataStoreE2E, WritesAndRefusalsSurviveARestart) {
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    const Session quinn = Login("quinn", kQuinnPassword);
    const Session alice = Login("alice", "alicepw");
    ASSERT_EQ(quinn.status, "200");
    ASSERT_EQ(alice.status, "200") << Journal();
    const std::string aliceNode = UserNodeOf(alice);
    const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";
    const std::string peteChecksum =
        SettingsFile("local_users.cfg")->FindPath("local_users.user_pete.password_checksum", false)->Value();

    // Refusals change nothing on disk.
    {
        const auto before = SettingsFiles();
        const std::string audit = AuditLog();
        struct Case {
            const char* query;
            const char* body;
            const char* reply;
        };
        const Case kRefused[] = {
            {"loadpath=user_info.user_quinn&action=update", "preferences = {\n  language = \"de\"\n} # preferences\n",
             kFailed1},
            {"loadpath=user_info.user_petex&action=update", "x = \"1\"\n", kFailed1},
            {"loadpath=roles&action=add", "Mine = {\n  label = \"Mine\"\n} # Mine\n", kFailed1},
            {"loadpath=external_user_sources.ldap.realms&action=delete", "corp = \"\"\n", kFailed1},
            {"loadpath=local_users&action=update", "user_quinn = {\n  email = \"x@e.test\"\n} # user_quinn\n",
             kFailed1},
            {"loadpath=local_users.user_pete&action=update",
             "user_pete = {\n  password_checksum = \"x\"\n} # user_pete\n", kFailed1},
            {"loadpath=audit&action=update", "x = \"1\"\n", kFailed1},
            {"loadpath=groups&action=delete", "corp_staff = \"\"\n", kFailed1},
            {"loadpath=dbfields&action=update", "x = \"1\"\n", kFailed1},
            {"loadpath=roles&action=add", "Mine = {\n", "{error: \"Update Failed\", errorCode: 0}\n"},
        };
        for (const Case& c : kRefused) {
            SCOPED_TRACE(c.query);
            EXPECT_EQ(Post(c.query, c.body, pete).body, c.reply);
        }
        // Read-only places are refused to the administrator too.
        EXPECT_EQ(Post("loadpath=pdf&action=update", "x = \"1\"\n", admin).body, kFailed1);
        EXPECT_EQ(Post("loadpath=language&action=update", "x = \"1\"\n", admin).body, kFailed1);
        // A body that does not parse.
        EXPECT_EQ(Post("loadpath=roles&action=add", "Bad = {\n", admin).body,
                  "{error: \"Update Failed\", errorCode: 0}\n");
        // No CSRF token: no session.
        EXPECT_EQ(Post("loadpath=roles&action=add", "Mine = {\n  label = \"Mine\"\n} # Mine\n", admin, false).status,
                  "401");
        EXPECT_TRUE(SettingsFiles() == before);
        EXPECT_EQ(AuditLog(), audit);
    }

    // Roles: added, changed, deleted; then named nowhere.
    EXPECT_EQ(Post("loadpath=roles&action=add", "Audit = {\n  label = \"Auditors\"\n} # Audit\n", admin).body,
              "{success: true}");
    EXPECT_EQ(Post("loadpath=roles&action=update", "Audit = {\n  label = \"Auditors 2\"\n} # Audit\n", admin).body,
              "{success: true}");
    // Two nodes of which the first fails: reported.
    EXPECT_EQ(Post("loadpath=roles&action=add",
                   "Dup = {\n  label = \"Auditors 2\"\n} # Dup\nTemp = {\n  label = \"Temp\"\n} # Temp\n", admin)
                  .body,
              kFailed1);
    EXPECT_EQ(Post("loadpath=roles&action=delete", "Audit = \"\"\n", admin).body, "{success: true}");
    EXPECT_EQ(Post("loadpath=roles&action=delete", "Legacy = \"\"\n", admin).body, "{success: true}");
    // A local user added, who logs in; a rename onto another's name refused.
    EXPECT_EQ(Post("loadpath=local_users&action=add",
                   "user_rita = {\n  username = \"rita\"\n  b64username = \"cml0YQ==\"\n  password_checksum = \"" +
                       PasswordChecksum("rita pass") + "\"\n} # user_rita\n",
                   admin)
                  .body,
              "{success: true}");
    EXPECT_EQ(Post("loadpath=local_users&action=update", "user_rita = {\n  username = \"quinn\"\n} # user_rita\n",
                   admin)
                  .body,
              kFailed1);
    // pete's entry read through the data store and posted back unchanged.
    const Reply users = Read("loadpath=local_users", admin);
    const std::string peteText = Evaluate(
        users.body,
        "const w = (n, o, d) => { const p = '  '.repeat(d); if (typeof o !== 'object') return p + n + ' = \"' + o + '\"\\n';"
        " let t = p + n + ' = {\\n'; for (const k of Object.keys(o)) if (k !== '_nodeName') t += w(k, o[k], d + 1);"
        " return t + p + '} # ' + n + '\\n'; };"
        "return w('user_pete', v.items.find(i => i._nodeName === 'user_pete'), 0)");
    ASSERT_NE(peteText.find("password_checksum = \"********\""), std::string::npos) << peteText;
    EXPECT_EQ(Post("loadpath=local_users&action=update", peteText, admin).body, "{success: true}");
    // quinn deleted: sessions, user_info and scheduled runs go.
    EXPECT_EQ(Post("loadpath=local_users&action=delete", "user_quinn = \"\"\n", admin).body, "{success: true}");
    EXPECT_EQ(Get("getservervalue?value=version", quinn).status, "401");
    // Her session's place is free: the new user logs in.
    EXPECT_EQ(Login("rita", "rita pass").status, "200");
    // The directory user changes their own e-mail address, and nothing else:
    // a post that also asks for another name is refused whole.
    EXPECT_EQ(Post("loadpath=ldap_users&action=update",
                   aliceNode + " = {\n  email = \"alice@e.test\"\n  dn = \"uid=boss\"\n} # " + aliceNode + "\n", alice)
                  .body,
              "{error: \"Update Failed\", errorCode: 1}\n");
    EXPECT_EQ(Post("loadpath=ldap_users&action=update",
                   aliceNode + " = {\n  email = \"alice@e.test\"\n} # " + aliceNode + "\n", alice)
                  .body,
              "{success: true}");
    // The realm goes with its groups.
    EXPECT_EQ(Post("loadpath=external_user_sources.ldap.realms&action=delete", "corp = \"\"\n", admin).body,
              "{success: true}");

    Restart();
    const Session admin2 = LoginAdmin();
    EXPECT_EQ(LoginPete().status, "200");  // the round trip kept pete's password
    EXPECT_EQ(Login("rita", "rita pass").status, "200");
    EXPECT_EQ(Login("quinn", kQuinnPassword).status, "401");
    EXPECT_EQ(Evaluate(Read("loadpath=roles", admin2).body, "return v.items.map(i => i._nodeName + ':' + i.label).join()"),
              "Sales:undefined,Ops:" + kAwkwardLabel + ",Temp:Temp");
    const std::string users2 = Read("loadpath=local_users", admin2).body;
    EXPECT_EQ(users2.find("Legacy"), std::string::npos) << users2;
    EXPECT_NE(users2.find("\"Sales\""), std::string::npos) << users2;
    EXPECT_EQ(users2.find("user_quinn"), std::string::npos) << users2;
    EXPECT_EQ(Evaluate(Read("loadpath=user_info", admin2).body, "return v.items.map(i => i._nodeName).sort().join()")
                  .find("user_quinn"),
              std::string::npos);
    EXPECT_EQ(Evaluate(Read("loadpath=ldap_users", admin2).body,
                       "const a = v.items.find(i => i._nodeName === '" + aliceNode + "'); return a.email + ' ' + a.dn"),
              "alice@e.test uid=alice,ou=people,dc=e,dc=test");
    EXPECT_EQ(Read("loadpath=groups", admin2).body.find("corp_staff"), std::string::npos);

    // What the settings files hold, as the settings reader reads them.
    std::unique_ptr<CfgNode> roles = SettingsFile("roles.cfg");
    ASSERT_TRUE(roles);
    EXPECT_EQ(roles->FindPath("roles.Ops.label", false)->Value(), kAwkwardLabel);
    EXPECT_EQ(roles->FindPath("roles.Legacy", false), nullptr);
    EXPECT_EQ(roles->FindPath("roles.Audit", false), nullptr);
    EXPECT_EQ(roles->FindPath("roles.Temp.label", false)->Value(), "Temp");
    std::unique_ptr<CfgNode> localUsers = SettingsFile("local_users.cfg");
    ASSERT_TRUE(localUsers);
    EXPECT_EQ(localUsers->FindPath("local_users.user_pete.password_checksum", false)->Value(), peteChecksum);
    EXPECT_EQ(localUsers->FindPath("local_users.user_pete.roles.0", false)->Value(), "Sales");
    EXPECT_EQ(localUsers->FindPath("local_users.user_pete.roles.1", false), nullptr);
    EXPECT_EQ(localUsers->FindPath("local_users.user_quinn", false), nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "settings" / "user_info" / "user_quinn.cfg"));
    std::unique_ptr<CfgNode> petesInfo = SettingsFile("user_info/user_pete.cfg");
    ASSERT_TRUE(petesInfo);
    EXPECT_EQ(petesInfo->FindPath("user_pete.roles.Legacy", false), nullptr);
    EXPECT_NE(petesInfo->FindPath("user_pete.roles.Sales", false), nullptr);
    std::unique_ptr<CfgNode> schedule = SettingsFile("schedule.cfg");
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->FindPath("schedule.run_quinn", false), nullptr);
    std::unique_ptr<CfgNode> groups = SettingsFile("groups.cfg");
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->FindPath("groups.corp_staff", false), nullptr);
    EXPECT_NE(groups->FindPath("groups.elsewhere_ops", false), nullptr);
}
