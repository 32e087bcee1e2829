// The dashboard export across threads: exports run by a task thread while
// their reports finish on another and the poll (of the owner, and of a
// user who does not own them) looks at them and frees them at their end;
// and a shutdown that finds an export still waiting for its reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdf/dashboard_fake_report.h"
#include "pdf/mg_pdf_dashboard.h"
#include "pdf/pdf_output_test_support.h"
#include "reports/mg_rptrowlist.h"
#include "support/journal_capture.h"

namespace {

class DashboardThreadsTest : public PdfReportTest {
protected:
    void SetUp() override {
        PdfReportTest::SetUp();
        strings_.map["server.pdf.pdf_no_records"] = "No records";
        ASSERT_TRUE(PDFDashboardManager::ClassInit());
    }
    void TearDown() override {
        PDFDashboardManager::ClassFini();
        PdfReportTest::TearDown();
    }

    // An export of ann's with one pane whose report is running (id 0: the
    // export never frees it).
    PDFDashboardManager* Export(FakeReport* fake) {
        PDFDashboardManager* job = PDFDashboardManager::getInstance();
        job->user = "ann";
        job->role = "analyst";
        job->database = "default";
        job->title = job->fileLabel = "Threads";
        ReportData* r = &fake->data;
        EXPECT_EQ(fake->Setup(db_.get()), 0);
        auto* item = new PDFDashboardItem(r);
        item->showTable = true;
        {
            JournalCapture quiet;  // no task engine: the queueing fails
            job->addTask("InitReportGeneration", nullptr, item);
        }
        LockReportData(r);
        SetReportState(r, RS_RUNNING);
        UnlockReportData(r);
        return job;
    }
};

TEST_F(DashboardThreadsTest, PollsSeeEachEndOnceWhileTasksRunAndFinish) {
    constexpr int kExports = 6;
    std::vector<std::unique_ptr<FakeReport>> reports;
    std::vector<PDFDashboardManager*> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < kExports; ++i) {
        reports.push_back(std::make_unique<FakeReport>());
        jobs.push_back(Export(reports.back().get()));
        ids.push_back(jobs.back()->getId());
    }
    // The report engine: each report makes progress, then finishes.
    std::thread engine([&] {
        for (auto& fake : reports) {
            for (float percent : {25.0f, 75.0f}) {
                LockReportData(&fake->data);
                SetReportPercentDone(&fake->data, percent);
                UnlockReportData(&fake->data);
                std::this_thread::yield();
            }
            LockReportData(&fake->data);
            SetReportState(&fake->data, RS_FINISHED);
            UnlockReportData(&fake->data);
        }
    });
    // The export tasks, each phase run until it ends.
    std::thread tasks([&] {
        std::vector<VMTTask> slots(kExports);
        std::vector<bool> done(kExports, false);
        for (int left = kExports; left > 0;) {
            for (int i = 0; i < kExports; ++i) {
                if (done[size_t(i)]) continue;
                slots[size_t(i)].data = jobs[size_t(i)];
                if (PDFDashboardManager::staticPhasedFunc(&slots[size_t(i)]) == PR_DONE) {
                    done[size_t(i)] = true;
                    --left;
                }
            }
            std::this_thread::yield();
        }
    });
    // Another user never sees them.
    std::atomic<bool> stop{false};
    std::atomic<int> strangerSaw{0};
    std::thread stranger([&] {
        while (!stop.load())
            for (const std::string& id : ids)
                if (PDFDashboardManager::pollInstance(id, "bob").found) ++strangerSaw;
    });
    // The owner's poll: progress, then each end once, freed with it.
    std::vector<int> ends(kExports, 0);
    int reported = 0;
    bool endBeforeFinish = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (reported < kExports && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < kExports; ++i) {
            const DashboardExportStatus s = PDFDashboardManager::pollInstance(ids[size_t(i)], "ann");
            if (!s.found || s.percentDone < 100) continue;
            endBeforeFinish |= !s.finished;
            EXPECT_FALSE(s.cancelled);
            EXPECT_FALSE(s.guid.empty());
            ++ends[size_t(i)];
            ++reported;
        }
    }
    engine.join();
    tasks.join();
    stop.store(true);
    stranger.join();
    EXPECT_EQ(reported, kExports);
    for (int i = 0; i < kExports; ++i) EXPECT_EQ(ends[size_t(i)], 1) << i;
    EXPECT_FALSE(endBeforeFinish);
    EXPECT_EQ(strangerSaw.load(), 0);
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 0u);
}

TEST_F(DashboardThreadsTest, ShutdownCancelsWaitingExportsWithinItsBound) {
    FakeReport running, orphaned;
    PDFDashboardManager* served = Export(&running);
    // Its reports never finish; its task runs until told to stop.
    std::atomic<bool> ended{false};
    std::thread task([&] {
        VMTTask slot{};
        slot.data = served;
        while (PDFDashboardManager::staticPhasedFunc(&slot) != PR_DONE) std::this_thread::yield();
        ended.store(true);
    });
    // This one's task is gone (as after the task engine stopped).
    Export(&orphaned);
    const auto start = std::chrono::steady_clock::now();
    PDFDashboardManager::ClassFini();
    const auto took = std::chrono::steady_clock::now() - start;
    task.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 0u);
    EXPECT_LE(took, std::chrono::seconds(kDashboardShutdownWait + 5));
    ASSERT_TRUE(PDFDashboardManager::ClassInit());
}

}  // namespace
