#include "pdf/mg_pdf_dashboard.h"

#include <map>
#include <new>
#include <string>

#include "core/mg_thread.h"
#include "pdf/mg_pdf_output.h"

namespace {
struct DashboardExports {
    Mutex lock;
    std::map<std::string, int> running;  // export id -> state
};
DashboardExports* g_manager = nullptr;
}  // namespace

bool PDFDashboardManager::ClassInit() {
    if (g_manager) return true;
    // The report engine makes its PDF writers through the PDF subsystem.
    PdfOutput_Install(true);
    g_manager = new (std::nothrow) DashboardExports;
    if (g_manager && !g_manager->lock.IsValid()) {
        delete g_manager;
        g_manager = nullptr;
    }
    return g_manager != nullptr;
}

void PDFDashboardManager::ClassFini() {
    PdfOutput_Install(false);
    if (!g_manager) return;
    {
        ScopedMutexLock guard(&g_manager->lock);
        g_manager->running.clear();
    }
    delete g_manager;
    g_manager = nullptr;
}

bool PDFDashboardManager::IsInitDone() { return g_manager != nullptr; }
