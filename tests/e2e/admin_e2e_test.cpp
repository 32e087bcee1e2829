// The administration pages against the real server: vmtally (with browser
// sessions planted at its start, vmtally_sessions.cpp) in a fresh program
// directory on a free loopback port, the shipped database loaded from a
// generated log, a second database in another root, a local directory
// source, the cloud portal stand-in over HTTPS; an administrator and a
// user sign in, curl asks, and every JSON body is read with python3's json.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/mg_password.h"
#include "mg_log_generator.h"
#include "support/cloud_portal_server.h"
#include "support/program_dir.h"
#include "support/shell.h"
#include "support/spawn.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Upper bounds in milliseconds for starting the server, for a process to exit and for background
// work to show. They are generous because a slow machine should not fail a test.
constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
constexpr int kWorkTimeoutMs = 60000;

// A signed-in browser: its cookies and CSRF token.
struct Session {
    // Ask sends these as the usernode and sessionid cookies and the X-CSRF-TOKEN header, so they
    // must equal the line SetUp writes to sessions.txt for the same user.
    std::string user, id, token;
};

struct Reply {
    // The text curl prints for the HTTP code, so tests compare it with "200" and not with a
    // number. It is "000" when no HTTP answer came.
    std::string status;
    std::string body;
};

// Who may use each route of the administration pages, as a user (not an
// administrator) finds it: the status of the refusal, and the journal line
// when there is one.
struct AccessRow {
    const char* method;
    const char* path;
    const char* userStatus;
    const char* journalLine;  // null: none
};
// The journal lines contain user_pete, so they depend on the name SetUp gives the plain user.
// /setjournallevel is the one route here that answers 200, since a user may read the level without
// being able to change it. A null journalLine means that no line is checked.
const AccessRow kAccessRows[] = {
    {"GET", "/restart_server", "401", "RestartServer is administrator use only: user_pete"},
    {"GET", "/shutdown_server", "401", "ShutdownServer is administrator use only: user_pete"},
    {"GET", "/sslvalidate", "401", "Non-admin attempted SSLValidate: user_pete"},
    {"GET", "/testcloudauth", "401", "Non-admin attempted TestCloudAuth: user_pete"},
    {"GET", "/heartbeatData", "401", "Non-admin attempted HeartBeat: user_pete"},
    {"GET", "/updateCheck", "401", "Non-admin attempted UpdateCheck: user_pete"},
    {"GET", "/uploaddiags", "401", "Non-admin attempted UploadDiags: user_pete"},
    {"GET", "/setjournallevel", "200", nullptr},
    {"GET", "/serveupjournal", "401", nullptr},
    {"GET", "/clearactionlog", "401", "Non-admin attempted to clear action log"},
    {"GET", "/getalerttestresult", "401", "Non-admin attempted GetAlertTestResult: user_pete"},
    {"POST", "/filemgmt", "401", "Non-admin attempted FileMgmt: user_pete"},
    {"GET", "/loaddatabase", "401", "Non-admin attempted LoadDatabase: user_pete"},
    {"GET", "/unloaddatabase", "401", "Non-admin attempted UnloadDatabase: user_pete"},
    {"GET", "/optimizedatabase", "401", "Non-admin attempted OptimizeDatabase: user_pete"},
    {"GET", "/loadlogsource", "401", "Non-admin attempted LoadLogSource: user_pete"},
    {"GET", "/unloadlogsource", "401", "Non-admin attempted UnloadLogSource: user_pete"},
    {"GET", "/changedbdirectory", "401", "Non-admin attempted Move Database: user_pete"},
    {"GET", "/cancelmovedatabase", "401", "Non-admin attempted CancelMoveDatabase: user_pete"},
    {"GET", "/getPurgeDatabaseInfo", "401", "Non-admin attempted to purge Database"},
    {"GET", "/getfilemgmt", "401", "Non-admin attempted GetFileMgmt: user_pete"},
};

// The texts that python3's json does not read, one per line ("" when all
// are JSON): one python run for many bodies.
std::string NotJson(const std::vector<std::string>& texts) {
    // The process id in the name keeps test processes that run at the same time out of one
    // another's files.
    const fs::path dir = fs::temp_directory_path() / ("admin_e2e_json_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string files;
    for (size_t i = 0; i < texts.size(); ++i) {
        WriteFile(dir / std::to_string(i), texts[i]);
        files += " '" + (dir / std::to_string(i)).string() + "'";
    }
    // The script stands in single quotes for the shell and so uses none itself. A text that fails
    // to parse is printed back; an empty one prints a bare newline, so it still counts as not
    // JSON. With 2>&1 a python that cannot run also gives output, and the check fails instead of
    // passing silently.
    const std::string out = Shell("python3 -c 'import json,sys\nfor f in sys.argv[1:]:\n"
                                  "  try: json.load(open(f))\n  except Exception: print(open(f).read())' " +
                                  files + " 2>&1");
    fs::remove_all(dir);
    return out;
}

bool IsJson(const std::string& text) { return NotJson({text}).empty(); }

// The value at `path` ("a.b") of a JSON body, as python prints it.
std::string JsonValue(const std::string& text, const std::string& path) {
    // Each call overwrites and then removes this one file, so calls within a process must not
    // overlap.
    const fs::path file = fs::temp_directory_path() / ("admin_e2e_value_" + std::to_string(getpid()));
    WriteFile(file, text);
    // Walks the path one part at a time and takes a part as an index where the value is a list:
    // "items.0.path" reads v["items"][0]["path"]. json.dumps keeps the quotes of a string, so a
    // path "/" comes back as "\"/\"", while a number compares directly with std::to_string. A
    // missing key returns python's error text, which equals no expected value, so a polling caller
    // simply asks again.
    std::string out = Shell("python3 -c 'import json,sys\nv=json.load(open(sys.argv[1]))\n"
                            "for k in sys.argv[2].split(\".\"): v=v[int(k) if isinstance(v, list) else k]\n"
                            "print(json.dumps(v))' '" +
                            file.string() + "' '" + path + "' 2>&1");
    fs::remove(file);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Every test gets its own program directory, port and planted sessions. SetUp leaves the server
// stopped, so that a test can still change settings or drop logs; the test then calls StartServer
// itself. Requests go through Ask, and effects are read from the replies, the journal, the audit
// log and the files on disk.
class AdminE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vmt_admin_e2e_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array. A failed ASSERT here ends SetUp and skips the test body, but TearDown
        // still runs.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(LayOutProgramDirectory(dir_, port_));
        // The server with planted sessions, under the server's own name so
        // that a restart starts it again.
        fs::copy_file(VMTALLY_SESSIONS_PATH, dir_ / "vmtally", fs::copy_options::overwrite_existing);
        admin_ = {"user_admin", "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", "1111222233334444aaaabbbbccccdddd"};
        user_ = {"user_pete", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0", "5555666677778888eeeeffff00001111"};
        // One line per session: id, user, role, token. The stream is a temporary, so the file is
        // flushed and closed at the end of this statement, before any process can read it.
        std::ofstream(dir_ / "sessions.txt") << admin_.id << " " << admin_.user << " admin " << admin_.token
                                             << "\n"
                                             << user_.id << " " << user_.user << " non-admin " << user_.token
                                             << "\n";
        // The pattern spans two lines so that the empty directory being replaced is the one right
        // after enable_audit_log. Audit() reads from the directory set here.
        ASSERT_TRUE(Edit(dir_ / "settings_default" / "preferences.cfg",
                         "enable_audit_log = \"true\"\n    directory = \"\"",
                         "enable_audit_log = \"true\"\n    directory = \"" + (dir_ / "audit").string() + "\""));
        WriteDatabases();
        // Runs after the settings and database files are in place and must exit with 0 before a
        // test goes on; its output is kept in vmtstartup.out.
        ASSERT_EQ(WaitForExit(SpawnProgram(dir_, dir_ / "vmtstartup",
                                           {"vmtstartup", "startup.txt", "admin", "Pass word1"},
                                           dir_ / "vmtstartup.out"),
                              kExitTimeoutMs),
                  0);
    }

    void TearDown() override {
        // The check for a positive id matters: kill(-1, SIGTERM) would signal every process this
        // user may signal. Signal 0 only asks whether the process exists. A child that has exited
        // but was not waited for still counts as existing, so it is reaped here too.
        if (server_ > 0 && kill(server_, 0) == 0) {
            kill(server_, SIGTERM);
            WaitForExit(server_, kExitTimeoutMs);
        }
        // After a failure the directory stays, with its journal, settings and program output, for
        // a look at what went wrong.
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    // Replaces the first occurrence. It returns false when the text is absent, so that a changed
    // shipped file stops the test at the caller's ASSERT instead of letting it run on unedited
    // settings.
    static bool Edit(const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = ReadFile(file);
        const size_t at = text.find(from);
        if (at == std::string::npos) return false;
        text.replace(at, from.size(), to);
        WriteFile(file, text);
        return true;
    }

    // "default" in databases/ (absolute), "second" in other/, and the
    // folder source of "default" over logs/.
    void WriteDatabases() {
        const fs::path defaults = dir_ / "settings_default" / "databases";
        std::string text = ReadFile(defaults / "default.cfg");
        const std::string shipped = "database_directory = \"databases/\"";
        ASSERT_NE(text.find(shipped), std::string::npos);
        // Both databases are made from the untouched shipped text. The second must not start from
        // the edited copy, where the shipped directory line is already gone.
        std::string mine = text;
        mine.replace(mine.find(shipped), shipped.size(),
                     "database_directory = \"" + (dir_ / "databases").string() + "/\"");
        WriteFile(defaults / "default.cfg", mine);
        std::string second = text;
        second.replace(second.find(shipped), shipped.size(),
                       "database_directory = \"" + (dir_ / "other").string() + "/\"");
        // Turns the copy into a database named second: the opening name at the very start of the
        // file, the label, and the closing comment, searched from the end. The file must therefore
        // begin with "default = {".
        second.replace(0, strlen("default = {"), "second = {");
        second.replace(second.find("label = \"Default\""), strlen("label = \"Default\""), "label = \"Second\"");
        second.replace(second.rfind("} # default"), strlen("} # default"), "} # second");
        WriteFile(defaults / "second.cfg", second);
        // The folders exist before the server starts. disk2 is the destination of the database
        // move, and logs is the folder the log source reads.
        for (const char* part : {"databases/default/main", "databases/default/video", "other/second/main",
                                 "other/second/video", "logs", "disk2", "disk3"})
            fs::create_directories(dir_ / part);
        // Replaces the shipped list, leaving one source. With post set to "rename" a finished file
        // gets the ending .done, which Ingested() waits for and which no longer matches *.log.
        std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
            << "log_sources = {\n  assigned = {\n    assigned_e2e = {\n"
            << "      label = \"Folder\"\n      database = \"default\"\n"
            << "      state = \"enable\"\n      type = \"hfp\"\n"
            << "      dirname = \"" << (dir_ / "logs").string() << "\"\n      filename = \"*.log\"\n"
            << "      process_subdirectories = \"false\"\n      post = \"rename\"\n"
            << "    } # assigned_e2e\n  } # assigned\n} # log_sources\n";
    }

    // A log of `lines` lines on each of two days; requests_ and
    // secondDay_ count what the database stores.
    void DropLogs(uint64_t lines) {
        // The two days differ in seed (1 and 2) and start 86400 seconds apart, so their lines
        // differ and fall on neighbouring days. The counts come from StoredLineCount and not from
        // `lines`, because what the database stores is what the replies report. The file names are
        // fixed and requests_ adds up, so call this once per test.
        for (int day = 0; day < 2; ++day) {
            LogGeneratorOptions options;
            options.seed = uint64_t(day + 1);
            options.startTime += int64_t(day) * 86400;
            LogGenerator generator(options);
            const std::string text = generator.Text(lines);
            requests_ += StoredLineCount(text);
            if (day == 1) secondDay_ = StoredLineCount(text);
            // The file is written outside logs/ and renamed into place. A rename within one file
            // system is atomic, so the server cannot pick up a half-written log, and it keeps the
            // modification time set a minute back.
            const fs::path staged = dir_ / "staged.tmp";
            WriteFile(staged, text);
            Shell("touch -d '-1 minute' '" + staged.string() + "'");
            fs::rename(staged, dir_ / "logs" / ("a_" + std::to_string(day + 1) + ".log"));
        }
    }

    void StartServer(const std::string& level = "normal") {
        const fs::path sessions = dir_ / "sessions.txt";
        // The path of the sessions file is captured by value and handed to the server through its
        // environment.
        server_ = SpawnProgram(dir_, dir_ / "vmtally", {"vmtally", "--journal-level=" + level}, dir_ / "vmtally.out",
                               [sessions] { setenv("VMT_TEST_SESSIONS", sessions.c_str(), 1); });
        // An accepted request shows two things at once: the port is being served and the planted
        // sessions are known. Without a level parameter the request leaves the journal level
        // alone, so it can be repeated freely.
        ASSERT_TRUE(WaitFor([&] { return Get(admin_, "/setjournallevel").status == "200"; }, kStartTimeoutMs))
            << ReadFile(dir_ / "vmtally.out");
    }

    // The one place that signs in: a planted session, later the login.
    const Session& SignIn(bool administrator) const { return administrator ? admin_ : user_; }

    Reply Ask(const Session& who, const std::string& method, const std::string& target) const {
        const fs::path body = dir_ / "reply.body";
        // Without this a request that fails would be read with the body of the one before it. All
        // requests share the file, so they must run one after another.
        fs::remove(body);
        Reply reply;
        // The body goes to the file, so the command's whole output is the status code. -d '' makes
        // curl send an empty POST; any method other than "POST" goes out as GET. The target stands
        // in single quotes so that & and ? reach curl, which means a target must not contain a
        // single quote.
        reply.status = Shell(std::string("curl -s --max-time 60 ") + (method == "POST" ? "-d ''" : "") + " -o '" + body.string() +
                             "' -w '%{http_code}' -H 'Cookie: usernode=" + who.user + "; sessionid=" + who.id +
                             "' -H 'X-CSRF-TOKEN: " + who.token + "' '" + Url(target) + "'");
        // curl may leave no file when a reply has no body; that reads as an empty string.
        reply.body = fs::exists(body) ? ReadFile(body) : "";
        return reply;
    }
    Reply Get(const Session& who, const std::string& target) const { return Ask(who, "GET", target); }

    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

    // Joins all journal files, read afresh on each call. The directory gives them in no fixed
    // order, so the result suits searching and counting but not questions of which entry came
    // first. Before the journal directory exists it is empty.
    std::string Journal() const {
        std::string all;
        if (fs::exists(dir_ / "journal"))
            for (const auto& entry : fs::directory_iterator(dir_ / "journal")) all += ReadFile(entry.path());
        return all;
    }
    bool Journalled(const std::string& text) const { return Journal().find(text) != std::string::npos; }
    size_t Count(const std::string& text) const {
        const std::string all = Journal();
        size_t n = 0;
        // Moves on by one character after a match, so overlapping matches count too. The tests
        // compare counts before and after an action, where this makes no difference.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::string Audit() const { return ReadFile(dir_ / "audit" / "vmtaudit.log"); }

    // The first journal file's time stamp ("%Y%m%d%H%M%S").
    std::string JournalStamp() const {
        for (const auto& entry : fs::directory_iterator(dir_ / "journal")) {
            const std::string name = entry.path().filename().string();
            // "journal_" is 8 characters, the stamp 14 and the ending 4, so
            // journal_20240131120000.txt with its 26 characters gives 20240131120000. Other names
            // are passed over, and the caller has to check for an empty result.
            if (name.rfind("journal_", 0) == 0 && name.size() == 8 + 14 + 4) return name.substr(8, 14);
        }
        return "";
    }

    // The ".sum" files of the default database below `root`, by path
    // below the database, with their bytes.
    std::map<std::string, std::string> HourSums(const std::string& root) const {
        // Paths are relative to the database folder, so the map taken under databases/ can be
        // compared directly with the one under disk2/ after a move. The bytes are compared as well
        // as the names.
        std::map<std::string, std::string> files;
        const fs::path database = dir_ / root / "default";
        for (const auto& entry : fs::recursive_directory_iterator(database))
            if (entry.path().extension() == ".sum")
                files[fs::relative(entry.path(), database).string()] = ReadFile(entry.path());
        return files;
    }

    // Shows that the source is finished with both files, not that the database already counts
    // their lines. Tests that need the lines go on to poll the purge preview until it reports
    // requests_.
    bool Ingested() const {
        return fs::exists(dir_ / "logs" / "a_1.log.done") && fs::exists(dir_ / "logs" / "a_2.log.done");
    }

    fs::path dir_;
    int port_ = 0;
    // The child that TearDown must stop, or -1 when there is none. A test that has waited for the
    // server itself sets it back to -1.
    pid_t server_ = -1;
    Session admin_, user_;
    // Stored lines of both days together; secondDay_ holds those of the second day alone, which is
    // what remains once the first day is purged.
    int64_t requests_ = 0;
    int64_t secondDay_ = 0;
};

}  // namespace

TEST_F(AdminE2E, AUserIsRefusedEveryAdministratorActionAndTheServerGoesOn) {
    StartServer();
    const Session& user = SignIn(false);
    std::vector<std::string> bodies;
    for (const AccessRow& row : kAccessRows) {
        SCOPED_TRACE(row.path);
        // Each route gets the same dstpath, so the check after the loop can show that none of the
        // refused requests created the directory.
        const Reply reply = Ask(user, row.method, std::string(row.path) + "?dstpath=" + (dir_ / "made").string());
        EXPECT_EQ(reply.status, row.userStatus) << reply.body;
        bodies.push_back(reply.body);
        if (row.journalLine) {
            // The line may reach the journal after the reply has arrived, so it is waited for.
            EXPECT_TRUE(WaitFor([&] { return Journalled(row.journalLine); }, kWorkTimeoutMs)) << row.journalLine;
        }
    }
    EXPECT_EQ(NotJson(bodies), "");
    EXPECT_FALSE(fs::exists(dir_ / "made"));
    // This prefix covers both SVR001 (shutdown) and SVR002 (restart): neither refused action may
    // appear in the audit log.
    EXPECT_EQ(Audit().find("SVR00"), std::string::npos);
    // The server still answers the administrator after all the refusals; -1 is the progress when
    // no alert test has been run.
    EXPECT_EQ(Get(SignIn(true), "/getalerttestresult").body, "{\"percent_done\":-1}");
}

TEST_F(AdminE2E, ServerActionsOfTheAdministrator) {
    StartServer();
    const Session& admin = SignIn(true);
    const Session& user = SignIn(false);

    // The journal level: the administrator's request changes what is written.
    Reply reply = Get(admin, "/setjournallevel?level=DEB");
    EXPECT_EQ(reply.body, "{\"level\":\"DEB\"}");
    EXPECT_TRUE(Journalled("Journal level changed (previous: 'NOR', requested: 'DEB', current: 'DEB')"));
    // The user's request is answered with the level in force and its level parameter is ignored:
    // DEB stays, not ALW.
    EXPECT_EQ(Get(user, "/setjournallevel?level=ALW").body, "{\"level\":\"DEB\"}");
    EXPECT_TRUE(WaitFor([&] { return Journalled("Handle GET method for '/setjournallevel'"); }, kWorkTimeoutMs));
    // The text "debug" is not taken as DEB; the answer is ALW. The next request puts the level
    // back to NOR for the rest of the test.
    EXPECT_EQ(Get(admin, "/setjournallevel?level=debug").body, "{\"level\":\"ALW\"}");
    EXPECT_EQ(Get(admin, "/setjournallevel?level=NOR").body, "{\"level\":\"NOR\"}");

    // Certificate checks the handler makes itself.
    WriteFile(dir_ / "cert.pem", "x");
    struct SslCase {
        std::string query;
        const char* answer;
    };
    // In order: no certificate named, a certificate file that is missing, no key named, a key file
    // that is missing. The other file in each pair exists, so the code answered belongs to the one
    // thing that is wrong.
    const SslCase kSsl[] = {
        {"", "102"},
        {"?certfile=" + (dir_ / "none.pem").string() + "&keyfile=" + (dir_ / "cert.pem").string(), "106"},
        {"?certfile=" + (dir_ / "cert.pem").string(), "103"},
        {"?certfile=" + (dir_ / "cert.pem").string() + "&keyfile=" + (dir_ / "none.key").string(), "107"},
    };
    for (const SslCase& c : kSsl) EXPECT_EQ(Get(admin, "/sslvalidate" + c.query).body, c.answer) << c.query;

    // Journal files: only of the journal root, only by their time stamp.
    const std::string stamp = JournalStamp();
    ASSERT_FALSE(stamp.empty());
    const std::string root = (dir_ / "journal").string();
    reply = Get(admin, "/serveupjournal?journalDir=" + root + "&journalDate=" + stamp);
    EXPECT_EQ(reply.status, "200");
    // rfind with position 0 tests whether the body starts with the text, without searching the
    // rest of a long journal.
    EXPECT_EQ(reply.body.rfind("VMTJ:", 0), 0u) << reply.body.substr(0, 100);
    fs::create_directories(dir_ / "elsewhere");
    // A file with a valid journal name and stamp, so that the 404 below comes from the directory
    // being refused and not from a file that is missing.
    WriteFile(dir_ / "elsewhere" / ("journal_" + stamp + ".txt"), "not a journal");
    // Another directory, a path that climbs out of the root and into it, the root's parent, a date
    // that holds a path, no date, and no directory. All must look the same to the caller: 404.
    for (const std::string& query :
         {"journalDir=" + (dir_ / "elsewhere").string() + "&journalDate=" + stamp,
          "journalDir=" + root + "/../elsewhere&journalDate=" + stamp, "journalDir=" + root + "/..&journalDate=" + stamp,
          "journalDir=" + root + "&journalDate=2024/../x", "journalDir=" + root, "journalDate=" + stamp})
        EXPECT_EQ(Get(admin, "/serveupjournal?" + query).status, "404") << query;
    // The same root spelt another way is the same root.
    EXPECT_EQ(Get(admin, "/serveupjournal?journalDir=" + root + "/./&journalDate=" + stamp).status, "200");

    // The diagnostics upload: its token is JSON whatever the SR number.
    // Without an SR number: an error reply with status 200.
    reply = Get(admin, "/uploaddiags");
    EXPECT_EQ(reply.status, "200");
    EXPECT_TRUE(IsJson(reply.body)) << reply.body;
    EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << reply.body;
    // The second value decodes to a quote, a backslash and a line feed, characters that would
    // break the JSON if they were copied into the token unescaped.
    for (const char* sr : {"12-34", "a%22b%5C%0A"}) {
        reply = Get(admin, std::string("/uploaddiags?srnumber=") + sr);
        EXPECT_TRUE(IsJson(reply.body)) << reply.body;
        EXPECT_NE(reply.body.find("\"token\":"), std::string::npos) << reply.body;
    }
    // The number a%22b arrives as a"b and the token is that text followed by ":0"; the extra
    // backslashes are the JSON and C++ spellings of the quote.
    EXPECT_EQ(JsonValue(Get(admin, "/uploaddiags?srnumber=a%22b").body, "token"), "\"a\\\"b:0\"");

    // The heartbeat data is the file just built; the update check answers
    // the default reply.
    reply = Get(admin, "/heartbeatData");
    EXPECT_EQ(reply.status, "200");
    // The file is read after the reply, so it is the one this request built.
    EXPECT_EQ(reply.body, ReadFile(dir_ / "settings" / "heartbeat.cfg"));
    EXPECT_NE(reply.body.find("heartbeat"), std::string::npos);
    reply = Get(admin, "/updateCheck");
    EXPECT_EQ(reply.status, "200");
    EXPECT_EQ(reply.body, "");

    // Directory creation and the picker.
    const fs::path made = dir_ / "picked" / "a" / "b";
    reply = Ask(admin, "POST", "/filemgmt?dstpath=" + made.string());
    EXPECT_EQ(reply.body, "{\"success\":true}");
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(Ask(admin, "POST", "/filemgmt").body, "{\"success\":false,\"error\":2}");
    // These files stand beside the directory a made above. The names are chosen so that a plain
    // byte order would give a different list.
    for (const char* name : {"Beta", "alpha", "_x"}) WriteFile(dir_ / "picked" / name, "x");
    reply = Get(admin, "/getfilemgmt?path=" + (dir_ / "picked").string() + "&__children=1");
    ASSERT_TRUE(IsJson(reply.body)) << reply.body;
    // The directory comes first, then the files by lower-cased name: "_" sorts before "a", and
    // "Beta" counts as "beta". Byte order would have put Beta ahead of _x. The body is passed as a
    // single-quoted argument, so the names must not contain a single quote.
    EXPECT_EQ(Shell("python3 -c 'import json,sys; print(\",\".join(i[\"name\"] for i in json.loads(sys.argv[1])[\"items\"]))' '" +
                    reply.body + "'"),
              "a,_x,alpha,Beta\n");
    // Without a path the picker starts at the root of the file system.
    reply = Get(admin, "/getfilemgmt");
    ASSERT_TRUE(IsJson(reply.body)) << reply.body;
    EXPECT_EQ(JsonValue(reply.body, "items.0.path"), "\"/\"");
    // The refusal must come before the directory is made, since this route is given a dstpath as
    // well.
    EXPECT_EQ(Get(user, "/getfilemgmt?dstpath=" + (dir_ / "user_made").string()).status, "401");
    EXPECT_FALSE(fs::exists(dir_ / "user_made"));

    // The audit log cleared: its one entry is the clearing.
    EXPECT_EQ(Get(admin, "/clearactionlog").body, "{\"success\":true}");
    const std::string audit = Audit();
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
    EXPECT_NE(audit.find("ADM007 - Admin admin ( user_admin ) cleared the Audit logs"), std::string::npos) << audit;

    // The shutdown: exit 0, SVR001 in the audit log.
    reply = Get(admin, "/shutdown_server");
    EXPECT_EQ(reply.status, "200");
    EXPECT_EQ(WaitForExit(server_, kExitTimeoutMs), 0) << ReadFile(dir_ / "vmtally.out");
    // The process has been waited for and its id may be used again by another process, so TearDown
    // must not signal it.
    server_ = -1;
    EXPECT_NE(Audit().find("SVR001 - Server shutdown by User admin ( user_admin )"), std::string::npos) << Audit();
}

// The shipped key check script's answer: 0 for a pair made by the openssl
// tool, the script's own failure code (4: the public halves differ) for a
// key of another pair.
TEST_F(AdminE2E, SslValidateAnswersKeyScriptResult) {
    // Makes two independent self-signed pairs with unencrypted keys. The output of openssl is
    // thrown away, so "echo ok" after && is what reports its success.
    for (const char* name : {"one", "two"})
        ASSERT_EQ(Shell("cd '" + dir_.string() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                        ".key -out " + name + ".pem -days 1 -subj /CN=" + name + " >/dev/null 2>&1 && echo ok"),
                  "ok\n");
    StartServer();
    const Session& admin = SignIn(true);
    // The certificate stays the same and the key changes, so the two answers differ for that
    // reason alone.
    const std::string one = "?certfile=" + (dir_ / "one.pem").string() + "&keyfile=";
    EXPECT_EQ(Get(admin, "/sslvalidate" + one + (dir_ / "one.key").string()).body, "0");
    EXPECT_EQ(Get(admin, "/sslvalidate" + one + (dir_ / "two.key").string()).body, "4");
}

TEST_F(AdminE2E, RestartBringsUpASuccessorOnTheSamePort) {
    StartServer();
    const pid_t first = server_;
    EXPECT_EQ(Get(SignIn(true), "/restart_server").status, "200");
    // The first process ends with 0 once its successor is started.
    EXPECT_EQ(WaitForExit(first, kExitTimeoutMs), 0) << ReadFile(dir_ / "vmtally.out");
    // Lives outside the condition so that the id read in the last, successful round is still there
    // afterwards.
    std::string successor;
    ASSERT_TRUE(WaitFor(
        [&] {
            // The pid file may be absent, or still hold the first process's id, so a new id is
            // required as well as an answer on the same port. The planted session must work too,
            // which shows that the successor started with the same sessions.
            successor = fs::exists(dir_ / "vmtally.pid") ? ReadFile(dir_ / "vmtally.pid") : "";
            return !successor.empty() && successor != std::to_string(first) &&
                   Get(SignIn(true), "/setjournallevel").status == "200";
        },
        kStartTimeoutMs))
        << ReadFile(dir_ / "vmtally.out");
    EXPECT_NE(Audit().find("SVR002 - Server restart by User admin ( user_admin )"), std::string::npos) << Audit();
    // The first process has already been reaped above, and TearDown could not wait for the
    // successor, which has another parent.
    server_ = -1;
    // The successor is not this test's child: stopped through the page.
    const pid_t next = pid_t(std::stol(successor));
    EXPECT_EQ(Get(SignIn(true), "/shutdown_server").status, "200");
    // A process that is not a child cannot be waited for with waitpid, so its id is probed until
    // it no longer exists.
    EXPECT_TRUE(WaitFor([&] { return kill(next, 0) != 0; }, kExitTimeoutMs));
}

TEST_F(AdminE2E, CloudAccountCheckAgainstThePortal) {
    CloudPortalServer portal;
    ASSERT_TRUE(portal.Start()) << portal.Error();
    ASSERT_TRUE(portal.SetHours("api", "secret", {}));
    fs::create_directories(dir_ / "utilities" / "ssl");
    // The portal's certificate is signed by its own authority, which no system list contains, so
    // that authority has to be supplied for the HTTPS connection.
    fs::copy_file(portal.CaFile(), dir_ / "utilities" / "ssl" / "ca-bundle.crt");
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    // Has to happen before StartServer. The host name comes from the running portal, which is why
    // the portal is started first.
    ASSERT_TRUE(Edit(preferences, "hostname = \"logs.cloud-portal.example\"",
                     "hostname = \"" + portal.HostName() + "\""));
    StartServer();
    // Both strings belong to this test and are released with free once the requests have been
    // made. The page takes the password in this encoded form.
    char* right = EncodePassword("secret");
    char* wrong = EncodePassword("guess");
    ASSERT_TRUE(right && wrong);
    const std::string good = Get(SignIn(true), std::string("/testcloudauth?apiUsername=api&apiPassword=") + right).body;
    const std::string bad = Get(SignIn(true), std::string("/testcloudauth?apiUsername=api&apiPassword=") + wrong).body;
    free(right);
    free(wrong);
    EXPECT_EQ(good, "0");
    EXPECT_EQ(bad, "4");
}

// The browser's purge: the preview of half the lines of two equal days
// answers the second day's start and lines, and a purge from that date
// expires the first day: the database keeps the lines the preview told.
// The reply is an empty 200, also for an unknown database.
TEST_F(AdminE2E, APurgeFromThePreviewsDateKeepsWhatThePreviewTold) {
    DropLogs(1500);
    StartServer();
    ASSERT_TRUE(WaitFor([&] { return Ingested(); }, kWorkTimeoutMs)) << Journal();
    const Session& admin = SignIn(true);
    Reply preview;
    // The files being renamed does not yet mean that their lines are counted, so the preview is
    // asked until its total equals what was generated.
    ASSERT_TRUE(WaitFor(
        [&] {
            preview = Get(admin, "/getPurgeDatabaseInfo?database=default&purgeDBPercentage=50");
            return JsonValue(preview.body, "databaseInfo.currentLogLines") == std::to_string(requests_);
        },
        kWorkTimeoutMs))
        << preview.body;
    // The days have the same number of generated lines, so removing half means dropping the first
    // day whole.
    EXPECT_EQ(JsonValue(preview.body, "databaseInfo.logLinesAfterPurging"), std::to_string(secondDay_));
    // The second day's first second (days run in UTC), where the database
    // then starts.
    const std::string from = JsonValue(preview.body, "databaseInfo.startDateAfterPuring");
    // Whole-number division drops the time of day, and adding 1 moves to the next midnight. A
    // start of 1700000000, for example, gives 19675 + 1 days, or 1700006400.
    EXPECT_EQ(from, std::to_string((LogGeneratorOptions{}.startTime / 86400 + 1) * 86400))
        << preview.body;
    // The unknown name goes first, so a purge that ignored the database name would already have
    // hit the real one. The caller is told nothing about the difference.
    for (const char* database : {"nosuch", "default"}) {
        // The preview's field and this parameter are different keys, and each must stay exactly as
        // written for the date to get through.
        const Reply purge = Get(admin, std::string("/purgeDatabase?database=") + database +
                                           "&startDateAfterPurgin=" + from);
        EXPECT_EQ(purge.status, "200") << database;
        EXPECT_EQ(purge.body, "") << database;
    }
    Reply after;
    // The purge goes on after its reply, so the total is polled until just the second day's lines
    // are left. The percentage plays no part here, as the current total is the one value read.
    EXPECT_TRUE(WaitFor(
        [&] {
            after = Get(admin, "/getPurgeDatabaseInfo?database=default&purgeDBPercentage=10");
            return JsonValue(after.body, "databaseInfo.currentLogLines") == std::to_string(secondDay_);
        },
        kWorkTimeoutMs))
        << after.body << Journal();
}

TEST_F(AdminE2E, DatabaseAndLogSourceActions) {
    DropLogs(1500);
    StartServer();
    ASSERT_TRUE(WaitFor([&] { return Ingested(); }, kWorkTimeoutMs)) << Journal();
    const Session& admin = SignIn(true);

    // The purge preview of the loaded database, and of an unknown one.
    Reply reply;
    ASSERT_TRUE(WaitFor(
        [&] {
            reply = Get(admin, "/getPurgeDatabaseInfo?database=default&purgeDBPercentage=50");
            return JsonValue(reply.body, "databaseInfo.currentLogLines") == std::to_string(requests_);
        },
        kWorkTimeoutMs))
        << reply.body;
    // The body must start with this key: the order of the fields is checked, not just their
    // presence.
    EXPECT_EQ(reply.body.find("{\"databaseInfo\":{\"currentStartDate\":"), 0u) << reply.body;
    // Half the lines: the first day goes.
    EXPECT_EQ(JsonValue(reply.body, "databaseInfo.logLinesAfterPurging"), std::to_string(secondDay_));
    // An unknown database is answered with zero lines and a recent date, in the same shape as a
    // known one, and not with an error.
    reply = Get(admin, "/getPurgeDatabaseInfo?database=nosuch&purgeDBPercentage=50");
    EXPECT_EQ(JsonValue(reply.body, "databaseInfo.currentLogLines"), "0") << reply.body;
    EXPECT_EQ(JsonValue(reply.body, "databaseInfo.logLinesAfterPurging"), "0");
    EXPECT_GT(std::stoll(JsonValue(reply.body, "databaseInfo.startDateAfterPuring")), 1700000000);

    // Unload and load again.
    EXPECT_EQ(Get(admin, "/unloaddatabase?database=default").body, "{\"unloading\":true}");
    // The reply says that unloading has begun; the journal line says that it is over. The load
    // that follows needs the second.
    EXPECT_TRUE(WaitFor([&] { return Journalled("Unloaded database 'Default'"); }, kWorkTimeoutMs));
    EXPECT_NE(Audit().find("DBM005 - Database Default ( default ) unloaded by User admin ( user_admin )"),
              std::string::npos);
    EXPECT_EQ(Get(admin, "/loaddatabase?database=default").body, "{\"loading\":true}");
    EXPECT_NE(Audit().find("DBM004 - Database Default ( default ) loaded by User admin ( user_admin )"),
              std::string::npos);
    EXPECT_EQ(Get(admin, "/loaddatabase?database=nosuch").body, "{\"loading\":false}");
    // A request for an unknown database must leave no audit entry.
    EXPECT_EQ(Audit().find("( nosuch )"), std::string::npos);

    // The optimisation answers once it is over (asked again while the load
    // still runs); the hours' sums and the lines stay.
    const std::map<std::string, std::string> sums = HourSums("databases");
    ASSERT_FALSE(sums.empty());
    // Any other answer means that the optimisation was not carried out, so the request is repeated
    // until it is accepted.
    EXPECT_TRUE(WaitFor([&] { return Get(admin, "/optimizedatabase?database=default").body == "{\"optimizing\":true}"; },
                        kWorkTimeoutMs));
    EXPECT_EQ(HourSums("databases"), sums);
    EXPECT_TRUE(WaitFor(
        [&] {
            return JsonValue(Get(admin, "/getPurgeDatabaseInfo?database=default&purgeDBPercentage=10").body,
                             "databaseInfo.currentLogLines") == std::to_string(requests_);
        },
        kWorkTimeoutMs));

    // The log source: unloaded, then loaded again.
    EXPECT_EQ(Get(admin, "/unloadlogsource?logsource=assigned_e2e").body, "{\"unloading\":true}");
    // Either spelling of the database, by its name or by its label, is accepted in this line.
    EXPECT_TRUE(WaitFor([&] { return Journalled("Unloaded log source 'default:Folder'") ||
                                     Journalled("Unloaded log source 'Default:Folder'"); },
                        kWorkTimeoutMs))
        << Journal();
    // The load at server start has already written such a line, so its presence proves nothing;
    // the count has to grow after the request.
    const size_t loads = Count("Loaded log source 'Default:Folder");
    EXPECT_EQ(Get(admin, "/loadlogsource?logsource=assigned_e2e").body, "{\"loading\":true}");
    EXPECT_TRUE(WaitFor([&] { return Count("Loaded log source 'Default:Folder") > loads; }, kWorkTimeoutMs))
        << Journal();
    EXPECT_EQ(Get(admin, "/loadlogsource?logsource=nosuch").body, "{\"loading\":false}");

    // Moves that are refused touch nothing.
    const std::string databases = (dir_ / "databases").string();
    struct Refused {
        const char* what;
        std::string query;
        const char* message;
    };
    // Each row has one thing wrong. "second" is a real database but lies under other/, not under
    // the source given, and the last row names the source root as the destination, where "default"
    // already lies.
    const Refused kRefused[] = {
        {"a name that climbs", "sourcePath=" + databases + "&destPath=" + (dir_ / "disk2").string() + "&database=../x",
         "Invalid database directory"},
        {"a database of another root",
         "sourcePath=" + databases + "&destPath=" + (dir_ / "disk2").string() + "&database=second", "Invalid paths"},
        {"a destination root that is missing",
         "sourcePath=" + databases + "&destPath=" + (dir_ / "none").string() + "&database=default", "Invalid paths"},
        {"a destination that holds the database", "sourcePath=" + databases + "&destPath=" + databases + "&database=default",
         "Destination database folder already exists"},
    };
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.what);
        // Two rows expect "Invalid paths", so looking for the text alone would let the later row
        // pass on the earlier row's entry.
        const size_t before = Count(c.message);
        reply = Get(admin, "/changedbdirectory?" + c.query);
        EXPECT_EQ(reply.status, "500");
        EXPECT_TRUE(IsJson(reply.body)) << reply.body;
        // The refusal's text is journalled with the error reply.
        EXPECT_TRUE(WaitFor([&] { return Count(c.message) > before; }, kWorkTimeoutMs));
    }
    // No refused move may leave anything behind: no folder in disk2, no missing root created, and
    // the second database still in its place.
    EXPECT_TRUE(fs::is_empty(dir_ / "disk2"));
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    EXPECT_TRUE(fs::exists(dir_ / "other" / "second" / "main"));
    // A cancel without a running move is accepted; a user's is refused.
    reply = Get(admin, "/cancelmovedatabase?database=default");
    EXPECT_EQ(reply.status, "200");
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(Get(SignIn(false), "/cancelmovedatabase?database=default").status, "401");

    // The move: the hour files in the new root, the old tree gone, the lines the same.
    reply = Get(admin, "/changedbdirectory?sourcePath=" + databases + "&destPath=" + (dir_ / "disk2").string() +
                           "&database=default");
    EXPECT_EQ(reply.status, "200") << reply.body;
    // The move goes on after the reply. The old tree disappearing is taken as its end, so the
    // comparisons below must come after this wait.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "databases" / "default"); }, kWorkTimeoutMs)) << Journal();
    EXPECT_EQ(HourSums("disk2"), sums);
    // This is the configuration under settings/, not the one in settings_default/ that the test
    // wrote: the new directory has to be saved there.
    EXPECT_NE(ReadFile(dir_ / "settings" / "databases" / "default.cfg")
                  .find("database_directory = \"" + (dir_ / "disk2").string() + "\""),
              std::string::npos);
    // The full line count from the new place shows that the database is in use again after the
    // move and has lost nothing.
    EXPECT_TRUE(WaitFor(
        [&] {
            return JsonValue(Get(admin, "/getPurgeDatabaseInfo?database=default&purgeDBPercentage=10").body,
                             "databaseInfo.currentLogLines") == std::to_string(requests_);
        },
        kWorkTimeoutMs));
}
