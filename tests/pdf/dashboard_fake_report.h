// A report of a dashboard test's own: finished rows in a row cache, no
// report engine behind it. Its id is 0, which names no live slot, so an
// export never frees it.
#pragma once

#include <memory>
#include <vector>

#include "reports/mg_output.h"
#include "reports/mg_reports.h"

struct FakeReport {
    ReportData data;
    std::vector<ReportQueryItem> items{1};
    std::unique_ptr<cCacheOutput> output = std::make_unique<cCacheOutput>();
};
