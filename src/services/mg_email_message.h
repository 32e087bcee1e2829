// The text of an e-mail as it goes after the server's 354: the header
// lines the client adds ("Sent: ", From, To, Cc, Message-ID), the caller's
// own header lines, the body, and with an attachment a two-part MIME
// message (the body as UTF-8 HTML, then the file: CSV raw, PDF in Base64,
// anything else as UTF-8 text). A text part that is not 7-bit text in
// lines of at most 998 octets travels quoted-printable, which every
// transport carries, and says so in its Content-Transfer-Encoding.
//
// Every line ends in CR LF and every line that begins with "." is
// dot-stuffed, so nothing inside the text can end DATA early; the caller
// writes ".\r\n" after it.
#pragma once

#include <string>

class Email;

// The MIME boundary between the body and the attachment.
inline constexpr char kEmailMimeBoundary[] = "==RazIdararoz-Boundary-Related";
// Size of the buffer the local host name of the Message-ID is fetched into.
constexpr size_t kEmailHostNameSize = 256;
// Chunk size of attachment reads.
constexpr size_t kEmailReadChunk = 16384;

// The whole text of `email` (sender, to and cc lists, message text,
// attachment), with the date and the Message-ID from the server clock.
// Recipients that IsSafeEmailAddress refuses are left out of the headers.
// Throws std::bad_alloc when memory runs out.
std::string ComposeEmailText(const Email& email);

// The whole content of the file, bytes unchanged; empty (journalled) when
// the file is missing, a directory, cannot be opened or memory runs out.
std::string ReadStringFromFile_Int(const char* path);

// Every LF becomes CR LF, then every CR CR becomes CR: LF and CR LF line
// ends both end up as CR LF.
std::string NormalizeEmailLineEnds(const std::string& text);
// Every bare CR, bare LF and CR LF becomes CR LF (for raw attachments,
// whose lines could otherwise hide a "." line from the dot-stuffing).
std::string CrlfLineEnds(const std::string& text);
// A text with CR LF line ends as it travels in a MIME part: unchanged,
// and "7bit", when every byte is 1..127, every CR begins a CR LF and no
// line is longer than 998 octets; else quoted-printable (RFC 2045: CR LF
// stays a line break, lines of at most 76 characters with soft breaks).
struct EmailTextPart {
    const char* encoding;
    std::string body;
};
EmailTextPart EncodeEmailTextPart(const std::string& crlfText);
// One more "." in front of every line (after LF, and at the start) that
// begins with ".".
std::string DotStuff(const std::string& text);
