// Tokenizing data lines into log entries: tokens and quoting, value
// conversions, the authentication filter, entry times in every time mode and
// time zone, categories, search terms, counters, and the roamlet tokenizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "core/mg_utility.h"
#include "ingest/ingest_test_support.h"
#include "logdb/logdb_test_support.h"

namespace {

// The tests fill a source once and do not loop on what Fill took, so a header with its few lines
// has to fit in this many bytes.
constexpr int32_t kHoldSize = 8192;

// Seconds since 1970 for a UTC date with the month counted from 1. timegm ignores TZ, so expected
// times stay right while a ScopedTimeZone is in force.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return int64_t(timegm(&fields));
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        if (const char* old = getenv("TZ")) m_previous = old, m_had = true;
        setenv("TZ", zone, 1);
        // Makes the C library read the new TZ now; localtime_r, for one, need not look at the
        // variable again by itself.
        tzset();
    }
    // Puts back the exact earlier state: a variable that was unset is removed again, not left set
    // to an empty string, which would be a different setting.
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_previous;
    // Keeps a TZ that was unset apart from one set to an empty string; m_previous is empty in both
    // cases.
    bool m_had = false;
};

// Opens the shipped database afresh for each test, so flags a test changes in db.context do not
// reach the next one. Read and One build a LineSource on that context; a test then steps through
// it with Next and looks at the entry through `source`.
class TokenizeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(db.OpenShipped(), RC_SUCCESS); }

    // A source that has read the header of `line` and then `lines`.
    std::unique_ptr<LineSource> Read(const W3CLine& line, const std::string& lines) {
        // The header comes from `line` itself, so a column dropped from it or added to it is
        // missing or present in the header too. Further lines in `lines` must have the same
        // columns in the same order.
        auto source = std::make_unique<LineSource>(db.context.get(), kHoldSize);
        source->Fill(line.Header() + lines);
        return source;
    }
    // The result of the single data line `line` (under its own header).
    int One(const W3CLine& line) {
        // Replaces the previous source, so its entry is gone and its counts start again from zero.
        // The new source stays in the member for the test to examine after the result is returned.
        source = Read(line, line.Text());
        return source->Next();
    }

    // Must stay declared before `source`: members are destroyed in reverse order, and the source
    // was built on a raw pointer to this database's context.
    IngestDatabase db;
    std::unique_ptr<LineSource> source;
};

// Puts each spelling of the last column at the very end of a line, where a scan that misses the
// line end would run on into the next line.
TEST_F(TokenizeTest, TokensAndQuoting) {
    W3CLine line;
    line.Drop("x-exception-id");  // the user agent ends the line
    struct Case {
        const char* name;
        std::string agent;  // the last column as written
        int result;
        const char* value;  // cs_user_agent
    };
    const Case kCases[] = {
        {"quoted with spaces and parentheses", "\"Mozilla/5.0 (X11; Linux x86_64)\"", TR_ENTRY,
         "Mozilla/5.0 (X11; Linux x86_64)"},
        {"empty quotes", "\"\"", TR_ENTRY, ""},
        {"quoted dash", "\"-\"", TR_ENTRY, "<null>"},
        {"dash", "-", TR_ENTRY, "<null>"},
        {"unterminated quote runs to the line end", "\"Mozilla/5.0 (X11; Linux", TR_ENTRY,
         "Mozilla/5.0 (X11; Linux"},
        {"a lone quote", "\"", TR_ENTRY, ""},
        {"one token more", "a b", TR_BAD_LINE, nullptr},
        {"one token fewer", "", TR_BAD_LINE, nullptr},
        {"blanks and tabs between", "\t agent", TR_ENTRY, "agent"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        W3CLine variant = line;
        // The marker is replaced in the finished text, so quotes, blanks and tabs reach the
        // tokenizer exactly as the case writes them. find takes the first '@', so no earlier
        // column may contain one.
        std::string text = variant.Set("cs(User-Agent)", "@").Text();
        text.replace(text.find('@'), 1, c.agent);
        // The next line must come through whole: the scan never runs past
        // the line's end into it.
        const std::string next = W3CLine(line).Set("cs-host", "next.example").Text();
        source = Read(line, text + next);
        ASSERT_EQ(source->Next(), c.result);
        // A bad line yields no entry to look at, so those cases carry a null value.
        if (c.value) {
            EXPECT_EQ(source->Value("cs_user_agent"), c.value);
        }
        // Whatever the first line gave, the second must give its own host and the default agent.
        // An unterminated quote that swallowed the line feed would fail here.
        ASSERT_EQ(source->Next(), TR_ENTRY);
        EXPECT_EQ(source->Value("cs_host"), "next.example");
        EXPECT_EQ(source->Value("cs_user_agent"), "Mozilla/5.0 (X11; Linux x86_64)");
    }
}

// The open quote takes the rest of its line as a single token, so the columns after cs-host get
// none and the count falls short. The damage ends at the line feed: the second line is read
// normally.
TEST_F(TokenizeTest, AnUnterminatedQuoteInsideTheLineLeavesTooFewTokens) {
    W3CLine line;
    source = Read(line, W3CLine(line).Set("cs-host", "\"open").Text() + line.Text());
    EXPECT_EQ(source->Next(), TR_BAD_LINE);
    EXPECT_EQ(source->Next(), TR_ENTRY);
    EXPECT_EQ(source->Value("cs_host"), "www.example.com");
}

// A line of blanks holds no token at all, yet it is reported as a bad line and not silently
// skipped, so Next has to be called again to reach the real one.
TEST_F(TokenizeTest, BlankLinesAndLinesWithoutTokensAreBad) {
    W3CLine line;
    source = Read(line, "   \t \n" + line.Text());
    EXPECT_EQ(source->Next(), TR_BAD_LINE);
    EXPECT_EQ(source->Next(), TR_ENTRY);
}

TEST_F(TokenizeTest, ValueConversions) {
    struct Case {
        const char* column;
        const char* written;
        const char* field;
        const char* value;
    };
    // The long host is 33 bytes, two blocks of 16 and a tail of one, with '@', '[', '`' and '{' as
    // the characters just outside A-Z and a-z. Its literal is split before "BQ" because B would
    // otherwise be read as part of the hex escape. Of the escapes, %20 alone is decoded, and once:
    // "%2520" and a cut-off "%2" stay as written.
    const Case kCases[] = {
        // canonize (the field is case-insensitive): lower case, '\' to '/'
        {"cs-host", "WWW.Example.COM", "cs_host", "www.example.com"},
        {"cs-username", "DOMAIN\\Alice", "cs_username", "domain/alice"},
        // ... over several blocks of 16 bytes and a tail: the letters' neighbours
        // and bytes above 127 stay as they are
        {"cs-host", "@AZ[`az{\\\xC3\x9C" ".EXAMPLE.ORG\\Path\\\xC3\x80" "BQ",
         "cs_host", "@az[`az{/\xC3\x9C" ".example.org/path/\xC3\x80" "bq"},
        // extract_from_list (and canonize)
        {"rs(Content-Type)", "Text/HTML;charset=UTF-8", "rs_content_type", "text/html"},
        {"rs(Content-Type)", ";x", "rs_content_type", ""},
        // encoded_spaces
        {"cs(User-Agent)", "Mozilla/5.0%20(X11)%20", "cs_user_agent", "Mozilla/5.0 (X11) "},
        {"cs(User-Agent)", "a%2", "cs_user_agent", "a%2"},
        {"cs(User-Agent)", "%2520", "cs_user_agent", "%2520"},
        // convert_filter_result: exactly OBSERVED or PROXIED
        {"sc-filter-result", "OBSERVED", "sc_filter_result", "Allowed"},
        {"sc-filter-result", "PROXIED", "sc_filter_result", "Allowed"},
        {"sc-filter-result", "DENIED", "sc_filter_result", "DENIED"},
        {"sc-filter-result", "observed", "sc_filter_result", "observed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.written);
        W3CLine line;
        // An exception id takes part in working out the filter result, as the roamlet cases show,
        // where "-" turns X into Allowed. Without the column the sc-filter-result cases test the
        // written value alone.
        line.Drop("x-exception-id").Set(c.column, c.written);
        ASSERT_EQ(One(line), TR_ENTRY);
        EXPECT_EQ(source->Value(c.field), c.value);
    }
}

TEST_F(TokenizeTest, TheAuthenticationFilter) {
    struct Case {
        const char* column;
        const char* value;
        bool filtered;
    };
    // Each filtered value has a near miss beside it: another 4xx status, the same action with a
    // suffix, and a different streaming answer. The action is thus compared whole, not by its
    // beginning.
    const Case kCases[] = {
        {"sc-status", "407", true},
        {"sc-status", "401", false},
        {"s-action", "TCP_AUTH_REDIRECT", true},
        {"s-action", "TCP_AUTH_REDIRECT_X", false},
        {"x-rs-streaming-content", "NO", true},
        {"x-rs-streaming-content", "yes", false},
    };
    // The order matters: the loop ends with the filter off, and the check after it relies on that
    // to get a 407 line through as an entry.
    for (bool on : {true, false}) {
        db.context->filterAuthRequests = on;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(on ? "on: " : "off: ") + c.column + " " + c.value);
            W3CLine line;
            line.Set(c.column, c.value);
            EXPECT_EQ(One(line), on && c.filtered ? TR_FILTERED : TR_ENTRY);
            // One builds a new source for each line, so the count is 0 or 1 and does not add up
            // over the cases.
            EXPECT_EQ(source->lines.filteredLines, on && c.filtered ? 1u : 0u);
        }
    }
    W3CLine line;
    ASSERT_EQ(One(line.Set("sc-status", "407")), TR_ENTRY);  // filter still off
    EXPECT_EQ(source->lines.entry->status, 407);
}

TEST_F(TokenizeTest, StatusIsMinusOneWithoutTheColumn) {
    // A roamlet-free database still reads lines whose status column is "-".
    W3CLine line;
    // A "-" is no number and gives -1, which no real status can be mistaken for. The line is still
    // an entry.
    ASSERT_EQ(One(line.Set("sc-status", "-")), TR_ENTRY);
    EXPECT_EQ(source->lines.entry->status, -1);
    ASSERT_EQ(One(line.Set("sc-status", "304")), TR_ENTRY);
    EXPECT_EQ(source->lines.entry->status, 304);
}

TEST_F(TokenizeTest, TheYear2000TimeFloor) {
    struct Case {
        const char* date;
        const char* time;
        int result;
        int64_t expected;
    };
    // The floor itself is accepted and one second earlier is not. Digits need no leading zeros, so
    // "2000-1-1" with "0:0:1" is the floor plus 1. Month 13 of 2000 becomes January 2001, but a
    // wrong separator makes the line bad.
    const Case kCases[] = {
        {"1999-12-31", "23:59:59", TR_BAD_LINE, 0},
        {"2000-01-01", "00:00:00", TR_ENTRY, kEarliestEntryTime},
        {"2000-1-1", "0:0:1", TR_ENTRY, kEarliestEntryTime + 1},
        {"2000-13-01", "00:00:00", TR_ENTRY, Utc(2001, 1, 1, 0, 0, 0)},  // carried over
        {"2024/05/01", "12:00:00", TR_BAD_LINE, 0},
        {"2024-05-01", "12-00-00", TR_BAD_LINE, 0},
        {"-", "12:00:00", TR_BAD_LINE, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        W3CLine line;
        line.Set("date", c.date).Set("time", c.time);
        // The second line is a default one, dated 2024-05-01 12:00:00, later than any time the
        // cases accept. It shows what the first line left behind in the file's first and last
        // entry times.
        source = Read(line, line.Text() + W3CLine().Text());
        ASSERT_EQ(source->Next(), c.result);
        if (c.result == TR_ENTRY) {
            EXPECT_EQ(source->lines.entry->time, c.expected);
        }
        ASSERT_EQ(source->Next(), TR_ENTRY);
        const int64_t next = Utc(2024, 5, 1, 12, 0, 0);
        // A bad line must not touch the time range. After "1999-12-31" both ends are the second
        // line's time; after "2000-01-01" the range starts at the floor and ends at the second
        // line.
        EXPECT_EQ(source->lines.firstEntryTime, c.result == TR_ENTRY ? c.expected : next);
        EXPECT_EQ(source->lines.lastEntryTime, next);
    }
}

// The date and time columns of `mode` for the UTC time `time`; localtime
// writes the clock of the zone `zoneMinutes` east of UTC with that zone.
std::vector<std::pair<std::string, std::string>> TimeColumns(const std::string& mode, int64_t time,
                                                             int zoneMinutes) {
    // Spelled out because strftime's %b follows the locale, while the log's month names do not.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "dec"};
    char text[64];
    struct tm f;
    time_t t = time_t(time);
    if (mode == "date_and_time") {
        gmtime_r(&t, &f);
        // strftime writes into `text` while the arguments are evaluated, before the string copies
        // from it, and its return value is the length to copy.
        std::string date(text, strftime(text, sizeof text, "%Y-%m-%d", &f));
        return {{"date", date},
                {"time", std::string(text, strftime(text, sizeof text, "%H:%M:%S", &f))}};
    }
    if (mode == "gmtime") {
        gmtime_r(&t, &f);
        return {
            {"gmttime", std::string(text, strftime(text, sizeof text, "[%d/%m/%Y:%H:%M:%S", &f))}};
    }
    if (mode == "localtime") {
        // Shifting the time and then breaking it down as UTC gives the zone's wall clock without
        // consulting TZ. For 00:30 UTC and 60 minutes the column reads 01:30:00.
        t += zoneMinutes * 60;
        gmtime_r(&t, &f);
        // The offset is printed as hours and minutes in one number: 120 minutes give 120 / 60 *
        // 100 + 0 = 200, written "+0200". The blank before it is why the column is quoted;
        // unquoted it would split into two tokens.
        snprintf(text, sizeof text, "\"[%02d/%s/%04d:%02d:%02d:%02d %+05d\"", f.tm_mday,
                 kMonths[f.tm_mon], f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec,
                 zoneMinutes / 60 * 100 + zoneMinutes % 60);
        return {{"localtime", text}};
    }
    return {{"timestamp", std::to_string(time)}};
}

// Every time mode, under UTC and under a zone with daylight saving, for
// files whose header was read before a change and whose lines lie on both
// sides of it: Berlin moves from +01:00 to +02:00 at 2024-03-31 01:00 UTC
// and back at 2024-10-27 01:00 UTC (the clock shows 02:30 twice).
TEST_F(TokenizeTest, TimeModesAcrossADaylightSavingChange) {
    struct Change {
        const char* name;
        int64_t before, after;
        int zoneBefore, zoneAfter;  // minutes east of UTC in Berlin
    };
    // In spring the Berlin clock goes from 01:30 to 04:30. In autumn 00:30 UTC at +02:00 and 01:30
    // UTC at +01:00 both read 02:30, so in localtime mode the written offset alone tells the two
    // lines apart.
    const Change kChanges[] = {
        {"spring", Utc(2024, 3, 31, 0, 30, 0), Utc(2024, 3, 31, 2, 30, 0), 60, 120},
        {"autumn", Utc(2024, 10, 27, 0, 30, 0), Utc(2024, 10, 27, 1, 30, 0), 120, 60},
    };
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        ScopedTimeZone tz(zone);
        for (const Change& change : kChanges) {
            for (const std::string mode : {"date_and_time", "gmtime", "localtime", "timestamp"}) {
                SCOPED_TRACE(std::string(zone) + " " + change.name + " " + mode);
                W3CLine first, second;
                // The default time columns go, so that the mode's own columns are the line's one
                // source of time. They are inserted at the front of both lines alike, since the
                // second is read under the header of the first.
                first.Drop("date").Drop("time");
                second.Drop("date").Drop("time");
                const auto columnsBefore = TimeColumns(mode, change.before, change.zoneBefore);
                const auto columnsAfter = TimeColumns(mode, change.after, change.zoneAfter);
                first.columns.insert(first.columns.begin(), columnsBefore.begin(),
                                     columnsBefore.end());
                second.columns.insert(second.columns.begin(), columnsAfter.begin(),
                                      columnsAfter.end());
                source = Read(first, first.Text() + second.Text());
                // A timestamp gets the offset the zone had when the header was read.
                const int64_t offset = mode == "timestamp" ? GetLocalUtcOffset() : 0;
                if (std::string(zone) == "UTC") {
                    EXPECT_EQ(offset, 0);
                }
                ASSERT_EQ(source->Next(), TR_ENTRY);
                // In date_and_time, gmtime and localtime mode the entry time is the UTC time
                // itself, whatever TZ says. A timestamp is moved by the offset, and by the same
                // amount on both sides of the change.
                EXPECT_EQ(source->lines.entry->time, change.before + offset);
                ASSERT_EQ(source->Next(), TR_ENTRY);
                EXPECT_EQ(source->lines.entry->time, change.after + offset);
            }
        }
    }
}

TEST_F(TokenizeTest, BadDatesInEveryModeAreBadLines) {
    // Covers a value cut off after the date, an unknown month name, a local time whose offset is
    // absent, and text that is no number.
    const std::pair<const char*, const char*> kCases[] = {
        {"gmttime", "[31/03/2024"},
        {"localtime", "[31/Xyz/2024:01:30:00"},
        {"localtime", "[31/Mar/2024:01:30:00"},  // no zone
        {"timestamp", "946680000"},              // before 2000 with the zone's offset
        {"timestamp", "9223372036854775807"},    // no overflow with the offset
        {"timestamp", "abc"},
    };
    ScopedTimeZone tz("Europe/Berlin");
    for (const auto& [column, value] : kCases) {
        SCOPED_TRACE(std::string(column) + " " + value);
        W3CLine line;
        line.Drop("date").Drop("time");
        line.columns.insert(line.columns.begin(), {column, value});
        const int result = One(line);
        // The largest 64-bit value has no room for a positive offset, so the sum must be refused,
        // not wrapped around. With an offset of zero or below it still fits and is a valid late
        // time.
        if (std::string(value) == "9223372036854775807")
            EXPECT_EQ(result, GetLocalUtcOffset() > 0 ? TR_BAD_LINE : TR_ENTRY);
        else
            EXPECT_EQ(result, TR_BAD_LINE);
    }
}

// The function edits the text in place and returns its new length. An item goes together with one
// separator, so "News;UNLICENSED;Sports", 22 bytes, becomes "News;Sports", 11 bytes. Case does not
// matter, but the item must match whole: "unlicense" stays.
TEST_F(TokenizeTest, StripUnlicensedCategories) {
    const std::pair<const char*, const char*> kCases[] = {
        {"unlicensed;Sports", "Sports"},
        {"Sports;unlicensed", "Sports"},
        {"News;UNLICENSED;Sports", "News;Sports"},
        {"unlicensed;Unlicensed;News", "News"},
        {"unlicensed", ""},
        {"Sports", "Sports"},
        {"", ""},
        {"unlicense", "unlicense"},
    };
    for (const auto& [input, expected] : kCases) {
        // A writable copy for each case. Its size() does not shrink with the edit, so the
        // comparison uses c_str() and thereby also checks that a new terminator was written.
        std::string text = input;
        EXPECT_EQ(StripUnlicensedCategories(text.data()), strlen(expected)) << input;
        EXPECT_STREQ(text.c_str(), expected) << input;
    }
}

TEST_F(TokenizeTest, CategoryRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> set;
        bool categoryFilter;
        const char* category;
    };
    // The substitutes apply where no real category was given: the scheme for ftp, "Network Errors"
    // for a failed or missing status. On success "-" becomes null but "none" stays as text. A
    // denied category replaces the written one on a denied request; on an allowed one it is
    // ignored.
    const Case kCases[] = {
        {"unlicensed first", {{"cs-categories", "unlicensed;Sports"}}, true, "Sports"},
        {"unlicensed last", {{"cs-categories", "Sports;unlicensed"}}, true, "Sports"},
        {"filter off", {{"cs-categories", "unlicensed;Sports"}}, false, "unlicensed;Sports"},
        {"denied category replaces",
         {{"x-denied-category", "Gambling"},
          {"sc-filter-result", "DENIED"},
          {"x-exception-id", "policy_denied"}},
         true,
         "Gambling"},
        {"allowed keeps its category", {{"x-denied-category", "Gambling"}}, true, "News"},
        {"ftp without category",
         {{"cs-categories", "none"}, {"cs-uri-scheme", "FTP"}},
         true,
         "ftp"},
        {"failed request", {{"cs-categories", "-"}, {"sc-status", "503"}}, true, "Network Errors"},
        {"no status", {{"cs-categories", "none"}, {"sc-status", "-"}}, true, "Network Errors"},
        {"successful without category", {{"cs-categories", "-"}}, true, "<null>"},
        {"none stays", {{"cs-categories", "none"}}, true, "none"},
        {"only unlicensed", {{"cs-categories", "unlicensed"}}, true, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Set for each case because the context is shared by the whole loop; a case with the
        // filter off would otherwise affect the cases after it.
        db.context->validCategoryFilter = c.categoryFilter;
        W3CLine line;
        for (const auto& [column, value] : c.set) line.Set(column, value);
        ASSERT_EQ(One(line), TR_ENTRY);
        EXPECT_EQ(source->Value("sc_filter_category"), c.category);
    }
}

TEST_F(TokenizeTest, SearchTerms) {
    struct Case {
        const char* host;
        const char* query;
        const char* category;
        const char* term;
    };
    // The key depends on the host: p for Yahoo, q for Google and Bing. The term is
    // percent-decoded, '+' becomes a blank and letters become lower case. Bytes that are not valid
    // UTF-8, such as a lone %FF or a %C3 without its second byte, come out as the replacement
    // character.
    const Case kCases[] = {
        {"www.google.com", "?q=caf%C3%A9&hl=en", "Search Engines/Portals", "caf\xC3\xA9"},
        {"www.google.com", "?hl=en&q=%FF", "Search Engines/Portals", kReplacementCharacter},
        {"www.google.com", "?q=%C3", "Search Engines/Portals", kReplacementCharacter},
        {"www.google.com", "?q=Hello+WORLD", "Search Engines/Portals;News", "hello world"},
        {"search.yahoo.com", "?p=%E2%82%AC5", "Search Engines/Portals",
         "\xE2\x82\xAC"
         "5"},
        {"www.bing.com", "?form=QBLH&q=abc", "Search Engines/Portals", "abc"},
        {"mail.google.com", "?q=secret", "Search Engines/Portals", "<null>"},  // excluded
        {"www.google.com", "?q=&hl=en", "Search Engines/Portals", "<null>"},   // empty term
        {"www.google.com", "?hl=en", "Search Engines/Portals", "<null>"},      // no key
        {"www.google.com", "?q=abc", "News", "<null>"},
        // The category is looked for anywhere in the list, and whole.
        {"www.google.com", "?q=abc", "Sports;Search Engines/Portals", "abc"},
        {"www.google.com", "?q=abc", "Search Engines", "<null>"},
        {"www.example.com", "?q=abc", "Search Engines/Portals", "<null>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.host) + c.query);
        W3CLine line;
        // The category is quoted because "Search Engines/Portals" contains a blank; unquoted, the
        // line would have one token too many and be bad.
        line.Set("cs-host", c.host)
            .Set("cs-uri-query", c.query)
            .Set("cs-categories", std::string("\"") + c.category + "\"");
        ASSERT_EQ(One(line), TR_ENTRY);
        EXPECT_EQ(source->Value("search_term"), c.term);
        // The query itself is stored unchanged.
        EXPECT_EQ(source->Value("cs_uri_query"), c.query);
    }
}

TEST_F(TokenizeTest, CountersAndTheHitRule) {
    W3CLine line;
    // The default line is no cache hit and has no server bytes, so cache_bytes and rs_bytes are 0.
    // The request itself counts 1 without any column for it.
    ASSERT_EQ(One(line), TR_ENTRY);
    EXPECT_EQ(source->Counter("requests"), 1);
    EXPECT_EQ(source->Counter("page_views"), 0);
    EXPECT_EQ(source->Counter("cs_bytes"), 200);
    EXPECT_EQ(source->Counter("sc_bytes"), 1000);
    EXPECT_EQ(source->Counter("cache_bytes"), 0);
    EXPECT_EQ(source->Counter("rs_bytes"), 0);
    EXPECT_EQ(source->Counter("time_taken"), 15);
    // On a hit sc_bytes is copied to cache_bytes. The value does not fit in 32 bits, so a narrower
    // step anywhere on the way would show.
    ASSERT_EQ(One(line.Set("s-action", "TCP_HIT").Set("sc-bytes", "99999999999")), TR_ENTRY);
    EXPECT_EQ(source->Counter("cache_bytes"), 99999999999);
    // Number parsing stops at the first character that does not belong: "-12x" gives -12, and the
    // line stays an entry.
    ASSERT_EQ(One(line.Set("s-action", "TCP_MISS").Set("rs-bytes", "-12x")), TR_ENTRY);
    EXPECT_EQ(source->Counter("rs_bytes"), -12);
    EXPECT_EQ(source->Counter("cache_bytes"), 0);
    // "HIT" anywhere in the action, case as it stands.
    const std::pair<const char*, bool> kActions[] = {
        {"HIT", true}, {"TCP_HIGH_HIT_STALE", true}, {"TCP_HI", false}, {"tcp_hit", false}};
    for (const auto& [action, hit] : kActions) {
        SCOPED_TRACE(action);
        // Set changes `line` in place, so sc-bytes still holds 99999999999 from above, and that is
        // the amount a hit copies.
        ASSERT_EQ(One(line.Set("s-action", action)), TR_ENTRY);
        EXPECT_EQ(source->Counter("cache_bytes"), hit ? 99999999999 : 0);
    }
}

// A database with three stored counters: no sixth counter to copy into.
TEST_F(TokenizeTest, TheHitRuleNeedsASixthCounter) {
    // A database of its own beside the fixture's, because the counter layout is fixed by the field
    // list it is opened with.
    IngestDatabase small;
    DatabaseText text;
    text.handle = "small";
    text.fieldOrder = {"date_time", "time",          "c_ip",      "cs_username",
                       "cs_host",   "cs_uri_scheme", "sc_status", "s_action",
                       "requests",  "cs_bytes",      "sc_bytes"};
    text.caseInsensitive = "cs_host";
    text.logFields = R"(
      date = {
        name = "date"
        db_field = "date_time"
        date_and_time = "true"
      } # date
      time = {
        name = "time"
        db_field = "time"
      } # time
      c_ip = {
        name = "c-ip"
        db_field = "c_ip"
      } # c_ip
      user = {
        name = "cs-username"
        db_field = "cs_username"
        extract_user_only = "true"
      } # user
      host = {
        name = "cs-host"
        db_field = "cs_host"
      } # host
      scheme = {
        name = "cs-uri-scheme"
        db_field = "cs_uri_scheme"
      } # scheme
      status = {
        name = "sc-status"
        db_field = "sc_status"
      } # status
      action = {
        name = "s-action"
        db_field = "s_action"
      } # action
      sc_bytes = {
        name = "sc-bytes"
        db_field = "sc_bytes"
      } # sc_bytes
)";
    ASSERT_TRUE(
        ReadCfgTree_FromFile(small.root.get(), ShippedSettingsPath("dbfields.cfg").c_str()));
    ASSERT_TRUE(small.LoadText(text.Text()));
    ASSERT_EQ(small.Open("small"), RC_SUCCESS);
    // Guards the premise of the test: with more stored counters the hit rule would have a place to
    // write and the checks below would prove nothing.
    ASSERT_EQ(small.context->layout.counterCount, 3u);

    // Names a column no log field describes, rs(Content-Type), whose token must be passed over,
    // and leaves out cs-bytes, whose counter therefore stays 0.
    const std::string header =
        "#Fields: date time c-ip cs-username cs-host cs-uri-scheme "
        "sc-status s-action sc-bytes rs(Content-Type)\n";
    struct Case {
        const char* user;
        const char* expected;
    };
    // extract_user_only keeps what follows the last slash, so "a/b/carol" gives "carol". A name
    // ending in a slash has nothing after it and is kept whole.
    const Case kCases[] = {{"DOMAIN/alice", "alice"},
                           {"alice", "alice"},
                           {"alice/", "alice/"},
                           {"a/b/carol", "carol"}};
    LineSource lines(small.context.get(), kHoldSize);
    std::string text2 = header;
    for (const Case& c : kCases)
        text2 += std::string("2024-05-01 12:00:00 10.0.0.1 ") + c.user +
                 " host http 200 TCP_HIT 500 -\n";
    lines.Fill(text2);
    for (const Case& c : kCases) {
        ASSERT_EQ(lines.Next(), TR_ENTRY);
        EXPECT_EQ(lines.Value("cs_username"), c.expected);
        EXPECT_EQ(lines.Counter("requests"), 1);
        EXPECT_EQ(lines.Counter("cs_bytes"), 0);
        // Each line is a TCP_HIT with 500 bytes. With no sixth counter the copy must be left out,
        // and the three stored counters must hold exactly 1, 0 and 500.
        EXPECT_EQ(lines.Counter("sc_bytes"), 500);
    }
}

TEST_F(TokenizeTest, TheRoamletTokenizer) {
    // Switches the context to the roamlet rules before any line is read. The cases below mirror
    // earlier tests and mostly show what these rules leave out.
    db.context->roamlet = 1;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> set;
        int result;
        const char* field;
        const char* value;
    };
    // The search category must equal the whole value here, so a list holding it gives no term. The
    // term keeps the raw byte \xFF instead of a replacement character, and mail.google.com is not
    // excluded. The year 2000 floor still holds.
    const Case kCases[] = {
        {"no authentication filter", {{"sc-status", "407"}}, TR_ENTRY, "sc_status", "407"},
        {"exception id still converted",
         {{"x-exception-id", "-"}, {"sc-filter-result", "X"}},
         TR_ENTRY,
         "sc_filter_result",
         "Allowed"},
        {"no unlicensed stripping",
         {{"cs-categories", "unlicensed;Sports"}},
         TR_ENTRY,
         "sc_filter_category",
         "unlicensed;Sports"},
        {"no network errors",
         {{"cs-categories", "none"}, {"sc-status", "503"}},
         TR_ENTRY,
         "sc_filter_category",
         "none"},
        {"ftp scheme",
         {{"cs-categories", "-"}, {"cs-uri-scheme", "ftp"}},
         TR_ENTRY,
         "sc_filter_category",
         "ftp"},
        {"exact search category",
         {{"cs-categories", "\"Search Engines/Portals\""},
          {"cs-host", "mail.google.com"},
          {"cs-uri-query", "?q=%FF"}},
         TR_ENTRY,
         "search_term",
         "\xFF"},
        {"search category in a list",
         {{"cs-categories", "\"Search Engines/Portals;News\""},
          {"cs-host", "www.google.com"},
          {"cs-uri-query", "?q=abc"}},
         TR_ENTRY,
         "search_term",
         "<null>"},
        {"time floor", {{"date", "1999-12-31"}}, TR_BAD_LINE, nullptr, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        W3CLine line;
        for (const auto& [column, value] : c.set) line.Set(column, value);
        ASSERT_EQ(One(line), c.result);
        if (c.field) {
            EXPECT_EQ(source->Value(c.field), c.value);
        }
        if (c.result == TR_ENTRY) {
            // The roamlet tokenizer leaves the entry's status at 0 even for lines with 407 or 503;
            // the code is found in the sc_status value alone.
            EXPECT_EQ(source->lines.entry->status, 0);
        }
    }
    W3CLine line;
    ASSERT_EQ(One(line.Set("s-action", "TCP_HIT")), TR_ENTRY);
    EXPECT_EQ(source->Counter("cache_bytes"), 0);
    // No filter-result mapping.
    ASSERT_EQ(One(W3CLine().Drop("x-exception-id").Set("sc-filter-result", "OBSERVED")), TR_ENTRY);
    // With neither an exception id nor the mapping, the written text is stored, where the ordinary
    // tokenizer would turn OBSERVED into Allowed.
    EXPECT_EQ(source->Value("sc_filter_result"), "OBSERVED");
    // No mandatory fields.
    ASSERT_EQ(One(W3CLine().Drop("c-ip").Drop("cs-host")), TR_ENTRY);
}

}  // namespace
