// The browser's data store writes of databases, log sources, preferences,
// alerts, archives and schedules on the real vmtally: a database created
// and filled from a local folder by a posted source, the administrator's
// own certificate served after a restart, the cloud account checked with
// the portal stand-in, refusals that change nothing, and every change read
// back after a restart through the data store and from the settings files.
//
// Users: the administrator "admin", pete (A, role Sales) and quinn (B).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/mg_password.h"
#include "e2e/ingested_web_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "settings/mg_password_verifier.h"
#include "support/cloud_portal_server.h"

using namespace web_e2e;

namespace {

constexpr const char* kOk = "{success: true}";
constexpr const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";
constexpr const char* kQuinnPassword = "quinn pass";

std::string Encoded(const char* password) {
    char* encoded = EncodePassword(password);
    std::string text = encoded ? encoded : "";
    free(encoded);
    return text;
}

class StoreHandlersE2E : public IngestedWebE2E {
protected:
    void SetUp() override {
        IngestedWebE2E::SetUp();
        if (HasFatalFailure()) return;
        const fs::path defaults = dir_ / "settings_default";
        char* checksum = MakePasswordChecksum(Encoded(kQuinnPassword).c_str(), 1000);
        Replace(defaults / "local_users.cfg", "} # local_users\n",
                "  user_quinn = {\n    username = \"quinn\"\n    b64username = \"cXVpbm4=\"\n"
                "    password_checksum = \"" + std::string(checksum) + "\"\n    roles = {\n      0 = \"Sales\"\n"
                "    } # roles\n  } # user_quinn\n} # local_users\n");
        free(checksum);
        Replace(defaults / "log_sources.cfg", "} # log_sources\n", "  templates = \"\"\n} # log_sources\n");
    }

    Reply Post(const std::string& query, const std::string& body, const Session& session) {
        const fs::path file = dir_ / "post.body";
        WriteFile(file, body);
        return Fetch("-H 'Cookie: " + session.cookies + "' -H 'X-CSRF-TOKEN: " + session.token +
                     "' --data-binary '@" + file.string() + "' '" + Https("mydatastore?" + query) + "'");
    }
    // A settings file as the settings reader takes it; the value at `path`
    // ("<missing>" when the file or the node is not there).
    std::string Stored(const std::string& file, const char* path) {
        auto holder = std::make_unique<CfgNode>("holder", "");
        const std::string name = (dir_ / "settings" / file).string();
        if (!ReadCfgTree_FromFile(holder.get(), name.c_str())) return "<missing>";
        const CfgNode* node = holder->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }
    // The data store's reply for `loadpath`, one value picked by python3.
    std::string Read(const Session& session, const std::string& loadpath, const std::string& expression) {
        // The reply is an object literal: its member names are made JSON.
        const std::string body = Get("mydatastore?loadpath=" + loadpath, session).body;
        const fs::path file = dir_ / "store.js";
        WriteFile(file, body);
        const std::string json = Shell("node -e 'const fs = require(\"fs\"); process.stdout.write(JSON.stringify("
                                       "eval(\"(\" + fs.readFileSync(process.argv[1], \"utf8\") + \")\")))' '" +
                                       file.string() + "' 2>&1");
        return Json(json, expression);
    }
    void Restart() {
        StopServer();
        StartServer();
    }
    std::string LinesOf(const Session& session, const std::string& database) {
        return Json(Poll(session, "databaseOverview=1").body,
                    "[i['total_lines'] for i in j['databaseOverview']['items'] if i['name']=='" + database + "']");
    }
};

// The shipped definition of "default", renamed.
std::string DatabaseText(const fs::path& defaults, const std::string& name, const std::string& label) {
    std::string text = ReadFile(defaults / "databases" / "default.cfg");
    text.replace(0, text.find('\n'), name + " = {");
    text.replace(text.rfind("} # default"), strlen("} # default"), "} # " + name);
    text.replace(text.find("label = \"Default\""), strlen("label = \"Default\""), "label = \"" + label + "\"");
    return text;
}

}  // namespace

TEST_F(StoreHandlersE2E, DatabasesAndLogSourcesFromTheBrowser) {
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");
    const fs::path defaults = dir_ / "settings_default";
    const fs::path folder = dir_ / "web_logs";
    fs::create_directories(folder);
    logs_ = folder;
    const uint64_t lines = DropLog("web_1.log");

    // Refused: users, names that are paths, the plain "log_sources" place.
    const auto before = SettingsFiles();
    EXPECT_EQ(Post("loadpath=databases&action=add", DatabaseText(defaults, "webdb", "Web"), pete).body, kFailed1);
    for (const char* name : {"a..b", "x/y"})
        EXPECT_EQ(Post("loadpath=databases&action=add",
                       std::string("\"") + name + "\" = {\n  label = \"P\"\n} # " + name + "\n", admin)
                      .body,
                  kFailed1)
            << name;
    EXPECT_EQ(Post("loadpath=databases&action=delete", std::string(48, 'd') + " = \"\"\n", admin).body, kFailed1);
    EXPECT_EQ(Post("loadpath=log_sources&action=delete", "assigned_folder = \"\"\n", admin).body, kFailed1);
    EXPECT_TRUE(SettingsFiles() == before);

    // Created, loaded and filled by a posted folder source.
    ASSERT_EQ(Post("loadpath=databases&action=add", DatabaseText(defaults, "webdb", "Web"), admin).body, kOk)
        << Journal();
    const std::string source = "assigned_web = {\n  label = \"Web folder\"\n  database = \"webdb\"\n"
                               "  state = \"enable\"\n  type = \"hfp\"\n  dirname = \"" + folder.string() +
                               "\"\n  filename = \"*.log\"\n  post = \"rename\"\n} # assigned_web\n";
    ASSERT_EQ(Post("loadpath=log_sources.assigned&action=add", source, admin).body, kOk) << Journal();
    std::string overview;
    ASSERT_TRUE(WaitFor([&] { return (overview = LinesOf(admin, "webdb")) == "[" + std::to_string(lines) + "]\n"; },
                        kStartTimeoutMs))
        << overview << Journal();
    // A role names it; its label changes, its data stays.
    ASSERT_EQ(Post("loadpath=roles&action=add",
                   "Web = {\n  label = \"Web\"\n  databaseMap = {\n    webdb = \"0\"\n  } # databaseMap\n"
                   "  databases = {\n    0 = {\n      database = \"webdb\"\n    } # 0\n  } # databases\n} # Web\n",
                   admin)
                  .body,
              kOk);
    EXPECT_EQ(Post("loadpath=databases&action=update", DatabaseText(defaults, "webdb", "Web two"), admin).body, kOk)
        << Journal();
    // A source changes while it is unloaded, as the browser does it.
    ASSERT_EQ(Get("unloadlogsource?logsource=assigned_web", admin).status, "200");
    std::string status;
    ASSERT_TRUE(WaitFor([&] {
        return (status = Read(admin, "log_sources.assigned",
                              "[i['status'] for i in j['items'] if i['_nodeName'] == 'assigned_web']")) ==
               "[\"unloaded\"]\n";
    }, kStartTimeoutMs)) << status;
    // Its state word as stored now, posted back unchanged.
    std::string state = Read(admin, "log_sources.assigned",
                             "[i['state'] for i in j['items'] if i['_nodeName'] == 'assigned_web'][0]");
    ASSERT_GT(state.size(), 3u) << state;
    state = state.substr(1, state.size() - 3);
    EXPECT_EQ(Post("loadpath=log_sources.assigned&action=update",
                   "assigned_web = {\n  label = \"Web folder two\"\n  database = \"webdb\"\n  state = \"" + state +
                   "\"\n"
                   "  type = \"hfp\"\n  dirname = \"" + folder.string() + "\"\n  filename = \"*.log\"\n"
                   "  post = \"rename\"\n} # assigned_web\n",
                   admin)
                  .body,
              kOk)
        << Journal();
    // Templates for the MG link: added, changed, deleted.
    const auto templ = [](const char* label, const char* extra = "") {
        return std::string("templates = {\n  tpl_web = {\n    label = \"") + label + "\"\n" + extra +
               "    database = \"webdb\"\n    state = \"enable\"\n    type = \"mgp\"\n    facility = \"f\"\n"
               "    ipaddr = \"10.0.0.9\"\n    proxy = \"p\"\n    serial = \"s1\"\n  } # tpl_web\n"
               "} # templates\n";
    };
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=add", templ("Tpl"), admin).body, kOk) << Journal();
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=update", templ("Tpl two", "    match_order = \"0\"\n"), admin).body, kOk)
        << Journal();
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.templates.tpl_web.label"), "Tpl two");
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=delete", templ("Tpl two", "    match_order = \"0\"\n"), admin).body, kOk)
        << Journal();
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.templates.tpl_web"), "<missing>");

    Restart();
    const Session admin2 = LoginAdmin();
    ASSERT_TRUE(WaitFor([&] { return (overview = LinesOf(admin2, "webdb")) == "[" + std::to_string(lines) + "]\n"; },
                        kStartTimeoutMs))
        << overview;
    EXPECT_EQ(Read(admin2, "databases", "[i['label'] for i in j['items'] if i['_nodeName'] == 'webdb']"),
              "[\"Web two\"]\n");
    EXPECT_EQ(Stored("databases/webdb.cfg", "webdb.label"), "Web two");
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.assigned.assigned_web.label"), "Web folder two");
    // Deleted: gone from every role, its source with it.
    EXPECT_EQ(Post("loadpath=log_sources.assigned&action=delete", "assigned_web = \"\"\n", admin2).body, kOk);
    EXPECT_EQ(Post("loadpath=databases&action=delete", "webdb = \"\"\n", admin2).body, kOk) << Journal();
    // An unknown one: nothing started, the roles cleaned all the same.
    EXPECT_EQ(Post("loadpath=databases&action=delete", "nosuch = \"\"\n", admin2).body, kFailed1);
    Restart();
    const Session admin3 = LoginAdmin();
    EXPECT_EQ(Read(admin3, "databases", "[i['_nodeName'] for i in j['items']]"), "[\"default\"]\n");
    EXPECT_EQ(Read(admin3, "roles", "[i['_nodeName'] for i in j['items'] if 'webdb' in json.dumps(i)]"), "[]\n");
    EXPECT_EQ(ReadFile(dir_ / "settings" / "roles.cfg").find("webdb"), std::string::npos);
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.assigned.assigned_web"), "<missing>");
    const std::string audit = AuditLog();
    for (const char* entry : {"DBM001 - Database Web ( webdb ) added by User admin",
                              "DBM002 - Database Web two ( webdb ) changed by User admin",
                              "DBM003 - Database Web two ( webdb ) deleted by User admin",
                              "DBM006 - Database/log source Web folder ( assigned_web ) added by User admin",
                              "DBM007 - Database/log source Web folder two ( assigned_web ) changed by User admin",
                              "DBM008 - Database/log source Web folder two ( assigned_web ) deleted by User admin"})
        EXPECT_NE(audit.find(entry), std::string::npos) << entry << "\n" << audit;
    EXPECT_EQ(audit.find("( nosuch ) deleted"), std::string::npos);
}
