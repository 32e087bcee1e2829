// A report of a dashboard test's own: rows in a row cache, no report
// engine behind it. Its id is 0, which names no live slot, so an export
// never frees it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "reports/mg_output.h"
#include "reports/mg_reports.h"
#include "reports/mg_rptrowlist.h"

struct FakeReport {
    ReportData data;
    std::vector<ReportQueryItem> items{1};
    std::unique_ptr<cCacheOutput> output = std::make_unique<cCacheOutput>();

    // Makes it ann's summary of hosts and their requests in `database`,
    // its rows to come into the cache; the cache's column set-up result.
    int Setup(ProfileContext* database) {
        ReportData* r = &data;
        strcpy(r->userName, "ann");
        r->format = RF_CACHE;
        r->reportType = RPT_ONE_LEVEL_SUMMARY;
        r->databaseContext = database;
        r->queryItems = items.data();
        r->queryItemCount = 1;
        r->columnCount = 2;
        items[0].columnFields[0] = kFieldHost;
        items[0].columnFields[1] = kFieldRequests;
        r->columnVisible[0] = r->columnVisible[1] = 1;
        r->output = output.get();
        return output->SetupColumnFormatters(r);
    }
};
