// The P2P server setting: HOST[:PORT] texts and the order option > ORVEX_SERVER > default.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// One row of the parse table: the input text, the expected return of server_setting_parse (1 or
// 0), and the host and port expected when it returns 1.
struct ParseCase {
    const char* text;
    int ok;
    const char* host;
    uint16_t port;
};

TEST(ServerSetting, ParsesHostAndPort) {
    // A host of 101 characters is still accepted, and one of 102 is refused, so the two strings
    // sit on either side of the parser's length limit.
    const std::string long_host(101, 'h');
    const std::string too_long_host(102, 'h');
    const ParseCase cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", 8888},
        {"127.0.0.1:9000", 1, "127.0.0.1", 9000},
        {"p2p.orvex.example:1", 1, "p2p.orvex.example", 1},
        {"h:65535", 1, "h", 65535},
        {long_host.c_str(), 1, long_host.c_str(), 8888},
        {too_long_host.c_str(), 0, "", 0},
        {"", 0, "", 0},
        {":8888", 0, "", 0},
        {"host:", 0, "", 0},
        {"host:0", 0, "", 0},
        {"host:65536", 0, "", 0},
        {"host:12ab", 0, "", 0},
        {"host:-1", 0, "", 0},
    };
    for (const ParseCase& c : cases) {
        ServerSetting s{};
        // Host and port are compared only when parsing succeeds, because a failed parse leaves
        // nothing the test relies on.
        EXPECT_EQ(server_setting_parse(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(s.host, c.host) << c.text;
            EXPECT_EQ(s.port, c.port) << c.text;
        }
    }
}

TEST(ServerSetting, OptionBeatsEnvironmentBeatsDefault) {
    unsetenv(SERVER_ENV_VAR);
    ServerSetting s{};
    ASSERT_EQ(server_setting_load(nullptr, &s), 1);
    EXPECT_STREQ(s.host, DEFAULT_SERVER_HOST);
    EXPECT_EQ(s.port, DEFAULT_SERVER_PORT);
    EXPECT_EQ(s.source, SETTING_DEFAULT);

    setenv(SERVER_ENV_VAR, "127.0.0.2:7000", 1);
    // An empty option counts as absent, the same as nullptr, so the value set in ORVEX_SERVER wins
    // here.
    ASSERT_EQ(server_setting_load("", &s), 1);
    EXPECT_STREQ(s.host, "127.0.0.2");
    EXPECT_EQ(s.port, 7000);
    EXPECT_EQ(s.source, SETTING_ENVIRONMENT);

    // The option's host comes without a port and gets 8888, not the 7000 from the environment: no
    // field is mixed in from a lower source.
    ASSERT_EQ(server_setting_load("127.0.0.3", &s), 1);
    EXPECT_STREQ(s.host, "127.0.0.3");
    EXPECT_EQ(s.port, 8888);
    EXPECT_EQ(s.source, SETTING_OPTION);

    setenv(SERVER_ENV_VAR, "host:99999", 1);
    // A bad environment value makes the load fail, yet source still names the environment, which
    // tells the caller which source was wrong.
    EXPECT_EQ(server_setting_load(nullptr, &s), 0);
    EXPECT_EQ(s.source, SETTING_ENVIRONMENT);
    unsetenv(SERVER_ENV_VAR);
}

}  // namespace
