// Report filter values that name directory people and groups, resolved by
// the LDAP phases on the task engine against a real slapd, and against
// loopback listeners that never answer: the reply time-out, cancelling,
// and the connection released in every case.
#include "settings/mg_ldap_filter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/task_engine_harness.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter.h"
#include "reports/mg_rptrowlist.h"
#include "settings/ldap_login_test_support.h"

namespace {

const std::string kBoss = "uid=boss,ou=people,dc=corp,dc=test";
const std::string kAlice = "uid=alice,ou=people,dc=corp,dc=test";
const std::string kBob = "uid=bob,ou=people,dc=corp,dc=test";
const std::string kCarol = "uid=carol,ou=people,dc=corp,dc=test";
const std::string kGhost = "uid=ghost,ou=people,dc=corp,dc=test";
const std::string kStaff = "cn=staff,ou=groups,dc=corp,dc=test";
const std::string kAll = "cn=all,ou=groups,dc=corp,dc=test";
constexpr uint32_t kNames = 1;  // user-name kind of a database that matches login names

int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own
}

// A loopback listener. Silent: accepts and never reads or answers.
// BindOnly: answers binds with success and swallows every other request
// unanswered. DropOnSearch: answers binds, and hangs up on a search.
class FakeDirectory {
public:
    enum Mode { kSilent, kBindOnly, kDropOnSearch };
    explicit FakeDirectory(Mode mode) : m_mode(mode) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener, 4);
        socklen_t n = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeDirectory() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    std::atomic<int> searches{0};
    std::atomic<int> closedConnections{0};

private:
    void Serve() {
        std::vector<int> clients;
        std::vector<std::string> buffers;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            if (m_mode != kSilent)
                for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    buffers.emplace_back();
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char bytes[4096];
                ssize_t got = recv(fds[i].fd, bytes, sizeof bytes, 0);
                size_t k = i - 1;
                if (got <= 0) {
                    close(clients[k]);
                    clients[k] = -1;
                    ++closedConnections;
                    continue;
                }
                buffers[k].append(bytes, size_t(got));
                if (!Answer(clients[k], buffers[k])) {
                    close(clients[k]);
                    clients[k] = -1;
                }
            }
            for (size_t k = clients.size(); k-- > 0;)
                if (clients[k] < 0) {
                    clients.erase(clients.begin() + long(k));
                    buffers.erase(buffers.begin() + long(k));
                }
        }
        for (int c : clients) close(c);
    }
    // Answers each complete bind request; counts search requests. False
    // when the connection is to be dropped.
    bool Answer(int client, std::string& buffer) {
        for (;;) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
            if (buffer.size() < 2 || b[0] != 0x30) return true;
            size_t length = b[1], head = 2;
            if (b[1] & 0x80) {
                size_t n = b[1] & 0x7f;
                if (buffer.size() < 2 + n) return true;
                length = 0;
                for (size_t i = 0; i < n; ++i) length = length * 256 + b[2 + i];
                head = 2 + n;
            }
            if (buffer.size() < head + length) return true;
            // messageID INTEGER (short), then the operation's tag.
            unsigned char id = b[head + 2];
            unsigned char op = b[head + 2 + b[head + 1]];
            if (op == 0x60) {
                const unsigned char ok[] = {0x30, 0x0c, 0x02, 0x01, id, 0x61, 0x07,
                                            0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
                send(client, ok, sizeof ok, MSG_NOSIGNAL);
            } else if (op == 0x63) {
                ++searches;
                if (m_mode == kDropOnSearch) return false;
            }
            buffer.erase(0, head + length);
        }
    }

    Mode m_mode;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The filter state of these tests: values resolved one after another
// through the directory look-ups, each non-directory value kept as it is,
// and the names they gave, in order.
struct ValuesState : ReportFilterState {
    std::vector<std::string> items;
    size_t index = 0;
    std::vector<std::string>* out = nullptr;
};

bool HasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The phase that stands where "GenerateFilters" stands in a report: it
// takes each value's names from the look-ups (yielding while a reply is
// pending) and completes the report, or fails it with the look-up's code.
PhaseResult ResolveValues(VMTTask* task) {
    auto* state = static_cast<ValuesState*>(static_cast<LdapFilterRequest*>(task->data));
    if (!state) return PR_DONE;
    ReportData* report = state->report;
    if (IsReportReleaseRequested(report)) {
        delete state;
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    while (state->index < state->items.size()) {
        const std::string& item = state->items[state->index];
        uint64_t count = 0;
        char** values = nullptr;
        int rc;
        if (HasPrefix(item, kFilterReportsToPrefix)) {
            rc = GetDirectReports(task, item.c_str() + strlen(kFilterReportsToPrefix), &count, &values);
        } else if (HasPrefix(item, kFilterLdapGroupPrefix)) {
            rc = GetLiveGroups(task, item.c_str() + strlen(kFilterLdapGroupPrefix), &count, &values);
        } else {
            state->out->push_back(item);
            ++state->index;
            continue;
        }
        if (rc == RC_REPLY_PENDING) return PR_YIELD;
        if (rc != RC_SUCCESS) {
            // The look-up may have failed the report and freed the state.
            if (!task->data) return PR_DONE;
            delete state;
            task->data = nullptr;
            return PhaseResult(FailReportGeneration(report, rc));
        }
        for (uint64_t i = 0; i < count; ++i) {
            if (values[i]) state->out->push_back(values[i]);
            free(values[i]);
        }
        free(values);
        ++state->index;
    }
    delete state;
    task->data = nullptr;
    CompleteReportGeneration(report, false, nullptr);
    return PR_DONE;
}

// A report slot of its own, over a database whose user names have `kind`.
struct FilterReport {
    explicit FilterReport(uint32_t kind = 0, uint32_t id = 0) : context(&owner) {
        context.usernameFormat = kind;
        report.databaseContext = &context;
        report.reportId = id;
        report.reportType = RPT_ONE_LEVEL_SUMMARY;
        report.queryItems = new ReportQueryItem[1];
        report.queryItemCount = 1;
        SetReportState(&report, RS_RUNNING);
    }
    ~FilterReport() {
        // A completion sets the finished state inside its locked section and
        // goes on freeing results there: wait until it has left it.
        LockReportData(&report);
        UnlockReportData(&report);
        delete[] report.queryItems;
        SBFree(&report.resultText);
    }
    // Queues the values' resolution on a report-query task.
    void Start(const std::vector<std::string>& items) {
        auto* state = new ValuesState();
        state->report = &report;
        state->step = kFilterStepPlain;
        state->items = items;
        state->out = &values;
        ASSERT_TRUE(CreateReportQueryTask("ResolveValues", &ResolveValues,
                                          static_cast<LdapFilterRequest*>(state)));
    }
    bool Finished() const { return ReportStateOf(&report) == RS_FINISHED; }
    // The error keyword ("" when the report did not fail).
    std::string Keyword() const {
        return report.failed && report.resultText.m_pData ? report.resultText.m_pData : "";
    }
    const std::vector<std::string>& Values() const { return values; }

    Profile owner;  // counts the slot's database use when a release frees it
    ProfileContext context;
    ReportData report{};
    std::vector<std::string> values;
};

class LdapFilterTest : public CorpDirectoryTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        LdapFilterHooks hooks;
        hooks.generateFilters = &ResolveValues;
        hooks.failReport = &FailReportGeneration;
        hooks.isCancelled = [](ReportData* report) { return IsReportReleaseRequested(report); };
        LdapFilter_RegisterHooks(hooks);
        LdapFilter_SetReplyTimeout(kLdapReplyTimeoutSeconds);
        MakeSettingsWithRealm({s_server->Port()});
        ASSERT_TRUE(m_engine.Start(2));
    }
    void TearDown() override {
        m_engine.Stop();
        FreeSettings();
    }
    void PointRealmAt(uint16_t port) {
        FreeSettings();
        MakeSettingsWithRealm({port});
    }
    // Runs the filter phases of one report to their end.
    void Run(FilterReport* report, const std::vector<std::string>& items) {
        report->Start(items);
        ASSERT_TRUE(WaitFor([&] { return report->Finished(); }, 20000));
    }
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    JournalCapture m_journal;
    EngineHarness m_engine;
};

TEST_F(LdapFilterTest, DirectoryValuesResolveOnTheTaskEngine) {
    struct Case {
        std::string item;
        uint32_t kind;
        std::string identity;  // the report user's identity text
        const char* keyword;
        std::vector<std::string> values;
    };
    const std::string group = "ldapgroup:r1|false|" + kStaff;
    const Case kCases[] = {
        {"plain", kNames, "", "", {"plain"}},
        // Direct reports: DNs, or each report's login name and full name;
        // a report without a directory entry is skipped.
        {"reportsto:" + kBoss, kLdapValueKindDn, "", "", {kAlice, kBob, kGhost}},
        {"reportsto:boss", kNames, "", "", {"alice", "alice", "bob", "bob"}},
        {"reportsto:_self_", kLdapIdentityDn, kBoss, "", {kAlice, kBob, kGhost}},
        {"reportsto:nobody", kNames, "", "", {}},
        {"reportsto:", kNames, "", "reportFailed", {}},
        // Groups, plain and nested (a member cycle back to the group counts once).
        {group, kLdapValueKindDn, "", "", {kAlice, kBob}},
        {group, kNames, "", "", {"alice", "alice", "bob", "bob"}},
        {"ldapgroup:r1| TRUE |" + kAll, kLdapValueKindDn, "", "", {kAll, kStaff, kCarol, kAlice, kBob}},
        {"ldapgroup:r1|true|" + kAll, kNames, "", "",
         {"alice", "alice", "bob", "bob", "carol", "carol"}},
        {"ldapgroup:other|false|" + kStaff, kNames, "", "reportFailed", {}},
        {"ldapgroup:r1false", kNames, "", "reportFailed", {}},
        {"ldapgroup:r1|false|cn=missing,ou=groups,dc=corp,dc=test", kNames, "", "ldapNotFound", {}},
        // A member that is a user without a login name.
        {"ldapgroup:r1|false|cn=odd,ou=groups,dc=corp,dc=test", kNames, "", "ldapNotFound", {}},
    };
    int baseline = OpenDescriptors();
    for (const Case& c : kCases) {
        FilterReport report(c.kind, 7);
        snprintf(report.report.userDirectoryName, sizeof(report.report.userDirectoryName), "%s",
                 c.identity.c_str());
        Run(&report, {c.item});
        EXPECT_EQ(report.Keyword(), c.keyword) << c.item;
        if (!*c.keyword) {
            EXPECT_EQ(Sorted(report.Values()), Sorted(c.values)) << c.item << " kind " << c.kind;
        }
        EXPECT_EQ(OpenDescriptors(), baseline) << c.item;
    }
    EXPECT_TRUE(JournalCapture::Has("The naming attribute for user " + kGhost +
                                    " could not found. User NOT added to filter."));
    EXPECT_TRUE(JournalCapture::Has(
        "Report Generation Failed: reportID=\"7\" statusID=\"24\" error=\"ldapNotFound\""));
}

TEST_F(LdapFilterTest, AllItemsOfAReportResolveInOrder) {
    FilterReport report(kLdapValueKindDn);
    Run(&report, {"a", "reportsto:" + kBoss, "b", "ldapgroup:r1|false|" + kStaff});
    EXPECT_EQ(report.Keyword(), "");
    std::vector<std::string> expected{"a", kAlice, kBob, kGhost, "b", kAlice, kBob};
    EXPECT_EQ(report.Values(), expected);
}

// A directory that takes the request and never answers: the reply phase
// gives up after the inactivity limit (the clock is moved past it).
TEST_F(LdapFilterTest, SilentReplyEndsInReplyFailedAfterTheLimit) {
    FakeDirectory fake(FakeDirectory::kBindOnly);
    PointRealmAt(fake.Port());
    int baseline = OpenDescriptors();
    const char* kItems[] = {"reportsto:", "ldapgroup:r1|false|"};
    for (const char* prefix : kItems) {
        FilterReport report(kLdapValueKindDn);
        int searches = fake.searches.load();
        int closed = fake.closedConnections.load();
        report.Start({prefix + kBoss});
        ASSERT_TRUE(WaitFor([&] { return fake.searches.load() > searches; }));
        // Just inside the limit nothing happens.
        TestClock::Now().fetch_add(kLdapReplyTimeoutSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(report.Finished());
        TestClock::Now().fetch_add(2);
        ASSERT_TRUE(WaitFor([&] { return report.Finished(); }));
        EXPECT_EQ(report.Keyword(), "ldapReplyFailed") << prefix;
        ASSERT_TRUE(WaitFor([&] { return fake.closedConnections.load() > closed; }));
        EXPECT_EQ(OpenDescriptors(), baseline);
    }
    EXPECT_FALSE(JournalCapture::Lines().empty());
}

TEST_F(LdapFilterTest, ShortenedLimitAndCancellingReleaseTheConnection) {
    FakeDirectory fake(FakeDirectory::kBindOnly);
    PointRealmAt(fake.Port());
    int baseline = OpenDescriptors();

    FilterReport cancelled(kLdapValueKindDn);
    cancelled.Start({"ldapgroup:r1|false|" + kStaff});
    ASSERT_TRUE(WaitFor([&] { return fake.searches.load() == 1; }));
    LockReportData(&cancelled.report);
    ReleaseReportData(&cancelled.report);  // running: only asks for the release
    UnlockReportData(&cancelled.report);
    // The release frees the slot: the report ends without a result.
    ASSERT_TRUE(WaitFor([&] { return ReportStateOf(&cancelled.report) == RS_FREE; }));
    ASSERT_TRUE(WaitFor([&] { return fake.closedConnections.load() == 1; }));
    EXPECT_EQ(OpenDescriptors(), baseline);

    LdapFilter_SetReplyTimeout(1);
    FilterReport shortened(kLdapValueKindDn);
    shortened.Start({"reportsto:" + kBoss});
    ASSERT_TRUE(WaitFor([&] { return fake.searches.load() == 2; }));
    TestClock::Now().fetch_add(2);
    ASSERT_TRUE(WaitFor([&] { return shortened.Finished(); }));
    EXPECT_EQ(shortened.Keyword(), "ldapReplyFailed");
    ASSERT_TRUE(WaitFor([&] { return fake.closedConnections.load() == 2; }));
    EXPECT_EQ(OpenDescriptors(), baseline);
}

// The directory hangs up while a request is outstanding: the poll sees the
// failed connection and the report fails as unreachable.
TEST_F(LdapFilterTest, ConnectionLostDuringAReplyFailsAsUnreachable) {
    FakeDirectory fake(FakeDirectory::kDropOnSearch);
    PointRealmAt(fake.Port());
    int baseline = OpenDescriptors();
    FilterReport report(kLdapValueKindDn);
    Run(&report, {"ldapgroup:r1|false|" + kStaff});
    EXPECT_EQ(report.Keyword(), "ldapConnectFailed");
    EXPECT_EQ(fake.searches.load(), 1);
    EXPECT_EQ(OpenDescriptors(), baseline);
}

// A listener that accepts and never says anything: the bind itself runs
// into the realm's (shortened) time limit and the report fails as one
// whose directory gave no reply in time.
TEST_F(LdapFilterTest, ListenerThatNeverAnswersFailsTheReport) {
    FakeDirectory fake(FakeDirectory::kSilent);
    PointRealmAt(fake.Port());
    CfgTree::sm_settingsTree->FindPath("external_user_sources.ldap.realms.r1.search_timeout", false)
        ->SetNodeValue("1");
    int baseline = OpenDescriptors();
    FilterReport report(kLdapValueKindDn);
    Run(&report, {"reportsto:" + kBoss});
    EXPECT_EQ(report.Keyword(), "ldapReplyFailed");
    EXPECT_TRUE(JournalCapture::Has(
        "Report Generation Failed: reportID=\"0\" statusID=\"35\" error=\"ldapReplyFailed\""));
    EXPECT_EQ(OpenDescriptors(), baseline + 1);  // the listener's side, closed when it goes
}

TEST(ReportFilterStateTest, KeywordsOfFailureCodes) {
    JournalCapture journal;
    struct Case {
        int code;
        const char* keyword;
    };
    const Case kCases[] = {{0, ""}, {2, "noMemory"}, {4, "ldapConnectFailed"}, {5, "ldapConnectFailed"},
                           {21, "ldapConnectFailed"}, {20, "ldapNotFound"}, {22, "ldapNotFound"},
                           {23, "ldapNotFound"}, {24, "ldapNotFound"}, {35, "ldapReplyFailed"},
                           {36, "ldapReplyFailed"}, {37, "ldapRequestFailed"}, {38, "queueTaskFailed"},
                           {1, "reportFailed"}, {27, "reportFailed"}, {28, "reportFailed"}};
    for (const Case& c : kCases) {
        FilterReport report;
        EXPECT_EQ(FailReportGeneration(&report.report, c.code), 0);
        EXPECT_EQ(report.Keyword(), c.keyword) << c.code;
        EXPECT_EQ(bool(report.report.failed), c.code != 0) << c.code;
        EXPECT_TRUE(report.Finished());
    }
}

TEST(ReportFilterStateTest, ReturnPhaseStackAndDestroy) {
    VMTTask task{};
    auto* state = new ReportFilterState();
    EXPECT_EQ(PopReturnPhase(&task, state), 1);
    EXPECT_EQ(PushReturnPhase(state, "First", &GenerateFilters), 0);
    EXPECT_EQ(PushReturnPhase(state, "Second", &LdapGetGroupMembersReply), 0);
    EXPECT_EQ(PopReturnPhase(&task, state), 0);
    EXPECT_STREQ(task.phaseName, "Second");
    EXPECT_EQ(task.phase, &LdapGetGroupMembersReply);
    state->values = static_cast<char**>(calloc(3, sizeof(char*)));
    state->values[0] = strdup("x");
    state->valueCount = 2;
    state->userValue = strdup("u");
    ReportFilterState::Destroy(state, 0);  // emptied, kept
    EXPECT_EQ(state->values, nullptr);
    EXPECT_EQ(state->returnStack, nullptr);
    EXPECT_EQ(state->ldap.mainRequestId, -1);
    ReportFilterState::Destroy(state, 1);
}

}  // namespace
