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

}  // namespace
