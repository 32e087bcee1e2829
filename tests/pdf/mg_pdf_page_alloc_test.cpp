// A document whose first page cannot be allocated is refused by the
// factory: handing it out would let the first addPage or finalize use a
// page that does not exist. The allocation is made to fail by this test
// program's own operator new, which refuses one nothrow allocation of the
// page's size when armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"

namespace {
size_t g_refuseSize = 0;  // the next nothrow allocation of this size fails
}  // namespace

void* operator new(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (g_refuseSize && n == g_refuseSize) {
        g_refuseSize = 0;
        return nullptr;
    }
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

TEST(PDFReportPageAllocationTest, FirstPageThatCannotBeAllocatedFailsTheFactory) {
    PdfDataDir data;
    const std::string path = data.file("nopage.pdf");
    JournalCapture journal;
    g_refuseSize = sizeof(PDFPage);
    PDFReport* doc = PDFReport::create(path.c_str(), "ann", data.afm("Helvetica.afm").c_str(), 0);
    g_refuseSize = 0;
    EXPECT_EQ(doc, nullptr);
    delete doc;
    EXPECT_EQ(journal.Count("Error: PDFReportImpl::initialize: Unable to allocate new PDFPage object."), 1);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
