// A browser session fixture whose server has a database filled by a local
// directory source: the test drops generated logs into its folder, polls
// with a session's cookies and reads JSON replies back through python3.
#pragma once

#include <cstdint>
#include <string>

#include "e2e/web_session_support.h"
#include "mg_log_generator.h"

namespace web_e2e {

constexpr uint64_t kLogLines = 20000;

class IngestedWebE2E : public WebSessionE2E {
protected:
    void SetUp() override {
        WebSessionE2E::SetUp();
        if (HasFatalFailure()) return;
        logs_ = dir_ / "logs";
        fs::create_directories(logs_);
        fs::create_directories(dir_ / "databases" / "default" / "main");
        fs::create_directories(dir_ / "databases" / "default" / "video");
        WriteFile(dir_ / "settings_default" / "log_sources.cfg",
                  "log_sources = {\n  assigned = {\n    assigned_folder = {\n"
                  "      label = \"Folder\"\n      database = \"default\"\n"
                  "      state = \"enable\"\n      type = \"hfp\"\n"
                  "      dirname = \"" + logs_.string() + "\"\n      filename = \"*.log\"\n"
                  "      post = \"rename\"\n    } # assigned_folder\n  } # assigned\n} # log_sources\n");
    }

    // A generated log dropped into the folder, aged past the quiet time of
    // a file still being written. Returns its lines.
    uint64_t DropLog(const std::string& name) {
        LogGeneratorOptions options;
        LogGenerator generator(options);
        const std::string text = generator.Text(kLogLines);
        const fs::path staged = dir_ / "staged.tmp";
        WriteFile(staged, text);
        Shell("touch -d '-1 minute' '" + staged.string() + "'");
        fs::rename(staged, logs_ / name);
        uint64_t lines = 0;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            ++lines;
            if (text.find('\n', at) == std::string::npos) break;
        }
        return lines;
    }

    Reply Poll(const Session& session, const std::string& body) {
        const fs::path file = dir_ / "poll.body";
        WriteFile(file, body);
        return Fetch("-H 'Cookie: " + session.cookies + "' -H 'X-CSRF-TOKEN: " + session.token +
                     "' --data-binary '@" + file.string() + "' '" + Https("getpolldata") + "'");
    }

    // The report id of a /getreportdata reply, "none" without one.
    std::string IdOf(const Reply& reply) {
        std::string id = Json(reply.body, "j.get('report_id', 'none') if type(j) is dict else 'none'");
        id.pop_back();
        return id == "\"none\"" ? "none" : id;
    }
    // The report's member of the first poll that finds it no longer
    // running (its rows, its archive record or an error).
    std::string Delivered(const Session& session, const std::string& id) {
        std::string member;
        EXPECT_TRUE(WaitFor([&] {
            const std::string body = Poll(session, "reportData=" + id).body;
            member = Json(body, "j['reportData_" + id + "']");
            return member.find("percent_done") == std::string::npos;
        }, kStartTimeoutMs)) << member;
        return member;
    }
    // The lines `database` holds as the database overview shows them to
    // `session`: "[n]\n", or "[]\n" while it lists no such database.
    std::string LinesOf(const Session& session, const std::string& database = "default") {
        return Json(Poll(session, "databaseOverview=1").body,
                    "[i['total_lines'] for i in j['databaseOverview']['items'] if i['name']=='" +
                        database + "']");
    }
    // Waits until "default" holds `lines` lines as `session` sees them.
    bool WaitForLines(const Session& session, uint64_t lines, int timeoutMs) {
        const std::string wanted = "[" + std::to_string(lines) + "]\n";
        return WaitFor([&] { return LinesOf(session) == wanted; }, timeoutMs);
    }

    // The value at `expression` (Python, over the parsed body `j`), printed
    // by python3 as JSON; "INVALID" when the body is no JSON.
    std::string Json(const std::string& body, const std::string& expression) {
        const fs::path file = dir_ / "json.body";
        const fs::path script = dir_ / "json_read.py";
        WriteFile(file, body);
        WriteFile(script, "import json, sys\ntry:\n    j = json.load(open(sys.argv[1]))\n"
                          "except Exception:\n    print('INVALID')\n    sys.exit()\n"
                          "print(json.dumps(" + expression + "))\n");
        return Shell("python3 '" + script.string() + "' '" + file.string() + "' 2>&1");
    }

    fs::path logs_;
};

}  // namespace web_e2e
