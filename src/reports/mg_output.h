// The output writer of a report (cOutput): one per report slot, created by
// InitNewReport from the report's format and deleted when the slot is
// freed. The set-up calls Init and ReportSetup once the slot is filled;
// CompleteReportGeneration calls Finalize under the slot lock to deliver the
// result (on screen, file, e-mail, archive).
//
// Only the frame of the writers stands here: the four kinds exist and
// answer success, but write and deliver nothing yet. The HTML/JSON, CSV,
// row-cache and PDF writers and the delivery fill them in.
#pragma once

#include <cstdint>

class CfgNode;
struct ReportData;

class cOutput {
public:
    virtual ~cOutput() = default;
    cOutput(const cOutput&) = delete;
    cOutput& operator=(const cOutput&) = delete;

    // Prepares the writer for the report's columns; 0 or a result code.
    virtual int Init(ReportData* report);
    // Reads the writer's options from the report definition (the caller
    // holds the settings-tree lock); 0 or a result code.
    virtual int ReportSetup(ReportData* report, CfgNode* definition);
    // Delivers the finished report; the caller holds the slot lock.
    virtual int Finalize(ReportData* report);

protected:
    cOutput() = default;
};

class cHTMLoutput : public cOutput {};
class cCSVoutput : public cOutput {};
class cPDFoutput : public cOutput {};
class cCacheOutput : public cOutput {};

// The writer of a report format (2 CSV, 3 PDF, 4 row cache, any other
// HTML/JSON), owned by the caller; null when memory runs out.
cOutput* CreateReportOutput(uint32_t format);
