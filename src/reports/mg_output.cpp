// The report output writers' frame; see mg_output.h.
#include "reports/mg_output.h"

#include <new>

#include "core/mg_result.h"
#include "reports/mg_reports.h"

int cOutput::Init(ReportData*) { return RC_SUCCESS; }

int cOutput::ReportSetup(ReportData*, CfgNode*) { return RC_SUCCESS; }

int cOutput::Finalize(ReportData*) { return RC_SUCCESS; }

cOutput* CreateReportOutput(uint32_t format) {
    switch (format) {
        case RF_CSV: return new (std::nothrow) cCSVoutput();
        case RF_PDF: return new (std::nothrow) cPDFoutput();
        case RF_CACHE: return new (std::nothrow) cCacheOutput();
        default: return new (std::nothrow) cHTMLoutput();
    }
}
