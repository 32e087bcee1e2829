// The chart type names a report's `graph_type` may take when a report is
// requested through the web API. The positions carry no meaning: callers
// test membership and store the text itself.
#pragma once

#include <cstring>

inline constexpr const char* ChartTypeNames[8] = {
    "Pie", "Column", "Line", "Area", "Scatter", "Bar", "Stackcolumn", "Stackbar",
};
// The graph type stored when a request names none.
inline constexpr const char* kDefaultChartTypeName = "Pie";
// The refusal of a name that is none of the eight (printf, the name).
inline constexpr const char* kUnknownChartTypeMessage =
    "Invalid value for parameter: graphType; Unknown graph type: %s";

// Exact, case-sensitive membership: no trimming, no other letter case.
inline bool IsChartTypeName(const char* text) {
    if (!text) return false;
    for (const char* name : ChartTypeNames)
        if (strcmp(text, name) == 0) return true;
    return false;
}
