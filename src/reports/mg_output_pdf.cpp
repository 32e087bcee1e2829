/*
 * Holds the installed factory in one atomic pointer, so setting and reading it need no lock.
 */
#include "reports/mg_output_pdf.h"

#include <atomic>

#include "core/mg_journal.h"

namespace {
std::atomic<PdfWriterFactoryFn> g_pdfWriterFactory{nullptr};
}  // namespace

void Output_SetPdfWriterFactory(PdfWriterFactoryFn factory) { g_pdfWriterFactory.store(factory); }

cOutput* CreatePdfOutput() {
    // Loaded once, so removing the factory after the test cannot lead to a call through null.
    const PdfWriterFactoryFn factory = g_pdfWriterFactory.load();
    if (!factory) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "PDF reports are not available: no PDF writer is installed");
        return nullptr;
    }
    return factory();
}
