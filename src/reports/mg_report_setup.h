// Report set-up: reads a report definition (a settings subtree), the
// database's cost and statistics settings and the filters of role, request
// and group into a freshly claimed slot (InitNewReport), and builds the
// definition of a report on one field.
//
// The callers hold the slot's lock and the settings-tree lock throughout;
// after a successful set-up they apply their own request options, set the
// slot to state 2 and queue "InitReportGeneration". After a failure they
// release the slot (ReleaseReportData) and report their own error.
// Failures are journalled with component REPOR, level 0, severity error.
#pragma once

#include <cstdint>

#include "reports/mg_reports.h"

class CfgNode;

// Defaults and limits of a definition.
constexpr int32_t kReportDefaultLevelRows = 10;
constexpr int32_t kReportPdfMaxShownRows = 25;
constexpr double kReportDefaultCost = 20;         // per 2^20 bytes, per hour
constexpr double kReportCostBytesUnit = 1048576;  // cost_bytes is per 2^20 bytes
constexpr double kReportCostTimeUnit = 3600;      // cost_time is per hour
constexpr int32_t kReportDefaultMaxRows = 25000;  // e-mail, download, archive
constexpr size_t kReportSortFieldSize = 100;      // "sort_field", 99 characters
constexpr const char* kReportUnknownLabel = "Unknown";

// Reads the definition into the slot: type and levels, query items (one per
// group filter of a group report), columns, label, row counts (PDF shows at
// most 25 first-level rows), costs, "showChart" (written into the
// definition when missing), the action's maximum rows, sort column and
// direction, the video flag (when the definition names it), the filters
// (role, "filter", ad-hoc, group; an ad-hoc "scheduleFilterString" is
// copied into the definition), the time range from the database's stored
// hours, and the writer's set-up. The definition may be written to, so the
// caller passes one it may change or a copy. 0 success, 1 failure.
int SetUpReport(ReportData* report, CfgNode* definition, CfgNode* cost, CfgNode* statistics,
                CfgNode* roleFilter, CfgNode* adhocFilter);

// Maps the definition's "columns" onto database fields for the current
// query item. 0, or 1 when columns are missing or a dimension stays empty
// (journalled "Missing columns in definition %s"), or memory runs out.
int SetReportColumns(ReportData* report, CfgNode* definition);

// A detached definition for a report on field `field` of a database of
// type `databaseType`, cloned from "dbtype_reports.<type>.base_report_template"
// of the settings tree (the caller holds its lock); owned by the caller
// (CfgNode::DeleteNode). Null when the template or its columns are missing
// or memory runs out.
CfgNode* BuildFieldReportDefinition(const char* field, const char* databaseType);
