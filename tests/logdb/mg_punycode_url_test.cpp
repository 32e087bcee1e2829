/*
 * Checks the conversion of host names between punycode and UTF-8, which works label by label and
 * drops empty labels. One table of hosts drives two tests: the first runs the functions under
 * test, the second rebuilds the same answers with the idn command-line tool, so the expected
 * values have a source outside the tested code. For that, the host is split at its dots, the tool
 * is started once per label to convert, and the size limits are applied to the joined result. The
 * fixture loads the library before each test, so the test that hides the library has to bring it
 * back.
 */
#include "logdb/mg_punycode_url.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/journal_capture.h"

extern char** environ;

namespace {

// The command-line tool of the outside implementation the table is checked
// against (Debian package "idn", installed by scripts/setup.sh).
constexpr const char* kIdnTool = "/usr/bin/idn";

std::string Repeat(const std::string& label, size_t count) {
    std::string host;
    for (size_t i = 0; i < count; ++i) host += (i ? "." : "") + label;
    return host;
}

// `host` with an ASCII label added so that it is exactly `length` bytes.
std::string PadTo(std::string host, size_t length) {
    host += ".";
    // The dot is already counted in host.size() here: "bücher" is 7 bytes, 8 with its dot, so 1023
    // takes 1015 fillers. The host must be shorter than length, or the unsigned subtraction wraps
    // and the string constructor throws.
    host += std::string(length - host.size(), 'p');
    return host;
}

// Both directions start from the same host. An answer is true when at least one label was
// converted; false with a text means that no label changed, and false with an empty text that the
// host or the result was too long.
struct Case {
    std::string name;
    std::string host;
    std::string decoded;
    bool decodeAnswer;
    std::string encoded;
    bool encodeAnswer;
};

// 1023 bytes: the longest host (1024 is one too long). 70 "xn--" labels
// padded with 43 bytes of ASCII.
const std::string kLongDecodable = Repeat("xn--bcher-kva", 70) + "." + std::string(43, 'p');
const std::string kLongDecoded = Repeat("bücher", 70) + "." + std::string(43, 'p');
// 1023 bytes whose doubled dots make room for its one encoded label.
const std::string kLongEncodable = "ü.." + std::string(600, 'a') + "......." + std::string(412, 'p');
// Dropping the extra dots takes 1023 bytes down to 1016. Encoding "ü" then turns 2 bytes into 7,
// which makes 1021 and still fits; with the dots kept it would be 1028.
const std::string kLongCollapsed = "ü." + std::string(600, 'a') + "." + std::string(412, 'p');
const std::string kLongEncoded = "xn--tda." + std::string(600, 'a') + "." + std::string(412, 'p');
// One label of 1016 emoji: four times its size as UTF-8.
const std::string kGrowingLabel = "xn--ls8h" + std::string(1015, 'a');

// A label that cannot be converted stays as it is and does not stop its neighbours. In the last
// case 1023 bytes grow by 6, from "bücher" to "xn--bcher-kva", and pass the limit.
std::vector<Case> Cases() {
    return {
        {"plain ASCII", "www.example.com", "www.example.com", false, "www.example.com", false},
        {"all xn-- labels", "xn--bcher-kva.xn--mnchen-3ya", "bücher.münchen", true,
         "xn--bcher-kva.xn--mnchen-3ya", false},
        {"UTF-8 label", "bücher.example", "bücher.example", false, "xn--bcher-kva.example",
         true},
        {"CJK and emoji", "中国.💩.la", "中国.💩.la", false, "xn--fiqs8s.xn--ls8h.la", true},
        {"CJK and emoji encoded", "xn--fiqs8s.xn--ls8h.la", "中国.💩.la", true,
         "xn--fiqs8s.xn--ls8h.la", false},
        {"case kept", "Bücher.Example", "Bücher.Example", false, "xn--Bcher-kva.Example", true},
        {"case kept encoded", "xn--Bcher-kva.Example", "Bücher.Example", true,
         "xn--Bcher-kva.Example", false},
        {"empty labels", ".a..b.", "a.b", false, "a.b", false},
        {"empty labels around xn--", "xn--bcher-kva..com.", "bücher.com", true,
         "xn--bcher-kva.com", false},
        {"overflowing punycode kept", "xn--99999999999.example", "xn--99999999999.example",
         false, "xn--99999999999.example", false},
        {"bad punycode kept", "xn---.x", "xn---.x", false, "xn---.x", false},
        {"no code kept", "xn--.x", "xn--.x", false, "xn--.x", false},
        {"surrogate kept", "xn--bb0c.x", "xn--bb0c.x", false, "xn--bb0c.x", false},
        {"bad label beside a good one", "xn--bcher-kva.xn--99999999999",
         "bücher.xn--99999999999", true, "xn--bcher-kva.xn--99999999999", false},
        {"invalid UTF-8 kept", "\xff\xfe.bücher", "\xff\xfe.bücher", false,
         "\xff\xfe.xn--bcher-kva", true},
        {"1023 bytes decode", kLongDecodable, kLongDecoded, true, kLongDecodable, false},
        {"1023 bytes encode", kLongEncodable, kLongCollapsed, false, kLongEncoded, true},
        {"1024 bytes", PadTo("xn--bcher-kva.bücher", 1024), "", false, "", false},
        {"decoded form too long", kGrowingLabel, "", false, kGrowingLabel, false},
        {"encoded form too long", PadTo("bücher", 1023), PadTo("bücher", 1023), false, "",
         false},
    };
}

// ---- the outside implementation --------------------------------------------

struct ToolResult {
    // The exit code, or -1 when the tool could not be run or did not exit normally.
    int status;
    std::string output;
};

// Runs the idn tool on one label (UTF-8 locale charset, no shell).
ToolResult RunIdn(const char* mode, const std::string& label) {
    int pipeFds[2];
    // The flag closes both ends in the tool when it starts; the copy made at descriptor 1 does not
    // inherit it and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"CHARSET=UTF-8", "LC_ALL=C.UTF-8"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The "--" ends the options. Without it the label "-", left of "xn---" once its prefix is cut,
    // could be read as an option.
    std::vector<std::string> args = {kIdnTool, "--quiet", mode, "--", label};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, kIdnTool, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, the read loop below would never see the end of the
    // output.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    // The pipe is emptied before waitpid, so the tool cannot block on a full pipe while this
    // process waits for it.
    for (ssize_t n; spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = -1;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return {-1, ""};
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// glibc's converter refuses surrogates and overlong forms.
bool IsValidUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    std::string in = text;
    // Each input byte gives at most one character of 4 bytes, so iconv cannot fail for lack of
    // room, and a failure means bad input.
    std::vector<char> out(text.size() * 4 + 4);
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != size_t(-1) && inLeft == 0;
    iconv_close(cd);
    return ok;
}

// The whole host converted label by label by the tool, under the bounds of
// the server's buffers (a host or result of 1024 bytes or more gives "").
std::pair<std::string, bool> Reference(const std::string& host, bool decode) {
    if (host.size() >= kPunycodeHostBufferSize) return {"", false};
    std::string result;
    bool converted = false;
    size_t start = 0;
    // The comparison includes the end, so a closing dot yields one last empty label, which is
    // skipped: ".a..b." gives "a.b". An empty host runs the loop once and stays empty.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        std::string label = host.substr(start, dot - start);
        start = dot + 1;
        if (label.empty()) continue;
        std::string text = label;
        if (decode && label.rfind("xn--", 0) == 0) {
            ToolResult r = RunIdn("--punycode-decode", label.substr(4));
            if (r.status == 0 && !r.output.empty() && IsValidUtf8(r.output)) {
                text = r.output;
                converted = true;
            }
        } else if (!decode) {
            ToolResult r = RunIdn("--punycode-encode", label);
            // Punycode of a pure ASCII label is the label with "-" added, as "www" gives "www-".
            // Such labels are kept, so "xn--bcher-kva" is not encoded twice.
            bool ascii = !r.output.empty() && r.output.back() == '-' && r.output.rfind(label, 0) == 0;
            if (r.status == 0 && !r.output.empty() && !ascii) {
                text = "xn--" + r.output;
                converted = true;
            }
        }
        result += (result.empty() ? "" : ".") + text;
    }
    if (result.size() >= kPunycodeHostBufferSize) return {"", false};
    return {result, converted};
}

class PunycodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadLibIDNLibrary()); }
};

}  // namespace

TEST_F(PunycodeTest, TableDecodesAndEncodesLabelByLabel) {
    for (const std::string* host : {&kLongDecodable, &kLongEncodable, &kGrowingLabel})
        ASSERT_EQ(1023u, host->size());
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        char out[kPunycodeHostBufferSize];
        EXPECT_EQ(c.decodeAnswer, DecodePunycodeHost(c.host.c_str(), out, sizeof out));
        // A false answer still fills the buffer, so the text is compared in either case.
        EXPECT_EQ(c.decoded, out);
        EXPECT_EQ(c.encodeAnswer, EncodePunycodeHost(c.host.c_str(), out, sizeof out));
        EXPECT_EQ(c.encoded, out);
    }
}

TEST_F(PunycodeTest, TableAgreesWithTheIdnTool) {
    // Without the tool each call would answer -1, and the failures would look like wrong table
    // rows.
    ASSERT_EQ(access(kIdnTool, X_OK), 0) << kIdnTool << " is missing: run scripts/setup.sh";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reference(c.host, true), std::make_pair(c.decoded, c.decodeAnswer));
        EXPECT_EQ(Reference(c.host, false), std::make_pair(c.encoded, c.encodeAnswer));
    }
}

TEST_F(PunycodeTest, NeverWritesPastASmallOutBuffer) {
    // "bücher.com" needs 12 bytes with its terminator.
    char out[16];
    // The filler makes a write past the given size visible.
    memset(out, '#', sizeof out);
    EXPECT_FALSE(DecodePunycodeHost("xn--bcher-kva.com", out, 11));
    EXPECT_STREQ("", out);
    EXPECT_EQ('#', out[11]);
    EXPECT_TRUE(DecodePunycodeHost("xn--bcher-kva.com", out, 12));
    EXPECT_STREQ("bücher.com", out);
    EXPECT_EQ('#', out[12]);
    EXPECT_FALSE(EncodePunycodeHost("bücher", out, 13));
    EXPECT_STREQ("", out);
    EXPECT_TRUE(EncodePunycodeHost("bücher", out, 14));
    EXPECT_STREQ("xn--bcher-kva", out);
    // A null host is an empty one.
    EXPECT_FALSE(DecodePunycodeHost(nullptr, out, sizeof out));
    EXPECT_STREQ("", out);
}

TEST_F(PunycodeTest, WithoutLibidnNothingIsConverted) {
    JournalCapture journal;
    SetLibIDNMissingForTest(true);
    EXPECT_FALSE(LoadLibIDNLibrary());
    auto entry = journal.Find("Failed to locate LIBIDN library 'libidn'");
    ASSERT_TRUE(entry);
    EXPECT_EQ(JS_WARN, entry->severity);
    EXPECT_EQ(JC_UTILI, entry->component);

    char out[kPunycodeHostBufferSize] = "untouched";
    // With the library missing, decoding leaves the buffer alone while encoding empties it, so a
    // caller has to look at the answer before using the text.
    EXPECT_FALSE(DecodePunycodeHost("xn--bcher-kva.com", out, sizeof out));
    EXPECT_STREQ("untouched", out);
    EXPECT_FALSE(EncodePunycodeHost("bücher.com", out, sizeof out));
    EXPECT_STREQ("", out);

    SetLibIDNMissingForTest(false);
    EXPECT_TRUE(LoadLibIDNLibrary());
    EXPECT_TRUE(DecodePunycodeHost("xn--bcher-kva.com", out, sizeof out));
    EXPECT_STREQ("bücher.com", out);
}

TEST_F(PunycodeTest, ConversionsRunOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed; the counts are compared after the
    // join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            char out[kPunycodeHostBufferSize];
            for (int i = 0; i < 500; ++i) {
                if (!DecodePunycodeHost("www.xn--bcher-kva.xn--fiqs8s", out, sizeof out) ||
                    strcmp(out, "www.bücher.中国") != 0)
                    ++failures[t];
                if (!EncodePunycodeHost("www.bücher.中国", out, sizeof out) ||
                    strcmp(out, "www.xn--bcher-kva.xn--fiqs8s") != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}
