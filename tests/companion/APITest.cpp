/*
 * Checks how the companion API derives its WebSocket base from a configured URL, and which version
 * string it reports.
 */
#include "base/AppInfo.h"
#include "companion/API.h"
#include "support/ToviTest.h"

using namespace tovi;

class APITest : public test::ToviTest {};

TEST_F(APITest, WebSocketBaseFollowsTheCompanionURL) {
    const QList<std::pair<QString, QString>> cases{
        {"https://companion.example.test/v3", "wss://companion.example.test/v3/ws"},
        {"https://127.0.0.1:8443/v3", "wss://127.0.0.1:8443/v3/ws"},
        {"https://host.test", "wss://host.test/v3/ws"},
        {"http://host.test/v3", ""}, // never in the clear
        {"", ""},
        {"not a url", ""},
    };
    // An https base becomes wss with "/ws" appended, and a host without a path gets "/v3" first;
    // the other inputs give an empty string.
    for (const auto &[base, ws] : cases)
        EXPECT_EQ(API::wsBaseURLFor(base), ws) << base.toStdString();
}

TEST_F(APITest, TheSettingOverridesTheBuildDefault) {
    // Has to be set before the first API::shared() call in this test, because the instance keeps
    // the URL it read.
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companion), "https://127.0.0.1:9443/v3");
    EXPECT_EQ(API::shared().wsBaseURL, "wss://127.0.0.1:9443/v3/ws");
    // Read once: a later change does not move an existing instance.
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companion), "https://127.0.0.1:1/v3");
    EXPECT_EQ(API::shared().wsBaseURL, "wss://127.0.0.1:9443/v3/ws");
}

TEST_F(APITest, Version) {
    EXPECT_EQ(API::shared().ver, AppInfo::shortVersion());
    EXPECT_EQ(API::versionOrDefault(""), "0.0.0");
    EXPECT_EQ(API::versionOrDefault("1.2.3"), "1.2.3");
}
