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

// Replies are compared byte for byte as whole bodies, so the endings matter: the success text has
// no line break after it, while the refusal text below ends in one.
constexpr const char* kOk = "{success: true}";
constexpr const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";
constexpr const char* kQuinnPassword = "quinn pass";

// The buffer from EncodePassword belongs to the caller and is released with free, so its text is
// copied first; a null result becomes an empty string. The same password must give the same text
// on each call, because the cloud test compares a fresh encoding with the stored one.
std::string Encoded(const char* password) {
    char* encoded = EncodePassword(password);
    std::string text = encoded ? encoded : "";
    free(encoded);
    return text;
}

// SetUp edits only the default settings and leaves the server stopped, so a test can change more
// defaults before it calls StartServer, which is when the server takes them over. After that a
// test writes with Post and checks the result from two sides: Read asks the running server, Stored
// parses the file on disk.
class StoreHandlersE2E : public IngestedWebE2E {
protected:
    void SetUp() override {
        IngestedWebE2E::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function. Without this
        // check the edits below would run on a program directory that may not have been laid out.
        if (HasFatalFailure()) return;
        const fs::path defaults = dir_ / "settings_default";
        // The checksum is taken over the encoded password, not the plain one, because the encoded
        // form is what Login sends.
        char* checksum = MakePasswordChecksum(Encoded(kQuinnPassword).c_str(), 1000);
        // The closing line of local_users serves as the anchor: quinn's node is put in front of it
        // and the line itself is written back, so the new user becomes the last child of the
        // block.
        Replace(defaults / "local_users.cfg", "} # local_users\n",
                "  user_quinn = {\n    username = \"quinn\"\n    b64username = \"cXVpbm4=\"\n"
                "    password_checksum = \"" + std::string(checksum) + "\"\n    roles = {\n      0 = \"Sales\"\n"
                "    } # roles\n  } # user_quinn\n} # local_users\n");
        free(checksum);
        // Gives log_sources an empty templates value, the place that the later posts to
        // log_sources.templates address.
        Replace(defaults / "log_sources.cfg", "} # log_sources\n", "  templates = \"\"\n} # log_sources\n");
    }

    // The body travels through a file, so the quotes in settings text never meet the shell, and
    // --data-binary keeps the line breaks that curl's plain --data would strip from a file. The
    // query stands inside single quotes because its & would otherwise end the shell command, so it
    // must not hold a single quote itself. Every call overwrites the same post.body.
    Reply Post(const std::string& query, const std::string& body, const Session& session) {
        const fs::path file = dir_ / "post.body";
        WriteFile(file, body);
        return Fetch("-H 'Cookie: " + session.cookies + "' -H 'X-CSRF-TOKEN: " + session.token +
                     "' --data-binary '@" + file.string() + "' '" + Https("mydatastore?" + query) + "'");
    }
    // A settings file as the settings reader takes it; the value at `path`
    // ("<missing>" when the file or the node is not there).
    std::string Stored(const std::string& file, const char* path) {
        // The file's top node is read in as a child of this holder, so a path starts with that
        // node's own name, as in "webdb.label" for databases/webdb.cfg. The holder lives until the
        // returned string has been built from the node's value.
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
        // The parentheses around the text make eval take the braces as an object literal and not
        // as a block. With -e there is no script name in the arguments, so the file is argv[1]. An
        // error from node is sent to standard output too, and so ends up in the text handed on
        // instead of being lost.
        const std::string json = Shell("node -e 'const fs = require(\"fs\"); process.stdout.write(JSON.stringify("
                                       "eval(\"(\" + fs.readFileSync(process.argv[1], \"utf8\") + \")\")))' '" +
                                       file.string() + "' 2>&1");
        return Json(json, expression);
    }
    // StopServer expects exit code 0 and StartServer returns once the index page answers, so
    // settings read afterwards were loaded from disk by a new process. The tests log in again
    // after each restart instead of reusing an earlier session.
    void Restart() {
        StopServer();
        StartServer();
    }
};

// The shipped definition of "default", renamed.
std::string DatabaseText(const fs::path& defaults, const std::string& name, const std::string& label) {
    // Three places carry the name or label: the first line, the last closing remark and the label.
    // For "webdb" and "Web" the text then opens with "webdb = {", ends in "} # webdb" and holds
    // label = "Web". If the closing remark or the label is not found, replace throws
    // std::out_of_range, so a half-renamed text is never posted.
    std::string text = ReadFile(defaults / "databases" / "default.cfg");
    text.replace(0, text.find('\n'), name + " = {");
    // Searched from the end, so that the closing remark of the outermost node is the one replaced.
    text.replace(text.rfind("} # default"), strlen("} # default"), "} # " + name);
    text.replace(text.find("label = \"Default\""), strlen("label = \"Default\""), "label = \"" + label + "\"");
    return text;
}

}  // namespace

// Follows one database, webdb, from creation through filling, relabelling and deletion, with a
// restart after the changes and another after the deletes. Steps that later ones build on use
// ASSERT, so a failure there stops the test instead of causing a string of misleading ones.
TEST_F(StoreHandlersE2E, DatabasesAndLogSourcesFromTheBrowser) {
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");
    const fs::path defaults = dir_ / "settings_default";
    const fs::path folder = dir_ / "web_logs";
    fs::create_directories(folder);
    // Has to be set before DropLog, since the posted source reads this folder and the number of
    // lines dropped is the count that webdb must show later.
    logs_ = folder;
    const uint64_t lines = DropLog("web_1.log");

    // Refused: users, names that are paths, the plain "log_sources" place.
    const auto before = SettingsFiles();
    // The administrator posts this same text successfully further down, so the refusal here rests
    // on the user and not on the content.
    EXPECT_EQ(Post("loadpath=databases&action=add", DatabaseText(defaults, "webdb", "Web"), pete).body, kFailed1);
    // A database keeps its settings in a file named after it, such as databases/webdb.cfg, so dots
    // or a slash in the name would become part of a path.
    for (const char* name : {"a..b", "x/y"})
        EXPECT_EQ(Post("loadpath=databases&action=add",
                       std::string("\"") + name + "\" = {\n  label = \"P\"\n} # " + name + "\n", admin)
                      .body,
                  kFailed1)
            << name;
    EXPECT_EQ(Post("loadpath=databases&action=delete", std::string(48, 'd') + " = \"\"\n", admin).body, kFailed1);
    EXPECT_EQ(Post("loadpath=log_sources&action=delete", "assigned_folder = \"\"\n", admin).body, kFailed1);
    // Compares path and text of the settings files with the snapshot, so a file that was added,
    // removed or altered by a refused post shows up. Comparing inside EXPECT_TRUE keeps a failure
    // from printing all their contents.
    EXPECT_TRUE(SettingsFiles() == before);

    // Created, loaded and filled by a posted folder source.
    ASSERT_EQ(Post("loadpath=databases&action=add", DatabaseText(defaults, "webdb", "Web"), admin).body, kOk)
        << Journal();
    const std::string source = "assigned_web = {\n  label = \"Web folder\"\n  database = \"webdb\"\n"
                               "  state = \"enable\"\n  type = \"hfp\"\n  dirname = \"" + folder.string() +
                               "\"\n  filename = \"*.log\"\n  post = \"rename\"\n} # assigned_web\n";
    ASSERT_EQ(Post("loadpath=log_sources.assigned&action=add", source, admin).body, kOk) << Journal();
    std::string overview;
    // Polls until the count equals the dropped lines exactly; for 120 lines the awaited text is
    // "[120]" and a line break. The assignment inside the lambda keeps the last answer for the
    // failure message.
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
    // The whole definition is posted again with only the label different. That the data stays is
    // proved by the line count after the restart.
    EXPECT_EQ(Post("loadpath=databases&action=update", DatabaseText(defaults, "webdb", "Web two"), admin).body, kOk)
        << Journal();
    // A source changes while it is unloaded, as the browser does it.
    ASSERT_EQ(Get("unloadlogsource?logsource=assigned_web", admin).status, "200");
    std::string status;
    // Status 200 only answers the request. The update below must wait until the source itself
    // reports "unloaded", because it is meant to change a source that is not running.
    ASSERT_TRUE(WaitFor([&] {
        return (status = Read(admin, "log_sources.assigned",
                              "[i['status'] for i in j['items'] if i['_nodeName'] == 'assigned_web']")) ==
               "[\"unloaded\"]\n";
    }, kStartTimeoutMs)) << status;
    // Its state word as stored now, posted back unchanged.
    std::string state = Read(admin, "log_sources.assigned",
                             "[i['state'] for i in j['items'] if i['_nodeName'] == 'assigned_web'][0]");
    // Two quotes and a line break make three characters, so anything longer holds a real word. The
    // check also keeps the subtraction below from wrapping around on a short reply.
    ASSERT_GT(state.size(), 3u) << state;
    // Cuts the opening quote and the closing quote with its line break: a reply of "enable" in
    // quotes plus the break has 9 characters, and 6 of them starting at index 1 give enable.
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
        // The text repeats the outer templates node although the loadpath already ends in it. The
        // optional extra lines go in after the label, and the delete sends the full entry, unlike
        // the deletes of sources and databases, which send just a name with an empty value.
        return std::string("templates = {\n  tpl_web = {\n    label = \"") + label + "\"\n" + extra +
               "    database = \"webdb\"\n    state = \"enable\"\n    type = \"mgp\"\n    facility = \"f\"\n"
               "    ipaddr = \"10.0.0.9\"\n    proxy = \"p\"\n    serial = \"s1\"\n  } # tpl_web\n"
               "} # templates\n";
    };
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=add", templ("Tpl"), admin).body, kOk) << Journal();
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=update", templ("Tpl two", "    match_order = \"0\"\n"), admin).body, kOk)
        << Journal();
    // Read without waiting, so the change has to be on disk by the time the reply arrives.
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.templates.tpl_web.label"), "Tpl two");
    EXPECT_EQ(Post("loadpath=log_sources.templates&action=delete", templ("Tpl two", "    match_order = \"0\"\n"), admin).body, kOk)
        << Journal();
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.templates.tpl_web"), "<missing>");

    Restart();
    const Session admin2 = LoginAdmin();
    // The same count as before the restart: the lines must neither be lost nor be read in from the
    // folder a second time.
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
    // Dumping the whole role to text finds webdb at any depth, in databaseMap as well as in the
    // databases list. The role Web need not disappear; what must be gone is its mention of the
    // database.
    EXPECT_EQ(Read(admin3, "roles", "[i['_nodeName'] for i in j['items'] if 'webdb' in json.dumps(i)]"), "[]\n");
    EXPECT_EQ(ReadFile(dir_ / "settings" / "roles.cfg").find("webdb"), std::string::npos);
    EXPECT_EQ(Stored("log_sources.cfg", "log_sources.assigned.assigned_web"), "<missing>");
    const std::string audit = AuditLog();
    // The labels show which state an entry records: "Web" for the adding, and already "Web two"
    // for the change and the later delete.
    for (const char* entry : {"DBM001 - Database Web ( webdb ) added by User admin",
                              "DBM002 - Database Web two ( webdb ) changed by User admin",
                              "DBM003 - Database Web two ( webdb ) deleted by User admin",
                              "DBM006 - Database/log source Web folder ( assigned_web ) added by User admin",
                              "DBM007 - Database/log source Web folder two ( assigned_web ) changed by User admin",
                              "DBM008 - Database/log source Web folder two ( assigned_web ) deleted by User admin"})
        EXPECT_NE(audit.find(entry), std::string::npos) << entry << "\n" << audit;
    // A refused delete must leave no trace in the audit log either.
    EXPECT_EQ(audit.find("( nosuch ) deleted"), std::string::npos);
}

namespace {

// Settings text of the data store's items (an object literal), written by
// node: leaves as `name = "value"`, members as nested nodes; secrets come
// as the placeholder.
constexpr const char* kItemsToText =
    "const fs = require('fs'); const v = eval('(' + fs.readFileSync(process.argv[1], 'utf8') + ')');"
    "const q = s => String(s).replace(/\\\\/g, '\\\\\\\\').replace(/\"/g, '\\\\\"');"
    "const w = (n, o, d) => { const p = '  '.repeat(d);"
    " if (typeof o !== 'object' || o === null) return p + n + ' = \"' + q(o) + '\"\\n';"
    " const keys = Object.keys(o).filter(k => k !== '_nodeName');"
    " if (keys.length === 1 && keys[0] === '_nodeValue') return p + n + ' = \"' + q(o._nodeValue) + '\"\\n';"
    " let t = p + n + ' = {\\n'; for (const k of keys) t += w(k, o[k], d + 1); return t + p + '} # ' + n + '\\n'; };"
    "process.stdout.write(v.items.map(i => w(i._nodeName, i, 0)).join(''))";

}  // namespace

// The portal account, the stored secrets and the certificate pair are prepared before the server
// starts. Then come posts that must change nothing, then the accepted ones, and after the restart
// their results are read back. The order matters, as the refusal block expects no custom
// certificate and no second journal directory yet.
TEST_F(StoreHandlersE2E, PreferencesAreCheckedWholeAndSurviveARestart) {
    CloudPortalServer portal;
    ASSERT_TRUE(portal.Start()) << portal.Error();
    ASSERT_TRUE(portal.SetHours("api", "secret", {}));
    fs::create_directories(Ssl());
    fs::copy_file(portal.CaFile(), Ssl() / "ca-bundle.crt");
    const fs::path defaults = dir_ / "settings_default";
    // Differs from the password posted later, so finding the encoded "secret" on disk at the end
    // proves that the post replaced it.
    const std::string oldCloud = Encoded("old secret");
    Replace(defaults / "preferences.cfg", "hostname = \"logs.cloud-portal.example\"\n    username = \"\"\n    password = \"\"",
            "hostname = \"" + portal.HostName() + "\"\n    username = \"api\"\n    password = \"" + oldCloud + "\"");
    // The anchor runs through the closing remark, which ties the two empty values to the primary
    // mail server. The secret set here must survive the later post that carries only a placeholder
    // for it.
    Replace(defaults / "preferences.cfg", "      username = \"\"\n      password = \"\"\n    } # primary",
            "      username = \"mail\"\n      password = \"smtp-secret\"\n    } # primary");
    // The administrator's own pair, made by the openssl tool.
    const fs::path certs = dir_ / "certs";
    fs::create_directories(certs);
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -days 2 -nodes -subj '/CN=own.example' "
                    "-addext 'subjectAltName=IP:127.0.0.1' -keyout '" + (certs / "own.key").string() + "' -out '" +
                    (certs / "own.cert").string() + "' >/dev/null 2>&1 && echo ok"),
              "ok\n");
    // Sets the mode outright, whatever openssl chose, so that the owner-only rights checked later
    // cannot simply have been copied from the source file.
    fs::permissions(certs / "own.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");
    // Taken before any post. The ssl section sends "********" in its place, and the stored value
    // must still be this one at the end.
    const std::string keyPassword = Stored("preferences.cfg", "preferences.protocols.http.ssl.password");
    const std::string journal2 = (dir_ / "journal2").string();
    const std::string ssl = "ssl = {\n  mode = \"enable\"\n  port = \"" + std::to_string(httpsPort_) +
                            "\"\n  password = \"********\"\n  use_default_cert = \"false\"\n  cert_file = \"" +
                            (certs / "own.cert").string() + "\"\n  key_file = \"" + (certs / "own.key").string() +
                            "\"\n  ssl_v2 = \"false\"\n  ssl_v3 = \"false\"\n  tls_v1 = \"true\"\n} # ssl\n";
    // Takes the password already encoded. No hostname is posted, so the portal's name written into
    // the defaults has to stay in force for the check and the download.
    const auto cloud = [&](const std::string& password) {
        return "cloud_download = {\n  enable = \"true\"\n  username = \"api\"\n  password = \"" + password +
               "\"\n  directory = \"" + logs_.string() + "\"\n  frequency = {\n    start = \"1\"\n"
               "    type = \"minute\"\n    every = \"1\"\n  } # frequency\n} # cloud_download\n";
    };

    // Refused, each changing nothing on disk, in the running roots or in the audit log.
    {
        // Both snapshots are taken after the logins, so that whatever a login records is already
        // included.
        const auto before = SettingsFiles();
        const std::string audit = AuditLog();
        struct Case {
            std::string query;
            std::string body;
            const Session* session;
        };
        // In order: a user who may not change preferences; an http port and then an mgp port equal
        // to the https port in use; a valid journal path together with an archive path of 600
        // characters; a wrong cloud password; and log hours whose minimum count of 60 lies above
        // both the target of 8 and the maximum of 50.
        const Case kRefused[] = {
            {"loadpath=preferences&action=update", "server = {\n  session_limit = \"1\"\n} # server\n", &pete},
            {"loadpath=preferences.protocols.http&action=update", "port = \"" + std::to_string(httpsPort_) + "\"\n",
             &admin},
            {"loadpath=preferences.protocols.mgp&action=update", "port = \"" + std::to_string(httpsPort_) + "\"\n",
             &admin},
            {"loadpath=preferences&action=update",
             "paths = {\n  journal = \"" + journal2 + "\"\n  archive = \"/" + std::string(599, 'a') + "\"\n} # paths\n",
             &admin},
            {"loadpath=preferences&action=update", cloud(Encoded("wrong")), &admin},
            {"loadpath=preferences.log.processing&action=update",
             "log_hours_in_memory = {\n  log_table_min_age = \"120\"\n  log_table_min_count = \"60\"\n"
             "  log_table_target_count = \"8\"\n  log_table_max_count = \"50\"\n} # log_hours_in_memory\n",
             &admin},
        };
        for (const Case& c : kRefused) {
            SCOPED_TRACE(c.query + " " + c.body.substr(0, 40));
            EXPECT_EQ(Post(c.query, c.body, *c.session).body, kFailed1);
        }
        EXPECT_TRUE(SettingsFiles() == before);
        EXPECT_EQ(AuditLog(), audit);
        // The journal path in the fourth case was valid by itself, so a missing directory shows
        // that the post was refused as a whole and not applied up to its bad part.
        EXPECT_FALSE(fs::exists(journal2));
        EXPECT_FALSE(fs::exists(Ssl() / "custom.cert"));
    }

    // The own pair is checked and installed; deleting the section is refused and leaves it.
    ASSERT_EQ(Post("loadpath=preferences.protocols.http&action=update", ssl, admin).body, kOk) << Journal();
    EXPECT_EQ(ReadFile(Ssl() / "custom.cert"), ReadFile(certs / "own.cert"));
    EXPECT_EQ(ReadFile(Ssl() / "custom.key"), ReadFile(certs / "own.key"));
    EXPECT_EQ(fs::status(Ssl() / "custom.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the installed key is the server's alone, though its source was readable by all";
    EXPECT_EQ(Post("loadpath=preferences&action=delete", "protocols = \"\"\n", admin).body, kFailed1);
    EXPECT_TRUE(fs::exists(Ssl() / "custom.cert") && fs::exists(Ssl() / "custom.key"));
    EXPECT_EQ(Stored("preferences.cfg", "preferences.protocols.http.ssl.use_default_cert"), "false");
    // The journal moves.
    ASSERT_EQ(Post("loadpath=preferences.paths&action=update", "journal = \"" + journal2 + "\"\n", admin).body, kOk);
    // The directory is tested first because iterating over a missing one throws. The name prefix
    // matters because the audit log may be written here too, and that would not prove that the
    // journal moved.
    EXPECT_TRUE(WaitFor([&] {
        if (!fs::exists(journal2)) return false;
        for (const auto& entry : fs::directory_iterator(journal2))
            if (entry.path().filename().string().rfind("journal_", 0) == 0) return true;
        return false;
    }, kStartTimeoutMs));
    // The cloud account is checked with the portal, and the download runs.
    portal.ClearRequests();
    ASSERT_EQ(Post("loadpath=preferences&action=update", cloud(Encoded("secret")), admin).body, kOk) << Journal();
    // The list was cleared just before the post, so requests from the refused account do not
    // count. One request could be the account check alone; a second one is the sign that the
    // download ran.
    EXPECT_TRUE(WaitFor([&] { return portal.Requests().size() >= 2; }, kStartTimeoutMs));
    // The audit log off and on again; the log hours within their order.
    for (const char* on : {"false", "true"})
        EXPECT_EQ(Post("loadpath=preferences&action=update",
                       std::string("system_event_log = {\n  enable_audit_log = \"") + on +
                           "\"\n  directory = \"\"\n} # system_event_log\n",
                       admin)
                      .body,
                  kOk);
    // The counts now rise in order, 2 for the minimum, 9 for the target and 40 for the maximum,
    // unlike the refused set above.
    EXPECT_EQ(Post("loadpath=preferences.log.processing&action=update",
                   "log_hours_in_memory = {\n  log_table_min_age = \"60\"\n  log_table_min_count = \"2\"\n"
                   "  log_table_target_count = \"9\"\n  log_table_max_count = \"40\"\n} # log_hours_in_memory\n",
                   admin)
                  .body,
              kOk);
    // Everything read through the data store and posted back as it came.
    const fs::path read = dir_ / "preferences.js";
    WriteFile(read, Get("mydatastore?loadpath=preferences", admin).body);
    // The script holds both kinds of quotes, so it reaches node through a here-document. The
    // quoted marker keeps the shell from expanding anything in it.
    const std::string text = Shell("node -e \"$(cat <<'JS'\n" + std::string(kItemsToText) + "\nJS\n)\" '" +
                                   read.string() + "' 2>&1");
    // Without a placeholder in the text, posting it back would not show that placeholders leave
    // the stored secrets alone.
    ASSERT_NE(text.find("password = \"********\""), std::string::npos) << text;
    EXPECT_EQ(Post("loadpath=preferences&action=update", text, admin).body, kOk) << text << Journal();
    // The placeholder was posted for this secret and the next, yet the real values must still be
    // on disk.
    EXPECT_EQ(Stored("preferences.cfg", "preferences.smtp_server.primary.password"), "smtp-secret");
    EXPECT_EQ(Stored("preferences.cfg", "preferences.cloud_download.password"), Encoded("secret"));

    // Starts although the certificate has changed, since StartServer probes with -k and accepts
    // whichever pair is served.
    Restart();
    // The own certificate is served.
    EXPECT_NE(Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort_) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -subject")
                  .find("own.example"),
              std::string::npos);
    // curl of this fixture trusts the pair it finds as the default one.
    fs::copy_file(certs / "own.cert", Ssl() / "default.cert", fs::copy_options::overwrite_existing);
    const Session admin2 = LoginAdmin();
    ASSERT_EQ(admin2.status, "200");
    // The data store gives the flag as a boolean where the file holds the word "false", and the
    // password again as the placeholder. The Python tuple comes out as an inner JSON list.
    EXPECT_EQ(Read(admin2, "preferences",
                   "[(i['http']['ssl']['use_default_cert'], i['http']['ssl']['password']) for i in j['items'] "
                   "if i['_nodeName'] == 'protocols']"),
              "[[false, \"********\"]]\n");
    EXPECT_EQ(Read(admin2, "preferences.cloud_download", "[i.get('_nodeValue') for i in j['items'] if i['_nodeName'] == 'enable']"),
              "[true]\n");
    // The path was posted without a slash at the end and is stored with one.
    EXPECT_EQ(Stored("preferences.cfg", "preferences.paths.journal"), journal2 + "/");
    EXPECT_EQ(Stored("preferences.cfg", "preferences.log.processing.log_hours_in_memory.log_table_target_count"), "9");
    EXPECT_EQ(Stored("preferences.cfg", "preferences.system_event_log.enable_audit_log"), "true");
    EXPECT_EQ(Stored("preferences.cfg", "preferences.protocols.http.ssl.password"), keyPassword);
    // An audit log without a directory of its own follows the journal.
    const std::string audit = AuditLog() + ReadFile(fs::path(journal2) / "vmtaudit.log");
    // The journal directory changed midway, so an entry may lie in either audit file; the two are
    // searched as one text.
    for (const char* entry : {"ADM011 - Admin admin ( user_admin ) changed the Journal directory",
                              "ADM008 - Admin admin ( user_admin ) disabled Audit logging",
                              "ADM009 - Admin admin ( user_admin ) enabled Audit logging"})
        EXPECT_NE(audit.find(entry), std::string::npos) << entry << "\n" << audit;
}

// Archives and schedule entries are given different owners before the start, so that pete's posts
// can be tried on his own entries and on quinn's.
TEST_F(StoreHandlersE2E, AlertsArchivesAndSchedulesKeepToTheirOwners) {
    const fs::path defaults = dir_ / "settings_default";
    const fs::path reports = dir_ / "archived";
    fs::create_directories(reports);
    // Real files, so that a delete can be seen on disk and not just in the settings.
    for (const char* file : {"p1.csv", "p2.csv", "q1.csv"}) WriteFile(reports / file, "x\n");
    WriteFile(defaults / "archives.cfg",
              "archives = {\n  guids = {\n"
              "    p1 = {\n      user = \"user_pete\"\n      location = \"" + (reports / "p1.csv").string() + "\"\n    } # p1\n"
              "    p2 = {\n      user = \"user_pete\"\n      location = \"" + (reports / "p2.csv").string() + "\"\n    } # p2\n"
              "    q1 = {\n      user = \"user_quinn\"\n      location = \"" + (reports / "q1.csv").string() + "\"\n    } # q1\n"
              "  } # guids\n} # archives\n");
    // The event is disabled so that the scheduler has no cause to run it while the test handles
    // it.
    WriteFile(defaults / "schedule.cfg",
              "schedule = {\n  run_quinn = {\n    type = \"report\"\n    report = \"_report_1\"\n    user = \"user_quinn\"\n"
              "    role = \"Sales\"\n    database = \"default\"\n    enabled = \"false\"\n  } # run_quinn\n} # schedule\n");
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");

    // Alerts are the administrator's; a change is audited.
    EXPECT_EQ(Post("loadpath=alert_resources&action=update", "disk = {\n  type = \"disk_storage\"\n} # disk\n", pete).body,
              kFailed1);
    EXPECT_EQ(Post("loadpath=alert_resources&action=update",
                   "web_disk = {\n  type = \"disk_storage\"\n  soft_limit = \"80\"\n} # web_disk\n", admin)
                  .body,
              kOk);
    // A's delete together with B's entry deletes nothing; A's own goes with its file.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  p1 = \"\"\n  q1 = \"\"\n} # sel\n", pete).body,
              kFailed1);
    // p1 stood before q1 in the post, so a handler that deleted while still checking would already
    // have removed p1.csv. Both files and the entry must still be there.
    EXPECT_TRUE(fs::exists(reports / "p1.csv") && fs::exists(reports / "q1.csv"));
    EXPECT_EQ(Stored("archives.cfg", "archives.guids.p1.user"), "user_pete");
    // The outer name sel is just a wrapper; its members are the entries to delete.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  p1 = \"\"\n} # sel\n", pete).body, kOk);
    EXPECT_FALSE(fs::exists(reports / "p1.csv"));
    // A's events: refused with another's role, user or type, or on another's or a built-in event.
    const auto event = [](const char* name, const char* type, const char* role, const char* user) {
        return std::string(name) + " = {\n  type = \"" + type + "\"\n  report = \"_report_1\"\n  user = \"" + user +
               "\"\n  role = \"" + role + "\"\n  database = \"default\"\n  enabled = \"false\"\n"
               "  frequency = {\n    type = \"day\"\n    day = {\n      0 = \"Last\"\n      1 = \"07\"\n"
               "    } # day\n  } # frequency\n} # " + name + "\n";
    };
    struct Case {
        const char* action;
        std::string body;
    };
    // The first two differ from an acceptable event in one field, the role or the type. The others
    // aim at quinn's event, and at schedule_cleanup_webapi, which the schedule file written above
    // does not contain and which must still exist after the restart.
    const Case kRefused[] = {
        {"add", event("mine", "report", "_admin", "user_pete")},
        {"add", event("mine", "expire_database", "Sales", "user_pete")},
        {"update", event("run_quinn", "report", "Sales", "user_pete")},
        {"delete", "run_quinn = \"\"\n"},
        {"delete", "schedule_cleanup_webapi = \"\"\n"},
    };
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Post(std::string("loadpath=schedule&action=") + c.action, c.body, pete).body, kFailed1);
    }
    // Naming another user in a new event is not refused: the post succeeds, and the stored owner
    // must be user_pete, the one who sent it.
    EXPECT_EQ(Post("loadpath=schedule&action=add", event("mine", "report", "Sales", "user_quinn"), pete).body, kOk);
    // The administrator may.
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "run_quinn = \"\"\n", admin).body, kOk);

    Restart();
    const Session admin2 = LoginAdmin();
    // Sorted, so the check does not depend on the order of the reply. Of the three entries just p1
    // is gone.
    EXPECT_EQ(Read(admin2, "archives.guids", "sorted(i['_nodeName'] for i in j['items'])"), "[\"p2\", \"q1\"]\n");
    EXPECT_EQ(Stored("schedule.cfg", "schedule.mine.user"), "user_pete");
    // Days are stored as numbers: the posted "Last" becomes -1, and "07" below loses its leading
    // zero.
    EXPECT_EQ(Stored("schedule.cfg", "schedule.mine.frequency.day.0"), "-1");
    EXPECT_EQ(Stored("schedule.cfg", "schedule.mine.frequency.day.1"), "7");
    EXPECT_EQ(Stored("schedule.cfg", "schedule.run_quinn"), "<missing>");
    EXPECT_NE(Stored("schedule.cfg", "schedule.schedule_cleanup_webapi.type"), "<missing>");
    EXPECT_EQ(Stored("alert_resources.cfg", "alert_resources.web_disk.soft_limit"), "80");
    EXPECT_NE(AuditLog().find("ADM012 - Admin admin ( user_admin ) changed the web_disk alert"), std::string::npos)
        << AuditLog();
}
