// A document whose first page cannot be allocated is refused by the
// factory: handing it out would let the first addPage or finalize use a
// page that does not exist. The allocation is made to fail by the tests'
// own operator new.
#include <gtest/gtest.h>

#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"
#include "support/refused_nothrow_new.h"

namespace {

TEST(PDFReportPageAllocationTest, FirstPageThatCannotBeAllocatedFailsTheFactory) {
    PdfDataDir data;
    const std::string path = data.file("nopage.pdf");
    JournalCapture journal;
    RefuseNextNothrowNew(sizeof(PDFPage));
    PDFReport* doc = PDFReport::create(path.c_str(), "ann", data.afm("Helvetica.afm").c_str(), 0);
    RefuseNextNothrowNew(0);
    EXPECT_EQ(doc, nullptr);
    delete doc;
    EXPECT_EQ(journal.Count("Error: PDFReportImpl::initialize: Unable to allocate new PDFPage object."), 1);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
