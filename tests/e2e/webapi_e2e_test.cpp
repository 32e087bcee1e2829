// The web API's admission, parameter checks and listings on the real
// vmtally, called with curl as a script calls them: credentials in the
// query string, refusals in the four reply forms.
//
// Roles (handle / label): Sales / "Sales" sees the default database with
// the single string field cs_host; Open / "All Fields" sees it with every
// field; Elsewhere / "Elsewhere" maps no database of its own; Nodb / "Nodb"
// has no `databases` at all; a role with a 300-character handle, labelled
// "Long", sees the default database. pete holds Sales and Elsewhere, nora
// holds nothing; admin is the administrator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/web_session_support.h"
#include "support/slapd_server.h"

using namespace web_e2e;

namespace {

// The queries are pasted into URLs as they stand, so spaces in passwords are written as %20:
// nora%20pass arrives as the "nora pass" that SetUp() hashes for nora. A password changed in one
// place must be changed in the other.
constexpr const char* kAdminQuery = "username=admin&password=Pass%20word1";
constexpr const char* kPeteQuery = "username=pete&password=pete%20pass";
constexpr const char* kNoraQuery = "username=nora&password=nora%20pass";
// A word that occurs nowhere else in the requests, so that finding it in the journal can only mean
// that a password was written there.
constexpr const char* kWrongPassword = "Wr0ngSecret";
// Complete credentials, role and database, which pass the admission checks under the default
// settings. Tests append parameters after it with "&", so it must not end in one.
constexpr const char* kAdminDefault =
    "username=admin&password=Pass%20word1&role=_admin&database=Default";
constexpr const char* kPeteSales = "username=pete&password=pete%20pass&role=Sales&database=Default";

// Serves as a role's handle, not its label: requests name this role "Long", and the length is met
// only once the label has been resolved. That is how the "handle too long" refusal is reached with
// a short query.
const std::string kLongRole(300, 'r');

// The plain HTTP and the disabled API tests loop over this list, so a new route is covered by them
// only once it stands here.
const char* const kApiRoutes[] = {"create",   "status",        "cancel",    "__cancelAll",
                                  "download", "listDatabases", "listFields"};

// The headings of /api/listFields, in order.
const char* const kSections[] = {
    "Valid values for summarizeBy "
    "parameter:\n===================================================\n",
    "\n\nValid values for summarizeBy parameter (in Video Reports):\n",
    "\n\nValid values for summarizeBy (in Trend Reports):\n",
    "\n\nValid values for columns parameter (in a Summary Report):\n",
    "\n\nValid values for columns parameter (in a Detail Report):\n",
    "\n\nValid values for filter parameter:\n",
};

// The whole plain reply, compared for equality and not searched, so the text after
// "detailedMessage: " ends without a line break. For 400 and "Missing required parameter role" it
// yields the three lines "httpStatusCode: 400", "httpMessage: Bad Request" and "detailedMessage:
// Missing required parameter role".
std::string PlainError(int status, const char* reason, const std::string& message) {
    return "httpStatusCode: " + std::to_string(status) + "\nhttpMessage: " + reason +
           "\ndetailedMessage: " + message;
}

// The reason text that is expected in the plain form and as the JSON `error` member. The wording
// is the server's own, as 503 shows. A status without a case here gives "?", which makes the
// comparison of the bodies fail instead of passing unnoticed.
const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Not Available";
        default:
            return "?";
    }
}

// Prepares users, roles and databases on disk but starts no server. Each test starts it itself,
// after any further edits to the settings, so changes made through SetWebApi() or Replace() belong
// before StartServer().
class WebApiE2E : public WebSessionE2E {
protected:
    void SetUp() override {
        WebSessionE2E::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function. Without this
        // check the edits below would run on a directory that may be half prepared.
        if (HasFatalFailure()) return;
        const fs::path defaults = dir_ / "settings_default";
        // The file is written whole, so pete and nora are the only users in it. Nora's empty role
        // list takes the branch of LocalUser() that writes an empty string in place of a numbered
        // node.
        WriteFile(defaults / "local_users.cfg",
                  "local_users = {\n" +
                      LocalUser("pete", "cGV0ZQ==", kUserPassword, {"Sales", "Elsewhere"}) +
                      LocalUser("nora", "bm9yYQ==", "nora pass", {}) + "} # local_users\n");
        // Nodb is spelled out by hand because Role() always writes a `databases` node, and the
        // listing of a role without one is a case of its own. Elsewhere points to "other", a
        // database that no settings written here define, which gives a role with an entry but
        // nothing to list.
        WriteFile(defaults / "roles.cfg",
                  "roles = {\n" + Role("Sales", "Sales", "default", {"cs_host"}) +
                      Role("Open", "All Fields", "default",
                           {"c_ip", "cs_host", "cs_username", "cs_method", "sc_status"}) +
                      Role("Elsewhere", "Elsewhere", "other", {}) +
                      "  Nodb = {\n    label = \"Nodb\"\n  } # Nodb\n" +
                      Role(kLongRole, "Long", "default", {}) + "} # roles\n");
        // A video field, so that every section of the field list has
        // members.
        Replace(defaults / "dbfields.cfg", "  cs_host = {\n",
                "  cs_host = {\n    video_dataset_field = \"true\"\n");
        // A second database, never loaded, whose field list names a field
        // without a definition.
        std::string broken = ReadFile(defaults / "databases" / "default.cfg");
        // The copy of the default database is turned into "Broken" by position and length: 11 is
        // the length of "default = {". A text that is no longer in the template makes find()
        // return npos and replace() throw std::out_of_range, so a changed template stops the setup
        // instead of leaving a half-edited copy.
        broken.replace(broken.find("default = {"), 11, "broken = {");
        // The label is what requests and listings use, so database=Broken and the "Broken" line of
        // listDatabases both depend on this replacement.
        broken.replace(broken.find("label = \"Default\""), 17, "label = \"Broken\"");
        broken.replace(broken.find("state = \"enable\""), 16, "state = \"disable\"");
        // A count of 0 removes nothing, so this inserts the unknown field just before the url
        // entry. It is the field that makes listFields on this database answer 500, "Could not
        // read field detail."
        broken.replace(broken.find("      url = \"\"\n"), 0, "      nosuchfield = \"\"\n");
        // The search runs from the end because the closing remark of the outermost node is the
        // last one in the file, whatever the nodes inside it contain.
        broken.replace(broken.rfind("} # default"), 11, "} # broken");
        WriteFile(defaults / "databases" / "broken.cfg", broken);
    }

    // Builds one user node as text. The password goes in only as a checksum, made in two steps
    // from the encoded form. The b64 argument is written as given and not computed from the name,
    // so a caller must keep the two in step.
    static std::string LocalUser(const std::string& name, const std::string& b64,
                                 const char* password, const std::vector<std::string>& roles) {
        char* encoded = EncodePassword(password);
        char* checksum = MakePasswordChecksum(encoded, 1000);
        std::string text = "  user_" + name + " = {\n    username = \"" + name +
                           "\"\n    b64username = \"" + b64 + "\"\n    password_checksum = \"" +
                           checksum + "\"\n";
        // Both buffers belong to this function and are released with free(). This is possible here
        // because the checksum has already been copied into the string.
        free(encoded);
        free(checksum);
        // A user without roles has an empty string where others have a node, so the closing lines
        // differ and this case returns early.
        if (roles.empty()) return text + "    roles = \"\"\n  } # user_" + name + "\n";
        // Roles are keyed by their position from 0: pete's list becomes 0 = "Sales" and 1 =
        // "Elsewhere".
        text += "    roles = {\n";
        for (size_t i = 0; i < roles.size(); ++i)
            text += "      " + std::to_string(i) + " = \"" + roles[i] + "\"\n";
        return text + "    } # roles\n  } # user_" + name + "\n";
    }

    // Builds one role node. The handle names the node and is what users' role lists refer to,
    // while the label is what a request passes in role=. For Open that means role=All%20Fields in
    // a query. The same database is written in databaseMap and in entry 0 of databases, so the two
    // agree.
    static std::string Role(const std::string& handle, const std::string& label,
                            const std::string& database, const std::vector<std::string>& fields) {
        std::string text = "  " + handle + " = {\n    label = \"" + label +
                           "\"\n    databaseMap = {\n      " + database +
                           " = \"0\"\n    } # databaseMap\n    databases = {\n      0 = {\n" +
                           "        database = \"" + database + "\"\n        fields = {\n";
        // An empty list leaves the `fields` node in place but without members, as for Elsewhere
        // and the role with the long handle.
        for (size_t i = 0; i < fields.size(); ++i)
            text += "          " + std::to_string(i) + " = \"" + fields[i] + "\"\n";
        return text + "        } # fields\n      } # 0\n    } # databases\n  } # " + handle + "\n";
    }

    // The server at journal level dump, so that nothing a request brings
    // can hide below the level the journal writes.
    void StartDumpingServer() {
        // Takes the place of StartServer() when the journal level matters. The handle goes into
        // the fixture's server_, and the output goes to a file that is shown if the start fails.
        server_ = SpawnProgram(dir_, dir_ / "vmtally",
                               {"vmtally", "--webclient-root=" + (dir_ / "webroot").string() + "/",
                                "--journal-level=dump"},
                               dir_ / "vmtally.out");
        // The process exists before it listens, so a request sent at once could be refused a
        // connection. Polling the index page until it answers 200 over HTTPS shows that both the
        // listener and TLS are up. The -k lets curl accept a certificate it cannot verify.
        ASSERT_TRUE(WaitFor(
            [&] {
                return Curl("-k -o /dev/null -w '%{http_code}' " + Https("index.html")) == "200";
            },
            kStartTimeoutMs))
            << ReadFile(dir_ / "vmtally.out");
    }

    // Replaces the four default lines as one block, so a key that is not passed in is gone from
    // the file and does not keep its default line. The old text must match the template to the
    // character, and the call must come before the server starts, as in the tests that use it.
    void SetWebApi(const std::string& keys) {
        Replace(
            dir_ / "settings_default" / "preferences.cfg",
            "    enabled = \"true\"\n    requireAdmin = \"false\"\n    requireHttps = \"true\"\n"
            "    maxConcurrentReports = \"10\"\n",
            keys);
    }

    // Sends one request and returns its reply. The URL stands in single quotes for the shell,
    // which protects "&" and "|", but a query must not contain a single quote itself, and spaces
    // or line breaks have to be percent-encoded by the caller.
    Reply Api(const std::string& route, const std::string& query, bool tls = true) {
        const std::string path = "api/" + route + "?" + query;
        return Fetch("'" + (tls ? Https(path) : Http(path)) + "'");
    }

    // Many requests at once (four in flight), each reply in its own file;
    // the replies in the order of the paths.
    std::vector<Reply> ApiAll(const std::vector<std::string>& paths) {
        // Sized before the threads start and never resized, so each worker can write its own
        // element without a lock and references into the vector stay valid.
        std::vector<Reply> replies(paths.size());
        // The only state the workers share for handing out work. The atomic increment gives each
        // index to exactly one of them.
        std::atomic<size_t> next{0};
        auto work = [&] {
            // A worker takes the next free index and stops at the first one past the end. With 3
            // paths and 4 workers the indices 0 to 2 are served once each, and every worker then
            // draws one more, which leaves the counter at 7.
            for (size_t i; (i = next++) < paths.size();) {
                // The index in the name keeps parallel curl runs from overwriting each other's
                // bodies.
                const fs::path body = dir_ / ("reply." + std::to_string(i));
                Reply& reply = replies[i];
                // With "-D -" the headers come back on standard output while the body goes to the
                // file, so the two never have to be separated again.
                reply.headers =
                    Curl("-D - -o '" + body.string() + "' '" + Https("api/" + paths[i]) + "'");
                // In "HTTP/1.1 400 Bad Request" the first nine characters are the version and a
                // space, so positions 9 to 11 hold "400". If curl got no reply the headers are
                // empty, and the length check gives an empty status that fails the comparison,
                // where substr() would have thrown. The offset fits status lines of HTTP/1.x only.
                reply.status = reply.headers.size() > 12 ? reply.headers.substr(9, 3) : "";
                reply.body = ReadFile(body);
            }
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) workers.emplace_back(work);
        // The workers refer to local variables of this function, so all of them must have ended
        // before it returns.
        for (std::thread& worker : workers) worker.join();
        return replies;
    }

    // python3's reading of a reply body: JSON's `error` member, or the
    // XML result's three texts joined by "|"; "INVALID" when it does not
    // parse.
    std::string Python(const std::string& body, const std::string& expression, const char* module) {
        // The body travels through a file and not through the command line, so quotes and markup
        // in it need no escaping. Both file names are fixed, so calls must not overlap, unlike
        // those of ApiAll().
        const fs::path file = dir_ / "reply.parse";
        const fs::path script = dir_ / "reply_parse.py";
        WriteFile(file, body);
        // The expression is placed in a try block at an indent of four spaces. An expression of
        // several lines has to bring the indentation of its later lines itself, as those in
        // JsonErrors() and XmlTexts() do.
        WriteFile(script, std::string("import sys, ") + module + "\ntry:\n    " + expression +
                              "\nexcept Exception:\n    print('INVALID')\n");
        // Error output is merged in, so a failure outside the try block, such as a missing
        // python3, shows up in the compared text. The result keeps the line break that print()
        // adds, which is why the expected values end in "\n".
        return Shell("python3 '" + script.string() + "' '" + file.string() + "' 2>&1");
    }
    std::string JsonError(const std::string& body) { return JsonErrors({body}); }
    // The `error` members of many JSON bodies, one a line, by one python3.
    std::string JsonErrors(const std::vector<std::string>& bodies) {
        // Bodies are told apart by line, so each must be a single line of JSON. The try block
        // surrounds the whole loop: if the second of three bodies does not parse, the output is
        // the first error followed by INVALID, and the third is not read.
        std::string joined;
        for (const std::string& body : bodies) joined += body + "\n";
        return Python(joined,
                      "for line in open(sys.argv[1]).read().splitlines():\n"
                      "        print(json.loads(line)['error'])",
                      "json");
    }
    // Joins the texts of the root's direct children, with an empty string for an element without
    // text. The parser resolves entities, so expected values are written with plain "<" and "&".
    std::string XmlTexts(const std::string& body) {
        return Python(body,
                      "r = xml.etree.ElementTree.parse(sys.argv[1]).getroot()\n    "
                      "print('|'.join(e.text or '' for e in r))",
                      "xml.etree.ElementTree");
    }

    // Modification times of the stored user information, by file.
    std::map<std::string, int64_t> UserInfoTimes() const {
        // Two of these maps are compared as a whole, so a file that was added, removed or
        // rewritten between them makes them differ.
        std::map<std::string, int64_t> times;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "settings")) {
            const std::string path = entry.path().string();
            // The match is on the full path, so files below a directory with that name count as
            // well as files that carry it themselves.
            if (path.find("user_info") == std::string::npos || !entry.is_regular_file()) continue;
            // A file that cannot be read at this moment is left out. The time is kept in
            // nanoseconds, because a rewrite within the same second would not show in whole
            // seconds.
            struct stat st;
            if (stat(path.c_str(), &st) == 0)
                times[path] = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
        return times;
    }
};

// One refused request and what it must answer. The query carries no responseFormat, since the test
// sends each row once without it and once with the JSON form added.
struct MessageCase {
    const char* route;
    std::string query;
    int status;
    std::string message;
};

// Only joins two parts of a query. It sends nothing; the request is made by Api() or ApiAll().
std::string Create(const std::string& credentials, const std::string& rest) {
    return credentials + "&" + rest;
}

}  // namespace

// Every refusal of the credential, role, database and report parameter
// checks, in the JSON and the plain form, and the order of the checks: a
// request with two faults answers the first.
TEST_F(WebApiE2E, EveryRefusalWithItsStatusAndText) {
    StartServer();
    // A valid set of report parameters. A fault appended to it is the only one in the request, so
    // the refusal can be traced to that parameter.
    const std::string top = "summarizeBy=c_ip&columns=requests&label=Top";
    // One name before the loop and 30 added for i = 1 to 30 make 31 columns, one more than the
    // limit of 30. The same name is repeated, so the limit counts entries and not distinct fields.
    const std::string columns31 = [] {
        std::string list = "requests";
        for (int i = 1; i < 31; ++i) list += "|requests";
        return list;
    }();
    // Rows with two faults fix which check comes first, so changing a value may change what a row
    // proves. With sort=nosuch:up the answer is about the direction, while sort=nosuch alone is
    // about the column: the direction is checked before the field. Pete asking for _admin gets
    // "Role not found", but for an existing role he lacks he gets 401. Within create, _admin is
    // thus treated as unknown to him, whereas listDatabases refuses it with a message of its own.
    const MessageCase kCases[] = {
        // Credentials.
        {"create", "username=admin&role=_admin&database=Default&" + top, 401, "Unauthorized"},
        {"create", "username=admin&password=&role=_admin&database=Default&" + top, 401,
         "Unauthorized"},
        {"create",
         std::string("username=admin&password=") + kWrongPassword +
             "&role=_admin&database=Default&" + top,
         401, "Unauthorized"},
        // Role and database.
        {"create", std::string(kAdminQuery) + "&database=Default&" + top, 400,
         "Missing required parameter role"},
        {"create", std::string(kAdminQuery) + "&role=Nosuch&database=Default&" + top, 400,
         "Role not found: Nosuch"},
        {"create", std::string(kPeteQuery) + "&role=_admin&database=Default&" + top, 400,
         "Role not found: _admin"},
        {"create", std::string(kPeteQuery) + "&role=All%20Fields&database=Default&" + top, 401,
         "User does not have access to role: All Fields"},
        {"create", std::string(kNoraQuery) + "&role=Sales&database=Default&" + top, 401,
         "User does not have access to role: Sales"},
        {"create", std::string(kAdminQuery) + "&role=_admin&" + top, 400,
         "Missing required parameter database"},
        {"create", std::string(kAdminQuery) + "&role=_admin&database=Nosuch&" + top, 400,
         "Database not found: Nosuch"},
        {"create", std::string(kPeteQuery) + "&role=Elsewhere&database=Default&" + top, 401,
         "The role (Elsewhere) does not have access to the database (Default)"},
        // An administrator need not hold a role, but the role needs the database.
        {"create", std::string(kAdminQuery) + "&role=Elsewhere&database=Default&" + top, 401,
         "The role (Elsewhere) does not have access to the database (Default)"},
        {"create", std::string(kAdminQuery) + "&role=Long&database=Default&" + top, 500,
         "Role, database, or user handle too long."},
        // Fields and columns.
        {"create", Create(kPeteSales, "summarizeBy=cs_username&label=Top"), 401,
         "Role does not have access to field cs_username"},
        {"create", Create(kPeteSales, "columns=cs_host|c_ip&label=Top"), 401,
         "Role does not have access to field c_ip"},
        {"create", Create(kAdminDefault, "label=Top"), 400,
         "Missing required parameter columns or summarizeBy"},
        {"create", Create(kAdminDefault, "columns=%7C&label=Top"), 400,
         "Missing required parameter columns or summarizeBy"},
        {"create", Create(kAdminDefault, "summarizeBy=nosuch&label=Top"), 400,
         "Invalid column nosuch"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip|cs_host|cs_method|sc_status&label=Top"),
         400,
         "Invalid value for parameter summarizeBy; Exceeded the maximum number of summarizeBy "
         "fields"},
        {"create", Create(kAdminDefault, "videoReport=true&summarizeBy=c_ip&label=Top"), 400,
         "The column c_ip is not a summarizeBy field for video reports."},
        {"create", Create(kAdminDefault, "summarizeBy=requests&label=Top"), 400,
         "The column requests is not a summarizeBy field."},
        {"create", Create(kAdminDefault, "columns=cs_referer&label=Top"), 400,
         "The column cs_referer cannot be used as a column in a detail report"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip&columns=cs_host&label=Top"), 400,
         "The column cs_host cannot be used as a column in a summary report"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip&columns=" + columns31 + "&label=Top"),
         400, "Too many columns; Max number of columns=30"},
        // Sort, label, delivery.
        {"create", Create(kAdminDefault, top + "&sort=requests:up"), 400,
         "Invalid value for parameter: sort; direction must be ascending or descending"},
        {"create", Create(kAdminDefault, top + "&sort=nosuch:up"), 400,
         "Invalid value for parameter: sort; direction must be ascending or descending"},
        {"create", Create(kAdminDefault, top + "&sort=nosuch"), 400, "Invalid column nosuch"},
        {"create", Create(kAdminDefault, top + "&sort=a:b:c"), 400,
         "Invalid value for parameter: sort; expected syntax: fieldName:sortDirection; example: "
         "hits:desc"},
        {"create", Create(kAdminDefault, top + "&sort=::"), 400,
         "Invalid value for parameter: sort; expected syntax: fieldName:sortDirection; example: "
         "hits:desc"},
        {"create", Create(kPeteSales, "summarizeBy=cs_host&label=Top&sort=cs_username:desc"), 401,
         "Role does not have access to field cs_username"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip"), 400,
         "Missing required parameter label"},
        {"create", Create(kAdminDefault, top + "&action=Email"), 400,
         "Invalid value for parameter action: Email"},
        {"create", Create(kAdminDefault, top + "&format=xls"), 400,
         "Invalid value for parameter format: xls"},
        // Charts.
        {"create", Create(kAdminDefault, "summarizeBy=c_ip|cs_host&label=Top&graphType=Pie"), 400,
         "Two and three level reports do not support graphs"},
        {"create", Create(kAdminDefault, top + "&graphType=Pie"), 400,
         "Missing parameter: graphColumns"},
        {"create", Create(kAdminDefault, top + "&format=csv&graphType=Bar&graphColumns=requests"),
         400,
         "Invalid values for parameter format and graphType/graphColumn.  Graphs are only "
         "available if format=pdf."},
        {"create", Create(kAdminDefault, top + "&graphType=stackcolumn&graphColumns=requests"), 400,
         "Invalid value for parameter: graphType; Unknown graph type: stackcolumn"},
        {"create", Create(kAdminDefault, top + "&graphType=Pie&graphColumns=%7C%7C"), 400,
         "Invalid value for parameter: graphColumns; No columns specified"},
        {"create", Create(kAdminDefault, top + "&graphType=Pie&graphColumns=sc_bytes"), 400,
         "Invalid value for parameter: graphColumns; column does not exist in report: sc_bytes"},
        {"create", Create(kAdminDefault, top + "&graphColumns=requests"), 400,
         "Missing parameter: graphType"},
        // E-mail: the recipient is required, and no header line may be forged.
        {"create", Create(kAdminDefault, top + "&action=email&format=csv"), 400,
         "Missing required parameter emailTo"},
        {"create",
         Create(kAdminDefault, top + "&action=email&format=csv&emailTo=a@example.test&emailSubject="
                                     "Hi%0D%0ABcc:%20x@example.test"),
         400, "Invalid value for parameter emailSubject; line breaks are not allowed"},
        {"create",
         Create(kAdminDefault,
                top + "&action=email&format=csv&emailTo=a@example.test%0ACc:%20x@example.test"),
         400, "Invalid value for parameter emailTo; line breaks are not allowed"},
        // The order of the checks: summarizeBy before columns, label before
        // delivery, action before format, delivery before the chart.
        {"create", Create(kAdminDefault, "summarizeBy=nosuch&columns=alsonot&label=Top"), 400,
         "Invalid column nosuch"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip&action=x&format=y"), 400,
         "Missing required parameter label"},
        {"create", Create(kAdminDefault, top + "&action=x&format=y"), 400,
         "Invalid value for parameter action: x"},
        {"create", Create(kAdminDefault, top + "&format=y&graphType=nosuch"), 400,
         "Invalid value for parameter format: y"},
        // Filters and dates, in the order of their checks.
        {"create", Create(kAdminDefault, top + "&dateRelativeUnit=days&dateStart=1"), 400,
         "Invalid value for parameter dateRelativeUnit: days"},
        {"create", Create(kAdminDefault, top + "&dateRelativeUnit=day&dateStart=2024-05-01T00:00:00Z"),
         400, "Invalid value for parameter dateStart; dateStart must be a number or ISO 8601 string"},
        {"create", Create(kAdminDefault, top + "&dateStart=2024-05-01"), 400,
         "Invalid value for parameter dateStart; dateStart must be a number or ISO 8601 string"},
        {"create", Create(kAdminDefault, top + "&dateStart=1&dateEnd=later"), 400,
         "Invalid value for parameter dateEnd; dateEnd must be a number or ISO 8601 string"},
        {"create", Create(kAdminDefault, top + "&dateRelativeUnit=week"), 400,
         "Invalid date filter; dateRelativeUnit was specified with dateStart or dateEnd"},
        {"create", Create(kAdminDefault, top + "&filter0=cs_host%7CIS"), 400,
         "Invalid value for parameter filter0; Too few tokens"},
        {"create", Create(kAdminDefault, top + "&filter0=cs_host%7CIS%7Ca&filter1=cs_host%7Cis%7Ca"),
         400, "Invalid value for parameter filter1; Operator must be IS or ISNOT"},
        {"create", Create(kAdminDefault, top + "&filter0=nosuch%7CIS%7Ca"), 400,
         "Invalid column nosuch"},
        {"create", Create(kPeteSales, "summarizeBy=cs_host&label=Top&filter0=c_ip%7CIS%7C10.0.0.1"),
         401, "Role does not have access to field c_ip"},
        {"create", Create(kAdminDefault, top + "&filter0=requests%7CIS%7C1"), 400,
         "Invalid value for parameter filter0; field requests cannot be used as a filter."},
        // The order of the whole: fields, sort, label, filters, delivery,
        // the column count, the chart, each before the next.
        {"create", Create(kAdminDefault, "summarizeBy=c_ip&label=Top&sort=nosuch&filter0=x"), 400,
         "Invalid column nosuch"},
        {"create", Create(kAdminDefault, "summarizeBy=c_ip&filter0=x"), 400,
         "Missing required parameter label"},
        {"create", Create(kAdminDefault, top + "&dateRelativeUnit=x&filter0=x"), 400,
         "Invalid value for parameter dateRelativeUnit: x"},
        {"create", Create(kAdminDefault, top + "&filter0=x&action=x"), 400,
         "Invalid value for parameter filter0; Too few tokens"},
        {"create",
         Create(kAdminDefault, "summarizeBy=c_ip&columns=" + columns31 + "&label=Top&action=x"), 400,
         "Invalid value for parameter action: x"},
        {"create",
         Create(kAdminDefault,
                "summarizeBy=c_ip&columns=" + columns31 + "&label=Top&graphColumns=requests"),
         400, "Too many columns; Max number of columns=30"},
        // The listings.
        {"listDatabases", std::string(kPeteQuery) + "&role=_admin", 401,
         "User does not have access to the admin role."},
        {"listDatabases", kPeteQuery, 400,
         "Failed to list databases; Probable cause: Invalid role "},
        {"listDatabases", std::string(kAdminQuery) + "&role=Nodb", 400,
         "Failed to list databases; Probable cause: Invalid role Nodb"},
        {"listDatabases", std::string(kPeteQuery) + "&role=All%20Fields", 401,
         "User does not have access to role: All Fields"},
        {"listFields", std::string(kAdminQuery) + "&role=_admin&database=Broken", 500,
         "Could not read field detail."},
        {"listFields", std::string(kPeteQuery) + "&role=Sales", 400,
         "Missing required parameter database"},
    };
    // Without responseFormat the refusal is plain text; any word but the
    // three forms keeps JSON, which names only the status's reason.
    std::vector<std::string> paths;
    // Each row yields two neighbouring paths: row i has its plain request at index 2 * i and its
    // JSON request at 2 * i + 1. The loop over the replies relies on this layout.
    for (const MessageCase& c : kCases) {
        paths.push_back(std::string(c.route) + "?" + c.query);
        paths.push_back(std::string(c.route) + "?" + c.query + "&responseFormat=json");
    }
    // All requests are sent before anything is checked. They can run in any order because refused
    // requests do not depend on one another.
    const std::vector<Reply> replies = ApiAll(paths);
    std::vector<std::string> jsonBodies;
    std::string reasons;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const MessageCase& c = kCases[i];
        // Names the plain request of the row in failure messages. Without it a mismatch would show
        // only the two texts and not the query behind them.
        SCOPED_TRACE(paths[2 * i]);
        const Reply& plain = replies[2 * i];
        EXPECT_EQ(plain.status, std::to_string(c.status));
        EXPECT_EQ(plain.body, PlainError(c.status, Reason(c.status), c.message));
        const Reply& json = replies[2 * i + 1];
        EXPECT_EQ(json.status, std::to_string(c.status)) << json.body;
        // Collected here and parsed after the loop, so that one python3 process serves the whole
        // table instead of one for each row.
        jsonBodies.push_back(json.body);
        reasons += std::string(Reason(c.status)) + "\n";
    }
    // Both sides follow the order of the table, so the line number of a difference points to the
    // row. Only the reason is compared: the detailed message is not part of the JSON `error`
    // member.
    EXPECT_EQ(JsonErrors(jsonBodies), reasons);

    // Requests that pass every check go on to start their reports, which
    // needs the database loaded: "Default" is defined here but never loaded.
    for (const std::string& query :
         {Create(kAdminDefault, top + "&graphType=Bar&graphColumns=requests&sort=requests:DESC"),
          Create(kPeteSales, "summarizeBy=cs_host&columns=requests&label=Top&rows=0")}) {
        // An answer from the step after the checks is the evidence that all of them passed. The
        // two queries also show that the direction DESC is accepted in capitals, that rows=0 is no
        // fault, and that pete can use requests as a column although his role lists only cs_host.
        const Reply started = Api("create", query + "&responseFormat=plain");
        EXPECT_EQ(started.body, PlainError(500, "Internal Server Error", "Unable to aquire profile context"));
    }

    // The other forms for a few rows: HTML escapes, XML parses.
    const std::string refused = Create(kAdminDefault, "summarizeBy=c_ip&columns=cs_host&label=Top");
    // The page is searched for the heading and the message together, so the markup around them can
    // change without breaking the test.
    const Reply html = Api("create", refused + "&responseFormat=html");
    EXPECT_EQ(html.status, "400");
    EXPECT_NE(html.body.find(
                  "<h1>400 Bad Request</h1><p>The column cs_host cannot be used as a column in a "
                  "summary report</p>"),
              std::string::npos)
        << html.body;
    const Reply xml = Api("create", refused + "&responseFormat=xml");
    EXPECT_EQ(
        XmlTexts(xml.body),
        "400|Bad Request|The column cs_host cannot be used as a column in a summary report\n");
    // A name with markup in it stays well-formed XML.
    const Reply markup =
        Api("create", Create(kAdminDefault, "summarizeBy=a%3Cb%26c&label=Top&responseFormat=xml"));
    // The query sends a%3Cb%26c, so the encoded "&" does not split the parameter and the column
    // name arrives as a<b&c. If the reply held these characters unescaped, the parser would fail
    // and the result would be INVALID.
    EXPECT_EQ(XmlTexts(markup.body), "400|Bad Request|Invalid column a<b&c\n");
    const Reply listing =
        Api("listDatabases", std::string(kPeteQuery) + "&role=_admin&responseFormat=xml");
    // The same XML form from another route, so the choice of form is shown not to belong to create
    // alone.
    EXPECT_EQ(XmlTexts(listing.body),
              "401|Unauthorized|User does not have access to the admin role.\n");
    // Only the exact words choose a form.
    const Reply upper = Api("create", refused + "&responseFormat=XML");
    // The capitals do not match "xml", so the request is answered as if no known form had been
    // named: in JSON, with the bare reason in place of the column's message.
    EXPECT_EQ(JsonError(upper.body), "Bad Request\n");
    EXPECT_NE(upper.headers.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(WebApiE2E, ListingsShowWhatTheRoleMayUse) {
    StartServer();
    // The three spellings must behave alike, which shows that the name of the administrator's role
    // is compared without regard to case.
    for (const char* role : {"_admin", "_ADMIN", "_Admin"}) {
        const Reply all = Api("listDatabases", std::string(kAdminQuery) + "&role=" + role);
        EXPECT_EQ(all.status, "200") << all.body;
        // The order of the two databases is not fixed, so both are accepted. Broken must appear
        // although its state is "disable" and its field list cannot be read: the listing needs
        // neither.
        EXPECT_TRUE(all.body == "Default\nBroken\n" || all.body == "Broken\nDefault\n")
            << role << "\n"
            << all.body;
        EXPECT_NE(all.headers.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
    }
    // The listing prints the database's label with a line break, not the handle "default" that the
    // role refers to.
    EXPECT_EQ(Api("listDatabases", std::string(kPeteQuery) + "&role=Sales").body, "Default\n");
    // A role's entry for a database that does not exist is left out.
    const Reply elsewhere = Api("listDatabases", std::string(kPeteQuery) + "&role=Elsewhere");
    // An empty body alone could also come from a call that failed, so the status is checked as
    // well.
    EXPECT_EQ(elsewhere.status, "200");
    EXPECT_EQ(elsewhere.body, "");
    // An administrator lists any role's databases.
    EXPECT_EQ(Api("listDatabases", std::string(kAdminQuery) + "&role=All%20Fields").body,
              "Default\n");

    // The sections, split at their headings.
    auto sections = [](const std::string& body) {
        // One list of names for each heading, in the order of kSections, so the index of a list is
        // the index of its heading.
        std::vector<std::vector<std::string>> lists;
        size_t at = 0;
        for (size_t i = 0; i < std::size(kSections); ++i) {
            // The heading must start exactly where the previous section ended. This catches a
            // missing or reordered heading as well as stray text between two sections.
            EXPECT_EQ(body.compare(at, strlen(kSections[i]), kSections[i]), 0) << i << "\n" << body;
            at += strlen(kSections[i]);
            // A section runs up to the next heading, and the last one to the end of the body.
            // Headings after the first start with two line breaks, which count as part of the
            // heading and so do not turn into an empty name.
            const size_t end =
                i + 1 < std::size(kSections) ? body.find(kSections[i + 1], at) : body.size();
            std::vector<std::string> names;
            // Takes one name from each line. In a section without members the start equals the
            // end, so the loop does not run and the list stays empty.
            for (size_t line = at; line < end;) {
                const size_t stop = body.find('\n', line);
                names.push_back(body.substr(line, stop - line));
                line = stop + 1;
            }
            lists.push_back(names);
            at = end;
        }
        return lists;
    };
    // Compares whole names, so a longer field name that contains the wanted one does not count as
    // a match.
    auto has = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const Reply restricted = Api("listFields", kPeteSales);
    ASSERT_EQ(restricted.status, "200") << restricted.body;
    const auto pete = sections(restricted.body);
    // Six is the number of headings in kSections. Adding one there means changing this number and
    // the section indices in the table below.
    ASSERT_EQ(pete.size(), 6u);
    // One expectation on a listing. The section is an index into kSections: 0 for summarizeBy, 1
    // for video reports, 2 for trend reports, 3 and 4 for the columns of summary and detail
    // reports, 5 for filters.
    struct Listed {
        size_t section;
        const char* field;
        bool listed;
    };
    // The role lists only cs_host, yet year, hour_of_day, requests, sc_bytes and date_time are
    // expected too, while c_ip and cs_username are not. So a listing is not simply the role's own
    // fields. The entry for cs_host in section 1 depends on the video_dataset_field line that
    // SetUp() adds.
    const Listed kPete[] = {
        {0, "cs_host", true},      {0, "year", true},        {0, "c_ip", false},
        {0, "cs_username", false}, {0, "requests", false},   {1, "cs_host", true},
        {1, "c_ip", false},        {2, "hour_of_day", true}, {2, "cs_host", false},
        {3, "requests", true},     {3, "sc_bytes", true},    {3, "cs_host", false},
        {4, "cs_host", true},      {4, "requests", true},    {4, "date_time", true},
        // The path and the URL that shows it are text the role does not list.
        {4, "url", false},         {4, "cs_uri_path", false}, {4, "cs_referer", false},
        {4, "time", false},        {4, "c_ip", false},       {5, "cs_host", true},
        {5, "c_ip", false},
    };
    for (const Listed& l : kPete)
        EXPECT_EQ(has(pete[l.section], l.field), l.listed) << l.section << " " << l.field;
    // Nothing the role may not see stands anywhere.
    EXPECT_EQ(restricted.body.find("cs_username"), std::string::npos);

    // The counterpart to pete's listing: the same database does offer c_ip and cs_username, so
    // their absence above is due to his role.
    const auto admin = sections(Api("listFields", kAdminDefault).body);
    ASSERT_EQ(admin.size(), 6u);
    EXPECT_TRUE(has(admin[0], "c_ip"));
    EXPECT_TRUE(has(admin[0], "cs_username"));
    EXPECT_TRUE(has(admin[5], "c_ip"));
    // Here the administrator asks in the name of a role, and the role decides: cs_method is in its
    // field list and appears, cs_auth_group is not and stays out even for him.
    const auto open = sections(
        Api("listFields", std::string(kAdminQuery) + "&role=All%20Fields&database=Default").body);
    ASSERT_EQ(open.size(), 6u);
    EXPECT_TRUE(has(open[0], "cs_method"));
    EXPECT_FALSE(has(open[0], "cs_auth_group"));

    // Every admitted call rebuilds the user's information, which is saved
    // only when it changed.
    ASSERT_EQ(Api("listFields", kPeteSales).status, "200");
    // Taken after one more call by pete, so a save that this user's first calls cause is already
    // done and does not count as a change.
    const auto before = UserInfoTimes();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Api("listFields", kPeteSales).status, "200");
    // Compares paths and times together, so a new file fails the test just as a rewritten one
    // does.
    EXPECT_EQ(UserInfoTimes(), before);
}

// Over plain HTTP every route refuses before it reads a password, and no
// journal line, even at the dump level, holds one.
TEST_F(WebApiE2E, PlainHttpNeverSeesAPassword) {
    StartDumpingServer();
    for (const char* route : kApiRoutes) {
        // The right and the wrong password must get the same 400. A 401 for the wrong one would
        // show that the credentials had been looked at before the transport was checked.
        for (const std::string& credentials :
             {std::string(kAdminQuery), std::string("username=admin&password=") + kWrongPassword}) {
            SCOPED_TRACE(std::string(route) + " " + credentials);
            const Reply reply = Api(
                route,
                credentials +
                    "&role=_admin&database=Default&summarizeBy=c_ip&label=T&responseFormat=plain",
                false);
            EXPECT_EQ(reply.status, "400");
            EXPECT_EQ(reply.body,
                      PlainError(400, "Bad Request", "HTTPS is required for webapi reports."));
        }
    }
    // The same over HTTPS, and an absolute URI the parser refuses.
    EXPECT_EQ(Api("listDatabases", std::string(kAdminQuery) + "&role=_admin").status, "200");
    // Over HTTPS the wrong password does get 401, which shows the difference to the loop above.
    // These two calls also send both passwords through the path that reads them, so the journal
    // search covers that path too.
    EXPECT_EQ(Api("listDatabases",
                  std::string("username=admin&password=") + kWrongPassword + "&role=_admin")
                  .status,
              "401");
    // The option --request-target puts the absolute ftp URI into the request line as it stands,
    // with a password in its query. The request fails in the URI parser, before any route is
    // chosen, and its reply is discarded because only the journal matters here. The time limit
    // keeps the test from hanging if no answer comes.
    Shell(
        "curl -s --max-time 5 --request-target "
        "'ftp://h/api/listDatabases?username=admin&password=" +
        std::string(kWrongPassword) + "' -o /dev/null " + Http(""));
    const std::string journal = Journal();
    // These two searches must succeed before the absence of passwords means anything: with an
    // empty journal, or one that skipped the refused requests, the loop below would pass without
    // proving a thing.
    EXPECT_NE(journal.find("HTTPS is required for webapi reports."), std::string::npos);
    EXPECT_NE(journal.find("Unsupported scheme in URI"), std::string::npos);
    // The password is searched for decoded and with its space written as %20 or as "+", since the
    // journal could hold the raw query or the value taken from it. The wrong password has no space
    // and needs one form only.
    for (const char* secret : {"Pass word1", "Pass%20word1", "Pass+word1", kWrongPassword})
        EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
}

TEST_F(WebApiE2E, LdapUserIsAdmitted) {
    // The order matters: slapd has to run before the settings are written, because its port goes
    // into them, and the settings have to be complete before vmtally starts. As a local object it
    // stays in scope for all the requests below.
    SlapdServer slapd;
    SlapdOptions options;
    options.suffix = "dc=e,dc=test";
    options.ldifFile = std::string(MG_SOURCE_DIR) + "/tests/e2e/fixtures/ldap/small.ldif";
    ASSERT_TRUE(slapd.Start(options)) << slapd.Error();
    // Swaps the empty realm list for one realm that points to the local slapd without TLS. Users
    // are searched by uid below ou=people and groups below ou=groups, so the base names must match
    // the suffix given above and the entries of the fixture file.
    Replace(dir_ / "settings_default" / "external_user_sources.cfg", "realms = \"\"",
            "realms = {\n      corp = {\n        label = \"Corp\"\n        type = \"openldap\"\n"
            "        user_naming_attr = \"uid\"\n        group_class = \"groupOfNames\"\n"
            "        group_member_attr = \"member\"\n        use_credentials = \"false\"\n"
            "        cache_credentials = \"false\"\n        network_timeout = \"2\"\n"
            "        search_timeout = \"5\"\n        servers = {\n          0 = {\n"
            "            host = \"127.0.0.1\"\n            port = \"" +
                std::to_string(slapd.Port()) +
                "\"\n"
                "            use_ssl = \"false\"\n          } # 0\n        } # servers\n"
                "        user_base_names = {\n          0 = \"ou=people,dc=e,dc=test\"\n        } "
                "# user_base_names\n"
                "        group_base_names = {\n          0 = \"ou=groups,dc=e,dc=test\"\n        } "
                "# group_base_names\n"
                "      } # corp\n    } # realms");
    StartServer();
    // Admitted: the refusal is the listing's own, past the credentials.
    const Reply alice =
        Api("listDatabases", "username=alice&password=alicepw&role=_admin&responseFormat=plain");
    // Both alice and the wrong password get 401, so the status cannot tell them apart. Only the
    // message can: hers speaks of the admin role, which is checked after the login.
    EXPECT_EQ(alice.status, "401");
    EXPECT_EQ(alice.body,
              PlainError(401, "Unauthorized", "User does not have access to the admin role."));
    const Reply wrong =
        Api("listDatabases", "username=alice&password=nope&role=_admin&responseFormat=plain");
    // The bare "Unauthorized" is the refusal of the credentials themselves, the same as for a
    // local user with a wrong password.
    EXPECT_EQ(wrong.body, PlainError(401, "Unauthorized", "Unauthorized"));
}

TEST_F(WebApiE2E, ADisabledApiIsOffOnEveryRoute) {
    // This one line takes the place of all four, so the other three keys are missing from the file
    // while the API is off.
    SetWebApi("    enabled = \"false\"\n");
    StartServer();
    for (const char* route : kApiRoutes) {
        SCOPED_TRACE(route);
        // The credentials, role and database are all valid and the request uses HTTPS, so the
        // refusal can only come from the switch.
        const Reply reply = Api(route, std::string(kAdminDefault) + "&responseFormat=plain");
        EXPECT_EQ(reply.status, "401");
        EXPECT_EQ(reply.body,
                  PlainError(401, "Unauthorized",
                             "The Web API feature is disabled.  Please contact your Tallyvane "
                             "administrator."));
    }
}

TEST_F(WebApiE2E, AdministratorsOnlyAndAFullRegistry) {
    // A limit of 0 makes the registry full from the start, so the refusal can be tested without
    // running a single report. HTTPS is switched off here for the plain HTTP calls further down.
    SetWebApi(
        "    requireAdmin = \"true\"\n    requireHttps = \"false\"\n    maxConcurrentReports = "
        "\"0\"\n");
    StartServer();
    // Uses cs_host because pete's role may see it. His request would pass the field checks, which
    // leaves requireAdmin as the reason for his refusal.
    const std::string top = "summarizeBy=cs_host&label=Top&responseFormat=plain";
    const Reply pete = Api("create", Create(kPeteSales, top));
    EXPECT_EQ(pete.status, "401");
    EXPECT_EQ(
        pete.body,
        PlainError(401, "Unauthorized",
                   "Tallyvane has been configured such that only administrators can run webapi "
                   "reports."));
    // A limit of 0 admits nothing, after every parameter passed.
    for (bool tls : {true, false}) {
        // Both transports must give the same answer. Over plain HTTP the message about the limit,
        // in place of the one that demands HTTPS, shows that requireHttps = "false" took effect.
        const Reply admin = Api("create", Create(kAdminDefault, top), tls);
        EXPECT_EQ(admin.status, "400");
        EXPECT_EQ(
            admin.body,
            PlainError(400, "Bad Request",
                       "Too many concurrent webapi reports.  Tallyvane restricts to 0 concurrent "
                       "webapi reports."));
    }
    // The listings read only `enabled` and `requireHttps`.
    EXPECT_EQ(Api("listDatabases", std::string(kPeteQuery) + "&role=Sales", false).body,
              "Default\n");
}
