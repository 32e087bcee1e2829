// Build and host information: who and where the server is. The build texts
// feed the journal banners, --version, alert e-mails, the heartbeat, the web
// server's version replies, the SMTP greeting and the upgrade engine's
// version comparison; the host texts feed the audit log and alert footers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct addrinfo;
struct ifaddrs;
struct utsname;

// Build identity. The version is four decimal numbers joined by "."; the
// upgrade engine compares it with preferences.version.
constexpr const char* MG_PRODUCT_NAME = "Velmora Tallyvane";
constexpr const char* MG_VERSION_STRING = "1.0.0.0";
constexpr const char* MG_BUILD_NUMBER = "1";
constexpr const char* MG_RIGHTS_NOTICE = "Copyright (c) Velmora. All rights reserved.";
// Ends with the words that introduce where the licence is; callers append
// MG_LIBRARY_NOTICE_LOCATION (or another copy's location).
constexpr const char* MG_LIBRARY_NOTICE =
    "This program includes libidn, which is licensed under the GNU Lesser General Public "
    "License, version 2.1. A copy of the license is available at ";
constexpr const char* MG_LIBRARY_NOTICE_LOCATION =
    "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html";

// Fallbacks of the host functions.
constexpr const char* MG_UNRESOLVABLE_HOSTNAME = "(unresolvable)";
constexpr const char* MG_FALLBACK_IP_ADDRESS = "127.0.0.1";
// Host names are read into a buffer of this size.
constexpr size_t MG_HOSTNAME_BUFFER_SIZE = 999;
// The operating-system name is kept in a process-wide buffer of this size.
constexpr size_t MG_OS_VERSION_BUFFER_SIZE = 256;

// Constant texts; the caller must not free them.
const char* GetProductName();
const char* GetVersionString();
const char* GetBuildNumber();
const char* GetRightsNotice();
const char* GetLibraryNotice();

// The name of the running operating system, such as "Debian GNU/Linux 12
// (bookworm), Linux 6.1.0-18-amd64 x86_64": the PRETTY_NAME of os-release
// and the kernel from uname. Computed once; every call returns the same
// pointer, never null, never freed. GetWindowsVersion keeps the name the
// callers know it by.
const char* GetWindowsVersion();
const char* GetWindowsVersion_Internal();
// Builds that name from an os-release file (null: none) and a uname record
// (null: none) into buffer, cut to size - 1. False when neither gives
// anything; buffer is then "".
bool ComposeOsVersionName(const char* osReleasePath, const struct utsname* uts, char* buffer,
                          size_t size);

// The machine's host name when it resolves, else "(unresolvable)"
// (journalled when the name cannot be read or does not resolve). At most
// size - 1 characters, always terminated; returns buffer.
char* GetLocalHostname(char* buffer, size_t size);
// The first IPv4 address of an interface that is up and not loopback, in
// dotted form, else "127.0.0.1". (The host name maps to 127.0.1.1 here, so
// it is not asked.) At most size - 1 characters, always terminated.
char* GetLocalIpAddress(char* buffer, size_t size);
// Every IPv4 address of an interface that is up and not loopback, in dotted
// form, in the system's interface order; empty when there is none.
std::vector<std::string> GetLocalIpAddresses();

// Where the host functions ask the system; tests replace it. Null restores
// the system's own calls.
struct HostInfoSource {
    int (*getHostName)(char* name, size_t size);
    int (*getAddrInfo)(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result);
    void (*freeAddrInfo)(struct addrinfo* result);
    int (*getIfAddrs)(struct ifaddrs** result);
    void (*freeIfAddrs)(struct ifaddrs* list);
};
void SetHostInfoSourceForTest(const HostInfoSource* source);
