// The report table: claiming, reaping, reusing, releasing and cancelling
// slots against loaded databases, on the report clock.
#include "reports/mg_reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reports/mg_output.h"
#include "reports/mg_output_pdf.h"
#include "reports/mg_report_generation.h"
#include "reports/report_test_support.h"

namespace {

// Drives the report table through its whole life cycle: a claim fills a slot, counts one use of
// the database and yields an id, and later calls free, release, deliver, reap, reuse or cancel
// that slot. The tests set states, lastTouched and the clock behind Now() by hand, so idle times
// are exact and nothing has to sleep. The serial counter and the time of the last reaping pass are
// global and are stored directly where a case depends on them. The use count is read under the
// database manager's lock and shows whether each claim was paired with exactly one release. Frees,
// releases and deliveries on idle slots run with the slot's lock held.
uint32_t ReportUses(ProfileContext* context) {
    DatabaseManagerLock lock;
    return context->owner->reportUses;
}

// Starts at 0, so the 2 expected after a slot is reused shows that the callback ran.
int g_callbackCode = 0;
void* g_callbackContext = nullptr;
// The callback gets the address of the context pointer, so it must copy the pointer before
// clearing it through that address.
void RecordCompletion(void** context, int code) {
    g_callbackCode = code;
    g_callbackContext = *context;
    *context = nullptr;
}

using ReportTable = ReportServer;

TEST_F(ReportTable, ClaimFillsTheSlotAndHoldsTheDatabase) {
    ProfileContext* context = alpha->Get();
    // Longer than the slot's name field: of the 300 characters the claim keeps 255.
    const std::string longUser(300, 'u');
    ReportData* report = InitNewReport(context, RF_CSV, RA_DOWNLOAD, RSRC_WEB_API, longUser.c_str(),
                                       "r1", true);
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(TryLockReportData(report));  // handed out locked
    EXPECT_EQ(ReportStateOf(report), RS_SET_UP);
    // The id alone must lead back to the slot, so the index decoded from it is compared with the
    // distance from slot 0.
    EXPECT_EQ(ReportSlotIndexOfId(int32_t(report->reportId)), report - ReportSlot(0));
    EXPECT_NE(report->reportId & kReportIdSerialMask, 0u);
    EXPECT_EQ(strlen(report->userName), 255u);
    EXPECT_STREQ(report->role, "r1");
    EXPECT_EQ(report->format, uint32_t(RF_CSV));
    EXPECT_EQ(report->action, uint32_t(RA_DOWNLOAD));
    EXPECT_EQ(report->source, uint32_t(RSRC_WEB_API));
    EXPECT_EQ(report->videoReport, 1);
    EXPECT_EQ(report->lastTouched, kStart);
    EXPECT_EQ(report->databaseContext, context);
    EXPECT_NE(dynamic_cast<cCSVoutput*>(report->output), nullptr);
    EXPECT_NE(report->obscurer, nullptr);
    EXPECT_NE(report->secondLevelValues, nullptr);
    EXPECT_EQ(ReportUses(context), 1u);

    FreeReportData(report);
    EXPECT_EQ(ReportStateOf(report), RS_FREE);
    EXPECT_EQ(report->reportId, 0u);
    EXPECT_EQ(report->output, nullptr);
    // Freeing clears the id and the writer, but the heap tag must still read the same.
    EXPECT_STREQ(report->heapTag, kReportDataTag);
    EXPECT_FALSE(TryLockReportData(report));  // the lock word survives a free
    UnlockReportData(report);
    EXPECT_EQ(ReportUses(context), 0u);
}

// The PDF writer comes from the factory the PDF subsystem installs.
cOutput* g_pdfWriter = nullptr;
// Remembers the object it made, because the PDF case is recognised by pointer. Its type,
// cCacheOutput, would look just like the writer of the RF_CACHE case.
cOutput* MakePdfWriter() { return g_pdfWriter = new cCacheOutput(); }

TEST_F(ReportTable, WriterFollowsTheFormat) {
    Output_SetPdfWriterFactory(&MakePdfWriter);
    struct Case {
        uint32_t format;
        bool (*is)(cOutput*);
    };
    // The last row is a format outside the named ones: 9 must fall back to the HTML writer rather
    // than fail the claim.
    const Case kCases[] = {
        {RF_HTML, [](cOutput* o) { return dynamic_cast<cHTMLoutput*>(o) != nullptr; }},
        {RF_CSV, [](cOutput* o) { return dynamic_cast<cCSVoutput*>(o) != nullptr; }},
        {RF_PDF, [](cOutput* o) { return o != nullptr && o == g_pdfWriter; }},
        {RF_CACHE, [](cOutput* o) { return dynamic_cast<cCacheOutput*>(o) != nullptr; }},
        {9, [](cOutput* o) { return dynamic_cast<cHTMLoutput*>(o) != nullptr; }},
    };
    for (const Case& c : kCases) {
        ReportData* report = Claim(alpha->Get(), c.format);
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(c.is(report->output)) << c.format;
    }
    // Without the PDF subsystem no PDF report is claimed at all.
    Output_SetPdfWriterFactory(nullptr);
    EXPECT_EQ(Claim(alpha->Get(), RF_PDF), nullptr);
}

// Three ways to have no loaded database: a handle that is defined but not loaded, a handle nobody
// defined, and a null context.
TEST_F(ReportTable, NoSlotWithoutALoadedDatabase) {
    ProfileContext gamma(nullptr);
    gamma.handle = "gamma";  // defined, not loaded
    ProfileContext unknown(nullptr);
    unknown.handle = "nope";
    EXPECT_EQ(Claim(&gamma), nullptr);
    EXPECT_EQ(Claim(&unknown), nullptr);
    EXPECT_EQ(Claim(nullptr), nullptr);
    // A refused claim must leave nothing behind, so each slot has to be both free and unlocked. A
    // successful try-lock takes the lock and must be undone at once.
    for (int32_t i = 0; i < kReportSlotCount; ++i) {
        ASSERT_EQ(ReportStateOf(ReportSlot(i)), RS_FREE) << i;
        ASSERT_TRUE(TryLockReportData(ReportSlot(i))) << i;
        UnlockReportData(ReportSlot(i));
    }
}

TEST_F(ReportTable, FullTableRefusesThenReusesTheOldestCompleteSlot) {
    std::vector<ReportData*> reports;
    for (int32_t i = 0; i < kReportSlotCount; ++i) {
        ReportData* report = Claim(alpha->Get());
        ASSERT_NE(report, nullptr) << i;
        // An empty table is handed out in index order. The steps below rely on it when they use
        // reports[700] as slot 700.
        EXPECT_EQ(report, ReportSlot(i));
        reports.push_back(report);
    }
    EXPECT_EQ(Claim(alpha->Get()), nullptr);  // all set up: nothing to take
    EXPECT_EQ(ReportUses(alpha->Get()), uint32_t(kReportSlotCount));

    // All complete; slots 700 and 900 share the oldest time, slot 100 is
    // older still but locked by someone else.
    for (ReportData* report : reports) {
        SetReportState(report, RS_COMPLETE);
        report->lastTouched = kStart - 10;
    }
    // Two slots tie at 50 seconds, and the claim is expected to take the lower index, 700. All
    // idle times here, at most 55 seconds, stay far below the 3600 a completed report may idle, so
    // the slot is obtained by reuse and not by reaping.
    reports[700]->lastTouched = reports[900]->lastTouched = kStart - 50;
    reports[100]->lastTouched = kStart - 55;
    reports[700]->completionCallback = &RecordCompletion;
    int token = 0;
    reports[700]->completionContext = &token;
    const uint32_t oldId = reports[700]->reportId;
    ASSERT_TRUE(TryLockReportData(reports[100]));

    // Claiming for beta makes the exchange visible in the use counts: alpha loses one and beta
    // gains one.
    ReportData* reused = Claim(beta->Get());
    // Unlocked before the assertions, since a failing ASSERT returns from the test and would leave
    // the slot locked.
    UnlockReportData(reports[100]);
    ASSERT_EQ(reused, reports[700]);
    EXPECT_EQ(g_callbackCode, 2);  // the old report was freed first
    EXPECT_EQ(g_callbackContext, &token);
    EXPECT_NE(reused->reportId, oldId);
    EXPECT_EQ(reused->databaseContext, beta->Get());
    EXPECT_EQ(ReportUses(alpha->Get()), uint32_t(kReportSlotCount - 1));
    EXPECT_EQ(ReportUses(beta->Get()), 1u);
    EXPECT_EQ(ReportStateOf(reused), RS_SET_UP);
}

TEST_F(ReportTable, IdsDifferPerClaimAndTheSerialWraps) {
    // A claim takes the value after the stored one, so the three claims see 0xFFFE, 0xFFFF and
    // then 0x10000, which wraps.
    GlobalContext::sm_nReportSerial.store(0xFFFD);
    ReportData* first = Claim(alpha->Get());
    ASSERT_NE(first, nullptr);
    const uint32_t firstId = first->reportId;
    EXPECT_EQ(firstId & kReportIdSerialMask, 0xFFFEu);
    LockReportData(first);
    FreeReportData(first);
    UnlockReportData(first);

    ReportData* second = Claim(alpha->Get());
    ASSERT_EQ(second, first);
    EXPECT_EQ(second->reportId & kReportIdSerialMask, 0xFFFFu);
    // The slot part of the id stays the same when a slot is claimed again; only the serial part
    // moves.
    EXPECT_EQ(second->reportId >> kReportIdSlotShift, firstId >> kReportIdSlotShift);
    LockReportData(second);
    FreeReportData(second);
    UnlockReportData(second);

    // The serial passes 0x10000: the low half 0 would be the id a free slot
    // 0 reads, so it is skipped.
    ReportData* third = Claim(alpha->Get());
    ASSERT_EQ(third, first);
    // Slot 0 adds nothing to the upper part, so the whole id is just the serial 1.
    EXPECT_EQ(third->reportId, 1u);
}

TEST_F(ReportTable, ReaperFreesIdleSlotsAtMostOncePerMinute) {
    struct Case {
        int32_t state;
        int64_t idle;
        bool dashboard;
        bool reaped;
    };
    // The rows sit on both sides of each limit, which must be exceeded, not just reached: 60
    // seconds for set-up reports, 3600 for completed ones and 28800 for completed dashboard ones.
    // A running report stays however long it idles.
    const Case kCases[] = {
        {RS_SET_UP, 61, false, true},       {RS_SET_UP, 60, false, false},
        {RS_FINISHED, 61, false, true},     {RS_FINISHED, 59, false, false},
        {RS_COMPLETE, 3601, false, true},   {RS_COMPLETE, 3600, false, false},
        {RS_COMPLETE, 3601, true, false},   {RS_COMPLETE, 28801, true, true},
        {RS_COMPLETE, 28800, true, false},  {RS_RUNNING, 100000, false, false},
    };
    const size_t n = sizeof(kCases) / sizeof(kCases[0]);
    std::vector<ReportData*> reports;
    for (size_t i = 0; i < n; ++i) reports.push_back(Claim(alpha->Get()));
    // Far enough ahead that the longest idle time, 100000, puts lastTouched at kStart exactly.
    const int64_t later = kStart + 100000;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NE(reports[i], nullptr);
        ids.push_back(reports[i]->reportId);
        SetReportState(reports[i], kCases[i].state);
        reports[i]->dashboard = kCases[i].dashboard;
        reports[i]->lastTouched = later - kCases[i].idle;
    }
    // Within a minute of the last pass nothing is reaped.
    GlobalContext::sm_tLastReaping.store(later - 59);
    // The clock moves only after the slots are claimed and dated, so those claims cannot reap them
    // early.
    Now().store(later);
    // Reaping happens as part of a claim. With the last pass 59 seconds ago, this one must leave
    // even the overdue slots alone.
    ReportData* extra = Claim(alpha->Get());
    ASSERT_NE(extra, nullptr);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(reports[i]->reportId, ids[i]) << i;

    // Exactly 60 seconds since the last pass is enough, unlike the idle limits, where reaching the
    // limit is not.
    GlobalContext::sm_tLastReaping.store(later - 60);
    ASSERT_NE(Claim(alpha->Get()), nullptr);
    EXPECT_EQ(GlobalContext::sm_tLastReaping.load(), later);
    // The pass must give up its busy mark, or later passes could be held off.
    EXPECT_EQ(GlobalContext::sm_nReaperBusy.load(), 0u);
    // A reaped slot is free, or holds the report just claimed.
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(reports[i]->reportId != ids[i], kCases[i].reaped)
            << "state " << kCases[i].state << " idle " << kCases[i].idle;
}

TEST_F(ReportTable, ReleaseOnlyFlagsARunningReport) {
    ReportData* running = Claim(alpha->Get());
    ReportData* finished = Claim(alpha->Get());
    ASSERT_TRUE(running && finished);
    SetReportState(running, RS_RUNNING);
    SetReportState(finished, RS_FINISHED);
    LockReportData(running);
    // On a running report this only sets the request flag; the same call on the finished report
    // below frees its slot at once.
    ReleaseReportData(running);
    UnlockReportData(running);
    EXPECT_EQ(ReportStateOf(running), RS_RUNNING);
    EXPECT_TRUE(IsReportReleaseRequested(running));
    LockReportData(finished);
    ReleaseReportData(finished);
    UnlockReportData(finished);
    EXPECT_EQ(ReportStateOf(finished), RS_FREE);

    // The next phase ends it, which frees the slot.
    CompleteReportGeneration(running, false, nullptr);
    EXPECT_EQ(ReportStateOf(running), RS_FREE);
    // Both ways of ending a report, directly and through the flag, must give back the database
    // use.
    EXPECT_EQ(ReportUses(alpha->Get()), 0u);
}

TEST_F(ReportTable, DeliveryCompletesOnScreenReportsAndFreesMailedOnes) {
    struct Case {
        uint32_t action;
        int32_t after;
    };
    // Reports shown or downloaded stay in the table as complete, while mailed and archived ones
    // have no further reader and free their slot.
    const Case kCases[] = {{RA_SCREEN, RS_COMPLETE},
                           {RA_DOWNLOAD, RS_COMPLETE},
                           {RA_EMAIL, RS_FREE},
                           {RA_ARCHIVE, RS_FREE}};
    for (const Case& c : kCases) {
        ReportData* report = Claim(alpha->Get(), RF_HTML, c.action);
        ASSERT_NE(report, nullptr);
        LockReportData(report);
        SetReportState(report, RS_FINISHED);
        // A value other than 0, so that the 0 expected after delivery proves a reset. The result
        // text is filled for the same reason.
        SetReportPercentDone(report, 99);
        ASSERT_EQ(SBAppend(&report->resultText, "{\"rows\":[]}"), 0);
        EXPECT_EQ(MarkReportResultDelivered(report), 0);
        EXPECT_EQ(ReportStateOf(report), c.after) << c.action;
        EXPECT_EQ(ReportPercentDone(report), 0.0f);
        EXPECT_EQ(report->resultText.m_pData, nullptr);
        // Delivery leaves the lock with the caller even where it freed the slot, so every case
        // unlocks here.
        UnlockReportData(report);
    }
}

TEST_F(ReportTable, StaleRuleOnTheReportClock) {
    ReportData* report = Claim(alpha->Get());
    ASSERT_NE(report, nullptr);
    SetReportState(report, RS_COMPLETE);
    // Marks the report as computed over unflushed data, which lets it go stale without new data
    // arriving. The table below then varies only id, requester and idle time.
    report->unflushedData = 1;
    const std::string id = std::to_string(report->reportId);
    const ReportRequester owner{"u1", false};

    struct Case {
        const char* what;
        std::string id;
        ReportRequester requester;
        int64_t idle;
        bool stale;
    };
    // Staleness needs more than 300 idle seconds and the report's own user or an administrator.
    // Bad ids must answer false rather than reach a slot; flipping the lowest bit with ^ 1 keeps
    // the slot and changes only the serial.
    const Case kCases[] = {
        {"idle over 300 s", id, owner, 301, true},
        {"idle 300 s", id, owner, 300, false},
        {"another user", id, {"u2", false}, 301, false},
        {"an administrator", id, {"admin", true}, 301, true},
        {"slot above the table", "67108864", owner, 301, false},
        {"negative id", "-1", owner, 301, false},
        {"not a number", "x", owner, 301, false},
        {"another serial", std::to_string(report->reportId ^ 1), owner, 301, false},
    };
    for (const Case& c : kCases) {
        Now().store(report->lastTouched + c.idle);
        EXPECT_EQ(IsReportDataStale(c.id.c_str(), c.requester), c.stale) << c.what;
    }
    Now().store(report->lastTouched + 301);
    // Computed over flushed data, and none arrived since: not stale.
    report->unflushedData = 0;
    // Takes the database's flags and clears them in one step; they are put back once the new-data
    // case is done.
    const uint32_t flags = alpha->Get()->newDataFlags.exchange(0);
    EXPECT_FALSE(IsReportDataStale(id.c_str(), owner));
    alpha->Get()->newDataFlags.store(2);  // new data now
    EXPECT_TRUE(IsReportDataStale(id.c_str(), owner));
    alpha->Get()->newDataFlags.store(flags);
    // Only the state now stands against staleness: the report is idle for 301 seconds and has
    // unflushed data, but it is not complete.
    SetReportState(report, RS_FINISHED);
    report->unflushedData = 1;
    EXPECT_FALSE(IsReportDataStale(id.c_str(), owner));
    LockReportData(report);
    FreeReportData(report);
    UnlockReportData(report);
    EXPECT_FALSE(IsReportDataStale(id.c_str(), owner));  // freed slot
}

// The database task cancels a database's reports when it unloads it: idle
// slots go at once, a running one when its next phase ends it, and the
// unload waits for that; other databases' reports stay.
TEST_F(ReportTable, UnloadCancelsTheDatabasesReports) {
    ReportData* idle = Claim(alpha->Get());
    ReportData* running = Claim(alpha->Get());
    ReportData* other = Claim(beta->Get());
    ASSERT_TRUE(idle && running && other);
    SetReportState(running, RS_RUNNING);
    // Keeps the plain pointer, because alpha is reset next and the use count is still read while
    // the database is unloading.
    ProfileContext* context = alpha->Get();
    // While the test held its own use, the remaining count could not be put down to reports alone.
    alpha.reset();  // the test's own use

    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), 0);
    // The unload call returns before the cancelling is done, so the test waits for the running
    // report's flag before it looks at the other slots.
    ASSERT_TRUE(WaitFor([&] { return IsReportReleaseRequested(running); }, kManagerWaitMs));
    EXPECT_EQ(ReportStateOf(idle), RS_FREE);
    EXPECT_EQ(ReportStateOf(other), RS_SET_UP);
    EXPECT_EQ(Status("alpha").runState, int32_t(PRS_UNLOADING));
    // The one use left belongs to the running report, and it holds the database in PRS_UNLOADING.
    EXPECT_EQ(ReportUses(context), 1u);

    // Ending the report drops that last use, after which the unload can finish.
    CompleteReportGeneration(running, false, nullptr);
    EXPECT_EQ(ReportStateOf(running), RS_FREE);
    EXPECT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    EXPECT_EQ(ReportStateOf(other), RS_SET_UP);
}

}  // namespace
