// The dashboard export: one dashboard (a page of report panes in columns)
// turned into a single landscape PDF file in the report archive.
//
// An export has a text id "ovr_<clock>_<n>" and lives in a process-wide
// registry from getInstance until freeInstance. The web layer fills it (texts,
// columns, one PDFDashboardItem per pane through addTask, whose report
// starts running at once) and starts it with run, which queues the export's
// task (kind 10). The task waits for the item reports (progress up to 90),
// lays the file out column by column (mg_pdf_dashboard_layout.cpp), records
// it in the archive and ends.
//
// The poll sees an export only through pollInstance, and only its own
// user's: the end state (percent done 100, finished, cancelled, guid) is
// published at once under the export's lock when the task has returned, and
// an export is freed only after that. Exports whose end is never polled
// are freed a bounded time after they finished.
//
// Locks: the registry lock (re-entrant) guards the map and the id counter;
// each export's state lock guards its published state. The registry lock is
// never held while a file is built. Journal component "PDF  ".
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_task.h"
#include "pdf/mg_pdf_dashboard_item.h"

class PDFBuilder;

// Result codes of the export beyond those of the PDF layer.
constexpr int kDashboardQueueFailed = -1;
constexpr int kDashboardColumnOutOfRange = -202;
// Dashboard columns an export accepts.
constexpr int kDashboardMaxColumns = 12;
// Points between neighbouring columns.
constexpr uint64_t kDashboardColumnGap = 4;
// The master-clock value the task's due time is set to every run: always
// in the past, so its timed wait ends at the master thread's next pass.
constexpr int64_t kDashboardTaskDueTime = 3;
// Progress while the item reports run, and once they all completed.
constexpr double kDashboardReportShare = 0.9;
constexpr double kDashboardReportsDone = 90;
// Seconds a finished export waits for its poll before it is freed.
constexpr int64_t kDashboardExportExpiry = 3600;
// Seconds shutdown waits for running exports before it cancels them.
constexpr int kDashboardShutdownWait = 5;

inline constexpr char kDashboardIdPrefix[] = "ovr_";
inline constexpr char kDashboardTaskName[] = "PDFDashboardManager::staticPhasedFunc";
inline constexpr char kDashboardFileLabelKey[] = "shared.reports_ovr";
inline constexpr char kPdfNoReportsKey[] = "server.pdf.pdf_no_reports";

// What the poll reads of an export, taken at once.
struct DashboardExportStatus {
    bool found = false;
    double percentDone = 0;
    bool cancelled = false;
    bool finished = false;
    std::string guid;
};

class PDFDashboardManager {
public:
    static bool ClassInit();
    // Waits a bounded time for running exports, then cancels and frees all.
    static void ClassFini();
    static bool IsInitDone();

    // A new registered export, or null when memory runs out.
    static PDFDashboardManager* getInstance();
    // The export registered under `id` when `user` made it; else null.
    static PDFDashboardManager* findInstance(const std::string& id, const std::string& user);
    // The poll's look-up: the status of `user`'s export `id`; an export whose
    // end is reported here is freed (it is reported once).
    static DashboardExportStatus pollInstance(const std::string& id, const std::string& user);
    // Registered exports (tests and shutdown).
    static size_t instanceCount();

    virtual ~PDFDashboardManager();
    PDFDashboardManager(const PDFDashboardManager&) = delete;
    PDFDashboardManager& operator=(const PDFDashboardManager&) = delete;

    // Unregisters and destroys the export (after its task has returned).
    virtual void freeInstance() = 0;

    // New columns get the relative width 1; the count is bounded to
    // 1..kDashboardMaxColumns. 0, or -201.
    int setColumnCount(int count);
    // 0, or -202 for an index outside the columns.
    int setColumnWidth(int index, uint64_t width);
    std::string getId() const { return id; }
    std::string getGuid() const;
    // The item joins the export (it belongs to it from here, whatever the
    // result), its report starts running and is queued. The slot comes
    // locked and is unlocked on every return. 0, the base report's error,
    // or -1 when the queue refuses (the report is then finished).
    int addTask(const char* phaseName, PhaseFunction phase, PDFDashboardItem* item);
    // Queues the export's task: 0, or -1.
    int run();

    static PhaseResult staticPhasedFunc(VMTTask* task);
    PhaseResult phasedFunc(VMTTask* task);
    // Reads the item reports' progress; true when none still runs.
    bool updateProgress();
    DashboardExportStatus status() const;

    int getColumnCount() const { return columnCount; }
    const std::vector<uint64_t>& getColumnWidths() const { return columnWidths; }
    const std::list<PDFDashboardItem*>& pendingItems() const { return pending; }
    const std::list<PDFDashboardItem*>& placedItems() const { return placed; }
    bool isCancelled() const;
    void cancel();
    // Master-clock second of the published end (0 before).
    int64_t finishedAt() const;

    // Written by the web layer before run.
    std::string title;
    std::string subtitle;
    std::string fileLabel;
    std::string user;
    std::string database;
    std::string role;
    std::string path;  // the written file

protected:
    PDFDashboardManager();
    // Builds the file: 0 or an error.
    virtual int buildPdf() = 0;
    // Releases every item's report slot (the task has ended).
    void releaseReports();
    // Publishes the end: percent done 100, finished, cancelled, guid.
    void publishEnd(bool failed, const std::string& resultGuid);

    int state = 0;  // 0 collecting, 1 every item report complete
    std::list<PDFDashboardItem*> pending;
    std::list<PDFDashboardItem*> placed;
    int columnCount = 1;
    std::vector<uint64_t> columnWidths{1};
    std::string id;
    std::string builtGuid;  // the archive id of the file, the task's own until published

private:
    friend class PDFDashboardManagerImpl;
    mutable std::mutex m_stateLock;  // guards the published state below
    double m_dPercentDone = 0;
    bool m_bCancelled = false;
    bool m_bFinished = false;
    int64_t m_tFinished = 0;
    std::string guid;
};

class PDFDashboardManagerImpl : public PDFDashboardManager {
public:
    PDFDashboardManagerImpl() = default;
    void freeInstance() override;

    // The layout (mg_pdf_dashboard_layout.cpp).
    int buildPdfColumns(PDFBuilder* builder);
    int buildPdfEmpty(PDFBuilder* builder);
    // Column widths in points, in `widths`.
    void computeColumnWidths(PDFBuilder* builder, std::vector<uint64_t>* widths);

    static void classFini();

protected:
    int buildPdf() override;
};

// The x of column `column` in the body: the widths before it, each with
// the gap after it.
uint64_t DashboardColumnX(const std::vector<uint64_t>& widths, int column);

// The largest file name (bytes) of an export, ".pdf" included.
constexpr size_t kDashboardFileNameMax = 255;
// `name` cut at a UTF-8 character boundary so that it and `suffix` fit
// `limit` bytes, with the suffix appended.
std::string FitFileName(const std::string& name, const std::string& suffix, size_t limit);
