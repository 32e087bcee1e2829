// Alert e-mails: composing resource alerts and notices, sending them to the
// alert recipients, and the test e-mail.
#include "services/mg_alert_email.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "services/mg_email_address.h"
#include "services/mg_send_email.h"
#include "settings/mg_cfg_node.h"

namespace {

// Builds plain-text alert mails in fixed-size buffers, piece by piece through Append, and hands
// them to SendEmail once the SMTP settings and recipients are known to be present. Resource alerts
// take a second step: their text is assembled as a printf format, checked against the figures'
// kinds and count, and only then formatted into the caller's buffer. Notices and the test mail are
// sent as plain text, so their percent signs stay single. The test run also records its start,
// stop and result word in the volatile settings tree, under that tree's lock.
constexpr double kGiB = 1073741824.0;
// Sizes of the pieces (terminator included).
constexpr size_t kUnavailableSize = 50;
constexpr size_t kHostSize = 201;
constexpr size_t kLineSize = 512;
constexpr size_t kLabelSize = 256;
constexpr size_t kSubjectSize = 1024;
constexpr size_t kTestTextSize = 1001;  // one language text of the test e-mail
// AppendFooter compares the host name with this text and then builds its link from the IP address
// instead.
constexpr char kUnresolvable[] = "(unresolvable)";

// Appends `piece` with the room left (size - 1 characters in all). With
// `forFormat` every "%" is doubled, and a pair that does not fit whole is
// left out, so that the text stays a format that prints the piece as it is.
void Append(char* text, size_t size, const char* piece, bool forFormat = false) {
    // strnlen stops at size, so a buffer without a terminator is not read past its end; the last
    // line of the function then terminates it at size - 1.
    size_t length = strnlen(text, size);
    for (const char* c = piece; *c && length + 1 < size; ++c) {
        if (forFormat && *c == '%') {
            // A doubled percent needs two characters plus the terminator. With size 10 and length
            // 8 only one character is free, so 8 + 2 >= 10 ends the append instead of leaving a
            // lone "%".
            if (length + 2 >= size) break;
            text[length++] = '%';
        }
        text[length++] = *c;
    }
    text[length < size ? length : size - 1] = '\0';
}

// The language text of `key`; false (buffer "") when there is none.
bool LanguageText(const char* key, char* buffer, size_t size) {
    // The returned string belongs to this function and is freed below. A text equal to its own key
    // counts as missing.
    char* text = GetLocalizedString(key);
    const bool found = text && strcmp(text, key) != 0;
    MgxString_Copy(buffer, size, found ? text : "");
    free(text);
    return found;
}

std::string Key(const char* prefix, const char* rest) { return std::string(prefix) + rest; }

// An empty type word would leave a key ending in a dot, so a fallback word takes its place.
const char* TypeWordOrUnknown(int type) {
    const char* word = AlertResourceTypeWord(type);
    return *word ? word : "unknown_resource";
}

// "(unavailable)" in the server language.
void Unavailable(char* buffer, size_t size) {
    // 48 bytes hold 47 characters; two parentheses and the terminator bring that to exactly
    // kUnavailableSize, 50.
    char text[kUnavailableSize - 2];  // room for the parentheses
    LanguageText("_server.alerts.unavailable", text, sizeof text);
    snprintf(buffer, size, "(%s)", text);
}

// The placeholder is kept beside the two values so that AppendFooter can tell a real host or
// address from one that was filled in.
struct HostInfo {
    char unavailable[kUnavailableSize];
    char host[kHostSize];
    char address[kHostSize];
};
HostInfo ReadHostInfo() {
    HostInfo info;
    Unavailable(info.unavailable, sizeof info.unavailable);
    // An empty result is replaced by the placeholder, here for the host and below for the address,
    // so the mail lines do not show a blank value.
    GetLocalHostname(info.host, sizeof info.host);
    if (!info.host[0]) MgxString_Copy(info.host, sizeof info.host, info.unavailable);
    GetLocalIpAddress(info.address, sizeof info.address);
    if (!info.address[0]) MgxString_Copy(info.address, sizeof info.address, info.unavailable);
    return info;
}

void AppendHostLines(char* text, size_t size, bool forFormat) {
    const HostInfo info = ReadHostInfo();
    char line[kLineSize];
    // The line is formatted first and its percent signs are doubled only on appending, so a "%" in
    // the host name is doubled exactly once.
    FormatLocalizedString(line, sizeof line, "_server.alerts.host_name", info.host);
    Append(text, size, line, forFormat);
    Append(text, size, "\n");
    FormatLocalizedString(line, sizeof line, "_server.alerts.ip_address", info.address);
    Append(text, size, line, forFormat);
    Append(text, size, "\n\n");
}

void AppendFooter(char* text, size_t size, bool forFormat) {
    const HostInfo info = ReadHostInfo();
    char line[kLineSize];
    FormatLocalizedString(line, sizeof line, "_server.alerts.version_format", GetProductName(),
                          GetVersionString(), GetBuildNumber());
    Append(text, size, line, forFormat);
    Append(text, size, "\n");
    Append(text, size, GetWindowsVersion(), forFormat);
    Append(text, size, "\n");
    // The date comes from the server's master clock, converted to local time, not from a separate
    // call to time().
    const time_t now = time_t(GlobalContext::GetMasterClock());
    struct tm local {};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as year 2025, month 1.
    FormatLocalizedString(line, sizeof line, "_server.alerts.date_format", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec);
    Append(text, size, line, forFormat);
    Append(text, size, "\n\n");
    // The host serves for the link only if it is neither the placeholder nor the unresolvable
    // marker; otherwise the address is used, and with neither the footer ends without a link.
    const bool hostUsable =
        strcmp(info.host, info.unavailable) != 0 && strcmp(info.host, kUnresolvable) != 0;
    const bool addressUsable = strcmp(info.address, info.unavailable) != 0;
    if (!hostUsable && !addressUsable) return;
    const int port = GlobalContext::GetPrimaryPort();
    // The port must be nonzero, so two ports that are both 0 do not count as a match and the link
    // stays http.
    const bool https = port != 0 && port == GlobalContext::GetHttpsPort();
    snprintf(line, sizeof line, "%s://%s:%u/\n\n", https ? "https" : "http",
             hostUsable ? info.host : info.address, unsigned(port));
    Append(text, size, line, forFormat);
}

// A text cut in the middle of a conversion ends before it.
void DropUnfinishedConversion(char* text) {
    for (char* c = text; *c; ++c) {
        if (*c != '%') continue;
        // A doubled percent is literal text. Both characters are skipped, or the second would be
        // taken for the start of a conversion.
        if (c[1] == '%') {
            ++c;
            continue;
        }
        // Flags, width, precision and length modifiers are passed over to reach the conversion
        // letter. In "Used %5." the scan meets the end of the text after "5.", so the cut falls at
        // the "%" and "Used " remains.
        const char* end = c + 1 + strspn(c + 1, "-+ #0123456789.hlLqjzt");
        if (*end == '\0') {
            *c = '\0';
            return;
        }
        // Scanning resumes after the conversion letter, since the loop's increment steps over it.
        c = const_cast<char*>(end);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format has been checked against the figures' kinds and count.
void FormatWithFigures(char* out, size_t size, const char* format, const AlertMailArguments& a) {
    // All five figures are passed whatever the count: the unused ones are zero, and printf ignores
    // arguments beyond those its format uses. The kind decides which array is read, because a
    // double and an unsigned are not interchangeable in a variable argument list.
    if (a.kind == LAK_DOUBLE)
        snprintf(out, size, format, a.doubles[0], a.doubles[1], a.doubles[2], a.doubles[3],
                 a.doubles[4]);
    else
        snprintf(out, size, format, a.unsigneds[0], a.unsigneds[1], a.unsigneds[2],
                 a.unsigneds[3], a.unsigneds[4]);
}
#pragma GCC diagnostic pop

// Whether the SMTP host name and sender are set (settings-tree lock taken).
void ReadSmtpSettings(bool* host, bool* sender) {
    *host = *sender = false;
    // Without a settings tree both flags stay false, which callers treat as a mail server that is
    // not configured.
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    std::string value;
    *host = root->GetChildValue(value, "preferences.smtp_server.primary.hostname", "") &&
            !value.empty();
    *sender = root->GetChildValue(value, "preferences.smtp_server.from", "") && !value.empty();
}

bool AnyRecipient(const AlertRecipients& r) { return r.to[0] || r.cc[0] || r.bc[0]; }

// The first address of the lists that could end a command or header early.
const char* UnsafeAddressList(const AlertRecipients& r) {
    // The result is the whole list holding the bad address, not the address itself. It points into
    // the recipients passed in, so it is valid only as long as they are.
    for (const char* list : {r.to, r.cc, r.bc})
        for (const std::string& address : SplitEmailAddressList(list))
            if (!IsSafeEmailAddress(address)) return list;
    return nullptr;
}

// Writes one child of the test's volatile node (volatile-tree lock taken).
template <typename Write>
void WriteTestState(Write write) {
    // Without a volatile tree the state is silently not written. The callback runs while the tree
    // lock is held, so values it writes in one call become visible together to readers that take
    // the lock.
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    if (CfgNode* node = root->FindPath(kAlertTestPath, true)) write(node);
}

// One language text of the test e-mail.
void AppendTestText(char* text, size_t size, const std::string& key) {
    char piece[kTestTextSize];
    CopyLocalizedString(key.c_str(), piece, sizeof piece);
    Append(text, size, piece);
}

void AppendTestResource(char* text, size_t size, const AlertSettings& s, int type) {
    const AlertResource& r = s.resources[type];
    AppendTestText(text, size, Key("_server.alerts.test.resource_label.", TypeWordOrUnknown(type)));
    char line[kTestTextSize];
    // The hard limit is listed before the soft one, and the pointer comparison below picks the
    // matching key part. A limit whose percentage is not above 0 gets the "zeroed" text instead of
    // figures.
    for (const AlertLimit* limit : {&r.hard, &r.soft}) {
        const char* which = limit == &r.hard ? "hard_limit" : "soft_limit";
        Append(text, size, "\n\t");
        if (limit->upperPercent > 0) {
            FormatLocalizedString(line, sizeof line,
                                  Key("_server.alerts.test.", which).append(".setting").c_str(),
                                  limit->upperPercent, limit->upperUnits / kGiB);
            Append(text, size, line);
        } else {
            AppendTestText(text, size, Key("_server.alerts.test.", which).append(".zeroed"));
        }
    }
    Append(text, size, "\n\t");
    // A total of 0 gives 0 percent instead of a division by zero; 3 GiB used of 12 GiB gives 25.
    const double percent = r.total > 0 ? r.used * 100 / r.total : 0;
    FormatLocalizedString(line, sizeof line, "_server.alerts.test.curr_usage.setting", percent,
                          r.used / kGiB, r.total / kGiB);
    Append(text, size, line);
    Append(text, size, "\n\n");
}

void AppendTestNotification(char* text, size_t size, const char* which, bool on) {
    // For the hard limit switched on, this yields "_server.alerts.test.hard_limit.enabled.", to
    // which "0" and "1" are added for the two lines.
    const std::string prefix = Key("_server.alerts.test.", which) + (on ? ".enabled." : ".disabled.");
    AppendTestText(text, size, prefix + "0");
    Append(text, size, "\n");
    AppendTestText(text, size, prefix + "1");
    Append(text, size, "\n\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

AlertMailArguments AlertMailArguments::Doubles(std::initializer_list<double> values) {
    AlertMailArguments a;
    a.kind = LAK_DOUBLE;
    // Values beyond the fifth are dropped, which keeps count within the arrays here and within the
    // kinds array of ComposeAlertEmail.
    for (double v : values)
        if (a.count < 5) a.doubles[a.count++] = v;
    return a;
}

AlertMailArguments AlertMailArguments::Unsigned(std::initializer_list<unsigned> values) {
    AlertMailArguments a;
    a.kind = LAK_INT;
    for (unsigned v : values)
        if (a.count < 5) a.unsigneds[a.count++] = v;
    return a;
}

int SendToAlertRecipients(const AlertRecipients& r, const char* text, bool sendNow) {
    bool host = false, sender = false;
    // The settings are read anew on each call, so a change to them applies to the next mail. Host,
    // sender, at least one recipient list and a nonempty text must all be there before SendEmail
    // is called.
    ReadSmtpSettings(&host, &sender);
    if (!AnyRecipient(r) || !host || !sender || !text || !*text) return 1;
    return SendEmail(r.to, r.cc, r.bc, text, sendNow, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
}

int SendAlertMessage(const char* text) {
    AlertRecipients recipients;
    // The recipients are copied into a local, so sending works on its own copy of the lists.
    CopyLiveAlertRecipients(&recipients);
    return SendToAlertRecipients(recipients, text, false);
}

int SendAlertEmail(const char* body, const char* subject1, const char* subject2) {
    char text[kAlertEmailSize] = "Subject: ";
    char subject[kSubjectSize];
    // Null subject parts, and a null body further down, are taken as empty text.
    FormatLocalizedString(subject, sizeof subject, "_server.alerts.subject", subject1 ? subject1 : "",
                          subject2 ? subject2 : "");
    Append(text, sizeof text, subject);
    Append(text, sizeof text, "\nImportance: High\n\n");
    // This text is sent as it stands and is never used as a format, so percent signs are not
    // doubled here or in the footer.
    AppendHostLines(text, sizeof text, false);
    Append(text, sizeof text, body ? body : "");
    Append(text, sizeof text, "\n\n");
    AppendFooter(text, sizeof text, false);
    AlertRecipients recipients;
    CopyLiveAlertRecipients(&recipients);
    return SendToAlertRecipients(recipients, text, false);
}

// ---------------------------------------------------------------------------
// Composing
// ---------------------------------------------------------------------------

const char* AlertLimitTextKey(int type, int severity, char* buffer, size_t size) {
    // Any severity other than ASV_HARD selects the soft limit texts.
    snprintf(buffer, size, "%s%s",
             severity == ASV_HARD ? "_server.alerts.hard_limit." : "_server.alerts.soft_limit.",
             TypeWordOrUnknown(type));
    return buffer;
}

void AppendAlertHostLines(char* text, size_t size) { AppendHostLines(text, size, true); }
void AppendAlertFooter(char* text, size_t size) { AppendFooter(text, size, true); }

int ComposeAlertEmail(char* out, size_t size, int type, int severity, int lines,
                      const AlertMailArguments& args) {
    // The buffer holds a printf format until the last step. Anything appended that is not a body
    // line must have its percent signs doubled, or it would consume figures meant for the body.
    char text[kAlertEmailSize] = "Subject: ";
    char resource[kLabelSize], label[kLabelSize], subject[kLabelSize];
    CopyLocalizedString(Key("_server.alerts.resources.", TypeWordOrUnknown(type)).c_str(), resource,
                        sizeof resource);
    CopyLocalizedString(severity == ASV_HARD ? "_server.alerts.hard_limit.resource_label"
                                             : "_server.alerts.soft_limit.resource_label",
                        label, sizeof label);
    FormatLocalizedString(subject, sizeof subject, "_server.alerts.subject", resource, label);
    Append(text, sizeof text, subject, true);
    Append(text, sizeof text, "\nImportance: High\n\n");
    AppendAlertHostLines(text, sizeof text);
    char prefix[kLabelSize];
    AlertLimitTextKey(type, severity, prefix, sizeof prefix);
    // It is checked before the footer is added, so a mismatch can be journalled as a fault of the
    // language texts under their key prefix.
    std::string body;  // the body lines alone: the only format in the text
    for (int i = 0; i < lines; ++i) {
        char key[kLabelSize + 16], line[kAlertEmailSize];
        snprintf(key, sizeof key, "%s.%d", prefix, i);
        // Leaving here keeps the caller's buffer as it was; ComposeMemoryAlertEmail relies on that
        // for its fallback text.
        if (!LanguageText(key, line, sizeof line)) return 2;
        // A line cut to its buffer loses a conversion it no longer holds
        // whole; a line that ends in one as written does not fit.
        if (strlen(line) == sizeof line - 1) DropUnfinishedConversion(line);
        body += line;
        // Body lines are appended without doubling, so that their conversions survive to take the
        // figures.
        Append(text, sizeof text, line);
        Append(text, sizeof text, "\n");
    }
    // LocalizedFormatMatches wants one kind per argument; the figures of one alert all share the
    // same kind.
    LocalizedArgKind kinds[5];
    for (size_t i = 0; i < args.count; ++i) kinds[i] = args.kind;
    if (!LocalizedFormatMatches(body.c_str(), kinds, args.count)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT,
                "The language texts of '%s' do not fit the figures of the alert", prefix);
        return 2;
    }
    Append(text, sizeof text, "\n");
    AppendAlertFooter(text, sizeof text);
    // Append may have cut a body line at the end of the full buffer, inside a conversion; that
    // remnant must go before the text is used as a format.
    DropUnfinishedConversion(text);
    // A cut can only drop conversions, never add one; checked again all the
    // same, since the whole text is the format.
    if (!LocalizedFormatMatches(text, kinds, args.count)) return 2;
    FormatWithFigures(out, size, text, args);
    return 0;
}

char* ComposeMemoryAlertEmail(char* out, size_t size, const AlertEvent& t) {
    if (size == 0) return out;
    // The fallback is written first. ComposeAlertEmail overwrites it only on success, so its
    // result code need not be looked at.
    MgxString_Copy(out, size, "[unknown format]");
    // Line numbers start at 0, so a hard limit needs the texts ".0" to ".2" and a soft one ".0"
    // and ".1".
    const int lines = t.severity == ASV_HARD ? 3 : 2;
    const double total = double(t.total);
    const auto percent = [total](uint64_t value) { return total > 0 ? double(value) * 100 / total : 0; };
    AlertMailArguments args;
    // The order of the figures must match the placeholders in the language texts. With a 16 GiB
    // total, a 12 GiB threshold and 13 GiB in use, the absolute form passes 12, 13, 16; the other
    // passes 75, 12, 81.25, 13, 16.
    if (t.format == ADF_ABSOLUTE)
        args = AlertMailArguments::Doubles(
            {double(t.threshold) / kGiB, double(t.current) / kGiB, total / kGiB});
    else
        args = AlertMailArguments::Doubles({percent(t.threshold), double(t.threshold) / kGiB,
                                            percent(t.current), double(t.current) / kGiB,
                                            total / kGiB});
    if (size > 1) ComposeAlertEmail(out, size - 1, t.type, t.severity, lines, args);
    out[size - 1] = '\0';
    return out;
}

// ---------------------------------------------------------------------------
// The test e-mail
// ---------------------------------------------------------------------------

void SendAlertTestEmail(const AlertSettings& settings, const char* text, char* result, size_t size,
                        CfgNode* node) {
    // Failure is the starting value, so a refused address list, an error code from sending and a
    // caught exception all end with this word.
    const char* word = kAlertTestSendFailed;
    bool host = false, sender = false;
    ReadSmtpSettings(&host, &sender);
    AlertRecipients r;
    MgxString_Copy(r.to, sizeof r.to, settings.to);
    MgxString_Copy(r.cc, sizeof r.cc, settings.cc);
    MgxString_Copy(r.bc, sizeof r.bc, settings.bc);
    // A given node replaces the lists copied from the settings; the default passed for each child
    // is empty, not the stored list.
    if (node) {
        node->GetChildValue(r.to, sizeof r.to, "to", "");
        node->GetChildValue(r.cc, sizeof r.cc, "cc", "");
        node->GetChildValue(r.bc, sizeof r.bc, "bc", "");
    }
    // The checks run in a fixed order and the first that fails names the result, so with both host
    // and recipients missing the answer is the missing host name.
    if (!host) {
        word = kAlertTestNoHostname;
    } else if (!sender) {
        word = kAlertTestNoFromAddress;
    } else if (!AnyRecipient(r)) {
        word = kAlertTestNoRecipients;
    } else if (const char* list = UnsafeAddressList(r)) {
        // Sent, such an address would add commands, headers or recipients.
        std::string shown(list);
        // Control characters become spaces so that a line break in an address cannot split the
        // journal entry. The unsigned cast keeps bytes from 0x80 up, as in UTF-8, from comparing
        // as negative and being blanked.
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "Refused to send the test alert e-mail to the address list '%s'", shown.c_str());
    } else {
        // A standard exception from sending must not escape, or RunAlertTestEmail would skip
        // writing the stop time and result and deleting the node.
        try {
            if (SendToAlertRecipients(r, text, true) == 0) word = kAlertTestSendSucceeded;
        } catch (const std::exception&) {
        }
    }
    if (result && size > 0) MgxString_Copy(result, size, word);
}

bool RunAlertTestEmail(CfgNode** node) {
    // The start time is written before composing and sending, in a separate locked step, so the
    // tree lock taken here is not held while the mail goes out.
    WriteTestState([](CfgNode* test) {
        test->SetChildValue_time_Formatted("start_time", GlobalContext::GetMasterClock());
    });
    const AlertSettings& live = LiveAlertSettings();
    char text[kAlertTestEmailSize] = "Subject: ";
    AppendTestText(text, sizeof text, "_server.alerts.test.subject");
    Append(text, sizeof text, "\nImportance: High\n\n");
    AppendTestText(text, sizeof text, "_server.alerts.test.message_begin.0");
    Append(text, sizeof text, "\n");
    AppendTestText(text, sizeof text, "_server.alerts.test.message_begin.1");
    Append(text, sizeof text, "\n\n");
    AppendHostLines(text, sizeof text, false);
    AppendTestNotification(text, sizeof text, "hard_limit", live.raiseHardNotification);
    AppendTestNotification(text, sizeof text, "soft_limit", live.raiseSoftNotification);
    AppendTestResource(text, sizeof text, live, ART_DISK_STORAGE);
    AppendTestResource(text, sizeof text, live, ART_PHYSICAL_MEMORY);
    AppendFooter(text, sizeof text, false);
    AppendTestText(text, sizeof text, "_server.alerts.test.message_end");

    char result[kAlertTestResultSize];
    // The node may be absent or null; the recipients then come from the live settings.
    SendAlertTestEmail(live, text, result, sizeof result, node ? *node : nullptr);
    WriteTestState([&result](CfgNode* test) {
        test->SetChildValue_time_Formatted("stop_time", GlobalContext::GetMasterClock());
        test->SetChildValue("result", result);
    });
    // The node is deleted only now because SendAlertTestEmail reads the recipients from it.
    if (node) CfgNode::DeleteNode(node);
    return true;
}
