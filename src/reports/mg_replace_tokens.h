// "${name}" token replacement in report texts (export filter strings, the
// PDF's calculated-by and no-data texts).
#pragma once

#include <map>
#include <string>

// `text` with every "${name}" whose name is a key of `values` replaced by
// the key's value. A token whose name is not a key, or that is not closed
// by "}", loses its "$" and keeps its braces and name; a "$" with fewer than
// three characters after it is copied as it is.
std::string ReplaceTokens(const std::string& text, const std::map<std::string, std::string>& values);
