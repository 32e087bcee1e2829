// Field value lists over real datasets: the JSON read back by python3's json
// module, pseudo values, paging, prefix and case rules, IPv4 order, obscured
// fields, refusals, and the step lock against a writer of the same dataset.
#include "reports/mg_field_value_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_json_builder.h"
#include "core/mg_socket_buffer.h"
#include "core/mg_utility.h"
#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

const char* const kSettings = R"(
roles = {
  analyst = {
    databases = {
      0 = {
        database = "db1"
        fieldsToObscure = {
          0 = "cs_host"
          1 = "c_ip"
        }
      }
    }
  }
  viewer = {
    databases = {
      0 = {
        database = "db1"
      }
    }
  }
}
dbfields = {
  c_ip = {
    label = "Client"
  }
  cs_host = {
    label = "Host"
  }
}
)";

class FieldValueListTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.Load(kSettings);
        ASSERT_EQ(CreateDataSet(db_.get(), DST_IPV4, kFieldIp, -1, -1, false), RC_SUCCESS);
        ASSERT_EQ(CreateDataSet(db_.get(), DST_STRING, kFieldHost, -1, -1, false), RC_SUCCESS);
        ASSERT_EQ(CreateDataSet(db_.get(), DST_STRING, kFieldUser, -1, -1, false), RC_SUCCESS);
        for (const char* ip : {"192.168.1.1", "10.0.0.200", "10.0.1.5", "10.0.0.1", "9.1.1.1"}) {
            uint32_t address;
            ParseIPv4Address(ip, &address);
            IpToId(DataSetOf(kFieldIp), address);
        }
        for (const char* user : {"bob", "Alice", "alex", "carol"})
            StringToId(DataSetOf(kFieldUser), user, -1);
    }
    void TearDown() override { SBFree(&out_); }
    DataSet* DataSetOf(int32_t field) {
        return db_->singleDataSets[size_t(db_->fields[size_t(field)].dataSetIndex)];
    }
    void AddHosts(int count) {
        for (int i = 0; i < count; ++i) {
            char host[32];
            snprintf(host, sizeof host, "h%02d.example", i);
            StringToId(DataSetOf(kFieldHost), host, -1);
        }
    }
    // Runs a request; its document is kept for Expect.
    std::string List(const char* field, const char* pattern, int start = 0, int limit = 0,
                     bool caseSensitive = false, const char* role = "viewer", int expected = 0) {
        SBFree(&out_);
        JSONBuilder json(&out_);
        FieldValueListRequest request;
        request.context = db_.get();
        request.json = &json;
        request.fieldName = field;
        request.role = role;
        request.pattern = pattern;
        request.start = start;
        request.limit = limit;
        request.caseSensitive = caseSensitive;
        EXPECT_EQ(BuildFieldValueList(&request), expected) << field << " " << pattern;
        return out_.m_pData ? std::string(out_.m_pData, out_.m_nLength) : "";
    }
    // Notes that `document` must read as `expected`:
    // "label|<item>|<item>...|numRows=<n>" (non-ASCII and control bytes
    // written as Python escapes).
    void Expect(const std::string& document, const std::string& expected) {
        documents_.push_back(document);
        expected_.push_back(expected);
    }
    // Parses every noted document with python3's json module (one run).
    void Verify() {
        TempDir dir;
        const std::string in = dir.file("in.json");
        {
            std::ofstream file(in, std::ios::binary);
            for (const std::string& d : documents_) file << d << "\n";
        }
        const std::string out = Shell(
            "python3 -c \"import json,sys\n"
            "for line in open(sys.argv[1], encoding='utf-8'):\n"
            "    line = line.rstrip(chr(10))\n"
            "    d = json.loads(line)\n"
            "    print('|'.join([d['label']] + [i['label'] for i in d['items']] + "
            "['numRows=' + str(d['numRows'])]).encode('unicode_escape').decode())\" " +
            in + " 2>&1");
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t at; (at = out.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(out.substr(from, at - from));
        ASSERT_EQ(lines.size(), expected_.size()) << out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], expected_[i]) << documents_[i];
        documents_.clear();
        expected_.clear();
    }

    std::vector<std::string> documents_, expected_;
    SettingsRoot settings_;
    DataSetContext db_;
    SocketBuffer out_{};
};

TEST_F(FieldValueListTest, PseudoValuesAndPrefixes) {
    struct Case {
        const char* field;
        const char* pattern;
        int start;
        const char* expected;
    } cases[] = {
        // The user field opens with both pseudo values; numRows counts them.
        {"cs_username", "", 0, "label|-|_self_|Alice|alex|bob|carol|numRows=6"},
        // Without case: "AL" matches both spellings.
        {"cs_username", "AL", 0, "label|Alice|alex|numRows=2"},
        // What follows the first "*" is ignored.
        {"cs_username", "al*zzz", 0, "label|Alice|alex|numRows=2"},
        {"cs_username", "x", 0, "label|numRows=0"},
        // "-" is listed for the pattern "-" whatever the start says.
        {"cs_username", "-", 5, "label|-|numRows=1"},
        // Past the start no pseudo value.
        {"cs_username", "", 2, "label|bob|carol|numRows=4"},
        // Addresses in numeric order, the pattern a text prefix.
        {"c_ip", "", 0, "label|-|9.1.1.1|10.0.0.1|10.0.0.200|10.0.1.5|192.168.1.1|numRows=6"},
        {"c_ip", "10.0.0", 0, "label|10.0.0.1|10.0.0.200|numRows=2"},
        {"c_ip", "1", 0, "label|10.0.0.1|10.0.0.200|10.0.1.5|192.168.1.1|numRows=4"},
    };
    for (const Case& c : cases) Expect(List(c.field, c.pattern, c.start), c.expected);
    Verify();
}

TEST_F(FieldValueListTest, CaseRules) {
    // An ordinary field: "ignoreCase" beginning with "f" compares exactly.
    Expect(List("cs_username", "al", 0, 0, true), "label|alex|numRows=1");
    // A case-insensitive field lowers the pattern and then compares exactly,
    // whatever the request says.
    db_->fields[kFieldUser].flags |= DFF_CASE_INSENSITIVE;
    Expect(List("cs_username", "AL", 0, 0, false), "label|alex|numRows=1");
    Verify();
}

TEST_F(FieldValueListTest, PagingCountsEveryMatch) {
    AddHosts(30);
    Expect(List("cs_host", "", 10, 10),
              "label|h10.example|h11.example|h12.example|h13.example|h14.example|h15.example|"
              "h16.example|h17.example|h18.example|h19.example|numRows=30");
    // The first page: "-" is one of the ten and counted.
    Expect(List("cs_host", "", 0, 3), "label|-|h00.example|h01.example|numRows=31");
    // "_self_" is written beyond the limit; the next value is not.
    Expect(List("cs_username", "", 0, 1), "label|-|_self_|numRows=6");
    Expect(List("cs_host", "h2", 0, 2), "label|h20.example|h21.example|numRows=10");
    Verify();
}

TEST_F(FieldValueListTest, StoredTextsReadBackExactly) {
    for (const char* host : {"say \"hi\"", "dom\\user", "tab\there", "\xc3\xa9t\xc3\xa9"})
        StringToId(DataSetOf(kFieldHost), host, -1);
    Expect(List("cs_host", "d"), "label|dom\\\\user|numRows=1");
    Expect(List("cs_host", "say \""), "label|say \"hi\"|numRows=1");
    Expect(List("cs_host", "t"), "label|tab\\there|numRows=1");
    Expect(List("cs_host", "\xc3\xa9"), "label|\\xe9t\\xe9|numRows=1");
    // A value from a log that was not UTF-8: what JSON cannot carry reads
    // as U+FFFD, and the document stays readable.
    StringToId(DataSetOf(kFieldHost), "caf\xe9-\xed\xa0\x80", -1);
    Expect(List("cs_host", "caf"), "label|caf\\ufffd-\\ufffd\\ufffd\\ufffd|numRows=1");
    Verify();
}

TEST_F(FieldValueListTest, ObscuredFieldsListNoValue) {
    AddHosts(3);
    Expect(List("cs_host", "", 0, 0, false, "analyst"), "label|-|numRows=1");
    Expect(List("c_ip", "1", 0, 0, false, "analyst"), "label|numRows=0");
    // Another role, and the administrator, see them.
    Expect(List("cs_host", "h0", 0, 0, false, "viewer"),
              "label|h00.example|h01.example|h02.example|numRows=3");
    Expect(List("c_ip", "9", 0, 0, false, "_admin"), "label|9.1.1.1|numRows=1");
    Verify();
}

TEST_F(FieldValueListTest, Refusals) {
    JournalCapture journal(1);
    // No such field: nothing written, result 0.
    EXPECT_EQ(List("no_field", ""), "");
    EXPECT_EQ(journal.Count("Unable to locate field no_field"), 1);
    // Without a role, and for a field without a dataset: refused before
    // anything is written or locked.
    EXPECT_EQ(List("cs_username", "", 0, 0, false, "", kFieldValueListNoRole), "");
    EXPECT_EQ(List("requests", "", 0, 0, false, "viewer", kFieldValueListNoDataSet), "");
    EXPECT_EQ(journal.Count("Field value list of cs_username refused: no role"), 1);
    EXPECT_EQ(journal.Count("Field value list of requests refused: no dataset"), 1);
    for (uint32_t step = 0; step < db_->stepCount; ++step) {
        EXPECT_TRUE(db_->TryLockStep(step)) << step;
        db_->UnlockStep(step);
    }
}

TEST_F(FieldValueListTest, WalksBesideTheWriterOfTheDataset) {
    DataSet* hosts = DataSetOf(kFieldHost);
    std::atomic<bool> stop{false};
    std::atomic<int> interned{0};
    // A processor interning values under the dataset's step lock.
    std::thread writer([&] {
        for (int i = 0; !stop.load() && i < 5000; ++i) {
            char host[32];
            snprintf(host, sizeof host, "w%06d", i);
            db_->LockStep(uint32_t(hosts->stepIndex));
            StringToId(hosts, host, -1);
            db_->UnlockStep(uint32_t(hosts->stepIndex));
            interned.store(i + 1);
        }
    });
    while (interned.load() < 2) std::this_thread::yield();
    for (int run = 0; run < 5; ++run) {
        const std::string document = List("cs_host", "w", 0, 2);
        EXPECT_EQ(document.rfind(R"({"label":"label","items":[{"label":"w000000"},)"
                                 R"({"label":"w000001"}],"numRows":)", 0), 0u) << document;
    }
    stop.store(true);
    writer.join();
    EXPECT_TRUE(db_->TryLockStep(uint32_t(hosts->stepIndex)));
    db_->UnlockStep(uint32_t(hosts->stepIndex));
}

}  // namespace
