// Datasets: ids by type, registration with its step, the ".set" file byte
// for byte, round trips, the previous format's conversion, truncated and
// damaged files, failed appends and the memory estimate.
#include "logdb/mg_dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_file_rewrite.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// 28 bytes: the 12-character version, then type and three fields of 4 bytes each, little-endian.
// Unused fields hold -1. The tests on damaged files cut this text at offset 12, just after the
// version, and at 16, just after the type, so a change of layout has to be carried into those
// offsets too.
const std::string kHeaderOfHosts = "VERSION_4.00" + Le32(DST_STRING) + Le32(kFieldHost) +
                                   Le32(uint32_t(-1)) + Le32(uint32_t(-1));

// gtest builds a new fixture for each test, so ids, steps and journal start afresh. The usual
// course is Create, intern some values, SaveDataSet, Unload, then Create again to see what the
// file gave back. Unload only frees memory; values not saved before it are missing from the next
// load.
class DataSetTest : public ::testing::Test {
protected:
    // Creates a registered dataset, loading its file; the context frees it.
    DataSet* Create(int type, int32_t f1, int32_t f2 = -1, int32_t f3 = -1, int* rc = nullptr) {
        const int result = CreateDataSet(db.get(), type, f1, f2, f3, true);
        if (rc) *rc = result;
        if (result != RC_SUCCESS) return nullptr;
        // Registration appends to one of two lists, and which one depends on the type: one-value
        // types go to singleDataSets, pairs and triplets to multiDataSets. The dataset just made
        // is therefore the last entry of its list, provided nothing else was registered in
        // between.
        const bool single = type == DST_IPV4 || type == DST_STRING || type == DST_SINGLE;
        return single ? db->singleDataSets.back() : db->multiDataSets.back();
    }
    // Frees every dataset of the context, as the unload does.
    void Unload() {
        // The lists hold plain pointers, so the datasets are freed first and the lists emptied
        // afterwards. Setting stepCount back to 0 makes the next Create take step 0 again, which
        // the checks on stepIndex and stepCount after a reload rely on.
        for (DataSet* d : db->singleDataSets) FreeDataSet(d);
        for (DataSet* d : db->multiDataSets) FreeDataSet(d);
        db->singleDataSets.clear();
        db->multiDataSets.clear();
        db->stepCount = 0;
    }
    // The name is made of two digits per field id, so the host field, 1, alone gives "01"; a pair
    // on fields 0 and 1 gives "0001.set".
    std::string Hosts() const { return db.RootFile("01.set"); }

    // Declared before the context and so destroyed after it: the capture is still in place while
    // the context is torn down.
    JournalCapture journal{JL_NOR};
    DataSetContext db;
};

TEST_F(DataSetTest, IdsAreHandedOutInOrderOfFirstUseForEveryType) {
    DataSet* addresses = Create(DST_IPV4, kFieldIp);
    DataSet* hosts = Create(DST_STRING, kFieldHost);
    DataSet* pairs = Create(DST_PAIR, kFieldIp, kFieldHost);
    DataSet* triplets = Create(DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser);
    DataSet* singles = nullptr;
    // A temporary dataset comes back through the pointer instead of through the context's lists,
    // so Unload would not reach it and the test frees it itself at the end.
    ASSERT_EQ(CreateTempDataSet(db.get(), DST_SINGLE, kFieldUser, -1, -1, &singles), RC_SUCCESS);
    ASSERT_TRUE(addresses && hosts && pairs && triplets);

    // Ids start at 1 because 0 is the answer for a refused or failed value. A repeated text gets
    // its first id back: "a.com" is 1 both times, with "b.com" taking 2 in between.
    EXPECT_EQ(StringToId(hosts, "a.com", 5), 1u);
    EXPECT_EQ(StringToId(hosts, "b.com", 5), 2u);
    EXPECT_EQ(StringToId(hosts, "a.com", 5), 1u);
    EXPECT_EQ(StringToId(hosts, "A.com", 5), 3u);  // no case folding
    EXPECT_EQ(StringToId(hosts, "", 0), 0u);
    EXPECT_EQ(StringToId(hosts, "", 3), 0u);
    EXPECT_EQ(StringToId(hosts, "x", 0), 0u);
    EXPECT_EQ(StringToId(hosts, nullptr, 3), 0u);
    EXPECT_TRUE(journal.Find(
        "'StringToId' received NULL string argument with non-zero (3) length argument"));
    // The expected line is built from the live root. That works because the refused calls above
    // add nothing, so the root is still the one that was journalled.
    EXPECT_TRUE(journal.Find("'StringToId' followup dataset information [type:1, field:1, root:" +
                             std::to_string(hosts->tree.root) + " (Datasets:db1)]"));
    // A text too long to keep is cut to 8188 characters plus "...", 8191 in all. Interning that
    // cut form directly must give the same id, 4, which shows that the cut happens before the
    // look-up; otherwise the long text would be added anew each time it came.
    const std::string longText(9000, 'x');
    const uint32_t cut = StringToId(hosts, longText.c_str(), int32_t(longText.size()));
    EXPECT_EQ(cut, 4u);
    EXPECT_EQ(StringToId(hosts, (std::string(8188, 'x') + "...").c_str(), 8191), cut);
    // AvlNextIndex is the id the next new value will get: four texts are in, so 5. The tests use
    // it as the count of values plus one.
    EXPECT_EQ(AvlNextIndex(hosts->tree), 5u);

    EXPECT_EQ(StringToId(addresses, "10.0.0.1", 8), 1u);
    EXPECT_EQ(IpToId(addresses, 0x0A000001), 1u);
    EXPECT_EQ(IpToId(addresses, 0x0A000002), 2u);
    EXPECT_EQ(StringToId(addresses, "not an address", 14), 0u);
    // The 3 before the text is the id the value would have taken, as two addresses are already in.
    // Refusing it leaves that id free.
    EXPECT_TRUE(journal.Has("'StringToId' failed to convert string to ipaddr 3='not an address'"));

    EXPECT_EQ(SingleToId(singles, 77), 1u);
    // Zero is an ordinary key here and gets an id of its own; only the id 0 has a special meaning.
    EXPECT_EQ(SingleToId(singles, 0), 2u);
    EXPECT_EQ(SingleToId(singles, 77), 1u);
    // Starts at -1 so that both the 1 for a new pair and the 0 for a known one have to be written
    // by the call.
    int isNew = -1;
    EXPECT_EQ(PairToId_FlagNew(pairs, 1, 2, &isNew), 1u);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(PairToId_FlagNew(pairs, 1, 2, &isNew), 1u);
    EXPECT_EQ(isNew, 0);
    // The order of the parts counts: (2, 1) is another key than (1, 2) and gets a new id.
    EXPECT_EQ(PairToId(pairs, 2, 1), 2u);
    EXPECT_EQ(TripletToId(triplets, 1, 2, 3), 1u);
    EXPECT_EQ(TripletToId(triplets, 1, 2, 4), 2u);
    EXPECT_EQ(TripletToId(triplets, 1, 2, 3), 1u);

    // Each operation takes only its own type.
    EXPECT_EQ(StringToId(pairs, "x", 1), 0u);
    EXPECT_TRUE(journal.Has("'StringToId' was called with improper type of dataset 3='x'"));
    EXPECT_EQ(IpToId(hosts, 1), 0u);
    EXPECT_EQ(SingleToId(addresses, 1), 0u);
    EXPECT_EQ(PairToId(triplets, 1, 2), 0u);
    EXPECT_EQ(PairToId_FlagNew(singles, 1, 2, &isNew), 0u);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(TripletToId(pairs, 1, 2, 3), 0u);
    FreeDataSet(singles);
}

// A log of IPv6 clients has a refused address on nearly every line: the
// journal gets the first and each doubling of the count, whichever call
// refused them, and the ids stay 0.
TEST_F(DataSetTest, RefusedAddressesAreJournalledAtTheFirstAndEachDoubling) {
    DataSet* addresses = Create(DST_IPV4, kFieldIp);
    ASSERT_TRUE(addresses);
    // One refusal through the single call, then 99 through the run call below. Both have to feed
    // the same counter for the doublings to come out as expected.
    EXPECT_EQ(StringToId(addresses, "2001:db8::1", 11), 0u);
    std::vector<std::string> texts;
    // The endings run from 2 to 100, so with "::1" refused before them the ending of each address
    // is also its number in the count. That is why the 64th refusal below is looked up as
    // "2001:db8::64".
    for (int i = 0; i < 99; ++i) texts.push_back("2001:db8::" + std::to_string(i + 2));
    std::vector<const char*> pointers;
    std::vector<int32_t> lengths;
    // The pointers are taken in a second loop, after the last push_back. A vector that grows moves
    // its strings, and pointers taken earlier could be left pointing at freed memory.
    for (const auto& t : texts) {
        pointers.push_back(t.c_str());
        lengths.push_back(int32_t(t.size()));
    }
    // Filled with 7 so that the zeros compared below must have been written by the call and cannot
    // be left over from the setup.
    std::vector<uint32_t> ids(texts.size(), 7);
    StringsToIds(addresses, pointers.data(), lengths.data(), uint32_t(texts.size()), ids.data());
    EXPECT_EQ(ids, std::vector<uint32_t>(texts.size(), 0u));

    const auto refused = journal.Matching("failed to convert string to ipaddr");
    ASSERT_EQ(refused.size(), 7u) << journal.All();  // 1, 2, 4, ..., 64 of 100
    // The whole message is compared, so this also pins that the first refusal is journalled
    // without the sentence about the running count, which the 64th carries.
    EXPECT_EQ(refused[0].message,
              "'StringToId' failed to convert string to ipaddr 1='2001:db8::1' [type:0, "
              "fields:0, root:0 (Datasets:db1)]");
    EXPECT_TRUE(
        journal.Has("ipaddr 1='2001:db8::64' [type:0, fields:0, root:0 (Datasets:db1)]: "
                    "64 texts refused so far, journalled at the first and at each "
                    "doubling of the count"))
        << journal.All();
    // A hundred refusals have used up no id: the first valid address would still get 1.
    EXPECT_EQ(AvlNextIndex(addresses->tree), 1u);
}

// Runs of values get the ids of one call per value, in order: repeats
// within the look-ahead, values new to the run, refused and cut texts,
// tables that grow during a run and runs longer than one chunk of probes.
TEST_F(DataSetTest, RunsOfValuesGetTheIdsOfOneCallPerValue) {
    // Two datasets of the same type fed with the same values: `single` by one call per value,
    // `runs` by the calls that take many. The first is the reference for the second.
    struct Pair {
        DataSet* single = nullptr;
        DataSet* runs = nullptr;
    };
    // Temporary datasets keep files and processing steps out of the comparison. The caller owns
    // both and frees them at the end of the test.
    auto make = [&](int type, int32_t f1, int32_t f2, int32_t f3) {
        Pair p;
        EXPECT_EQ(CreateTempDataSet(db.get(), type, f1, f2, f3, &p.single), RC_SUCCESS);
        EXPECT_EQ(CreateTempDataSet(db.get(), type, f1, f2, f3, &p.runs), RC_SUCCESS);
        return p;
    };
    Pair hosts = make(DST_STRING, kFieldHost, -1, -1);
    Pair addresses = make(DST_IPV4, kFieldIp, -1, -1);
    Pair pairs = make(DST_PAIR, kFieldIp, kFieldHost, -1);
    Pair triplets = make(DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser);

    // A fixed seed, so a failure comes back with the same values on the next run.
    std::mt19937 rng(11);
    const std::string longText(9000, 'y');
    std::vector<std::string> texts, dotted;
    std::vector<const char*> textPointers, dottedPointers;
    std::vector<int32_t> lengths, dottedLengths;
    std::vector<std::array<uint32_t, 3>> keys;
    for (int i = 0; i < 3000; ++i) {
        // Small numbers repeat soon, large ones are mostly new.
        const uint32_t n = rng() % 2 ? rng() % 8 : rng() % 1500;
        texts.push_back("host" + std::to_string(n) + ".example");
        dotted.push_back("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
        // Pairs use the first two numbers and triplets all three. The first one follows from n, so
        // a pair is new exactly when its n is, while the third lets one n yield up to three
        // triplets. Many keys share a first part, since it has just 40 values.
        keys.push_back({n % 40, n, uint32_t(rng() % 3)});
    }
    // As in the test above, pointers are taken only when both vectors of strings are complete.
    for (size_t i = 0; i < texts.size(); ++i) {
        textPointers.push_back(texts[i].c_str());
        lengths.push_back(int32_t(texts[i].size()));
        dottedPointers.push_back(dotted[i].c_str());
        dottedLengths.push_back(int32_t(dotted[i].size()));
    }
    // What StringToId refuses or cuts, among the rest.
    textPointers[5] = nullptr;
    // Three forms of an empty value sit side by side: a null pointer with a length, a text with
    // length 0, and here below an empty text whose length is not 0. Items 5, 6 and 7 all fall into
    // the second run, which covers items 1 to 7.
    lengths[6] = 0;
    textPointers[7] = "";
    // Item 300 lies inside the run of 300 values, which covers items 136 to 435, so the cut text
    // has ordinary neighbours on both sides.
    textPointers[300] = longText.c_str();
    lengths[300] = int32_t(longText.size());
    dottedPointers[9] = "not an address";

    const size_t n = texts.size();
    std::vector<uint32_t> expected(n), got(n);
    auto runs = [&](auto&& run) {
        // Runs of 1, 7, 128, 300 values and then the rest.
        size_t at = 0;
        for (size_t size : {size_t(1), size_t(7), size_t(128), size_t(300), n}) {
            // The last size is the full count and is brought down to what is left: 1 + 7 + 128 +
            // 300 = 436 values are done by then, so the final run takes 2564 of the 3000.
            size = std::min(size, n - at);
            run(at, uint32_t(size));
            at += size;
        }
    };

    for (size_t i = 0; i < n; ++i)
        expected[i] = StringToId(hosts.single, textPointers[i], lengths[i]);
    // Each run is handed the slice of the arrays starting at `at` and writes its ids to the same
    // place in `got`, so the runs together fill it without gaps.
    runs([&](size_t at, uint32_t count) {
        StringsToIds(hosts.runs, &textPointers[at], &lengths[at], count, &got[at]);
    });
    EXPECT_EQ(got, expected);
    // Asking again for the long text gives the id from the first pass, so what was stored at item
    // 300 is the cut form and not some other text.
    EXPECT_EQ(expected[300], StringToId(hosts.single, longText.c_str(), 9000));
    char a[kIdToStringBufferSize], b[kIdToStringBufferSize];
    // Equal ids do not yet prove equal contents, so the text behind each id is compared too. The
    // two results are held at the same time, hence one buffer for each.
    for (uint32_t id = 1; id < AvlNextIndex(hosts.single->tree); ++id)
        ASSERT_STREQ(IdToString(hosts.runs, id, a), IdToString(hosts.single, id, b));

    for (size_t i = 0; i < n; ++i)
        expected[i] = StringToId(addresses.single, dottedPointers[i], dottedLengths[i]);
    runs([&](size_t at, uint32_t count) {
        StringsToIds(addresses.runs, &dottedPointers[at], &dottedLengths[at], count, &got[at]);
    });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(expected[9], 0u);

    // The run call takes rows of three numbers for pairs as well as triplets. The elements of a
    // std::array lie one after another, so the vector of keys can be read as such rows. For pairs
    // the third number must not count, or the ids would differ from those of PairToId.
    const auto* keyRows = reinterpret_cast<const uint32_t(*)[3]>(keys.data());
    for (Pair* p : {&pairs, &triplets}) {
        const bool triplet = p == &triplets;
        for (size_t i = 0; i < n; ++i)
            expected[i] = triplet ? TripletToId(p->single, keys[i][0], keys[i][1], keys[i][2])
                                  : PairToId(p->single, keys[i][0], keys[i][1]);
        runs([&](size_t at, uint32_t count) {
            MultiKeysToIds(p->runs, &keyRows[at], count, &got[at]);
        });
        EXPECT_EQ(got, expected);
        // The ids alone do not show the state left behind. The next free id and the root of the
        // ordered tree are compared as well, so both ways of adding must lead to the same tree
        // top.
        EXPECT_EQ(AvlNextIndex(p->runs->tree), AvlNextIndex(p->single->tree));
        EXPECT_EQ(OrderedDataSetTree(p->runs).root, OrderedDataSetTree(p->single).root);
    }
    // Another type gives ids 0.
    MultiKeysToIds(hosts.runs, keyRows, 4, got.data());
    // `got` still holds the triplets' ids, which are not 0, so these four zeros come from the
    // refusing call.
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 4), std::vector<uint32_t>(4, 0));

    for (Pair* p : {&hosts, &addresses, &pairs, &triplets}) {
        FreeDataSet(p->single);
        FreeDataSet(p->runs);
    }
}

TEST_F(DataSetTest, RegistrationSetsTheRowAppendsTheStepAndGrowsTheArrays) {
    ASSERT_TRUE(Create(DST_STRING, kFieldHost));
    ASSERT_TRUE(Create(DST_STRING, kFieldCategory));
    DataSet* triplet = Create(DST_TRIPLET, kFieldIp, kFieldHost, kFieldCategory);
    ASSERT_TRUE(triplet);
    // dataSetIndex is the place in the list of single datasets, while stepIndex counts over both
    // lists: the triplet is the first of its list but has step 2.
    EXPECT_EQ(db->fields[kFieldHost].dataSetIndex, 0);
    EXPECT_EQ(db->fields[kFieldCategory].dataSetIndex, 1);
    EXPECT_STREQ(triplet->tag, "=DATSET");
    EXPECT_EQ(triplet->context, db.get());
    EXPECT_EQ(triplet->stepIndex, 2);
    ASSERT_EQ(db->stepCount, 3u);
    EXPECT_EQ(db->steps[0].kind, uint32_t(SK_SINGLE));
    // The step kind depends on the field as well as the type. Both datasets are of strings, yet
    // the category field gets its own kind and carries the field id as argument; a triplet ending
    // in the category field gets a third kind, with argument 0.
    EXPECT_EQ(db->steps[1].kind, uint32_t(SK_CATEGORY));
    EXPECT_EQ(db->steps[1].argument, uint32_t(kFieldCategory));
    EXPECT_EQ(db->steps[2].kind, uint32_t(SK_TRIPLET_CATEGORY));
    EXPECT_EQ(db->steps[2].argument, 0u);
    char ids[kDataSetFieldIdsSize];
    EXPECT_STREQ(FormatDataSetFieldIds(triplet, ids), "000102");
    // The file exists as soon as the dataset is registered, before any value is saved.
    EXPECT_TRUE(fs::exists(db.RootFile("000102.set")));

    // With the two above this makes 26 single datasets, enough to outgrow the first capacity once.
    // Several may be registered on the same field. The exact capacity is checked because the list
    // grows by a fixed amount and not by the factor std::vector would choose; the other list, with
    // one entry, keeps its first capacity.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(Create(DST_STRING, kFieldUser));
    EXPECT_EQ(db->singleDataSets.capacity(), size_t(kSingleDataSetsInitialCapacity + kDataSetsGrowth));
    EXPECT_EQ(db->multiDataSets.capacity(), size_t(kMultiDataSetsInitialCapacity));

    // No room for a step, or an unknown type: nothing is made or registered.
    const uint32_t steps = db->stepCount;
    // The counter is set to the limit by hand instead of registering that many steps. It must be
    // put back before anything else is registered or checked.
    db->stepCount = kMaxProcessingSteps;
    EXPECT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldUser, -1, -1, true), RC_INVALID_SETTING);
    db->stepCount = steps;
    // The unknown type has its own return code, distinct from the one for a full step table, and
    // is refused for registered and temporary datasets alike. Afterwards the counts are still
    // those from before the failed calls.
    EXPECT_EQ(CreateDataSet(db.get(), 7, kFieldUser, -1, -1, true), RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Find("ERROR: invalid data set type encountered in file: 7"));
    DataSet* temp = nullptr;
    EXPECT_EQ(CreateTempDataSet(db.get(), -1, 0, -1, -1, &temp), RC_FILE_FORMAT);
    EXPECT_EQ(temp, nullptr);
    EXPECT_EQ(db->singleDataSets.size(), 26u);
    EXPECT_EQ(db->stepCount, steps);
}

TEST_F(DataSetTest, FilesHoldTheHeaderAndThenTheItemsByteForByte) {
    DataSet* hosts = Create(DST_STRING, kFieldHost);
    ASSERT_TRUE(hosts);
    EXPECT_TRUE(ReadFile(Hosts()) == kHeaderOfHosts) << "a new file is its 28-byte header";
    // sizeWritten is the length of the file as far as it holds whole, saved data, header included.
    // It is also where the next append starts.
    EXPECT_EQ(hosts->sizeWritten, 28u);
    EXPECT_EQ(StringToId(hosts, "ab", 2), 1u);
    EXPECT_EQ(StringToId(hosts, "c", 1), 2u);
    ASSERT_EQ(SaveDataSet(hosts), RC_SUCCESS);
    // A text is stored as a 4-byte length and its characters, with no NUL: 4 + 2 for "ab" and 4 +
    // 1 for "c" make 11 bytes, so the file grows from 28 to 39.
    EXPECT_TRUE(ReadFile(Hosts()) == kHeaderOfHosts + Hex("02 00 00 00 61 62 01 00 00 00 63"));
    // savedCount is the first id not yet in the file, not a number of items: two texts are saved,
    // so it is 3.
    EXPECT_EQ(hosts->savedCount, 3u);
    EXPECT_EQ(hosts->sizeWritten, 39u);

    struct Case {
        int type;
        int32_t f1, f2, f3;
        const char* name;
        uint32_t (*add)(DataSet*);
        const char* items;
    };
    const Case kCases[] = {
        {DST_IPV4, kFieldIp, -1, -1, "00.set",
         [](DataSet* d) { return StringToId(d, "10.0.0.1", 8); }, "01 00 00 0A"},
        {DST_PAIR, kFieldIp, kFieldHost, -1, "0001.set",
         [](DataSet* d) { return PairToId(d, 0x01020304, 5); }, "04 03 02 01 05 00 00 00"},
        {DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser, "000103.set",
         [](DataSet* d) { return TripletToId(d, 1, 2, 0xFFFFFFFF); },
         "01 00 00 00 02 00 00 00 FF FF FF FF"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DataSet* d = Create(c.type, c.f1, c.f2, c.f3);
        ASSERT_TRUE(d);
        EXPECT_EQ(c.add(d), 1u);
        ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
        const std::string header = "VERSION_4.00" + Le32(c.type) + Le32(c.f1) + Le32(uint32_t(c.f2)) +
                                   Le32(uint32_t(c.f3));
        EXPECT_TRUE(ReadFile(db.RootFile(c.name)) == header + Hex(c.items));
    }
    // Nothing new: nothing written.
    EXPECT_EQ(SaveDataSet(hosts), RC_SUCCESS);
    // A null dataset counts as nothing to save, not as an error.
    EXPECT_EQ(SaveDataSet(nullptr), RC_SUCCESS);
    EXPECT_EQ(ReadFile(Hosts()).size(), 39u);
}

// Values of every kind, interned in one session and saved in several.
void AddValues(DataSet* d, int from, int to, std::mt19937_64& rng) {
    // The values follow from the generator's state and the numbers from `from` to `to`. Calling it
    // for 0 to 600 and then 600 to 900 gives the same values as one call for 0 to 900 from the
    // same seed, which the round trip test uses to replay them.
    for (int i = from; i < to; ++i) {
        switch (d->type) {
            case DST_STRING: {
                std::string text = "v" + std::to_string(rng() % 100000);
                // Every 97th text is longer than 8191 characters and is stored cut. The number i
                // changes the letter, so these long texts do not all collapse into one value.
                if (i % 97 == 0) text += std::string(9000 + i, char('a' + i % 26));  // cut
                // Bytes above 0x7F that are not valid UTF-8: texts must come back from the file as
                // plain bytes, without any conversion.
                if (i % 13 == 0) text += "\x80\xff";
                StringToId(d, text.c_str(), int32_t(text.size()));
                break;
            }
            case DST_IPV4: IpToId(d, uint32_t(rng())); break;
            // Just 2500 different pairs are possible, so known ones turn up among the new. For
            // triplets the running number as third part keeps each one new.
            case DST_PAIR: PairToId(d, uint32_t(rng() % 50), uint32_t(rng() % 50)); break;
            case DST_TRIPLET: TripletToId(d, uint32_t(rng() % 9), uint32_t(rng() % 9), i); break;
        }
    }
}

// The fields of a test dataset of each type: every type its own file.
struct TypeFields {
    int type;
    int32_t f1, f2, f3;
};
// The order matters to the tests that use it. The two single types come first and the two multi
// types after them, so the context's lists read one after the other give the same order, and the
// truncation test picks its cases by position.
constexpr TypeFields kEveryType[] = {
    {DST_STRING, kFieldHost, -1, -1},
    {DST_IPV4, kFieldIp, -1, -1},
    {DST_PAIR, kFieldIp, kFieldHost, -1},
    {DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser},
};

// Every value of the dataset as text, by id.
std::vector<std::string> Values(const DataSet* d) {
    std::vector<std::string> out;
    char buffer[kIdToStringBufferSize];
    // Ids run from 1 up to, but not including, the next free one; slot 0 holds no value.
    for (uint32_t id = 1; id < AvlNextIndex(d->tree); ++id) {
        uint32_t a = 0, b = 0, c = 0;
        if (d->type == DST_PAIR) IdToPair(d, id, &a, &b);
        if (d->type == DST_TRIPLET) IdToTriplet(d, id, &a, &b, &c);
        // Pairs and triplets show their numbers, the other types zeros: the text "ab" gives
        // "ab/0/0/0". The text is copied into a string at once because the buffer serves for the
        // next id too.
        out.push_back(std::string(IdToString(d, id, buffer)) + "/" + std::to_string(a) + "/" +
                      std::to_string(b) + "/" + std::to_string(c));
    }
    return out;
}

TEST_F(DataSetTest, LoadSaveRoundTripsKeepEveryIdAndEveryByte) {
    for (bool persist : {true, false}) {
        SCOPED_TRACE(persist ? "handles kept open" : "handles closed");
        db->persistDataSetFileHandles = persist;
        for (const TypeFields& t : kEveryType) {
            SCOPED_TRACE(t.type);
            // The seed depends only on the type, so a second generator with the same seed can
            // repeat the values later on.
            std::mt19937_64 rng(uint64_t(t.type) + 1);
            DataSet* d = Create(t.type, t.f1, t.f2, t.f3);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->file != nullptr, persist);
            AddValues(d, 0, 600, rng);
            ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
            // Saving twice makes the second save an append behind the first 600 draws, so the file
            // checked below was not written in one go.
            AddValues(d, 600, 900, rng);
            ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
            char ids[kDataSetFieldIdsSize];
            const std::string path =
                db.RootFile(std::string(FormatDataSetFieldIds(d, ids)) + ".set");
            const std::string saved = ReadFile(path);
            const std::vector<std::string> values = Values(d);
            // The dataset's own idea of the length is compared with the real file after both
            // saves; a difference would put the next append in the wrong place.
            EXPECT_EQ(d->sizeWritten, saved.size());
            Unload();

            // Every id holds its old value; saving changes no byte.
            db.profile.dbDiskDataSets = 0;
            d = Create(t.type, t.f1, t.f2, t.f3);
            ASSERT_TRUE(d);
            EXPECT_EQ(Values(d), values);
            // The index the load rebuilt knows every value: interning them
            // all again adds nothing.
            std::mt19937_64 again(uint64_t(t.type) + 1);
            AddValues(d, 0, 900, again);
            EXPECT_EQ(Values(d), values);
            // What was loaded counts as saved. Otherwise the next save would append the whole
            // dataset a second time.
            EXPECT_EQ(d->savedCount, AvlNextIndex(d->tree));
            // The counter was set to 0 just before the load, so it now holds the size of this one
            // file.
            EXPECT_EQ(db.profile.dbDiskDataSets.load(), int64_t(saved.size()));
            ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
            EXPECT_TRUE(ReadFile(path) == saved);
            // New ids follow on, and come back after the next load too.
            AddValues(d, 900, 1000, rng);
            // `rng` still stands where the first 900 values ended, so this saves further draws,
            // not a repeat of the earlier ones.
            ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
            const std::vector<std::string> more = Values(d);
            Unload();
            d = Create(t.type, t.f1, t.f2, t.f3);
            ASSERT_TRUE(d);
            EXPECT_EQ(Values(d), more);
            Unload();
            // The second pass of the outer loop uses the same file names and expects to begin with
            // new, empty datasets.
            fs::remove(path);
        }
    }
}

// A batch reads the files of its datasets together and registers them in
// the order they were added, as creating them one after another would: the
// same values under the same ids, the same steps. A damaged file fails the
// batch at its place: the datasets before it stay registered, it and those
// after it are freed, and no file is touched.
TEST_F(DataSetTest, ABatchLoadsItsFilesTogetherAndRegistersThemInOrder) {
    std::vector<std::vector<std::string>> saved;
    for (const TypeFields& t : kEveryType) {
        std::mt19937_64 rng(uint64_t(t.type) + 7);
        DataSet* d = Create(t.type, t.f1, t.f2, t.f3);
        ASSERT_TRUE(d);
        AddValues(d, 0, 400, rng);
        ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
        // Kept in the order of kEveryType, so saved[i] belongs to the dataset added i-th to the
        // batches below.
        saved.push_back(Values(d));
    }
    Unload();

    {
        // The block ends the batch's life before the checks, so the registered datasets must stand
        // without it.
        DataSetBatch batch(db.get());
        for (const TypeFields& t : kEveryType) ASSERT_EQ(batch.Add(t.type, t.f1, t.f2, t.f3), RC_SUCCESS);
        EXPECT_EQ(batch.Pending(), 4u);
        EXPECT_EQ(db->stepCount, 0u) << "nothing registered before Create";
        ASSERT_EQ(batch.Create(true), RC_SUCCESS);
        EXPECT_EQ(batch.Pending(), 0u);
    }
    ASSERT_EQ(db->singleDataSets.size(), 2u);
    ASSERT_EQ(db->multiDataSets.size(), 2u);
    // Read back in the order of the Add calls: strings and addresses from the one list, pairs and
    // triplets from the other. The step index therefore has to equal the place in this array.
    const DataSet* loaded[] = {db->singleDataSets[0], db->singleDataSets[1], db->multiDataSets[0],
                               db->multiDataSets[1]};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(loaded[i]->type, kEveryType[i].type);
        EXPECT_EQ(loaded[i]->stepIndex, int32_t(i));
        EXPECT_EQ(Values(loaded[i]), saved[i]) << "dataset " << i;
    }
    EXPECT_EQ(db->fields[kFieldHost].dataSetIndex, 0);
    EXPECT_EQ(db->fields[kFieldIp].dataSetIndex, 1);
    EXPECT_EQ(db->stepCount, 4u);
    Unload();

    // The address dataset's file is damaged.
    const std::string addresses = db.RootFile("00.set");
    const std::string pairs = db.RootFile("0001.set");
    // Seven bytes, less than the 12 of a version. The addresses were added second, so one dataset
    // comes before the damaged one and two come after it.
    WriteFile(addresses, "VERSION");
    const std::string pairsBefore = ReadFile(pairs);
    journal.Clear();
    {
        DataSetBatch batch(db.get());
        for (const TypeFields& t : kEveryType) ASSERT_EQ(batch.Add(t.type, t.f1, t.f2, t.f3), RC_SUCCESS);
        // The batch is empty afterwards even though it failed, so what was left of it cannot be
        // registered by a later Create.
        EXPECT_EQ(batch.Create(true), RC_FILE_FORMAT);
        EXPECT_EQ(batch.Pending(), 0u);
    }
    EXPECT_TRUE(journal.Find("Failed reading dataset version"));
    ASSERT_EQ(db->singleDataSets.size(), 1u);
    EXPECT_EQ(Values(db->singleDataSets[0]), saved[0]);
    EXPECT_TRUE(db->multiDataSets.empty());
    // Only the strings kept their step. The pairs' file is intact and compared with its earlier
    // bytes, because a sound file after the damaged one must not be changed either.
    EXPECT_EQ(db->stepCount, 1u);
    EXPECT_TRUE(ReadFile(addresses) == "VERSION");
    EXPECT_TRUE(ReadFile(pairs) == pairsBefore);
}

// A file of the previous format: "VERSION_3.00", a 96-byte header (type,
// fields, root at 16, node count at 52), the node records, for strings one
// item per node, and the CRC-32 of everything after the version.
std::string PreviousFormat(int32_t type, int32_t f1, uint32_t root, const std::string& nodes,
                           uint32_t count, const std::string& items) {
    // Everything not set below stays zero. The second and third field are -1 even when the builder
    // is used for pairs and triplets; the converted files nevertheless carry the real fields, so
    // those come from the Create call and not from the old header.
    std::string header(96, '\0');
    const int32_t words[] = {type, f1, -1, -1};
    std::memcpy(header.data(), words, sizeof words);
    std::memcpy(header.data() + 16, &root, 4);
    // The count includes the unused record for id 0: two strings are written with a count of 3.
    std::memcpy(header.data() + 52, &count, 4);
    const std::string body = header + nodes + items;
    // The checksum is made last, over whatever was passed in. Files with damaged nodes or items
    // built here thus have a matching checksum and have to be refused by a later check.
    return "VERSION_3.00" + body + Le32(ZlibCrc(body, 0, body.size()));
}

// String nodes {i16 balance, 2 zero bytes, left, right, own index, an old
// pointer}: node 1 "ab" at the root leaning right, node 2 "c" its right child.
std::string PreviousHosts() {
    const std::string pointer = Le64(0xDEADBEEFCAFEull);
    // Each record takes 24 bytes: 2 + 2 + 3 * 4 + 8. The first is the empty one for id 0, and the
    // items below begin with a matching item of length 0.
    const std::string nodes = std::string(24, '\0') +                                     //
                              Hex("01 00 00 00") + Le32(0) + Le32(2) + Le32(1) + pointer +  //
                              Hex("00 00 00 00") + Le32(0) + Le32(0) + Le32(2) + pointer;
    const std::string items = Le32(0) + Le32(2) + "ab" + Le32(1) + "c";
    return PreviousFormat(DST_STRING, kFieldHost, 1, nodes, 3, items);
}

// Node 1 "b" at the root, node 2 with item `left` (its stated length) as its
// left child, node 3 "c" as its right child.
std::string PreviousHostsWithLeft(const std::string& left) {
    // The items stand in id order, "b", `left`, "c", while the links put `left` before "b". Its
    // length comes from the std::string, so it may hold NUL characters.
    const std::string pointer = Le64(0xDEADBEEFCAFEull);
    const std::string nodes = std::string(24, '\0') +                                       //
                              Hex("00 00 00 00") + Le32(2) + Le32(3) + Le32(1) + pointer +  //
                              Hex("00 00 00 00") + Le32(0) + Le32(0) + Le32(2) + pointer +  //
                              Hex("00 00 00 00") + Le32(0) + Le32(0) + Le32(3) + pointer;
    const std::string items =
        Le32(0) + Le32(1) + "b" + Le32(uint32_t(left.size())) + left + Le32(1) + "c";
    return PreviousFormat(DST_STRING, kFieldHost, 1, nodes, 4, items);
}

TEST_F(DataSetTest, ThePreviousFormatIsConvertedInPlace) {
    WriteFile(Hosts(), PreviousHosts());
    // IPv4 nodes {i16 balance, 2 zero bytes, left, right, own index, address}.
    const std::string ipNodes = std::string(20, '\0') + Hex("00 00 00 00") + Le32(0) + Le32(0) +
                                Le32(1) + Le32(0x0A000001);
    WriteFile(db.RootFile("00.set"), PreviousFormat(DST_IPV4, kFieldIp, 1, ipNodes, 2, ""));

    DataSet* hosts = Create(DST_STRING, kFieldHost);
    DataSet* addresses = Create(DST_IPV4, kFieldIp);
    ASSERT_TRUE(hosts && addresses) << journal.All();
    char buffer[kIdToStringBufferSize];
    EXPECT_STREQ(IdToString(hosts, 1, buffer), "ab");
    EXPECT_STREQ(IdToString(hosts, 2, buffer), "c");
    EXPECT_STREQ(IdToString(addresses, 1, buffer), "10.0.0.1");
    // The converted file is the same, byte for byte, as one made by adding "ab" and "c" and
    // saving: no node records, no checksum, and nothing for the empty item of id 0.
    EXPECT_TRUE(ReadFile(Hosts()) == kHeaderOfHosts + Hex("02 00 00 00 61 62 01 00 00 00 63"));
    EXPECT_TRUE(ReadFile(db.RootFile("00.set")) == "VERSION_4.00" + Le32(DST_IPV4) + Le32(0) +
                                                       Le32(uint32_t(-1)) + Le32(uint32_t(-1)) +
                                                       Hex("01 00 00 0A"));
    // The new file is first written under a name with this suffix, and nothing may be left of it
    // once the conversion is done.
    EXPECT_FALSE(fs::exists(Hosts() + kRewriteSuffix));
    // The index of the trees read whole is built from their nodes.
    EXPECT_EQ(hosts->index.count, 2u);
    EXPECT_EQ(LookupStringId(db.get(), hosts, -1, "c"), 2u);
    EXPECT_EQ(LookupStringId(db.get(), addresses, -1, "10.0.0.1"), 1u);
    // A known text finds its converted id, so the old tree was taken over in full; a new text then
    // gets 3.
    EXPECT_EQ(StringToId(hosts, "ab", 2), 1u);
    // Appending goes on after the converted items.
    EXPECT_EQ(StringToId(hosts, "d", 1), 3u);
    ASSERT_EQ(SaveDataSet(hosts), RC_SUCCESS);
    EXPECT_TRUE(ReadFile(Hosts()) == kHeaderOfHosts + Hex("02 00 00 00 61 62 01 00 00 00 63") +
                                         Le32(1) + "d");
}

// Pair nodes {i16 balance, 2 zero bytes, left, right, own index, first,
// second}: node 1 (5, 6) at the root, node 2 (3, 4) its left child and node
// 3 (7, 8) its right one; node 3 carries `thirdIndex` as its own index.
std::string PreviousPairs(uint32_t thirdIndex = 3) {
    // The keys are in tree order, (3, 4) < (5, 6) < (7, 8), but not in id order, so a conversion
    // that walked the tree would mix up the ids. With another `thirdIndex` the checksum still
    // matches and only the record's own index is wrong.
    const std::string nodes = std::string(24, '\0') +                                    //
                              Hex("00 00 00 00") + Le32(2) + Le32(3) + Le32(1) + Le32(5) +  //
                              Le32(6) + Hex("00 00 00 00") + Le32(0) + Le32(0) + Le32(2) +  //
                              Le32(3) + Le32(4) + Hex("00 00 00 00") + Le32(0) + Le32(0) +  //
                              Le32(thirdIndex) + Le32(7) + Le32(8);
    return PreviousFormat(DST_PAIR, kFieldIp, 1, nodes, 4, "");
}

// Pairs and triplets keep their keys only: the previous format's linked
// node records are checked as a tree, then converted item by item in id
// order, and the ids, look-ups, the pairs of a first id and later
// appends carry on from them.
TEST_F(DataSetTest, PreviousPairsAndTripletsAreConvertedToTheirKeys) {
    const std::string pairsFile = db.RootFile("0001.set");
    const std::string tripletsFile = db.RootFile("000103.set");
    WriteFile(pairsFile, PreviousPairs());
    // A triplet record takes 28 bytes, 4 more than a pair's for the third number. The first 28 are
    // the empty record for id 0.
    const std::string tripletNodes = std::string(28, '\0') + Hex("00 00 00 00") + Le32(0) +
                                     Le32(0) + Le32(1) + Le32(9) + Le32(10) + Le32(11);
    WriteFile(tripletsFile, PreviousFormat(DST_TRIPLET, kFieldIp, 1, tripletNodes, 2, ""));

    DataSet* pairs = Create(DST_PAIR, kFieldIp, kFieldHost);
    DataSet* triplets = Create(DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser);
    ASSERT_TRUE(pairs && triplets) << journal.All();
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(IdToPair(pairs, 2, &a, &b), 0);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(3u, 4u));
    ASSERT_EQ(IdToTriplet(triplets, 1, &a, &b, &c), 0);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({9, 10, 11}));
    // The pairs come out by id: (5, 6), (3, 4), (7, 8). A place in the file is an id in this
    // format, so sorting them by key would give (3, 4) the id 1.
    EXPECT_TRUE(ReadFile(pairsFile) == "VERSION_4.00" + Le32(DST_PAIR) + Le32(kFieldIp) +
                                           Le32(kFieldHost) + Le32(uint32_t(-1)) + Le32(5) +
                                           Le32(6) + Le32(3) + Le32(4) + Le32(7) + Le32(8));
    EXPECT_TRUE(ReadFile(tripletsFile) == "VERSION_4.00" + Le32(DST_TRIPLET) + Le32(kFieldIp) +
                                              Le32(kFieldHost) + Le32(kFieldUser) + Le32(9) +
                                              Le32(10) + Le32(11));
    EXPECT_EQ(LookupPairId(db.get(), pairs, -1, 7, 8), 3u);
    EXPECT_EQ(TripletToId(triplets, 9, 10, 11), 1u);
    // A second pair starting with 3, so that the list below has one converted and one newly added
    // member. It comes back ordered by second id, 1 before 4, although the pair with 4 has the
    // lower id.
    EXPECT_EQ(PairToId(pairs, 3, 1), 4u);
    uint32_t seconds[4];
    uint32_t count = 0;
    ASSERT_EQ(CollectPairSecondIds(pairs, 3, 4, &count, seconds), 0);
    EXPECT_EQ(std::vector<uint32_t>(seconds, seconds + count), std::vector<uint32_t>({1, 4}));

    // A node record that does not carry its own index: the tree is damaged.
    Unload();
    WriteFile(pairsFile, PreviousPairs(7));
    journal.Clear();
    int rc = -1;
    EXPECT_EQ(Create(DST_PAIR, kFieldIp, kFieldHost, -1, &rc), nullptr);
    EXPECT_EQ(rc, RC_FILE_FORMAT);
    // A conversion that fails its check on the nodes leaves the old file as it was, with nothing
    // half converted in its place.
    EXPECT_TRUE(ReadFile(pairsFile) == PreviousPairs(7));
}

TEST_F(DataSetTest, ADamagedPreviousFormatIsRefusedAndLeftAsItWas) {
    std::string bad = PreviousHosts();
    // Counted from the end: 4 bytes of checksum, 5 bytes of the item "c", and then the b of "ab",
    // which becomes a c. The structure stays sound, so just the checksum can tell.
    bad[bad.size() - 10] ^= 1;  // inside the items: the checksum no longer matches
    struct Case {
        const char* what;
        std::string file;
        const char* message;
    };
    std::string huge = PreviousHosts();
    const uint32_t count = 0x00FFFFFF;
    // 12 bytes of version and 52 of header lead to the count. The checksum no longer fits either,
    // but the expected message is the one for too few objects: the missing records are noticed
    // before the checksum is compared.
    std::memcpy(huge.data() + 12 + 52, &count, 4);
    // The cut files break off at different places: 50 bytes end inside the 108 of version and
    // header, and the other lacks half of its checksum. The two NUL cases have a valid checksum
    // and are refused for their text alone.
    const Case kCases[] = {
        {"checksum", bad, "ERROR: data set file is corrupt"},
        {"count beyond the file", huge, "Failed to read correct # of objects in LoadDataSet()"},
        {"short header", PreviousHosts().substr(0, 50),
         "Failed to read correct # of objects in LoadDataSet()"},
        {"short checksum", PreviousHosts().substr(0, PreviousHosts().size() - 2),
         "Failed to read correct # of objects in LoadDataSet()"},
        // Taken as "" or "a", the first would move the ids of "c" and later
        // values in the converted file.
        {"text that is a NUL", PreviousHostsWithLeft(std::string(1, '\0')),
         "ERROR: string item holds a NUL in LoadAvlPages_DataSpecific: node 2"},
        {"NUL inside a text", PreviousHostsWithLeft(std::string("a\0z", 3)),
         "ERROR: string item holds a NUL in LoadAvlPages_DataSpecific: node 2"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(Hosts(), c.file);
        journal.Clear();
        // Starts as a value the check does not accept, so the code has to come from the call.
        int rc = -1;
        EXPECT_EQ(Create(DST_STRING, kFieldHost, -1, -1, &rc), nullptr);
        EXPECT_EQ(rc, RC_FILE_FORMAT);
        EXPECT_TRUE(journal.Find(c.message)) << journal.All();
        EXPECT_TRUE(ReadFile(Hosts()) == c.file);
        EXPECT_EQ(db->stepCount, 0u);
    }
}

// Adds the value numbered i (a text, an address, a pair or a triplet).
uint32_t AddNumbered(DataSet* d, uint32_t i) {
    // With a number of one digit the text has 7 characters, the size the truncation test counts
    // on; it uses 1 to 3 and 9.
    const std::string text = "value-" + std::to_string(i);
    switch (d->type) {
        case DST_STRING: return StringToId(d, text.c_str(), int32_t(text.size()));
        case DST_IPV4: return IpToId(d, i);
        case DST_PAIR: return PairToId(d, i, i);
        default: return TripletToId(d, i, i, i);
    }
}

TEST_F(DataSetTest, ATruncatedFileKeepsItsWholeItemsAndIsCutBackToThem) {
    struct Case {
        TypeFields fields;
        size_t itemBytes;  // of "value-<digit>" or its number
        size_t cut;        // bytes of the third item left
        const char* message;
    };
    // Texts can break in two places, so they have two cases: 2 bytes end inside the 4-byte length,
    // 6 leave the length whole with two of seven characters. The other types have items of fixed
    // size and one case each, cut short of a whole item.
    const Case kCases[] = {
        {kEveryType[0], 4 + 7, 2, "Unexpected fread failure while reading dataset string item length."},
        {kEveryType[0], 4 + 7, 6, "Unexpected fread failure while reading dataset string item."},
        {kEveryType[1], 4, 3, "Unexpected fread failure while reading ip dataset."},
        {kEveryType[2], 8, 5, "Unexpected fread failure while reading pair dataset."},
        {kEveryType[3], 12, 11, "Unexpected fread failure while reading triplet dataset."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        const TypeFields& t = c.fields;
        DataSet* d = Create(t.type, t.f1, t.f2, t.f3);
        ASSERT_TRUE(d);
        for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(AddNumbered(d, i), i);
        ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
        char ids[kDataSetFieldIdsSize];
        const std::string path = db.RootFile(std::string(FormatDataSetFieldIds(d, ids)) + ".set");
        // Where the second item ends. For texts that is 28 + 2 * 11 = 50, so with 2 bytes of the
        // third item left the file has 52 and the journal must say it was cut back from 52 to 50.
        const uint64_t twoItems = kDataSetFileStart + 2 * c.itemBytes;
        ASSERT_EQ(ReadFile(path).size(), kDataSetFileStart + 3 * c.itemBytes);
        Unload();
        WriteFile(path, ReadFile(path).substr(0, twoItems + c.cut));

        journal.Clear();
        d = Create(t.type, t.f1, t.f2, t.f3);
        ASSERT_TRUE(d) << journal.All();
        EXPECT_TRUE(journal.Find(c.message)) << journal.All();
        EXPECT_TRUE(journal.Has("cut back from " + std::to_string(twoItems + c.cut) + " to " +
                                std::to_string(twoItems) + " bytes"))
            << journal.All();
        // Items 1 and 2 survive and 3 is free again. A break inside the last item is the one
        // damage that is repaired; the files of the next test are refused instead.
        EXPECT_EQ(AvlNextIndex(d->tree), 3u);
        EXPECT_EQ(ReadFile(path).size(), twoItems) << "the partial item is gone";
        // The lost id goes to the next new value, appended after item 2.
        EXPECT_EQ(AddNumbered(d, 9), 3u);
        // Had the partial item stayed in the file, this append would land behind its remains, and
        // the next load would read a wrong length or key. The size checked next shows that it took
        // the partial item's place.
        ASSERT_EQ(SaveDataSet(d), RC_SUCCESS);
        EXPECT_EQ(ReadFile(path).size(), twoItems + c.itemBytes);
        Unload();
        d = Create(t.type, t.f1, t.f2, t.f3);
        ASSERT_TRUE(d);
        EXPECT_EQ(AvlNextIndex(d->tree), 4u);
        // Value 9 is found under 3 after a load, so the append was read back as a proper third
        // item.
        EXPECT_EQ(AddNumbered(d, 9), 3u);
        Unload();
        fs::remove(path);
    }
}

TEST_F(DataSetTest, DamagedCurrentFilesAreRefusedWithoutTouchingThem) {
    const std::string item = Le32(2) + "ab";
    struct Case {
        const char* what;
        std::string file;
        const char* message;
    };
    // 8192 is one more than the longest text that can be stored, so it is refused like a negative
    // length, not read as a break at the end of the file. A repeated value is refused because it
    // would stand under two ids: in the last case "ab" is both 1 and 3.
    const Case kCases[] = {
        {"short version", "VERSION", "Failed reading dataset version"},
        {"unknown version", "VERSION_9.99" + kHeaderOfHosts.substr(12),
         "Failed verifying dataset version: VERSION_9.99"},
        {"short header", kHeaderOfHosts.substr(0, 20), "Failed to read correct header in LoadDataSet()"},
        {"negative length", kHeaderOfHosts + Le32(uint32_t(-1)) + "x", "ERROR: string length is corrupt: -1"},
        {"long length", kHeaderOfHosts + Le32(8192) + "x", "ERROR: string length is corrupt: 8192"},
        {"other type", "VERSION_4.00" + Le32(DST_IPV4) + kHeaderOfHosts.substr(16),
         "ERROR: data set file holds type 0, not type 1"},
        {"unknown type", "VERSION_4.00" + Le32(9) + kHeaderOfHosts.substr(16),
         "ERROR: invalid data set type encountered in file: 9"},
        {"repeated value", kHeaderOfHosts + item + Le32(1) + "c" + item,
         "ERROR: data set item 3 repeats the value of id 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(Hosts(), c.file);
        journal.Clear();
        int rc = -1;
        EXPECT_EQ(Create(DST_STRING, kFieldHost, -1, -1, &rc), nullptr);
        EXPECT_EQ(rc, RC_FILE_FORMAT);
        EXPECT_TRUE(journal.Find(c.message)) << journal.All();
        EXPECT_TRUE(ReadFile(Hosts()) == c.file);
        EXPECT_EQ(db->stepCount, 0u);
        EXPECT_TRUE(db->singleDataSets.empty());
    }
    // An item of length 0 adds nothing and takes no id.
    WriteFile(Hosts(), kHeaderOfHosts + Le32(0) + item);
    DataSet* hosts = Create(DST_STRING, kFieldHost);
    ASSERT_TRUE(hosts);
    // The empty item is passed over, so "ab" has id 1 although it is the second item in the file.
    EXPECT_EQ(AvlNextIndex(hosts->tree), 2u);
    char buffer[kIdToStringBufferSize];
    EXPECT_STREQ(IdToString(hosts, 1, buffer), "ab");
    Unload();
    // A file that is there but cannot be read is never replaced.
    fs::remove(Hosts());
    // A directory under the file's name exists but cannot be read as a file, and with something
    // inside it a plain remove would fail as well. The load must not take it for a missing file
    // and start a new one.
    fs::create_directories(Hosts() + "/inside");
    int rc = -1;
    EXPECT_EQ(Create(DST_STRING, kFieldHost, -1, -1, &rc), nullptr);
    EXPECT_EQ(rc, RC_FILE_FORMAT);
    EXPECT_TRUE(fs::exists(Hosts() + "/inside"));
}

TEST_F(DataSetTest, AFailedAppendIsWrittenAgainAtTheSamePlace) {
    for (bool persist : {true, false}) {
        SCOPED_TRACE(persist);
        db->persistDataSetFileHandles = persist;
        DataSet* hosts = Create(DST_STRING, kFieldHost);
        ASSERT_TRUE(hosts);
        StringToId(hosts, "ab", 2);
        ASSERT_EQ(SaveDataSet(hosts), RC_SUCCESS);
        StringToId(hosts, "c", 1);
        StringToId(hosts, "de", 2);
        // A handle that cannot write: the append fails.
        FILE* kept = hosts->file;
        // The save uses the handle it finds in the dataset, so a handle opened for reading makes
        // the write fail without touching the disk's rights. With handles not kept open, `kept` is
        // null.
        hosts->file = fopen(Hosts().c_str(), "rb");
        journal.Clear();
        EXPECT_EQ(SaveDataSet(hosts), RC_FILE_FORMAT);
        // Output is buffered, so the failure may show up in the write itself or only when the
        // buffer is flushed; either message will do.
        EXPECT_TRUE(journal.Has("fwrite failed") || journal.Has("fflush failed")) << journal.All();
        // Both marks stay where the last good save left them: id 2 is the next to write, at byte
        // 34, which is 28 for the header and 6 for "ab".
        EXPECT_EQ(hosts->savedCount, 2u);
        EXPECT_EQ(hosts->sizeWritten, 34u);
        fclose(hosts->file);
        hosts->file = kept;
        // With the former handle back, the same two items are written again from byte 34, so the
        // file holds them once and without a gap.
        ASSERT_EQ(SaveDataSet(hosts), RC_SUCCESS);
        EXPECT_TRUE(ReadFile(Hosts()) ==
                    kHeaderOfHosts + Le32(2) + "ab" + Le32(1) + "c" + Le32(2) + "de");
        Unload();
        fs::remove(Hosts());
    }
}

TEST_F(DataSetTest, SavingSkipsCalculatedFieldsAndAFileThatWentAway) {
    // With no handle kept, each save has to open the file by its name, which is what the second
    // half of the test needs.
    db->persistDataSetFileHandles = false;
    DataSet* totals = Create(DST_STRING, kFieldTotal);
    ASSERT_TRUE(totals);
    StringToId(totals, "x", 1);
    EXPECT_EQ(SaveDataSet(totals), RC_SUCCESS);
    // The save reports success although it wrote nothing; 1 is the value of a dataset without
    // saved items.
    EXPECT_EQ(totals->savedCount, 1u) << "a calculated field's dataset is never saved";

    DataSet* hosts = Create(DST_STRING, kFieldHost);
    ASSERT_TRUE(hosts);
    StringToId(hosts, "x", 1);
    fs::remove(Hosts());
    // The save must not create the missing file: appended items without a header before them would
    // make a file that the next load refuses.
    EXPECT_EQ(SaveDataSet(hosts), RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Find("ERROR: fopen failed writing data set"));
    EXPECT_FALSE(fs::exists(Hosts())) << "no headerless file is left behind";
}

TEST_F(DataSetTest, MemoryFailuresGiveIdZeroAndAreJournalled) {
    DataSet* hosts = Create(DST_STRING, kFieldHost);
    DataSet* addresses = Create(DST_IPV4, kFieldIp);
    ASSERT_TRUE(hosts && addresses);
    // Ids 1 to 255, with the unused slot 0, fill the first page of 256. The next value needs a new
    // page, and that is the step made to fail below.
    for (uint32_t i = 1; i < 256; ++i) {
        const std::string text = std::to_string(i);
        // The length is 1 even for "255", and still each text gets its own id: the text is read up
        // to its NUL, and a length other than 0 does not shorten it.
        ASSERT_EQ(StringToId(hosts, text.c_str(), 1), i);
        ASSERT_EQ(IpToId(addresses, i), i);
    }
    // The hook is asked by the name of each allocation step and returns true to make it fail. It
    // is a global, so it must be set back to null or it would go on failing allocations in later
    // tests.
    g_avlAllocFault = [](const char* step) { return strcmp(step, "GrowAvlPages:page") == 0; };
    EXPECT_EQ(StringToId(hosts, "new", 3), 0u);
    EXPECT_EQ(StringToId(addresses, "1.2.3.4", 7), 0u);
    EXPECT_EQ(IpToId(addresses, 0x01020304), 0u);
    g_avlAllocFault = nullptr;
    EXPECT_TRUE(journal.Has("'StringToId' failed to add item 256='new' [type:1, fields:1, root:"));
    EXPECT_TRUE(journal.Has("'StringToId' failed to add ipaddr item 256='1.2.3.4'(0x01020304)"));
    EXPECT_TRUE(journal.Has("'StringToId' failed to add ipaddr item 256='0x01020304 [type:0"));
    // The failed attempts used up no id and left the tree usable: the same text now gets 256, the
    // id named in the journal.
    EXPECT_EQ(StringToId(hosts, "new", 3), 256u);
}

TEST_F(DataSetTest, TheMemoryEstimateCountsPagesOfEveryDataset) {
    DataSet* hosts = Create(DST_STRING, kFieldHost);
    DataSet* addresses = Create(DST_IPV4, kFieldIp);
    DataSet* pairs = Create(DST_PAIR, kFieldIp, kFieldHost);
    DataSet* triplets = Create(DST_TRIPLET, kFieldIp, kFieldHost, kFieldUser);
    ASSERT_TRUE(hosts && addresses && pairs && triplets);
    for (uint32_t i = 0; i < 600; ++i) {
        const std::string text = std::string(40, 'h') + std::to_string(i);
        StringToId(hosts, text.c_str(), 1);
        IpToId(addresses, i);
        PairToId(pairs, i, 0);
        // Fewer triplets than the rest, so the datasets do not all have the same number of pages
        // and a count taken from the wrong one would show in the sum.
        if (i < 300) TripletToId(triplets, i, 0, 0);
    }
    EstimateDataSetMemory(db.get());
    const int64_t strings = int64_t(hosts->tree.strings.pageCount);
    EXPECT_EQ(strings, 4);  // 601 texts of 43 or 44 bytes with their NUL
    // One bracket per dataset, in the order of creation; only the strings add their text pages.
    // That makes 45264 + 10384 + 4240 + 3208 = 63096 bytes, and the total is kept in the context's
    // owner.
    EXPECT_EQ(db->owner->dbMemory.load(), (2 * 6152 + 128 + strings * 8208) + (2 * 5128 + 128) +
                                       (2 * 2056 + 128) + (1 * 3080 + 128));
    // One lock for each of the four steps. A lock kept by the estimate would block the next user
    // of that dataset.
    for (uint32_t step = 0; step < db->stepCount; ++step)
        EXPECT_FALSE(db->stepLocks[step].IsHeld()) << "every step lock given back";
}

}  // namespace
