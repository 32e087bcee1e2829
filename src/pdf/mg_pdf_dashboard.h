// The dashboard export manager: the running PDF exports of dashboards.
// (Stand-in: the PDF rendering comes later; the manager keeps its lock and
// its (empty) map of running exports.)
#pragma once

class PDFDashboardManager {
public:
    // Creates the lock over the map of running exports and installs the PDF
    // report writer for the report engine; false when the lock cannot be
    // created. A second call returns true.
    static bool ClassInit();
    // Removes the PDF report writer, waits for and cancels running exports,
    // then releases the manager. Tolerates a manager never set up.
    static void ClassFini();
    static bool IsInitDone();
};
