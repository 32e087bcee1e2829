// Alert e-mails: resource alerts when a limit is raised or cleared, notices
// of other components (a ready text, or a body with a two-part subject),
// and the test e-mail an administrator asks for in the browser. Every text
// a reader sees comes from the server language's `_server.alerts.` strings.
//
// Texts handed to SendEmail are header lines ("Subject: ...",
// "Importance: High"), an empty line and the body, with LF line ends.
//
// A resource alert's body lines are the only language texts used as a
// printf format (their placeholders take the measurement figures); every
// other piece (host name, system name, subject, footer) is put in with its
// "%" doubled, and body lines whose conversions do not fit the figures they
// get count as missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/mg_language.h"
#include "services/mg_alert_event.h"
#include "services/mg_alert_settings.h"

// Sizes of the composed texts (terminator included).
constexpr size_t kAlertEmailSize = 2048;
constexpr size_t kAlertTestEmailSize = 4000;
constexpr size_t kAlertTestResultSize = 100;

// Result words of the test e-mail.
inline constexpr char kAlertTestNoHostname[] = "no_hostname";
inline constexpr char kAlertTestNoFromAddress[] = "no_from_address";
inline constexpr char kAlertTestNoRecipients[] = "no_recipients";
inline constexpr char kAlertTestSendFailed[] = "send_failed";
inline constexpr char kAlertTestSendSucceeded[] = "send_succeeded";
// Where the test e-mail's state lives in the volatile tree.
inline constexpr char kAlertTestPath[] = "preferences.alert_settings.email.test";

// The figures a resource alert's body lines take, in order: doubles for
// memory and disk alerts, unsigned for descriptor alerts (at most five).
struct AlertMailArguments {
    LocalizedArgKind kind = LAK_DOUBLE;
    size_t count = 0;
    double doubles[5] = {};
    unsigned unsigneds[5] = {};

    static AlertMailArguments Doubles(std::initializer_list<double> values);
    static AlertMailArguments Unsigned(std::initializer_list<unsigned> values);
};

// Sends `text` to the recipients (SendEmail; queued unless sendNow). 1
// without sending when every recipient text is empty, the SMTP host name or
// sender setting is missing, or the text is empty; else SendEmail's result.
int SendToAlertRecipients(const AlertRecipients& recipients, const char* text, bool sendNow);
// A ready text (header lines included) queued to the alert recipients.
int SendAlertMessage(const char* text);
// `body` framed as an alert (subject of two parts, host lines, footer) and
// queued to the alert recipients; SendEmail's result, or 1.
int SendAlertEmail(const char* body, const char* subject1, const char* subject2);

// The key prefix of a resource alert's body lines
// ("_server.alerts.hard_limit.disk_storage").
const char* AlertLimitTextKey(int type, int severity, char* buffer, size_t size);
// Appends the host name and address lines / the version, system, date and
// link lines to `text` (at most size - 1 characters in all), with every "%"
// doubled, since the whole text is used as a format afterwards.
void AppendAlertHostLines(char* text, size_t size);
void AppendAlertFooter(char* text, size_t size);
// Composes a resource alert into `out` (cut to size - 1): subject, host
// lines, `lines` body lines of the type and severity, footer, formatted
// with the figures. 0; 2 when a body line has no text or does not fit the
// figures (`out` is then left as it was).
int ComposeAlertEmail(char* out, size_t size, int type, int severity, int lines,
                      const AlertMailArguments& args);
// The resource alert of a memory-style trigger ("[unknown format]" when it
// cannot be composed); returns out.
char* ComposeMemoryAlertEmail(char* out, size_t size, const AlertEvent& trigger);

// The test e-mail command (alert task): writes start_time, composes and
// sends the test text at once, writes stop_time and result, destroys *node
// and nulls it. Returns true.
bool RunAlertTestEmail(CfgNode** node);
// Sends the test text: to the recipients of `node` when given (children
// to, cc, bc), else those of the settings. The result word goes into
// `result` (cut to size - 1). An address holding CR, LF, NUL, "<" or ">"
// sends nothing and gives "send_failed" (journalled).
void SendAlertTestEmail(const AlertSettings& settings, const char* text, char* result, size_t size,
                        CfgNode* node);
