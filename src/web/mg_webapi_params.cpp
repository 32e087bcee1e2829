// The report parameters of /api/create: fields and columns, rows, sort,
// label, delivery, charts and e-mail, each checked against the field
// definitions and the role.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/mg_socket_buffer.h"
#include "reports/mg_chart_types.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"

namespace {

// Checks the report parameters and writes them to two places: the detached definition tree, and
// WebAPIReportParams for values that later steps and the start of the report need.
// ParseReportFields has to run before CheckColumnCount and ParseGraphParams, which use the field
// lists it fills, and ParseDeliveryParams before ParseGraphParams, which is given the format. The
// first bad value throws and leaves a half-built tree, which Create discards whole.
// ParseEmailParams writes to a context node of its own and runs only for the e-mail action.
[[noreturn]] void Refuse(const char* function, int status, const std::string& message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

constexpr const char* kCreate = "WebAPI::Create";
constexpr const char* kMissingFields = "Missing required parameter columns or summarizeBy";

// Row limits preset by the number of summary fields (0 is a detail report).
constexpr int32_t kPresetRows[4][3] = {{1000, 0, 0}, {1000, 0, 0}, {100, 10, 0}, {10, 10, 10}};

// The leading decimal integer of a piece: blanks skipped, an optional sign,
// digits up to the first other character; 0 when it does not start so.
// Values beyond 32 bits are held at the nearest end.
int32_t LeadingInteger(const std::string& piece) {
    const char* text = piece.c_str();
    while (*text == ' ' || *text == '\t') ++text;
    // "25 rows" gives 25 and "abc" gives 0. Beyond 64 bits strtoll returns its own nearest limit,
    // so the two tests below hold such values too, without a look at errno.
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

// The index becomes the node's name, so a caller has to pass a new one for each column of a
// report.
void WebAPI::AddReportColumn(CfgNode* columns, int index, const std::string& field) {
    CfgNode* column = AddNodeOrThrow(columns, std::to_string(index).c_str(), "");
    AddNodeOrThrow(column, "dbfield", field);
    AddNodeOrThrow(column, "visible", "true");
}

void WebAPI::ParseReportFields(WebRequest& request, CfgNode* root, const std::string& role,
                               const std::string& database, WebAPIReportParams& params) {
    params.showLast = strcasecmp(GetRequestParam(request, "showLast").c_str(), "true") == 0;
    const std::string columns = GetRequestParam(request, "columns");
    const std::string summarizeBy = GetRequestParam(request, "summarizeBy");
    if (columns.empty() && summarizeBy.empty()) Refuse(kCreate, 400, kMissingFields);
    // Compared exactly, unlike showLast above: "True" leaves this false.
    params.videoReport = GetRequestParam(request, "videoReport") == "true";
    TokenizeString(columns, params.columns, "|");
    TokenizeString(summarizeBy, params.summarizeBy, "|");
    // Tested again after splitting, because a text such as "||" is not empty yet yields no names.
    if (params.columns.empty() && params.summarizeBy.empty()) Refuse(kCreate, 400, kMissingFields);
    if (params.summarizeBy.size() > kWebAPIMaxSummaryFields)
        Refuse(kCreate, 400,
               "Invalid value for parameter summarizeBy; Exceeded the maximum number of "
               "summarizeBy fields");

    CfgNode* columnsNode = AddNodeOrThrow(root, "columns", "");
    const size_t levels = params.summarizeBy.size();
    // `levels` picks one of four table rows, so the size check above is what keeps it in range,
    // and a limit above 3 would need more rows here and more names in kRowNames. Two summary
    // fields preset 100, 10 and 0.
    for (int i = 0; i < 3; ++i) params.rows[i] = kPresetRows[levels][i];

    // Runs on through both loops, summary fields first, in step with fieldNames: a column's node
    // name equals its position there, and ParseGraphParams stores such positions.
    int index = 0;
    for (const std::string& name : params.summarizeBy) {
        params.fieldNames.push_back(name);
        DatabaseField field(name);
        ValidateAccess(field, role, database);
        if (params.videoReport) {
            if (!field.HasFlag(kFieldVideoDataset))
                Refuse(kCreate, 400,
                       "The column " + name + " is not a summarizeBy field for video reports.");
        } else if (!field.HasFlag(kFieldDataset) && !field.HasFlag(kFieldTimeBased)) {
            Refuse(kCreate, 400, "The column " + name + " is not a summarizeBy field.");
        }
        AddReportColumn(columnsNode, index++, name);
    }

    std::vector<std::string> rows;
    TokenizeString(GetRequestParam(request, "rows"), rows, "|");
    // Values replace the presets from the first level on: with two summary fields, rows=50 gives
    // 50 and 10. A piece that does not start with a number sets 0, and pieces after the third are
    // ignored.
    for (size_t i = 0; i < rows.size() && i < 3; ++i) params.rows[i] = LeadingInteger(rows[i]);
    static const char* const kRowNames[3] = {"first_level_rows", "second_level_rows",
                                             "third_level_rows"};
    if (levels == 0) {
        AddNodeOrThrow(root, "type", "log_detail");
        AddNodeOrThrow(root, kRowNames[0], std::to_string(params.rows[0]));
    } else {
        // Only levels in use are written, so a surplus value in `rows` does not reach the
        // definition.
        for (size_t i = 0; i < levels; ++i)
            AddNodeOrThrow(root, kRowNames[i], std::to_string(params.rows[i]));
        AddNodeOrThrow(root, "type", FormatString("%d_level_summary", int(levels)));
    }

    // No summary fields means a detail report, which accepts more kinds of column than a summary,
    // where only counters pass.
    const bool detail = levels == 0;
    for (const std::string& name : params.columns) {
        DatabaseField field(name);
        ValidateAccess(field, role, database);
        if (!field.IsValidColumn(detail))
            Refuse(kCreate, 400,
                   "The column " + field.GetName() + " cannot be used as a column in a " +
                       (detail ? "detail" : "summary") + " report");
        params.fieldNames.push_back(name);
        AddReportColumn(columnsNode, index++, name);
    }
}

void WebAPI::ParseSortParam(WebRequest& request, CfgNode* root, const std::string& role,
                            const std::string& database) {
    const std::string sort = GetRequestParam(request, "sort");
    if (sort.empty()) return;
    std::vector<std::string> pieces;
    TokenizeString(sort, pieces, ":");
    // Stands when the request names a field alone: "hits" sorts descending, while "hits:ASC" is
    // lowered and widened to ascending.
    std::string direction = "descending";
    if (pieces.size() == 2) {
        direction = pieces[1];
        // The cast matters because tolower is undefined for a negative char, which a byte above
        // 127 can be.
        for (char& c : direction) c = char(tolower(static_cast<unsigned char>(c)));
        if (direction == "asc")
            direction = "ascending";
        else if (direction == "desc")
            direction = "descending";
        // After the short forms are widened, only the two full words remain valid, so the tree
        // holds no abbreviation.
        if (direction != "ascending" && direction != "descending")
            Refuse(kCreate, 400,
                   "Invalid value for parameter: sort; direction must be ascending or descending");
    } else if (pieces.size() != 1) {
        // Reached by three or more pieces, as in "hits:asc:x", and by none at all, as in ":";
        // pieces[0] below therefore exists.
        Refuse(kCreate, 400,
               "Invalid value for parameter: sort; expected syntax: fieldName:sortDirection; "
               "example: hits:desc");
    }
    DatabaseField field(pieces[0]);
    ValidateAccess(field, role, database);
    AddNodeOrThrow(root, "sort_field", pieces[0]);
    AddNodeOrThrow(root, "sort_direction", direction);
}

void WebAPI::ParseLabelParam(WebRequest& request, CfgNode* root) {
    const std::string label = GetRequestParam(request, "label");
    if (label.empty()) Refuse(kCreate, 400, "Missing required parameter label");
    AddNodeOrThrow(root, "label", label);
    // These four marks are fixed for each report made here; the request cannot set them.
    AddNodeOrThrow(root, "read_only", "true");
    AddNodeOrThrow(root, "group", "unfiled");
    AddNodeOrThrow(root, "is_temp_report", "true");
    AddNodeOrThrow(root, "is_webapi_report", "true");
}

// An empty action means archive and an empty format means pdf. Create compares the action with
// RA_EMAIL to decide whether an e-mail context is built, so the number set for "email" has to
// match that constant.
void WebAPI::ParseDeliveryParams(WebRequest& request, WebAPIReportParams& params) {
    const std::string action = GetRequestParam(request, "action");
    if (action.empty() || action == "archive")
        params.action = 4;
    else if (action == "download")
        params.action = 3;
    else if (action == "email")
        params.action = 2;
    else
        Refuse(kCreate, 400, "Invalid value for parameter action: " + action);
    const std::string format = GetRequestParam(request, "format");
    // ParseGraphParams compares the format with this same 3 before it allows a chart, so the two
    // have to change together.
    if (format.empty() || format == "pdf")
        params.format = 3;
    else if (format == "csv")
        params.format = 2;
    else
        Refuse(kCreate, 400, "Invalid value for parameter format: " + format);
}

void WebAPI::CheckColumnCount(const WebAPIReportParams& params) {
    // Summary fields and columns share one limit, and a name given twice counts twice.
    if (params.summarizeBy.size() + params.columns.size() > kWebAPIMaxColumns)
        Refuse(kCreate, 400,
               FormatString("Too many columns; Max number of columns=%d", int(kWebAPIMaxColumns)));
}

void WebAPI::ParseGraphParams(WebRequest& request, CfgNode* root,
                              const std::vector<std::string>& fieldNames, int /*totalColumns*/,
                              bool multiLevel, uint32_t format) {
    const char* const function = "WebAPI::ParseGraphParams";
    const std::string type = GetRequestParam(request, "graphType");
    const std::string columns = GetRequestParam(request, "graphColumns");
    // True from two summary fields on, so only detail and one-level reports can have a chart. The
    // test comes first, so either graph parameter is refused there, even alone.
    if (multiLevel && (!type.empty() || !columns.empty()))
        Refuse(function, 400, "Two and three level reports do not support graphs");
    // Type and columns go together: a type without columns is refused here, and columns without a
    // type after this block.
    if (!type.empty()) {
        if (columns.empty()) Refuse(function, 400, "Missing parameter: graphColumns");
        CfgNode* graphs = AddNodeOrThrow(root, "graphs", "");
        AddNodeOrThrow(root, "showChart", "true");
        if (format != 3)
            Refuse(
                function, 400,
                "Invalid values for parameter format and graphType/graphColumn.  Graphs are only "
                "available if format=pdf.");
        if (!IsChartTypeName(type.c_str()))
            Refuse(function, 400,
                   "Invalid value for parameter: graphType; Unknown graph type: " + type);
        AddNodeOrThrow(graphs, "graph_type", type);
        std::vector<std::string> pieces;
        TokenizeString(columns, pieces, "|");
        // Catches a value made only of bars, which passed the empty test above.
        if (pieces.empty())
            Refuse(function, 400,
                   "Invalid value for parameter: graphColumns; No columns specified");
        CfgNode* graphColumns = AddNodeOrThrow(graphs, "graph_columns", "");
        for (size_t k = 0; k < pieces.size(); ++k) {
            // A chart column is stored as its position among the report's fields, not by name:
            // with summarizeBy=cs_host and columns=hits, graphColumns=hits stores 0 = 1. For a
            // name that occurs twice, the first position is taken.
            size_t position = 0;
            while (position < fieldNames.size() && fieldNames[position] != pieces[k]) ++position;
            if (position == fieldNames.size())
                Refuse(
                    function, 400,
                    "Invalid value for parameter: graphColumns; column does not exist in report: " +
                        pieces[k]);
            AddNodeOrThrow(graphColumns, std::to_string(k).c_str(), std::to_string(position));
        }
        return;
    }
    if (!columns.empty()) Refuse(function, 400, "Missing parameter: graphType");
    // Without a chart the definition still gets a `graphs` branch of the same shape, with
    // showChart false; its column -1 is a value the search above cannot produce.
    CfgNode* graphs = AddNodeOrThrow(root, "graphs", "");
    CfgNode* graphColumns = AddNodeOrThrow(graphs, "graph_columns", "");
    AddNodeOrThrow(graphColumns, "0", "-1");
    AddNodeOrThrow(graphs, "graph_type", kDefaultChartTypeName);
    AddNodeOrThrow(root, "showChart", "false");
}

void WebAPI::ParseEmailParams(WebRequest& request, CfgNode* context) {
    const char* const function = "WebAPI::ParseEmailParams";
    const std::string to = GetRequestParam(request, "emailTo");
    // Create calls this before it starts the report, so a missing or refused address ends the
    // request with nothing started.
    if (to.empty()) Refuse(function, 400, "Missing required parameter emailTo");
    const std::string cc = GetRequestParam(request, "emailCC");
    const std::string bcc = GetRequestParam(request, "emailBCC");
    const std::string subject = GetRequestParam(request, "emailSubject");
    // These become mail header lines: a line break in them would let the
    // request write headers (or recipients) of its own.
    const std::pair<const char*, const std::string*> headers[] = {
        {"emailTo", &to}, {"emailCC", &cc}, {"emailBCC", &bcc}, {"emailSubject", &subject}};
    // emailBody is not in this list, so it may hold line breaks.
    for (const auto& [name, value] : headers)
        if (HasLineBreak(*value))
            Refuse(function, 400,
                   std::string("Invalid value for parameter ") + name +
                       "; line breaks are not allowed");
    AddNodeOrThrow(context, "to", to);
    // Copies and subject are optional: when empty, their nodes are still added with an empty
    // value.
    AddNodeOrThrow(context, "cc", cc);
    AddNodeOrThrow(context, "bcc", bcc);
    AddNodeOrThrow(context, "subject", subject);
    AddNodeOrThrow(context, "body", GetRequestParam(request, "emailBody"));
}
