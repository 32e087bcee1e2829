// Reading the update server's answer: whether it looks like update
// information, its tokens, and how an offered version compares with ours.
#pragma once

#include <string>
#include <vector>

// The texts an answer must hold anywhere to count as update information.
constexpr const char* kUpdateVersionKey = "version=";
constexpr const char* kUpdateUrlKey = "url=";
constexpr const char* kUpdateProductWord = "velmora";

// True when the answer holds all three texts above.
bool LooksLikeUpdateReply(const std::string& reply);

// The answer's tokens: every line ("\n"; each cut at its first "\r") split
// at each "=", blank and tab, empty tokens dropped, all lines' tokens in
// order. The offered version is token 2 and the location token 4 (counted
// from 1), as in "version=9.1.0.0\nurl=https://...".
std::vector<std::string> TokenizeUpdateReply(const std::string& reply);

// Compares dotted versions component by component: two numeric components
// as numbers (9.10 is newer than 9.9), others as texts; a missing
// component counts as "0". Negative, 0 or positive as a is older, equal to
// or newer than b.
int CompareVersions(const std::string& a, const std::string& b);

// True for a version text: a digit first, then digits, letters, "." and
// "-" (at most 64 characters). Anything else offered is never newer.
bool IsVersionText(const std::string& text);

// True for an "http://" or "https://" URL (scheme in any case) with a host
// and no blank or control byte: the browser shows the location as a link.
bool IsWebUrl(const std::string& text);
