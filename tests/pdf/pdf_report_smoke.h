// What the report smoke program (pdf_report_smoke.cpp) writes and its test
// (mg_pdf_report_smoke_test.cpp) looks for.
#pragma once

#include <cstdio>
#include <string>

inline constexpr int kReportSmokeRows = 120;
inline constexpr int kReportSmokeFilterClauses = 300;
inline constexpr char kReportSmokeTitle[] = "Weekly traffic";
// "Report in Japanese"
inline constexpr char kReportSmokeJapaneseTitle[] =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xA0\xB1\xE5\x91\x8A";
inline constexpr char kReportSmokeSubtitle[] = "by <i>host</i> and day";
inline constexpr char kReportSmokeRole[] = "analysts";
inline constexpr char kReportSmokeDatabase[] = "web.logs";

struct ReportSmokeColumn {
    const char* name;
    int relativeWidth;
    int alignment;
};
inline constexpr ReportSmokeColumn kReportSmokeColumns[] = {
    {"Row", 1, 0}, {"Requested page", 4, 0}, {"Hits", 1, 1}};

// "Row 001" .. "Row 120": unique, and in order when sorted as text.
inline std::string ReportSmokeFirstCell(int row) {
    char text[16];
    snprintf(text, sizeof text, "Row %03d", row);
    return text;
}

// The second cell: every tenth row's wraps onto several lines.
inline std::string ReportSmokeSecondCell(int row) {
    std::string path = "www.example.org/reports/weekly/";
    if (row % 10 == 0)
        for (int i = 0; i < 12; ++i) path += "section" + std::to_string(i) + "/archive/";
    return path;
}

// "rule001 host is in range 10.0.1.0/24" and so on, joined by "; ". The
// first word holds no line-break character, so it stays whole.
inline constexpr size_t kReportSmokeClauseWord = 7;
inline std::string ReportSmokeClause(int i) {
    char text[64];
    snprintf(text, sizeof text, "rule%03d host is in range 10.0.%d.0/24", i, i % 256);
    return text;
}

// Users "ann" (no language: English) and "kenji" ("ja"), each with the
// role filter of kReportSmokeRole on kReportSmokeDatabase (whose name
// holds a "." that must not be read as a path step).
inline std::string ReportSmokeSettings() {
    std::string filter;
    for (int i = 1; i <= kReportSmokeFilterClauses; ++i) filter += (i > 1 ? "; " : "") + ReportSmokeClause(i);
    std::string roleStrings = "      roleStrings = {\n        " + std::string(kReportSmokeRole) + "__" +
                              kReportSmokeDatabase + " = \"" + filter + "\"\n      }\n";
    return "user_info = {\n"
           "  ann = {\n    preferences = {\n" +
           roleStrings +
           "    }\n  }\n"
           "  kenji = {\n    preferences = {\n      language = \"ja\"\n" +
           roleStrings + "    }\n  }\n}\n";
}
