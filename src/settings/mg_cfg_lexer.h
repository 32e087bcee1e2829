// The line-level pieces of the settings text format: the line splitter, the
// token reader, and the rules that decide how a name or a value is written so
// that it reads back as it was. The tree reader and writer (mg_cfg_text) and
// the schema reader (mg_cfg_schema) are built on these.
//
// Format, one node per line:
//   name = "value"          a node without children
//   name = {                a node with children, up to the matching
//   } # name                close line; "#" starts a comment
//   name =\ "escaped"       a value that could not be written verbatim (see
//                           EscapeCfgValue); only values that would not read
//                           back verbatim are ever written this way
// A name with a blank, a "#" or a backslash + double quote in it is written
// between double quotes; nothing inside a name is escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// "No position": a token ended at the end of its line.
constexpr size_t kCfgNoPosition = std::string::npos;

// The separator of a verbatim value and of an opening line.
constexpr const char* kCfgSeparator = "=";
// The separator that announces an escaped value.
constexpr const char* kCfgEscapedSeparator = "=\\";

// A blank: a byte below 0x80 for which isspace holds in the C locale. Bytes
// of 0x80 and above are never blanks, so UTF-8 text passes untouched.
bool IsCfgBlank(unsigned char c);

// Splits the NUL-terminated text (text[length] must be NUL; the text ends at
// its first NUL) at line feeds into trimmed lines (leading and trailing
// blanks removed, so CR LF reads like LF). With keepAll every line is kept
// (blank and comment lines too, so line numbers count every line from 1);
// otherwise empty lines and lines beginning with "#" are dropped. A final
// line feed yields no extra line; an empty text yields none.
// False, lines untouched, when text is null or text[length] is not NUL, or
// when memory runs out (journalled "Out of memory").
bool ConvertCstringToLineVector(const char* text, size_t length, std::vector<std::string>& lines,
                                bool keepAll);

// Reads one token of a trimmed line from position start (kCfgNoPosition
// counts as the end of the line). Blanks are skipped; the end of the line or
// a "#" sets *endOfLine and returns false. With quotesAllowed a token that
// begins with a double quote runs to the next double quote preceded by an
// even number (0, 2, ...) of backslashes, which must be followed by a blank
// or the end of the line; *quoted is set and the token is the text between
// the quotes, unchanged. Otherwise the token runs up to the next blank or
// "#". *next is the position after the token, kCfgNoPosition at the end.
// False without *endOfLine when a quoted token has no closing quote or is
// followed directly by something other than a blank.
bool ExtractLineToken(const std::string& line, size_t start, bool quotesAllowed,
                      std::string& token, size_t& next, bool& quoted, bool& endOfLine);

// True when `text`, written between double quotes, is read back by
// ExtractLineToken as itself: no line feed or NUL, every double quote
// preceded by an odd number of backslashes, and no odd run of backslashes at
// the end.
bool CfgQuotedTextReadsBack(std::string_view text);

// Values. A value that reads back verbatim is written verbatim; any other
// value is written escaped after kCfgEscapedSeparator: backslash, double
// quote and line feed become \\, \" and \n. The escaped text always reads
// back verbatim, and UnescapeCfgValue turns it into the value again. (A NUL
// byte cannot be held in a value: values are set as C text.)
bool CfgValueNeedsEscape(std::string_view value);
std::string EscapeCfgValue(std::string_view value);
// False (out unspecified) on a backslash followed by anything but one of the
// three escape letters, or at the end of the text.
bool UnescapeCfgValue(std::string_view escaped, std::string& out);

// Names. The writer quotes a name that holds a blank or a "#", or that is at
// least two bytes long and holds a backslash followed by a double quote.
bool CfgNameNeedsQuotes(std::string_view name);
// True when a node of this name can be written and read back with the same
// name: not empty, no line feed or NUL, and its written form (bare or quoted)
// reads back as the name. A name that begins with a double quote, or a
// quoted name holding a double quote preceded by an even number of
// backslashes, cannot. Node creation and renames refuse other names.
bool IsWritableNodeName(std::string_view name);
bool IsWritableNodeName(const char* name);
