// E-mail addresses as the SMTP client writes them into commands
// ("MAIL FROM:<...>", "RCPT TO:<...>") and headers (From, To, Cc).
#pragma once

#include <string>
#include <vector>

// False for an address holding CR, LF, NUL, "<" or ">": written into a
// command or header it would end the line or the angle brackets early and
// let whoever chose the address add commands, headers or recipients.
bool IsSafeEmailAddress(const std::string& address);

// The list cut at every ",", pieces as they stand (",," gives an empty
// piece; an empty list gives one empty piece).
std::vector<std::string> SplitEmailAddressList(const std::string& list);

// The list with the pieces IsSafeEmailAddress refuses left out, joined by
// ","; empty when none is left.
std::string SafeEmailAddressList(const std::string& list);
