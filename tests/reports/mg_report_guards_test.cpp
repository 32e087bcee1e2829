// Scoped holders of report slots (by id for a requester, by slot index) and
// of database contexts.
#include "reports/mg_report_guards.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "reports/report_test_support.h"

namespace {

// Runs `make` and returns the text of the LockedReportDataException it
// throws ("" when it throws none).
template <typename F>
std::string Refusal(F make) {
    try {
        make();
    } catch (const LockedReportDataException& e) {
        return e.what();
    }
    return "";
}

bool IsUnlocked(ReportData* slot) {
    if (!TryLockReportData(slot)) return false;
    UnlockReportData(slot);
    return true;
}

// Gives slot `index` an id and a user; restores a free slot at the end.
class SlotGuard : public ::testing::Test {
protected:
    void Hold(int32_t index, uint32_t id, const char* user) {
        ReportData* slot = ReportSlot(index);
        slot->reportId = id;
        snprintf(slot->userName, sizeof(slot->userName), "%s", user);
        used.push_back(slot);
    }
    void TearDown() override {
        for (ReportData* slot : used) {
            slot->reportId = 0;
            slot->userName[0] = '\0';
        }
    }
    std::vector<ReportData*> used;
    const ReportRequester owner{"u1", false};
};

TEST_F(SlotGuard, BySlotIndexTakesEverySlotOfTheTable) {
    for (int32_t index : {0, 1, 512, 1023}) {
        LockedReportData held(LockedReportData::BySlotIndex{}, index);
        EXPECT_EQ(held.Get(), ReportSlot(index));
        EXPECT_FALSE(IsUnlocked(ReportSlot(index)));
    }
    EXPECT_TRUE(IsUnlocked(ReportSlot(1023)));  // the destructor released it
    for (int32_t index : {1024, -1, INT32_MIN}) {
        EXPECT_EQ(Refusal([&] { LockedReportData held(LockedReportData::BySlotIndex{}, index); }),
                  kInvalidReportSlotText)
            << index;
    }
}

TEST_F(SlotGuard, ByIdAtTheRangeEnds) {
    struct Case {
        int32_t id;
        const char* refusal;
    };
    // Slot 1023 holds another serial at first.
    Hold(1023, uint32_t(kReportIdMax - 1), "u1");
    const Case kRefused[] = {{kReportIdMax + 1, kInvalidReportSlotText},
                             {-1, kInvalidReportSlotText},
                             {INT32_MIN, kInvalidReportSlotText},
                             {kReportIdMax, kInvalidReportIdText}};
    for (const Case& c : kRefused) {
        EXPECT_EQ(Refusal([&] { LockedReportData held(c.id, owner); }), c.refusal) << c.id;
        EXPECT_TRUE(IsUnlocked(ReportSlot(1023))) << c.id;
    }
    Hold(1023, uint32_t(kReportIdMax), "u1");
    LockedReportData held(kReportIdMax, owner);
    EXPECT_EQ(held->reportId, uint32_t(kReportIdMax));
    EXPECT_FALSE(IsUnlocked(ReportSlot(1023)));
}

// A slot given to a newer report, or to another user: the lock is released
// before the throw, so another holder takes the slot at once.
TEST_F(SlotGuard, ASlotHoldingAnotherReportIsRefusedUnlocked) {
    const int32_t oldId = 5 * 65536 + 7;
    Hold(5, uint32_t(oldId + 1), "u1");
    try {
        LockedReportData held(oldId, owner);
        FAIL() << "no refusal";
    } catch (const LockedReportDataException& e) {
        EXPECT_STREQ(e.what(), kInvalidReportIdText);
        EXPECT_TRUE(IsUnlocked(ReportSlot(5)));
    }
    LockedReportData newer(oldId + 1, owner);
    EXPECT_EQ(newer.Get(), ReportSlot(5));

    Hold(6, 6 * 65536 + 1, "u2");
    EXPECT_EQ(Refusal([&] { LockedReportData held(6 * 65536 + 1, owner); }), kInvalidReportIdText);
    EXPECT_TRUE(IsUnlocked(ReportSlot(6)));
    LockedReportData admin(6 * 65536 + 1, ReportRequester{"root", true});
    EXPECT_EQ(admin.Get(), ReportSlot(6));
}

// A free slot 0 reads id 0; only an administrator's look-up matches it, and
// the caller then sees a free slot.
TEST_F(SlotGuard, IdZeroOnAFreeSlot) {
    EXPECT_EQ(Refusal([&] { LockedReportData held(0, owner); }), kInvalidReportIdText);
    LockedReportData admin(0, ReportRequester{"root", true});
    EXPECT_EQ(ReportStateOf(admin.Get()), RS_FREE);
}

using ContextGuard = ReportServer;

TEST_F(ContextGuard, HoldsOneUseOfALoadedDatabase) {
    auto webUses = [] {
        DatabaseManagerLock lock;
        ProfileContext* context = nullptr;
        DatabaseManager::AcquireDatabaseContext("beta", TK_LOW_PRIORITY, &context);
        return context ? context->owner->webUses : 0u;
    };
    const uint32_t before = webUses();
    {
        ProfileContextGuard guard("beta", TK_WEB_REQUEST);
        EXPECT_NE(guard.Get(), nullptr);
        EXPECT_STREQ(guard->handle, "beta");
        EXPECT_EQ(webUses(), before + 1);
    }
    EXPECT_EQ(webUses(), before);
    // No such database (20), not loaded (26), null (28): one refusal.
    for (const char* handle : {"nope", "gamma", static_cast<const char*>(nullptr)}) {
        try {
            ProfileContextGuard guard(handle, TK_WEB_REQUEST);
            ADD_FAILURE() << "no refusal";
        } catch (const ProfileContextException& e) {
            EXPECT_STREQ(e.what(), "Unable to aquire profile context");
        }
    }
    EXPECT_EQ(webUses(), before);
}

}  // namespace
