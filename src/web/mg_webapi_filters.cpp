// The date range and field filters of /api/create: the definition's
// `filter` child and the sentence that describes it in the report.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"

namespace {

// Turns the date and filterN parameters into two separate results: nodes under the definition's
// `filter` child, and a sentence that describes them. ParseFilterParams builds the nodes, sending
// each end of the date range through ParseDateParam, and answers bad input with a 400.
// BuildFilterDescription reads the raw parameters again and refuses nothing: what it cannot phrase
// gives an empty text. It takes its field labels from the label map, so InitFieldLabelMap has to
// come first, as it does in Create.
[[noreturn]] void Refuse(const char* function, int status, const std::string& message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

// The units dateRelativeUnit accepts, exactly as written.
constexpr const char* kDateUnits[] = {"hour", "day", "week", "month", "year"};
// Filters a report takes: filter0 .. filter9.
constexpr int kMaxFieldFilters = 10;

// Shared by the parser and the description, so both read the same parameter names.
std::string FilterName(int index) {
    return "filter" + std::to_string(index);
}

// The field's display label, or the name itself when it has none.
std::string FieldLabel(const std::string& name) {
    const auto& labels = FieldLabelMap();
    auto found = labels.find(name);
    return found == labels.end() ? name : found->second;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// One filter's phrase; false when its operator is neither IS nor ISNOT.
bool FilterPhrase(const std::string& text, std::string& phrase) {
    // For "cs_host|IS|a|b|c" the label gives Site, the operator " Is ", and valuesAt moves to the
    // "a"; the finished phrase is: Site Is "a", "b" or "c".
    const size_t first = text.find('|');
    phrase = FieldLabel(first == std::string::npos ? "" : text.substr(0, first));
    size_t valuesAt = first == std::string::npos ? 0 : first + 1;
    if (first != std::string::npos) {
        const size_t second = text.find('|', first + 1);
        if (second != std::string::npos) {
            const std::string op = text.substr(first + 1, second - first - 1);
            if (op == "IS")
                phrase += " Is ";
            else if (op == "ISNOT")
                phrase += " Is not ";
            else
                return false;
            valuesAt = second + 1;
        }
    }
    // Every value but the last is followed by ", ", which becomes " or "
    // before the last one (unless the value before it is empty).
    const size_t last = text.rfind('|');
    // With a single value the last bar is the one just before it, so `last` is valuesAt - 1 and
    // the joining loop is skipped.
    if (last != std::string::npos && last >= valuesAt) {
        std::string piece;
        // Each pass finds a bar, because `at` does not exceed `last`, which is itself a bar; the
        // loop ends when `at` steps past it.
        for (size_t at = valuesAt; at <= last;) {
            const size_t bar = text.find('|', at);
            piece = text.substr(at, bar - at);
            phrase += Quoted(piece) + ", ";
            at = bar + 1;
        }
        if (!piece.empty()) phrase.replace(phrase.size() - 2, 2, " or ");
    }
    phrase += Quoted(last == std::string::npos ? text : text.substr(last + 1));
    return true;
}

}  // namespace

// Takes an optional sign and then digits to the end of the text: "-7" and "+7" pass, while "",
// "-", "7d" and "2147483648" fail. On failure *value keeps what it held.
bool ParseStrictInt32(const std::string& text, int32_t* value) {
    const char* begin = text.c_str();
    // Checked by hand because strtoll would skip leading blanks and would return 0 for a text
    // without digits.
    const char* digits = begin + (*begin == '+' || *begin == '-' ? 1 : 0);
    if (*digits < '0' || *digits > '9') return false;
    // strtoll reports a value beyond 64 bits through errno but does not clear it on success, so an
    // older error would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long number = strtoll(begin, &end, 10);
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
    *value = int32_t(number);
    return true;
}

// Returns true only when an integer was stored. An ISO 8601 date is stored too but returns false;
// the caller uses the result only for relative dates, where that form is refused, so there false
// means an empty parameter.
bool WebAPI::ParseDateParam(WebRequest& request, CfgNode* filter, const char* parameter,
                            const char* child, bool relative, const char* message) {
    const std::string text = GetRequestParam(request, parameter);
    if (text.empty()) return false;
    int32_t number = 0;
    if (ParseStrictInt32(text, &number)) {
        // A relative count loses its sign: "-7" and "7" both store 7. Widening before the negation
        // matters for -2147483648, whose positive value does not fit in 32 bits.
        const int64_t stored = relative && number < 0 ? -int64_t(number) : int64_t(number);
        AddNodeOrThrow(filter, child, std::to_string(stored));
        return true;
    }
    if (relative) Refuse("WebAPI::ParseDateParam", 400, message);
    // 0 is the parser's failure value, so the epoch itself is refused too.
    const time_t seconds = ParseIso8601DateTime(text.c_str(), GetLocalUtcOffset());
    if (seconds == 0) Refuse("WebAPI::ParseDateParam", 400, message);
    AddNodeOrThrow(filter, child, std::to_string(int64_t(seconds)));
    return false;
}

void WebAPI::ParseFilterParams(WebRequest& request, CfgNode* root, const std::string& role,
                               const std::string& database) {
    const char* const function = "WebAPI::ParseFilterParams";
    CfgNode* filter = AddNodeOrThrow(root, "filter", "");
    const std::string unit = GetRequestParam(request, "dateRelativeUnit");
    const bool relative = !unit.empty();
    if (relative) {
        bool known = false;
        for (const char* name : kDateUnits) known = known || unit == name;
        if (!known) Refuse(function, 400, "Invalid value for parameter dateRelativeUnit: " + unit);
        AddNodeOrThrow(filter, "relative_unit", unit);
    }
    // The unit decides the child's name as well as the accepted syntax: with one, the ends are
    // counts in start_relative and end_relative; without one, seconds in start and end.
    const bool start = ParseDateParam(
        request, filter, "dateStart", relative ? "start_relative" : "start", relative,
        "Invalid value for parameter dateStart; dateStart must be a number or ISO 8601 string");
    const bool end = ParseDateParam(
        request, filter, "dateEnd", relative ? "end_relative" : "end", relative,
        "Invalid value for parameter dateEnd; dateEnd must be a number or ISO 8601 string");
    // One end beside a unit is enough; only both missing is refused.
    if (relative && !start && !end)
        Refuse(function, 400,
               "Invalid date filter; dateRelativeUnit was specified with dateStart or dateEnd");

    // Filters count up from filter0 and stop at the first empty one, so with filter0 and filter2
    // sent, only filter0 is stored. Without filter0, neither `fieldfilters` nor `type` is created.
    if (GetRequestParam(request, "filter0").empty()) return;
    CfgNode* fieldFilters = AddNodeOrThrow(filter, "fieldfilters", "");
    AddNodeOrThrow(filter, "type", "and");
    for (int i = 0; i < kMaxFieldFilters; ++i) {
        const std::string name = FilterName(i);
        const std::string text = GetRequestParam(request, name.c_str());
        if (text.empty()) break;
        std::vector<std::string> pieces;
        TokenizeString(text, pieces, "|");
        // The pieces are the field, the operator and then the values, so three is the least that
        // holds one value.
        if (pieces.size() < 3)
            Refuse(function, 400, "Invalid value for parameter " + name + "; Too few tokens");
        const char* matches = pieces[1] == "IS" ? "true" : pieces[1] == "ISNOT" ? "false" : nullptr;
        if (!matches)
            Refuse(function, 400,
                   "Invalid value for parameter " + name + "; Operator must be IS or ISNOT");
        // Create already holds this lock when it gets here, so the same thread takes it twice and
        // the lock has to allow nesting.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        DatabaseField field(pieces[0]);
        ValidateAccess(field, role, database);
        if (!field.HasFlag(kFieldFilterable))
            Refuse(function, 400,
                   "Invalid value for parameter " + name + "; field " + pieces[0] +
                       " cannot be used as a filter.");
        CfgNode* entry = AddNodeOrThrow(fieldFilters, std::to_string(i).c_str(), "");
        AddNodeOrThrow(entry, "fieldname", pieces[0]);
        AddNodeOrThrow(entry, "matches", matches);
        CfgNode* values = AddNodeOrThrow(entry, "values", "");
        // Values begin at piece 2 but are named from 0: "cs_host|IS|a|b" stores 0 = a and 1 = b.
        for (size_t v = 2; v < pieces.size(); ++v)
            AddNodeOrThrow(values, std::to_string(v - 2).c_str(), pieces[v]);
    }
}

std::string WebAPI::BuildFilterDescription(WebRequest& request) {
    const std::string unit = GetRequestParam(request, "dateRelativeUnit");
    const std::string start = GetRequestParam(request, "dateStart");
    const std::string end = GetRequestParam(request, "dateEnd");
    std::string text;
    // An end without a start has no phrase, so the whole description stays empty, field filters
    // included.
    if (start.empty() && !end.empty()) return text;
    if (start.empty()) {
        text = "Date is All Dates ${dateRange}";
    } else if (unit.empty()) {
        // An absolute range's ends are instants (seconds or ISO 8601 as
        // sent): the report writes them as it writes dates, in its own
        // time zone, from the filter's stored seconds.
        text = std::string("Date is From ${dateStart}") + (end.empty() ? "" : " To ${dateEnd}") + " ${dateRange}";
    } else {
        // Start 7 and unit day give "Date is Current and Previous 7 days", or "Date is Previous 7
        // days" once an end is sent; the end's own value is not shown.
        text = std::string(end.empty() ? "Date is Current and Previous " : "Date is Previous ") +
               start + " " + unit + "s ${dateRange}";
    }
    std::string phrases;
    for (int i = 0;; ++i) {
        const std::string value = GetRequestParam(request, FilterName(i).c_str());
        if (value.empty()) break;
        std::string phrase;
        // One filter that cannot be phrased drops the whole text, the date part included, rather
        // than describe the report in part.
        if (!FilterPhrase(value, phrase)) return std::string();
        // Looks one filter ahead to choose the joint: " and " goes before the last phrase and ", "
        // before earlier ones, so three filters read "A, B and C" and two read "A and B".
        if (i > 0) phrases += GetRequestParam(request, FilterName(i + 1).c_str()).empty() ? " and " : ", ";
        phrases += phrase;
    }
    if (!phrases.empty()) text += " where " + phrases;
    return text;
}
