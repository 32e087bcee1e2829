// Dataset look-ups: ids to values, values to ids with and without the step
// lock, the second ids of a first id, the ordered walks with their
// obscuring, punycode, category and quoting rules, and readers of ids
// beside a growing writer.
#include "logdb/mg_dataset_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_punycode_url.h"

namespace {

// Holds the data sets of one test and their context. TearDown runs before the members are
// destroyed, so the data sets are freed while the context they were created in still exists.
class DataSetLookupTest : public ::testing::Test {
protected:
    // Creates an unregistered data set over one field, whatever the type: pairs and triplets get
    // -1 for their other fields too. EXPECT_EQ is used because gtest's ASSERT macros need a
    // function that returns void.
    DataSet* Temp(int type, int32_t f1 = kFieldHost) {
        DataSet* d = nullptr;
        EXPECT_EQ(CreateTempDataSet(db.get(), type, f1, -1, -1, &d), RC_SUCCESS);
        temps.push_back(d);
        return d;
    }
    void TearDown() override {
        for (DataSet* d : temps) FreeDataSet(d);
    }

    DataSetContext db;
    std::vector<DataSet*> temps;
};

// Collects what a walk reports.
struct Collected {
    std::vector<std::string> texts;
    std::vector<uint32_t> addresses;
    int stopAt = -1;  // the callback answers 3 for this value
    // The text is stored before the index is compared, so the value that stops the walk is
    // collected as well. With stopAt 0 the first call answers 3 and leaves one text; the default
    // -1 equals no index, so the walk runs to its end.
    static int Text(void* user, const char* text) {
        auto* self = static_cast<Collected*>(user);
        self->texts.push_back(text);
        return int(self->texts.size()) - 1 == self->stopAt ? 3 : 0;
    }
    static int Address(void* user, const uint32_t* address) {
        static_cast<Collected*>(user)->addresses.push_back(*address);
        return 0;
    }
};

// Ids start at 1 in each data set. Every set gets one value here, so 1 is the known id, 0 is never
// one, and 2 is the next index, not yet given out.
TEST_F(DataSetLookupTest, IdsTurnBackIntoValues) {
    DataSet* hosts = Temp(DST_STRING);
    DataSet* addresses = Temp(DST_IPV4, kFieldIp);
    DataSet* singles = Temp(DST_SINGLE);
    DataSet* pairs = Temp(DST_PAIR);
    DataSet* triplets = Temp(DST_TRIPLET);
    // Shared by the conversions below, so each result is compared before the next call can
    // overwrite it.
    char buffer[kIdToStringBufferSize];
    // No values yet: every id is "-".
    EXPECT_STREQ(IdToString(hosts, 1, buffer), "-");
    EXPECT_STREQ(IdToString(addresses, 0, buffer), "-");

    ASSERT_EQ(StringToId(hosts, "a.com", 5), 1u);
    ASSERT_EQ(StringToId(addresses, "192.168.0.1", 11), 1u);
    ASSERT_EQ(SingleToId(singles, 0xFFFFFFFF), 1u);
    ASSERT_EQ(PairToId(pairs, 4, 5), 1u);
    ASSERT_EQ(TripletToId(triplets, 6, 7, 8), 1u);

    const char* text = IdToString(hosts, 1, buffer);
    EXPECT_STREQ(text, "a.com");
    EXPECT_NE(text, buffer) << "the stored text itself";
    EXPECT_STREQ(IdToString(hosts, 0, buffer), "-");
    EXPECT_STREQ(IdToString(hosts, 2, buffer), "-");  // the next index
    EXPECT_STREQ(IdToString(addresses, 1, buffer), "192.168.0.1");
    EXPECT_STREQ(IdToString(singles, 1, buffer), "255.255.255.255");
    // Pairs and triplets have no text form, so even a held id gives "-".
    EXPECT_STREQ(IdToString(pairs, 1, buffer), "-");
    EXPECT_STREQ(IdToString(triplets, 1, buffer), "-");

    EXPECT_EQ(IdToIp(addresses, 1), 0xC0A80001u);
    EXPECT_EQ(IdToIp(singles, 1), 0xFFFFFFFFu);
    EXPECT_EQ(IdToIp(addresses, 2), 0u);
    EXPECT_EQ(IdToIp(hosts, 1), 0u);

    uint32_t a = 99, b = 99, c = 99;
    // These return 0 for success and 1 for failure, the reverse of the look-ups, where 0 means not
    // found.
    EXPECT_EQ(IdToPair(pairs, 1, &a, &b), 0);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(IdToTriplet(triplets, 1, &a, &b, &c), 0);
    EXPECT_EQ(c, 8u);
    // Set back to 99 so that a failing call that wrote to its outputs would change the sum of 297
    // checked below. The failures are an id not held, the wrong type and id 0.
    a = b = c = 99;
    EXPECT_EQ(IdToPair(pairs, 2, &a, &b), 1);
    EXPECT_EQ(IdToPair(triplets, 1, &a, &b), 1);
    EXPECT_EQ(IdToTriplet(triplets, 0, &a, &b, &c), 1);
    EXPECT_EQ(IdToTriplet(pairs, 1, &a, &b, &c), 1);
    EXPECT_EQ(a + b + c, 3u * 99) << "outputs untouched";

    // The splitter gives the members the look-ups give, including for ids
    // added after it copied the page table, and zeros for an unknown id.
    struct Case {
        const DataSet* dataSet;
        uint32_t id;
        uint32_t ids[3];
    };
    const DataSetIdSplitter pairSplitter(pairs), tripletSplitter(triplets),
        singleSplitter(singles);
    // Must stay after the construction of the splitters: it makes the {pairs, 2} row ask for an id
    // newer than what they copied.
    ASSERT_EQ(PairToId(pairs, 9, 10), 2u);
    // A splitter over singles hands the id itself on as the first member, neither looking up its
    // value nor checking that it is held: 77 comes back as 77 though the set holds one value.
    const Case kCases[] = {
        {pairs, 1, {4, 5, 0}},    {pairs, 2, {9, 10, 0}},   {pairs, 3, {0, 0, 0}},
        {pairs, 0, {0, 0, 0}},    {triplets, 1, {6, 7, 8}}, {triplets, 2, {0, 0, 0}},
        {singles, 1, {1, 0, 0}},  {singles, 77, {77, 0, 0}},
    };
    for (const Case& c : kCases) {
        const DataSetIdSplitter& splitter = c.dataSet == pairs      ? pairSplitter
                                            : c.dataSet == triplets ? tripletSplitter
                                                                    : singleSplitter;
        // Filled with 99 so that a slot Split leaves unwritten shows up; the slots a type does not
        // use must come back as 0.
        uint32_t ids[3] = {99, 99, 99};
        splitter.Split(c.id, ids);
        EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), std::vector<uint32_t>(c.ids, c.ids + 3))
            << "type " << c.dataSet->type << " id " << c.id;
    }
}

TEST_F(DataSetLookupTest, LookupsFindWithoutAddingAndGiveTheStepLockBack) {
    DataSet* hosts = Temp(DST_STRING);
    DataSet* addresses = Temp(DST_IPV4, kFieldIp);
    DataSet* singles = Temp(DST_SINGLE);
    DataSet* pairs = Temp(DST_PAIR);
    StringToId(hosts, "abc", 3);
    const std::string longText(9000, 'q');
    StringToId(hosts, longText.c_str(), 1);
    StringToId(addresses, "1.2.3.4", 7);
    SingleToId(singles, 42);
    PairToId(pairs, 5, 9);

    const int kLock = 7;
    // With -1 the look-ups take no step lock, with 7 they take and release that one. Both rounds
    // must give the same answers, including the early refusals for empty, null or wrongly typed
    // input.
    for (int lock : {-1, kLock}) {
        SCOPED_TRACE(lock);
        ProfileContext* c = db.get();
        EXPECT_EQ(LookupStringId(c, hosts, lock, "abc"), 1u);
        EXPECT_EQ(LookupStringId(c, hosts, lock, "ABC"), 0u);
        EXPECT_EQ(LookupStringId(c, hosts, lock, longText.c_str()), 2u) << "found as stored";
        EXPECT_EQ(LookupStringId(c, hosts, lock, ""), 0u);
        EXPECT_EQ(LookupStringId(c, hosts, lock, nullptr), 0u);
        EXPECT_EQ(LookupStringId(c, addresses, lock, "1.2.3.4"), 1u);
        EXPECT_EQ(LookupStringId(c, addresses, lock, "1.2.3"), 0u);
        EXPECT_EQ(LookupStringId(c, pairs, lock, "abc"), 0u);
        EXPECT_EQ(LookupSingleId(c, singles, lock, 42), 1u);
        EXPECT_EQ(LookupSingleId(c, singles, lock, 43), 0u);
        EXPECT_EQ(LookupSingleId(c, hosts, lock, 42), 0u);
        EXPECT_EQ(LookupPairId(c, pairs, lock, 5, 9), 1u);
        EXPECT_EQ(LookupPairId(c, pairs, lock, 9, 5), 0u);
        EXPECT_EQ(LookupPairId(c, singles, lock, 5, 9), 0u);
        // Checked after hits, misses and refusals alike: a path that returned without releasing
        // the lock would be caught here.
        EXPECT_FALSE(db->stepLocks[kLock].IsHeld());
    }
    // A lock number of kMaxProcessingSteps is refused with 0, although "abc" is held as id 1.
    EXPECT_EQ(LookupStringId(db.get(), hosts, int(kMaxProcessingSteps), "abc"), 0u);
    EXPECT_EQ(AvlNextIndex(hosts->tree), 3u) << "nothing added";

    // A lookup waits for the step lock a writer holds.
    db->LockStep(kLock);
    // Starts at 99, which no look-up here can return, so a changed value means that the look-up
    // has finished.
    std::atomic<uint32_t> found{99};
    std::thread reader([&] { found = LookupStringId(db.get(), hosts, kLock, "abc"); });
    // Holds however the threads are scheduled: the reader has either not started or is waiting for
    // the lock. The unlock has to come before the join, or the join would never return.
    EXPECT_EQ(found.load(), 99u);
    db->UnlockStep(kLock);
    reader.join();
    EXPECT_EQ(found.load(), 1u);
}

TEST_F(DataSetLookupTest, SecondIdsOfAFirstIdComeInAscendingOrder) {
    DataSet* pairs = Temp(DST_PAIR);
    // Interned out of order on purpose: the ids follow this order, while the collection must sort
    // by second id.
    for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{5, 9}, {5, 2}, {6, 1}, {5, 7}})
        PairToId(pairs, a, b);
    uint32_t ids[8];
    uint32_t count = 99;
    EXPECT_EQ(CollectPairSecondIds(pairs, 5, 8, &count, ids), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{2, 7, 9}));
    // The limit keeps the smallest second ids, and the call still returns 0: 9 is left out with no
    // other sign than a count equal to the limit.
    EXPECT_EQ(CollectPairSecondIds(pairs, 5, 2, &count, ids), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{2, 7}));
    EXPECT_EQ(CollectPairSecondIds(pairs, 4, 8, &count, ids), 0);
    EXPECT_EQ(count, 0u);
    PairToId(pairs, 6, 0);  // a second id of 0 is passed over
    EXPECT_EQ(CollectPairSecondIds(pairs, 6, 8, &count, ids), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1}));
    // A wrong type returns 1 and also sets the count to 0, so a caller that reads only the count
    // sees an empty result.
    EXPECT_EQ(CollectPairSecondIds(Temp(DST_TRIPLET), 5, 8, &count, ids), 1);
    EXPECT_EQ(count, 0u);

    // Against an ordered set, over a tree deep enough for the pruning to
    // matter.
    DataSet* many = Temp(DST_PAIR);
    std::set<std::pair<uint32_t, uint32_t>> expected;
    // The fixed seed makes every run build the same tree. 20000 draws from 40 * 3000 possible
    // pairs give about 500 per first id; the set drops repeated pairs, as interning does.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t a = uint32_t(rng() % 40), b = uint32_t(rng() % 3000);
        PairToId(many, a, b);
        expected.insert({a, b});
    }
    // Larger than the 3000 second ids that can be drawn, so the limit never cuts a result short.
    std::vector<uint32_t> all(4000);
    // Runs to 40, one past the highest first id drawn (39), to cover an absent id beyond the end
    // of the tree.
    for (uint32_t a = 0; a <= 40; ++a) {
        std::vector<uint32_t> want;
        for (auto it = expected.lower_bound({a, 0}); it != expected.end() && it->first == a; ++it)
            if (it->second != 0) want.push_back(it->second);
        ASSERT_EQ(CollectPairSecondIds(many, a, uint32_t(all.size()), &count, all.data()), 0);
        EXPECT_EQ(std::vector<uint32_t>(all.begin(), all.begin() + count), want) << a;
    }
}

TEST_F(DataSetLookupTest, WalksReportValuesInOrderQuotedAndStopOnRequest) {
    DataSet* hosts = Temp(DST_STRING);
    StringToId(hosts, "c", 1);
    StringToId(hosts, "a\"b", 3);
    StringToId(hosts, "\xc3\xa9t\xc3\xa9", 5);  // sorts before the end of a text
    Collected got;
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &got, nullptr, "cs_host", false), 0);
    // The order is that of signed bytes: 0xC3 is -61 and comes before 'a' (97), so the text
    // interned last is reported first. The quote inside a text gets a backslash.
    EXPECT_EQ(got.texts, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "a\\\"b", "c"}));
    Collected stopped;
    stopped.stopAt = 0;
    // The callback's nonzero answer ends the walk and becomes its result.
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &stopped, nullptr, "cs_host", false), 3);
    EXPECT_EQ(stopped.texts.size(), 1u);

    DataSet* addresses = Temp(DST_IPV4, kFieldIp);
    for (const char* a : {"10.0.0.2", "9.255.0.0", "200.1.1.1", "10.0.0.1"})
        StringToId(addresses, a, 1);
    EXPECT_EQ(EnumerateIpDataSetValues(addresses, Collected::Address, &got), 0);
    EXPECT_EQ(got.addresses,
              (std::vector<uint32_t>{0x09FF0000, 0x0A000001, 0x0A000002, 0xC8010101}));
    // Each walk takes its own type only.
    Collected none;
    // A walk over the wrong type returns 0 without calling back, unlike CollectPairSecondIds,
    // which returns 1.
    EXPECT_EQ(EnumerateIpDataSetValues(hosts, Collected::Address, &none), 0);
    EXPECT_EQ(EnumerateDataSetValues(addresses, Collected::Text, &none, nullptr, "c_ip", false), 0);
    EXPECT_TRUE(none.texts.empty() && none.addresses.empty());
}

// Values interned since the last ordered operation are linked before the
// next one: every walk and collection, in rounds of new values of every
// size, reports exactly the values held so far, in order.
TEST_F(DataSetLookupTest, OrderedOperationsSeeEveryValueInternedBeforeThem) {
    DataSet* hosts = Temp(DST_STRING);
    DataSet* addresses = Temp(DST_IPV4, kFieldIp);
    DataSet* pairs = Temp(DST_PAIR);
    // The ordered sets are the model the walks are compared with. The texts are plain ASCII, so
    // std::string's order and the data set's agree.
    std::set<std::string> texts;
    std::set<uint32_t> held;
    std::set<std::pair<uint32_t, uint32_t>> pairsHeld;
    std::mt19937_64 rng(9);
    // The sizes vary how many new values meet how many held ones: 700 join at most 58, and the
    // last round adds one to a tree of thousands.
    for (int round : {1, 1, 2, 3, 50, 1, 700, 4000, 1}) {
        for (int i = 0; i < round; ++i) {
            const std::string text = std::string("v").append(std::to_string(rng() % 100000));
            StringToId(hosts, text.c_str(), 1);
            texts.insert(text);
            const uint32_t address = uint32_t(rng());
            IpToId(addresses, address);
            held.insert(address);
            // The second id starts at 1 because the collection passes over 0; the expected list
            // below then needs no filter.
            const uint32_t a = uint32_t(rng() % 5), b = 1 + uint32_t(rng() % 10000);
            PairToId(pairs, a, b);
            pairsHeld.insert({a, b});
        }
        // New in each round, since the callbacks only append.
        Collected got;
        ASSERT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &got, nullptr, "cs_host", false),
                  0);
        ASSERT_EQ(got.texts, std::vector<std::string>(texts.begin(), texts.end()));
        ASSERT_EQ(EnumerateIpDataSetValues(addresses, Collected::Address, &got), 0);
        ASSERT_EQ(got.addresses, std::vector<uint32_t>(held.begin(), held.end()));
        const uint32_t a = uint32_t(rng() % 5);
        std::vector<uint32_t> want;
        for (auto it = pairsHeld.lower_bound({a, 0}); it != pairsHeld.end() && it->first == a; ++it)
            want.push_back(it->second);
        // One slot more than expected, so that a surplus id would raise the count instead of being
        // cut off by the limit.
        std::vector<uint32_t> ids(want.size() + 1);
        uint32_t count = 0;
        ASSERT_EQ(CollectPairSecondIds(pairs, a, uint32_t(ids.size()), &count, ids.data()), 0);
        ASSERT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + count), want);
        for (const DataSet* d : {hosts, addresses}) ASSERT_TRUE(AvlAllLinked(d->tree));
    }
    EXPECT_TRUE(CheckAvlTree<AvlStringKind>(hosts->tree));
    EXPECT_TRUE(CheckAvlTree<AvlIpv4Kind>(addresses->tree));
}

TEST_F(DataSetLookupTest, WalksObscureOrDecodeHosts) {
    // The decoded text expected below depends on this library, so the test ends here if it cannot
    // be loaded.
    ASSERT_TRUE(LoadLibIDNLibrary());
    DataSet* hosts = Temp(DST_STRING);
    // The last argument does not limit the length: it is 1 here, and the walk without decoding
    // still reports all 21 characters.
    StringToId(hosts, "xn--bcher-kva.example", 1);
    StringToId(hosts, "plain.example", 1);
    Collected decoded;
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &decoded, nullptr, "cs_host", true), 0);
    // The walk keeps the order of the stored texts: "plain" precedes "xn--", though the decoded
    // name would sort first. The literal is split because a \x escape takes in every hex digit
    // that follows, and the 'c' of "cher" is one.
    EXPECT_EQ(decoded.texts, (std::vector<std::string>{"plain.example", "b\xc3\xbc" "cher.example"}));
    // Only the host field is decoded.
    Collected other;
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &other, nullptr, "cs_referer", true), 0);
    EXPECT_EQ(other.texts, (std::vector<std::string>{"plain.example", "xn--bcher-kva.example"}));
    // Obscuring wins and works on the id.
    DBObscureField obscurer;
    Collected obscured;
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &obscured, &obscurer, "cs_host", true), 0);
    ASSERT_EQ(obscured.texts.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        char expected[kObscuredValueBufferSize];
        // Ids in walk order: plain.example, interned second, is reported first, so index 0 goes
        // with id 2.
        obscurer.ObscureValue("cs_host", "", i == 0 ? 2 : 1, expected);
        EXPECT_EQ(obscured.texts[i], expected);
    }
}

TEST_F(DataSetLookupTest, MergedCategoriesAreListedOnlyUnderTheirNewId) {
    DataSet* categories = Temp(DST_STRING, kFieldCategory);
    DataSet* users = Temp(DST_STRING, kFieldUser);
    // Both sets get the same names under the same ids 1 to 3, so that only the field can make the
    // walks differ.
    for (const char* name : {"News", "Old News", "Sports"}) {
        StringToId(categories, name, 1);
        StringToId(users, name, 1);
    }
    // Entry 2 now points to id 1, so id 2 is no longer its own target and drops out of the
    // category walk. The user walk ignores the table and still lists all three.
    db->categoryTable[2] = 1;  // "Old News" merged into "News"
    Collected listed;
    EXPECT_EQ(EnumerateDataSetValues(categories, Collected::Text, &listed, nullptr,
                                     "sc_filter_category", false),
              0);
    EXPECT_EQ(listed.texts, (std::vector<std::string>{"News", "Sports"}));
    Collected user;
    EXPECT_EQ(EnumerateDataSetValues(users, Collected::Text, &user, nullptr, "cs_username", false), 0);
    EXPECT_EQ(user.texts, (std::vector<std::string>{"News", "Old News", "Sports"}));
    // Ids from 256 on have no entry in the table and are never listed.
    for (int i = 0; i < 300; ++i) {
        char name[16];
        snprintf(name, sizeof name, "c%d", 1000 + i);
        StringToId(categories, name, 1);
    }
    Collected many;
    EXPECT_EQ(EnumerateDataSetValues(categories, Collected::Text, &many, nullptr,
                                     "sc_filter_category", false),
              0);
    // The 300 new names get ids 4 to 303. Those from 4 to 255 are listed, which is 252, plus
    // "News" and "Sports"; the 48 from 256 on are not.
    EXPECT_EQ(many.texts.size(), 2u + 252u);
}

// Readers turn ids into values while one writer keeps adding (new node
// pages, page-table moves, new string pages); every id a reader may see
// holds its complete value.
TEST_F(DataSetLookupTest, ReadersBesideAGrowingWriterSeeWholeValues) {
    DataSet* hosts = Temp(DST_STRING);
    DataSet* pairs = Temp(DST_PAIR);
    constexpr uint32_t kValues = 30000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The checks in this loop are EXPECTs so that a failure does not leave the lambda: done
        // must become true, or the readers would loop forever.
        for (uint32_t i = 1; i <= kValues; ++i) {
            const std::string text = "value-" + std::to_string(i);
            // The host goes in before the pair of the same number, so a reader can see host i
            // while pair i does not exist yet.
            EXPECT_EQ(StringToId(hosts, text.c_str(), 1), i);
            EXPECT_EQ(PairToId(pairs, i, i * 3), i);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<uint64_t> checked{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 rng{uint32_t(r)};
            char buffer[kIdToStringBufferSize];
            while (!done.load()) {
                const uint32_t next = AvlNextIndex(hosts->tree);
                // With nothing interned the next index is 1, and the modulo below would divide by
                // zero.
                if (next <= 1) continue;
                const uint32_t id = 1 + rng() % (next - 1);
                ASSERT_EQ(std::string(IdToString(hosts, id, buffer)), "value-" + std::to_string(id));
                uint32_t a = 0, b = 0;
                // A failure is passed over, not reported: the id was drawn from the hosts, and the
                // pairs may be one behind.
                if (IdToPair(pairs, id, &a, &b) == 0) {
                    ASSERT_EQ(a, id);
                    ASSERT_EQ(b, id * 3);
                }
                checked.fetch_add(1);
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    char buffer[kIdToStringBufferSize];
    for (uint32_t id = 1; id <= kValues; ++id)
        ASSERT_EQ(std::string(IdToString(hosts, id, buffer)), "value-" + std::to_string(id));
    EXPECT_GT(hosts->tree.pageTableCapacity, 100u) << "the page table moved while read";
    EXPECT_GT(checked.load(), 0u);
}

// The contract of a registered dataset: the writer interns under its step
// lock; look-ups and walks take the same lock (the walks link the values
// interned since the last one); id-to-value readers take none. Each sees
// every value the writer had finished before it started.
TEST_F(DataSetLookupTest, LookupsAndWalksUnderTheStepLockBesideTheWriter) {
    // Registered in the context instead of created by Temp, so it is not in temps and TearDown
    // does not free it.
    ASSERT_EQ(CreateDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, false), RC_SUCCESS);
    DataSet* hosts = db->singleDataSets.back();
    // The number of the lock that guards this data set; the writer, the look-ups and the walks
    // must all use this one.
    const uint32_t step = uint32_t(hosts->stepIndex);
    constexpr uint32_t kValues = 20000;
    const auto text = [](uint32_t i) { return "value-" + std::to_string(i); };
    std::atomic<uint32_t> finished{0};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= kValues; ++i) {
            {
                ScopedStepLock hold(db.get(), step);
                ASSERT_EQ(StringToId(hosts, text(i).c_str(), 1), i);
            }
            // Stored after the inner scope has released the lock, so a reader that sees i can
            // count on values 1 to i being interned.
            finished.store(i);
        }
    });
    std::vector<std::thread> readers;
    readers.emplace_back([&] {  // look-ups
        std::mt19937 rng(1);
        while (finished.load() < kValues) {
            const uint32_t done = finished.load();
            if (done == 0) continue;
            const uint32_t i = 1 + rng() % done;
            // The look-up gets the step number and takes the lock itself. The walk has no such
            // parameter, so its caller has to hold the lock around it.
            ASSERT_EQ(LookupStringId(db.get(), hosts, int(step), text(i).c_str()), i);
        }
    });
    readers.emplace_back([&] {  // walks
        while (finished.load() < kValues) {
            // Read before the lock is taken. The writer may add more values until then, so the
            // walk must report at least this many, not exactly as many.
            const uint32_t done = finished.load();
            Collected got;
            {
                ScopedStepLock hold(db.get(), step);
                ASSERT_EQ(
                    EnumerateDataSetValues(hosts, Collected::Text, &got, nullptr, "cs_host", false),
                    0);
            }
            ASSERT_GE(got.texts.size(), done);
            ASSERT_TRUE(std::is_sorted(got.texts.begin(), got.texts.end()));
        }
    });
    readers.emplace_back([&] {  // ids to values, without the lock
        std::mt19937 rng(2);
        char buffer[kIdToStringBufferSize];
        while (finished.load() < kValues) {
            // Only ids below the next index are asked for; this reader relies on such an id having
            // its complete text although it holds no lock.
            const uint32_t next = AvlNextIndex(hosts->tree);
            if (next <= 1) continue;
            const uint32_t id = 1 + rng() % (next - 1);
            ASSERT_EQ(std::string(IdToString(hosts, id, buffer)), text(id));
        }
    });
    writer.join();
    for (std::thread& t : readers) t.join();
    // Needs no lock, as all threads have been joined. The count shows that linking in many small
    // steps neither lost nor repeated a value.
    Collected all;
    EXPECT_EQ(EnumerateDataSetValues(hosts, Collected::Text, &all, nullptr, "cs_host", false), 0);
    EXPECT_EQ(all.texts.size(), kValues);
    EXPECT_TRUE(CheckAvlTree<AvlStringKind>(hosts->tree));
}

}  // namespace
