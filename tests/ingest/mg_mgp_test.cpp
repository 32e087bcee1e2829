// The MG link end to end on the real task engine and master thread: a
// scripted appliance connects over 127.0.0.1 and checks every byte the
// server answers (accept, refuse, acknowledgements in order); pushed lines,
// plain and gzip-made, end up in the hour files; sessions leave their
// history records; templates, unassigned records with their ttl and cap,
// reuse of an appliance's source, and the peer address check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "support/mgp_appliance.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The log fields of the test database: the columns the appliance writes.
const char* const kLogFields = R"(
      date = {
        name = "date"
        db_field = "date_time"
        date_and_time = "true"
      } # date
      time = {
        name = "time"
        db_field = "time"
      } # time
      ip = {
        name = "c-ip"
        db_field = "c_ip"
      } # ip
      host = {
        name = "cs-host"
        db_field = "cs_host"
      } # host
      user = {
        name = "cs-username"
        db_field = "cs_username"
      } # user
)";
const char* const kFields = "date time c-ip cs-host cs-username";

// A template's settings text.
std::string Template(const std::string& handle, const std::string& facility,
                     const std::string& state, int order, const std::string& ipaddr = "127.0.0.1",
                     const std::string& database = "alpha") {
    return "    " + handle + " = {\n      label = \"Template " + handle +
           "\"\n      database = \"" + database + "\"\n      state = \"" + state +
           "\"\n      type = \"mgp\"\n      serial = \"SN*\"\n      ipaddr = \"" + ipaddr +
           "\"\n      proxy = \"*\"\n      facility = \"" + facility +
           "\"\n      match_order = \"" + std::to_string(order) + "\"\n    } # " + handle + "\n";
}

// n data lines, three seconds apart from 2024-05-01 12:00:00.
std::string Lines(int n, int seed = 0) {
    std::string text;
    char line[128];
    for (int i = 0; i < n; ++i) {
        const int t = i * 3;
        snprintf(line, sizeof line, "2024-05-01 %02d:%02d:%02d 10.0.%d.%d host%d.example user%d\n",
                 12 + t / 3600, t / 60 % 60, t % 60, seed % 250, i % 250, (i * 7 + seed) % 97,
                 i % 13);
        text += line;
    }
    return text;
}

// One session record of logsources.dat at its documented offsets.
struct Session {
    uint32_t kind, closeReason, closeStatus;
    uint64_t lines, fileSize;
    std::string fileName, handle;
};

uint64_t Le(const std::string& bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

bool HasPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    for (const std::string& line : JournalCapture::Lines())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

class MGLink : public ManagerServer {
protected:
    void SetUp() override {
        ManagerServer::SetUp();
        // Smaller than the pushed payloads, so text moves through it many times.
        GlobalContext::SetHoldBufferSize(16384);
        DatabaseText text;
        text.reportType = "roamlet";
        text.logFields = kLogFields;
        WriteFile(defaults + "/databases/alpha.cfg",
                  DefinitionText("alpha", "v9_2", databases, "enable", text));
        WriteFile(defaults + "/log_sources.cfg",
                  "log_sources = {\n  assigned = \"\"\n  templates = {\n" +
                      // Stored first, tried after t_main: a lower match_order wins.
                      Template("t_late", "main", "enable", 7, "127.0.0.1", "beta") +
                      Template("t_main", "main", "enable", 0) +
                      Template("t_off", "off", "disable", 1) +
                      Template("t_far", "far", "enable", 2, "10.9.8.7") +
                      "  } # templates\n  unassigned = \"\"\n} # log_sources\n");
    }
    void TearDown() override {
        ManagerServer::TearDown();
        GlobalContext::SetHoldBufferSize(0);
    }

    void Start() {
        mgLinkPort = FindFreePort();
        processorTasks = 2;
        StartServer();
        ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
        port = engine->MGPPort();
        ASSERT_NE(port, 0);
    }

    // Connects and sends the connect message; true when accepted.
    bool Open(MGPAppliance& a, const MGPAppliance::Identity& id, uint16_t flags = 0,
              const char* from = "127.0.0.1") {
        return a.Connect(port, from) &&
               a.Send(MGPAppliance::ConnectMessage(MGPAppliance::Metadata(id, kFields), flags)) &&
               a.Read(4) == MGPAppliance::Accept();
    }
    // Sends the connect message and expects exactly the refuse message and
    // the end of the connection.
    bool Refused(const std::string& bytes, const char* from = "127.0.0.1") {
        MGPAppliance a;
        return a.Connect(port, from) && a.Send(bytes) && a.Read(4) == MGPAppliance::Refuse() &&
               a.ReadsEnd();
    }

    std::vector<Session> History() const {
        const std::string bytes = ReadFile(Root("alpha") + "logsources.dat");
        std::vector<Session> out;
        for (size_t at = 0; at + 1312 <= bytes.size(); at += 1312)
            out.push_back({uint32_t(Le(bytes, at + 4, 4)), uint32_t(Le(bytes, at + 104, 4)),
                           uint32_t(Le(bytes, at + 108, 4)), Le(bytes, at + 64, 8),
                           Le(bytes, at + 96, 8), std::string(bytes.c_str() + at + 112),
                           std::string(bytes.c_str() + at + 1264)});
        return out;
    }
    bool WaitForSessions(size_t n) const {
        if (WaitFor([&] { return History().size() >= n; }, kManagerWaitMs)) return true;
        // What the server said, for the failure's reader.
        std::lock_guard<std::mutex> lock(JournalCapture::Lock());
        for (const std::string& line : JournalCapture::Lines())
            fprintf(stderr, "journal: %s\n", line.c_str());
        return false;
    }
    // Requests stored in the hour files: the first counter of every ".sum".
    int64_t StoredRequests() const {
        int64_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(Root("alpha")))
            if (entry.path().extension() == ".sum")
                total += int64_t(Le(ReadFile(entry.path()), 0, 8));
        return total;
    }
    static std::vector<std::string> Children(const char* path) {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* node = CfgTree::sm_settingsTree->FindPath(path, false);
        std::vector<std::string> names;
        int i;
        for (CfgNode* c = node ? node->GetFirstChild(i) : nullptr; c; c = node->GetNextChild(i))
            names.push_back(c->Name());
        return names;
    }
    static int64_t Ttl(const std::string& record) {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* node =
            CfgTree::sm_settingsTree->FindChildPath({"log_sources", "unassigned", record, "ttl"});
        int64_t ttl = 0;
        return node && node->GetNodeValue_time_Formatted(ttl) ? ttl : -1;
    }

    uint16_t port = 0;
};

// The metadata's eight values: CR LF or LF line ends, other comment lines
// passed over, and what refuses a connection.
TEST(ParseMGPMetadata, ValuesAndRefusals) {
    struct Case {
        const char* what;
        std::string text;
        int result;
    };
    const std::string remark = "#Remark: SN1 \"proxy one\" \"10.0.0.9\" \"main\"";
    const std::string body = "#Version: 1.0\n#Software: x\n#Start-Date: s\n#Date: d\n#Fields: f g\n";
    const Case kCases[] = {
        {"LF", body + remark + "\n", MGPM_OK},
        {"CR LF", "#Version: 1.0\r\n#Start-Date: s\r\n#Date: d\r\n#Fields: f g\r\n" + remark + "\r\n",
         MGPM_OK},
        {"remark without line end", body + remark, MGPM_INVALID},
        {"no remark", body, MGPM_INCOMPLETE},
        {"no fields", "#Version: 1.0\n#Start-Date: s\n#Date: d\n" + remark + "\n", MGPM_INCOMPLETE},
        {"remark with two values", body + "#Remark: SN1 \"a\" \"b\"\n", MGPM_INCOMPLETE},
        {"remark without serial", body + "#Remark: \"a\" \"b\" \"c\"\n", MGPM_INCOMPLETE},
        {"empty facility", body + "#Remark: SN1 \"a\" \"b\" \"\"\n", MGPM_INVALID},
        {"tab in a name", body + "#Remark: SN1 \"a\tb\" \"b\" \"c\"\n", MGPM_INVALID},
    };
    for (const Case& c : kCases) {
        MGP_CONFIG* config = CreateMGPConfig();
        ASSERT_NE(config, nullptr);
        config->metadata = strdup(c.text.c_str());
        EXPECT_EQ(ParseMGPMetadata(config), c.result) << c.what;
        if (c.result == MGPM_OK) {
            EXPECT_STREQ(config->fields, "f g") << c.what;
            EXPECT_STREQ(config->serial, "SN1") << c.what;
            EXPECT_STREQ(config->applianceName, "proxy one") << c.what;
            EXPECT_STREQ(config->applianceAddress, "10.0.0.9") << c.what;
            EXPECT_STREQ(config->facility, "main") << c.what;
        }
        ReleaseMGPConfig(config);
    }
}

// The main road: split connect message, accept, data messages split
// anywhere (a header in two pieces, two messages in one send, a payload
// larger than the hold buffer), every message acknowledged in order, and
// every pushed line stored once the appliance closes.
TEST_F(MGLink, PushedLinesAreAcknowledgedAndStored) {
    JournalCapture journal;
    Start();
    MGPAppliance a;
    MGPAppliance::Identity id;
    const std::string connect = MGPAppliance::ConnectMessage(MGPAppliance::Metadata(id, kFields));
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(a.Send(connect.substr(0, 5)));
    ASSERT_TRUE(a.Send(connect.substr(5)));
    ASSERT_EQ(a.Read(4), MGPAppliance::Accept());

    const int lines = 4000;
    const std::string text = Lines(lines);
    size_t at = 0;
    auto next = [&](size_t n) {
        std::string piece = text.substr(at, n);
        at += piece.size();
        return piece;
    };
    ASSERT_TRUE(a.Send(MGPAppliance::DataMessage(1, next(100))));
    const std::string second = MGPAppliance::DataMessage(2, next(50));
    ASSERT_TRUE(a.Send(second + MGPAppliance::DataMessage(3, next(60000))));
    const std::string last = MGPAppliance::DataMessage(4, next(std::string::npos));
    ASSERT_TRUE(a.Send(last.substr(0, 3)));
    ASSERT_TRUE(a.Send(last.substr(3, 5000)));
    ASSERT_TRUE(a.Send(last.substr(5003)));
    EXPECT_EQ(a.Read(16), MGPAppliance::Ack(1) + MGPAppliance::Ack(2) + MGPAppliance::Ack(3) +
                              MGPAppliance::Ack(4));
    a.Close();

    ASSERT_TRUE(WaitForSessions(1)) << "no session recorded";
    const Session s = History()[0];
    EXPECT_EQ(s.kind, 15u);
    EXPECT_EQ(s.closeReason, 4u);  // end of file
    EXPECT_EQ(s.closeStatus, 2u);  // closed
    EXPECT_EQ(s.lines, uint64_t(lines) + 5);  // the metadata's five header lines too
    EXPECT_EQ(s.fileName, "Label of alpha:127.0.0.1:main");
    EXPECT_EQ(s.handle.rfind("assigned_", 0), 0u);
    EXPECT_TRUE(JournalCapture::Has("MG closed connection from MGP log source 'Label of "
                                    "alpha:127.0.0.1:main'"));
    // A source made from a template lives as long as its connection.
    EXPECT_TRUE(WaitFor([] { return Children("log_sources.assigned").empty(); }, kManagerWaitMs));
    StopServer();
    EXPECT_EQ(StoredRequests(), lines);
}

// A gzip stream made by the gzip tool (two members, each with a file name
// in its header, after bytes that are no header) arrives split in the
// middle of the first header; a plain
// connection closed in the middle of a line ends its session with an error.
TEST_F(MGLink, GzipStreamSplitMidHeaderAndACloseMidLine) {
    JournalCapture journal;
    Start();
    TempDir work{"mg_mgp_gz_"};
    std::string gz;
    const int lines = 1500;
    for (int member = 0; member < 2; ++member) {
        const std::string plain = work.file("part" + std::to_string(member) + ".log");
        WriteFile(plain, Lines(lines / 2, member + 1));
        ASSERT_EQ(system(("gzip -f '" + plain + "'").c_str()), 0);
        gz += ReadFile(plain + ".gz");
    }
    // Bytes that are no gzip header: the reader resynchronises on the magic.
    gz = "JUNK" + gz;
    MGPAppliance a;
    ASSERT_TRUE(Open(a, MGPAppliance::Identity(), kMGPFlagGzip));
    std::string acks;
    uint16_t id = 1;
    ASSERT_TRUE(a.Send(MGPAppliance::DataMessage(id, gz.substr(0, 5))));
    acks += MGPAppliance::Ack(id++);
    for (size_t at = 5; at < gz.size(); at += 700, ++id) {
        ASSERT_TRUE(a.Send(MGPAppliance::DataMessage(id, gz.substr(at, 700))));
        acks += MGPAppliance::Ack(id);
    }
    EXPECT_EQ(a.Read(acks.size()), acks);
    a.Close();
    ASSERT_TRUE(WaitForSessions(1));
    EXPECT_EQ(History()[0].closeReason, 4u);
    EXPECT_TRUE(HasPrefix("Initial unzip for log source 'Label of alpha:127.0.0.1:main' failed "
                          "with GZ error "));
    EXPECT_FALSE(HasPrefix("Unzip failed"));

    // The label (address and facility) is free again once the first source is gone.
    ASSERT_TRUE(WaitFor([] { return Children("log_sources.assigned").empty(); }, kManagerWaitMs));
    MGPAppliance b;
    MGPAppliance::Identity other;
    other.serial = "SN0002";
    ASSERT_TRUE(Open(b, other));
    ASSERT_TRUE(b.Send(MGPAppliance::DataMessage(7, Lines(10, 3) + "2024-05-01 12:59:59 10.0")));
    EXPECT_EQ(b.Read(4), MGPAppliance::Ack(7));
    b.Close();
    ASSERT_TRUE(WaitForSessions(2));
    const Session s = History()[1];
    EXPECT_EQ(s.closeReason, 2u);  // error: a line was cut
    EXPECT_EQ(s.closeStatus, 1u);  // failed
    StopServer();
    EXPECT_EQ(StoredRequests(), lines + 10);
}

// Whatever an accepted appliance sends ends only its own session: random
// bytes with NULs and a line longer than the hold buffer, a gzip stream
// whose deflate data is noise, a message of another type, a length it never
// sends. Every session is recorded; an appliance after them is accepted and
// only its lines are stored.
TEST_F(MGLink, JunkFromAnAcceptedApplianceEndsOnlyItsSession) {
    JournalCapture journal;
    Start();
    std::mt19937 random(11);
    std::string noise(100000, '\0');
    for (char& c : noise) c = char(random());
    const std::string gzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    struct Case {
        const char* what;
        uint16_t flags;
        std::string bytes;
    };
    const Case kCases[] = {
        {"noise and an overlong line", kMGPFlagPlain,
         MGPAppliance::DataMessage(1, noise) +
             MGPAppliance::DataMessage(2, std::string(100000, 'x'))},
        {"gzip of noise", kMGPFlagGzip, MGPAppliance::DataMessage(1, gzipHeader + noise)},
        {"message type 9", kMGPFlagPlain, MGPAppliance::DataMessage(1, Lines(3), 9)},
        {"a length never sent", kMGPFlagPlain,
         MGPAppliance::DataMessage(1, std::string(100, 'y')).replace(4, 4, "\xff\xff\xff\xf0")},
    };
    size_t sessions = 0;
    for (const Case& c : kCases) {
        MGPAppliance a;
        ASSERT_TRUE(Open(a, MGPAppliance::Identity(), c.flags)) << c.what;
        ASSERT_TRUE(a.Send(c.bytes)) << c.what;
        a.Close();
        ASSERT_TRUE(WaitForSessions(++sessions)) << c.what;
        ASSERT_TRUE(WaitFor([] { return Children("log_sources.assigned").empty(); }, kManagerWaitMs))
            << c.what;
    }
    for (const Session& s : History()) EXPECT_EQ(s.closeReason, 2u);  // error
    EXPECT_TRUE(HasPrefix("Closing bad connection to MGP log source"));
    EXPECT_TRUE(HasPrefix("Unzip failed"));

    MGPAppliance good;
    ASSERT_TRUE(Open(good, MGPAppliance::Identity()));
    ASSERT_TRUE(good.Send(MGPAppliance::DataMessage(1, Lines(50, 4))));
    EXPECT_EQ(good.Read(4), MGPAppliance::Ack(1));
    good.Close();
    ASSERT_TRUE(WaitForSessions(++sessions));
    EXPECT_EQ(History().back().closeReason, 4u);  // end of file
    StopServer();
    EXPECT_EQ(StoredRequests(), 50);
}

// Bad connect messages get exactly the refuse message and a closed
// connection; the largest metadata that fits is accepted.
TEST_F(MGLink, BadConnectMessagesAreRefused) {
    JournalCapture journal;
    Start();
    MGPAppliance::Identity id;
    const std::string metadata = MGPAppliance::Metadata(id, kFields);
    auto padded = [&](size_t size) {
        std::string text = metadata;
        while (text.size() + 80 < size) text += "#Comment: " + std::string(68, 'p') + "\r\n";
        text += "#" + std::string(size - text.size() - 3, 'q') + "\r\n";
        return text;
    };
    MGPAppliance::Identity unprintable = id, tooLong = id;
    unprintable.serial = std::string("SN\x01", 3);
    tooLong.facility = std::string(64, 'f');
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case kCases[] = {
        {"flags 0x0001", MGPAppliance::ConnectMessage(metadata, 0x0001)},
        {"metadata length 0", MGPAppliance::Header(0, 1, 0, 0, 0)},
        {"metadata length 8184", MGPAppliance::ConnectMessage(padded(8184))},
        {"data before connect", MGPAppliance::DataMessage(1, "abc")},
        {"version 2", MGPAppliance::ConnectMessage(metadata, 0, 0, 2)},
        {"message type 7", MGPAppliance::ConnectMessage(metadata, 0, 7)},
        {"no remark", MGPAppliance::ConnectMessage("#Version: 1.0\r\n#Fields: date\r\n")},
        {"value without line end", MGPAppliance::ConnectMessage(metadata + "#Date: x")},
        {"unprintable serial", MGPAppliance::ConnectMessage(MGPAppliance::Metadata(unprintable, kFields))},
        {"facility of 64", MGPAppliance::ConnectMessage(MGPAppliance::Metadata(tooLong, kFields))},
    };
    for (const Case& c : kCases) EXPECT_TRUE(Refused(c.bytes)) << c.what;
    EXPECT_TRUE(JournalCapture::Has(
        "Received data message before connection from MGP log source '127.0.0.1'"));
    EXPECT_TRUE(JournalCapture::Has(
        "Received unsupported connection flag '0x1' from MGP log source '127.0.0.1'"));
    EXPECT_TRUE(JournalCapture::Has(
        "Received unsupported connection metadata length '8184' from MGP log source '127.0.0.1'"));
    EXPECT_TRUE(JournalCapture::Has(
        "Received incomplete connection data from MGP log source '127.0.0.1'"));

    MGPAppliance a;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(a.Send(MGPAppliance::ConnectMessage(padded(8183))));
    EXPECT_EQ(a.Read(4), MGPAppliance::Accept());
    // A second connect message on an accepted connection ends it.
    ASSERT_TRUE(a.Send(MGPAppliance::ConnectMessage(metadata)));
    EXPECT_EQ(a.Read(4), MGPAppliance::Refuse());
    EXPECT_TRUE(a.ReadsEnd());
    EXPECT_TRUE(WaitFor([] {
        return JournalCapture::Has("Received improper connect request after already connected to "
                                   "MGP log source 'Label of alpha:127.0.0.1:main'");
    }));
    StopServer();  // before the capture goes
}

// A disabled template leaves an unassigned record that lives a day from the
// last attempt; unmatched appliances are remembered up to the cap.
TEST_F(MGLink, UnassignedRecordsWithTheirTtlAndCap) {
    JournalCapture journal;
    Start();
    MGPAppliance::Identity off;
    off.facility = "off";
    const std::string connect = MGPAppliance::ConnectMessage(MGPAppliance::Metadata(off, kFields));
    int64_t before = TestClock::Read();
    ASSERT_TRUE(Refused(connect));
    std::vector<std::string> records = Children("log_sources.unassigned");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("unassigned_", 0), 0u);
    EXPECT_EQ(records[0].size(), 43u);
    EXPECT_EQ(Value(("log_sources.unassigned." + records[0] + ".serial").c_str()), "SN0001");
    EXPECT_EQ(Value(("log_sources.unassigned." + records[0] + ".ipaddr").c_str()), "127.0.0.1");
    EXPECT_EQ(Value(("log_sources.unassigned." + records[0] + ".proxy").c_str()), "proxy-1");
    int64_t ttl = Ttl(records[0]);
    EXPECT_GE(ttl, before + kMGPUnassignedTtlSeconds);
    EXPECT_LE(ttl, TestClock::Read() + kMGPUnassignedTtlSeconds);
    EXPECT_TRUE(JournalCapture::Has(
        "Disabled template state denied connection for MGP log source '127.0.0.1:off'"));

    // The next attempt keeps the record and moves its ttl on.
    ASSERT_TRUE(WaitFor([&] { return TestClock::Read() > ttl - kMGPUnassignedTtlSeconds + 2; }));
    ASSERT_TRUE(Refused(connect));
    ASSERT_EQ(Children("log_sources.unassigned"), records);
    EXPECT_GT(Ttl(records[0]), ttl);

    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        ASSERT_TRUE(CfgTree::sm_settingsTree->SetChildValue(kSettingMGPMaxUnassigned, "2"));
    }
    for (const char* serial : {"SN0101", "SN0102", "SN0103"}) {
        MGPAppliance::Identity stranger;
        stranger.serial = serial;
        stranger.facility = "nowhere";
        EXPECT_TRUE(Refused(MGPAppliance::ConnectMessage(MGPAppliance::Metadata(stranger, kFields))));
    }
    EXPECT_EQ(Children("log_sources.unassigned").size(), 2u);
    EXPECT_TRUE(JournalCapture::Has("Not recording unassigned MGP log source '127.0.0.1:nowhere': 2 "
                                    "unassigned records exist"));

    // Expired records go.
    EXPECT_EQ(DatabaseManager::DeleteExpiredMGPRecords(TestClock::Read() + 2 * kMGPUnassignedTtlSeconds), 2);
    EXPECT_TRUE(Children("log_sources.unassigned").empty());
    StopServer();  // before the capture goes
}

// An appliance's own source is reused; a second connection while it is
// loaded unloads it and is refused; an appliance that names the serial from
// another address is refused and the live connection goes on; a template
// whose address is not the peer's takes nobody.
TEST_F(MGLink, SameSerialReuseUnloadAndSpoofedAddress) {
    JournalCapture journal;
    Start();
    CfgNode* node = Posted(
        "assigned_fixed = {\n  label = \"Fixed\"\n  database = \"alpha\"\n  state = \"enable\"\n"
        "  type = \"mgp\"\n  serial = \"SNFIX\"\n  facility = \"fixed\"\n  ipaddr = \"127.0.0.1\"\n"
        "} # assigned_fixed\n");
    ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser), RC_SUCCESS);
    delete node;
    MGPAppliance::Identity id;
    id.serial = "SNFIX";
    id.facility = "fixed";

    MGPAppliance a;
    ASSERT_TRUE(Open(a, id));
    ASSERT_TRUE(a.Send(MGPAppliance::DataMessage(1, Lines(5))));
    ASSERT_EQ(a.Read(4), MGPAppliance::Ack(1));

    const std::string connect = MGPAppliance::ConnectMessage(MGPAppliance::Metadata(id, kFields));
    EXPECT_TRUE(Refused(connect, "127.0.0.2"));
    EXPECT_TRUE(JournalCapture::Has("Denied connection request from address '127.0.0.2' not "
                                    "matching MGP log source '127.0.0.1:fixed'"));
    ASSERT_TRUE(a.Send(MGPAppliance::DataMessage(2, Lines(5, 1))));
    EXPECT_EQ(a.Read(4), MGPAppliance::Ack(2));

    EXPECT_TRUE(Refused(connect));
    EXPECT_TRUE(a.ReadsEnd());  // its source was asked to unload
    EXPECT_TRUE(JournalCapture::Has(
        "Denied connection request while unloading MGP log source '127.0.0.1:fixed'"));
    ASSERT_TRUE(WaitFor([] {
        LogSourceStatus status{};
        return DatabaseManager::GetLogSourceStatus("assigned_fixed", &status) == RC_SUCCESS &&
               status.runState == LRS_UNLOADED;
    }, kManagerWaitMs));

    MGPAppliance again;
    ASSERT_TRUE(Open(again, id));  // the same source, reused
    EXPECT_EQ(Children("log_sources.assigned"), std::vector<std::string>{"assigned_fixed"});

    MGPAppliance::Identity far;
    far.facility = "far";
    far.address = "10.9.8.7";
    EXPECT_TRUE(Refused(MGPAppliance::ConnectMessage(MGPAppliance::Metadata(far, kFields))));
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        ASSERT_TRUE(CfgTree::sm_settingsTree->SetChildValue(kSettingMGPCheckPeerAddress, "false"));
    }
    MGPAppliance natted;
    EXPECT_TRUE(Open(natted, far));  // behind address translation, with the check off
    StopServer();  // before the capture goes
}

}  // namespace
