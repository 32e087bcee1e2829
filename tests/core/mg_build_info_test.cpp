// Build identity texts, the operating-system name and the host look-ups,
// the latter against a replaced system source.
#include "core/mg_build_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// A fake system: host name, whether it resolves, and a list of interfaces.
struct Fake {
    // Anything but 0 makes the faked host name call fail and is returned as its result.
    int hostRc = 0;
    std::string hostName = "reportbox";
    bool resolves = true;
    bool ifaddrsFail = false;
    // The entries point into the two address vectors below and are linked to each other only when
    // the list is asked for.
    std::vector<ifaddrs> interfaces;
    std::vector<sockaddr_in> addresses;
    std::vector<sockaddr_in6> addresses6;
    addrinfo answer{};
} g_fake;

void AddInterface(const char* dotted, unsigned flags) {
    // Each interface keeps a pointer into this vector, so its elements must not move. Room for
    // eight keeps them in place; a ninth address would reallocate and leave the earlier pointers
    // dangling. Resetting g_fake drops the reserve, so it is asked for on each call.
    g_fake.addresses.reserve(8);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    g_fake.addresses.push_back(a);
    ifaddrs i{};
    i.ifa_name = const_cast<char*>("if");
    i.ifa_flags = flags;
    i.ifa_addr = reinterpret_cast<sockaddr*>(&g_fake.addresses.back());
    g_fake.interfaces.push_back(i);
}

// Only the family matters here, so the address stays all zero. The limit of eight holds for this
// vector as well.
void AddInterface6(unsigned flags) {
    g_fake.addresses6.reserve(8);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    g_fake.addresses6.push_back(a);
    ifaddrs i{};
    i.ifa_name = const_cast<char*>("if6");
    i.ifa_flags = flags;
    i.ifa_addr = reinterpret_cast<sockaddr*>(&g_fake.addresses6.back());
    g_fake.interfaces.push_back(i);
}

// The functions capture nothing, as plain function pointers require, and take their answers from
// g_fake at the time of the call. The two release functions do nothing, because what was handed
// out belongs to g_fake.
const HostInfoSource kFakeSource = {
    [](char* name, size_t size) -> int {
        if (g_fake.hostRc != 0) {
            // This error is the source of the "File name too long" that HostNameCases expects in
            // the journal.
            errno = ENAMETOOLONG;
            return g_fake.hostRc;
        }
        snprintf(name, size, "%s", g_fake.hostName.c_str());
        return 0;
    },
    [](const char*, const char*, const addrinfo*, addrinfo** result) -> int {
        if (!g_fake.resolves) return EAI_NONAME;
        *result = &g_fake.answer;
        return 0;
    },
    [](addrinfo*) {},
    [](ifaddrs** result) -> int {
        if (g_fake.ifaddrsFail) return -1;
        // Linked here and not while adding, because push_back may move the entries. Writing i + 1
        // < size() instead of i < size() - 1 keeps an empty vector from wrapping around.
        for (size_t i = 0; i + 1 < g_fake.interfaces.size(); ++i)
            g_fake.interfaces[i].ifa_next = &g_fake.interfaces[i + 1];
        if (!g_fake.interfaces.empty()) g_fake.interfaces.back().ifa_next = nullptr;
        *result = g_fake.interfaces.empty() ? nullptr : &g_fake.interfaces[0];
        return 0;
    },
    [](ifaddrs*) {},
};

class BuildInfoHost : public ::testing::Test {
protected:
    void SetUp() override {
        // g_fake is shared by all tests of the fixture, so what an earlier one set must be cleared
        // first.
        g_fake = Fake{};
        SetHostInfoSourceForTest(&kFakeSource);
    }
    void TearDown() override {
        // Takes the fake out again, so that later tests such as BuildInfoSystem do not read
        // g_fake.
        SetHostInfoSourceForTest(nullptr);
    }
    // gtest builds a new fixture object for each test, so entries do not carry over from one test
    // to the next.
    JournalCapture journal_;
};

}  // namespace

TEST(BuildInfo, IdentityTexts) {
    EXPECT_STREQ(GetProductName(), "Velmora Tallyvane");
    EXPECT_TRUE(std::regex_match(GetVersionString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << GetVersionString();
    EXPECT_TRUE(std::regex_match(GetBuildNumber(), std::regex(R"(\d+)"))) << GetBuildNumber();
    EXPECT_NE(std::string(GetRightsNotice()).find("Velmora"), std::string::npos);
    std::string notice = GetLibraryNotice();
    EXPECT_NE(notice.find("libidn"), std::string::npos);
    EXPECT_NE(notice.find("GNU Lesser General Public License, version 2.1"), std::string::npos);
    // 13 is the length of "available at " with its final blank, so the notice must end in exactly
    // these words.
    EXPECT_EQ(notice.substr(notice.size() - 13), "available at ") << "the caller appends where";

    // The --version line the server prints from these texts.
    char line[512];
    snprintf(line, sizeof line, "%s (%s), %s Version %s, Build %s, %s\n%s\n", GetProductName(),
             "64-bit", "Release", GetVersionString(), GetBuildNumber(), GetWindowsVersion(),
             GetRightsNotice());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(line).rfind("Velmora Tallyvane (64-bit), Release Version ", 0), 0u);
}

TEST(BuildInfo, OperatingSystemNameIsComputedOnceAndShared) {
    const char* first = GetWindowsVersion();
    ASSERT_NE(first, nullptr);
    EXPECT_GT(strlen(first), 0u);
    EXPECT_LT(strlen(first), MG_OS_VERSION_BUFFER_SIZE);
    const char* fromThread = nullptr;
    // A second thread must get the very same pointer, not just an equal text. The join comes
    // before fromThread is read, so there is no race on it.
    std::thread t([&] { fromThread = GetWindowsVersion(); });
    t.join();
    EXPECT_EQ(GetWindowsVersion(), first) << "the same pointer every time";
    EXPECT_EQ(fromThread, first);
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    EXPECT_NE(std::string(first).find(uts.release), std::string::npos) << first;
}

TEST(BuildInfo, ComposeOsVersionName) {
    TempDir temp("mg_build_info_");
    const std::string& dir = temp.path();
    // Returns the path of the file it wrote, for use in the case table.
    auto write = [&](const char* name, const char* text) {
        WriteFile(temp.file(name), text);
        return temp.file(name);
    };
    // Holds both NAME and PRETTY_NAME; the expected text shows that PRETTY_NAME wins.
    std::string pretty = write(
        "pretty",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    // Without PRETTY_NAME the name and VERSION_ID are joined and the single quotes dropped, which
    // gives "Alpine 3.19".
    std::string plain = write("plain", "NAME=Alpine\nVERSION_ID='3.19'\n");
    // An ID alone names no distribution, so only the kernel part is left.
    std::string empty = write("empty", "ID=x\n");
    // Filled by hand, so the expected texts do not depend on the machine the test runs on.
    struct utsname uts {};
    strcpy(uts.sysname, "Linux");
    strcpy(uts.release, "6.1.0-18-amd64");
    strcpy(uts.machine, "x86_64");

    struct Case {
        const char* what;
        std::string file;
        const struct utsname* uts;
        bool ok;
        const char* name;
    };
    const Case kCases[] = {
        {"both", pretty, &uts, true, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64"},
        {"name and version", plain, &uts, true, "Alpine 3.19, Linux 6.1.0-18-amd64 x86_64"},
        {"no distribution", empty, &uts, true, "Linux 6.1.0-18-amd64 x86_64"},
        {"no file", dir + "/missing", &uts, true, "Linux 6.1.0-18-amd64 x86_64"},
        {"no kernel", pretty, nullptr, true, "Debian GNU/Linux 12 (bookworm)"},
        {"nothing", dir + "/missing", nullptr, false, ""},
    };
    for (const Case& c : kCases) {
        // The old text shows that a failing call empties the buffer: "nothing" returns false and
        // must leave "".
        char buffer[MG_OS_VERSION_BUFFER_SIZE] = "stale";
        EXPECT_EQ(ComposeOsVersionName(c.file.c_str(), c.uts, buffer, sizeof buffer), c.ok)
            << c.what;
        EXPECT_STREQ(buffer, c.name) << c.what;
    }
    // Seven bytes hold six characters and the NUL, so the long name is cut to "Debian".
    char small[7];
    ComposeOsVersionName(pretty.c_str(), &uts, small, sizeof small);
    EXPECT_STREQ(small, "Debian");
}

TEST_F(BuildInfoHost, HostNameCases) {
    struct Case {
        const char* what;
        int hostRc;
        const char* hostName;
        bool resolves;
        const char* result;
        // The start of the one entry expected in the journal; null means that no entry may be
        // written.
        const char* journal;
    };
    static const Case kCases[] = {
        {"resolves", 0, "reportbox", true, "reportbox", nullptr},
        {"does not resolve", 0, "reportbox", false, "(unresolvable)",
         "gethostbyname returned null"},
        {"cannot be read", -1, "", true, "(unresolvable)",
         "gethostname returned -1 (File name too long)"},
        {"empty", 0, "", true, "(unresolvable)", nullptr},
    };
    for (const Case& c : kCases) {
        g_fake.hostRc = c.hostRc;
        g_fake.hostName = c.hostName;
        g_fake.resolves = c.resolves;
        // Cleared for each case, so the count of one below covers this case alone.
        journal_.Clear();
        char buffer[200];
        EXPECT_EQ(GetLocalHostname(buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, c.result) << c.what;
        if (!c.journal) {
            EXPECT_TRUE(journal_.Empty()) << c.what;
            continue;
        }
        ASSERT_EQ(journal_.Size(), 1u) << c.what;
        std::string message = journal_.Messages()[0];
        // Only the start is compared, so the entry may go on after the expected words.
        EXPECT_EQ(message.rfind(c.journal, 0), 0u) << message;
    }
}

TEST_F(BuildInfoHost, SmallBuffersAreCutAndTerminated) {
    // There is room for the NUL only; the 'x' shows that it really gets written.
    char one[1] = {'x'};
    EXPECT_STREQ(GetLocalHostname(one, 1), "");
    EXPECT_STREQ(GetLocalIpAddress(one, 1), "");
    char five[5];
    EXPECT_STREQ(GetLocalHostname(five, sizeof five), "repo");
    g_fake.resolves = false;
    EXPECT_STREQ(GetLocalHostname(five, sizeof five), "(unr");
    EXPECT_STREQ(GetLocalIpAddress(five, sizeof five), "127.");
    // A null buffer comes back as null, although the size says 10.
    EXPECT_EQ(GetLocalHostname(nullptr, 10), nullptr);
    char untouched[4] = "abc";
    // With size 0 not even a NUL may be written, so the old text must survive.
    GetLocalHostname(untouched, 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST_F(BuildInfoHost, AddressIsTheFirstNonLoopbackIPv4) {
    struct Case {
        const char* what;
        // Fills g_fake for one case; the lambdas capture nothing and so convert to this pointer.
        void (*setup)();
        const char* address;
    };
    static const Case kCases[] = {
        {"no interfaces", [] {}, "127.0.0.1"},
        {"only loopback", [] { AddInterface("127.0.0.1", IFF_UP | IFF_LOOPBACK); }, "127.0.0.1"},
        {"loopback first",
         [] {
             AddInterface("127.0.0.1", IFF_UP | IFF_LOOPBACK);
             AddInterface6(IFF_UP);
             AddInterface("192.0.2.7", IFF_UP);
             AddInterface("198.51.100.9", IFF_UP);
         },
         "192.0.2.7"},
        {"down interface skipped",
         [] {
             // Flags of 0 lack IFF_UP, so this address is skipped although it comes first.
             AddInterface("192.0.2.1", 0);
             AddInterface("203.0.113.5", IFF_UP);
         },
         "203.0.113.5"},
        {"the host name's 127.0.1.1 is no answer", [] { AddInterface("127.0.1.1", IFF_UP); },
         "127.0.0.1"},
        {"listing fails", [] { g_fake.ifaddrsFail = true; }, "127.0.0.1"},
    };
    for (const Case& c : kCases) {
        // A full reset, or the interfaces of earlier cases would stay in the list and come first.
        g_fake = Fake{};
        c.setup();
        char buffer[200];
        EXPECT_EQ(GetLocalIpAddress(buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, c.address) << c.what;
    }
    // The journal is not cleared in the loop, so this one check covers all the cases.
    EXPECT_TRUE(journal_.Empty()) << "address look-ups never journal";
}

// Runs without the fixture and so on the real host, whose answers are not known in advance. Only
// their form is checked: a name that is not empty and an address inet_pton accepts as IPv4.
TEST(BuildInfoSystem, RealHostAnswersAreWellFormed) {
    char name[200];
    GetLocalHostname(name, sizeof name);
    EXPECT_GT(strlen(name), 0u);
    char address[200];
    GetLocalIpAddress(address, sizeof address);
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, address, &parsed), 1) << address;
}
