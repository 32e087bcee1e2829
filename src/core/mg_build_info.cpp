// Build and host information.
#include "core/mg_build_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"

const char* GetProductName() {
    return MG_PRODUCT_NAME;
}
const char* GetVersionString() {
    return MG_VERSION_STRING;
}
const char* GetBuildNumber() {
    return MG_BUILD_NUMBER;
}
const char* GetRightsNotice() {
    return MG_RIGHTS_NOTICE;
}
const char* GetLibraryNotice() {
    return MG_LIBRARY_NOTICE;
}

// ---------------------------------------------------------------------------
// Operating-system name
// ---------------------------------------------------------------------------

namespace {

// The value of KEY= in an os-release file, quotes removed; "" when absent.
std::string OsReleaseValue(const char* path, const char* key) {
    // The "e" flag closes the descriptor on exec, so a child process started meanwhile does not
    // inherit it. A null path is treated like a file that cannot be opened.
    FILE* f = path ? fopen(path, "re") : nullptr;
    if (!f) return "";
    std::string result;
    size_t keyLength = strlen(key);
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // The "=" must follow the key directly, so the key "VERSION" would not match a
        // "VERSION_ID=" line. Because the comparison starts at the beginning of the line, "NAME"
        // does not match "PRETTY_NAME=" either. Reading line[keyLength] stays in bounds, since
        // equal prefixes mean the line has at least that many characters before its NUL.
        if (strncmp(line, key, keyLength) != 0 || line[keyLength] != '=') continue;
        std::string value(line + keyLength + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        // Only a matching pair is removed. The size check keeps a value that is a single quote
        // character from counting as both its own opening and closing quote.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        result = value;
        break;
    }
    fclose(f);
    return result;
}

// Stays null until g_osNameBuffer holds the complete name; after that neither changes, so readers
// need no lock.
std::atomic<const char*> g_osName{nullptr};
char g_osNameBuffer[MG_OS_VERSION_BUFFER_SIZE];

}  // namespace

bool ComposeOsVersionName(const char* osReleasePath, const struct utsname* uts, char* buffer,
                          size_t size) {
    if (!buffer || size == 0) return false;
    std::string distribution = OsReleaseValue(osReleasePath, "PRETTY_NAME");
    // Without a PRETTY_NAME the text is put together from two keys: NAME "Debian GNU/Linux" and
    // VERSION_ID "12" give "Debian GNU/Linux 12". A version without a name is dropped.
    if (distribution.empty()) {
        distribution = OsReleaseValue(osReleasePath, "NAME");
        std::string version = OsReleaseValue(osReleasePath, "VERSION_ID");
        if (!distribution.empty() && !version.empty()) distribution += " " + version;
    }
    std::string kernel;
    if (uts && uts->sysname[0]) {
        kernel = uts->sysname;
        if (uts->release[0]) kernel += std::string(" ") + uts->release;
        if (uts->machine[0]) kernel += std::string(" ") + uts->machine;
    }
    std::string name = distribution;
    // The separator is added only between two non-empty parts, so a missing distribution or kernel
    // leaves no stray comma.
    if (!name.empty() && !kernel.empty()) name += ", ";
    name += kernel;
    MgxString_Copy(buffer, size, name.c_str());
    return !name.empty();
}

const char* GetWindowsVersion_Internal() {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished bytes of the buffer.
    if (const char* cached = g_osName.load(std::memory_order_acquire)) return cached;
    // Racing first calls may both get here: the name is built in a local
    // buffer and published once, complete, by the first to finish.
    static std::atomic_flag published = ATOMIC_FLAG_INIT;
    char local[MG_OS_VERSION_BUFFER_SIZE];
    struct utsname uts;
    bool haveUname = uname(&uts) == 0;
    // When neither file can be read, OsReleaseValue returns "" and the name consists of the kernel
    // part alone.
    const char* osRelease =
        access("/etc/os-release", R_OK) == 0 ? "/etc/os-release" : "/usr/lib/os-release";
    if (!ComposeOsVersionName(osRelease, haveUname ? &uts : nullptr, local, sizeof local)) {
        MgxString_Copy(local, sizeof local,
                       "Unknown Operating System Version (no info retrieved -- uname failed)");
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "%s", local);
    }
    // test_and_set returns false to exactly one thread, which alone writes the shared buffer. The
    // copy must come before the store, or others could read a half-written name.
    if (!published.test_and_set(std::memory_order_acq_rel)) {
        memcpy(g_osNameBuffer, local, sizeof local);
        g_osName.store(g_osNameBuffer, std::memory_order_release);
    }
    // A racer that lost waits for the winner's pointer.
    const char* name;
    while (!(name = g_osName.load(std::memory_order_acquire))) MgxThread_Yield();
    return name;
}

const char* GetWindowsVersion() {
    return GetWindowsVersion_Internal();
}

// ---------------------------------------------------------------------------
// Host name and address
// ---------------------------------------------------------------------------

namespace {

int SystemGetHostName(char* name, size_t size) {
    return gethostname(name, size);
}

// The members are initialised by position, so this order must match the fields of HostInfoSource.
const HostInfoSource kSystemSource = {SystemGetHostName, getaddrinfo, freeaddrinfo, getifaddrs,
                                      freeifaddrs};
std::atomic<const HostInfoSource*> g_source{&kSystemSource};

}  // namespace

void SetHostInfoSourceForTest(const HostInfoSource* source) {
    g_source.store(source ? source : &kSystemSource);
}

char* GetLocalHostname(char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    // Loaded once per call, so the address list is released by the same source that allocated it,
    // even if the source is replaced meanwhile.
    const HostInfoSource* source = g_source.load();
    char name[MG_HOSTNAME_BUFFER_SIZE];
    int rc = source->getHostName(name, sizeof name);
    if (rc != 0) {
        // Saved first, before another call can change errno.
        int error = errno;
        char text[256];
        JOURNAL(JL_NOR, JS_ERRO, JC_UTILI, "gethostname returned %d (%s)", rc,
                strerror_r(error, text, sizeof text));
    } else {
        // gethostname may leave a truncated name without a terminator.
        name[sizeof name - 1] = '\0';
        if (name[0] != '\0') {
            addrinfo hints{};
            // Either IPv4 or IPv6 will do: the addresses are not used, only the fact that the name
            // resolves.
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* result = nullptr;
            if (source->getAddrInfo(name, nullptr, &hints, &result) == 0 && result) {
                source->freeAddrInfo(result);
                MgxString_Copy(buffer, size, name);
                return buffer;
            }
            JOURNAL(JL_NOR, JS_ERRO, JC_UTILI, "gethostbyname returned null");
        }
    }
    // Reached when the name cannot be read, is empty or does not resolve; an empty name gets here
    // without a journal entry.
    MgxString_Copy(buffer, size, MG_UNRESOLVABLE_HOSTNAME);
    return buffer;
}

std::vector<std::string> GetLocalIpAddresses() {
    std::vector<std::string> addresses;
    const HostInfoSource* source = g_source.load();
    ifaddrs* list = nullptr;
    if (source->getIfAddrs(&list) != 0) return addresses;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read through it.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address, text, sizeof text)) addresses.emplace_back(text);
    }
    source->freeIfAddrs(list);
    return addresses;
}

char* GetLocalIpAddress(char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    const std::vector<std::string> addresses = GetLocalIpAddresses();
    MgxString_Copy(buffer, size,
                   addresses.empty() ? MG_FALLBACK_IP_ADDRESS : addresses.front().c_str());
    return buffer;
}
