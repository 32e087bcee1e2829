// Reading the explicit proxy settings into their record.
#include "services/mg_explicit_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/settings_root_support.h"

namespace {

TEST(ExplicitProxy, ReadsTheSettingsCutToTheirBuffers) {
    SettingsRoot root;
    ExplicitProxySettings proxy;
    ReadExplicitProxySettings(&proxy);  // no node: all defaults
    EXPECT_FALSE(proxy.enabled);
    EXPECT_STREQ(proxy.ip, "");
    ReadExplicitProxySettings(nullptr);  // tolerated

    CfgNode* http = root.Settings()->FindPath("preferences.explicit_proxy.http", true);
    ASSERT_TRUE(http->SetChildValue("ip", std::string(40, '1').c_str()));
    ASSERT_TRUE(http->SetChildValue("port", "3128"));
    ASSERT_TRUE(http->SetChildValue("username", "proxy user"));
    ASSERT_TRUE(http->SetChildValue("password", "0a1b2c3"));
    ReadExplicitProxySettings(&proxy);
    EXPECT_FALSE(proxy.enabled);  // "enabled" missing: off, whatever else is set
    EXPECT_EQ(std::string(proxy.ip), std::string(31, '1'));
    EXPECT_STREQ(proxy.port, "3128");
    EXPECT_STREQ(proxy.username, "proxy user");
    EXPECT_STREQ(proxy.password, "0a1b2c3");  // still encoded

    ASSERT_TRUE(http->SetChildValue("enabled", "true"));
    ReadExplicitProxySettings(&proxy);
    EXPECT_TRUE(proxy.enabled);
}

// The transfer hands "ip:port" to libcurl as the proxy's address: a value
// that would change where that address points reads as empty (libcurl then
// refuses the address rather than going elsewhere).
TEST(ExplicitProxy, AnIpOrPortThatWouldChangeTheAddressReadsAsEmpty) {
    struct Case {
        const char* ip;
        const char* port;
        const char* expectedIp;
        const char* expectedPort;
    };
    const Case kCases[] = {
        {"proxy.example.com", "3128", "proxy.example.com", "3128"},
        {"10.0.0.1", "8080", "10.0.0.1", "8080"},
        {"[fe80::1]", "3128", "[fe80::1]", "3128"},
        {"my_proxy-2", "", "my_proxy-2", ""},
        {"user:pw@evil.example", "3128", "", "3128"},
        {"evil.example/x?", "3128", "", "3128"},
        {"evil.example#", "3128", "", "3128"},
        {"http://evil.example", "3128", "", "3128"},
        {"fe80::1", "3128", "", "3128"},  // bare IPv6: the port would be read as part of it
        {"[fe80::1", "3128", "", "3128"},
        {"proxy\r\nHost: x", "3128", "", "3128"},
        {"proxy.example.com", "3128@evil.example", "proxy.example.com", ""},
        {"proxy.example.com", "80/x", "proxy.example.com", ""},
        {"proxy.example.com", " 3128", "proxy.example.com", ""},
        {"proxy.example.com", "-1", "proxy.example.com", ""},
    };
    SettingsRoot root;
    CfgNode* http = root.Settings()->FindPath("preferences.explicit_proxy.http", true);
    ASSERT_TRUE(http->SetChildValue("enabled", "true"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.ip) + " : " + c.port);
        ASSERT_TRUE(http->SetChildValue("ip", c.ip));
        ASSERT_TRUE(http->SetChildValue("port", c.port));
        ExplicitProxySettings proxy;
        ReadExplicitProxySettings(&proxy);
        EXPECT_TRUE(proxy.enabled);
        EXPECT_STREQ(proxy.ip, c.expectedIp);
        EXPECT_STREQ(proxy.port, c.expectedPort);
    }
}

}  // namespace
