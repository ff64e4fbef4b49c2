// The device side of the tunnel conversation as a pure function: (session, message) ->
// (messages, target actions, log lines); and the device's configuration file.
#include "peers/device/device_tunnel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/control_packet.h"
#include "peers/common/password_hash.h"
#include "peers/device/device_config.h"

namespace {

// The template's %HASH% is replaced before parsing. The [main] value with '#', ';' and '=' is
// expected back unchanged as a parameter, so these characters are not comment or separator marks
// inside values. The two allow lines together give three networks.
const char CONFIG_TEXT[] =
    "# a device\n"
    "[device]\n"
    "serial = DEV-0001\n"
    "password_hash = %HASH%\n"
    "server = 127.0.0.1:9999\n"
    "allow = 127.0.0.0/8\n"
    "allow = 10.1.0.0/16, 192.168.1.7\n"
    "\n"
    "[main]\n"
    "network.lan.ipaddr = 127.0.0.1\n"
    "httpd.port = 8080\n"
    "httpd.password = web#secret; =x\n";

// The fixture gives each test a config parsed from CONFIG_TEXT and a fresh DeviceSession. The
// helpers build one tunnel message each, and handle() feeds it to device_handle_message against
// that same session, so authentication carries across calls within a test.
class DeviceTunnel : public testing::Test {
  protected:
    // The hash is computed once for the whole suite and reused by every SetUp.
    static void SetUpTestSuite() { hash = password_hash("right-password"); }
    void SetUp() override {
        std::string text = CONFIG_TEXT;
        // 6 is the length of "%HASH%".
        text.replace(text.find("%HASH%"), 6, hash);
        std::string error;
        ASSERT_TRUE(device_config_parse(text, &config, &error)) << error;
    }

    static Bytes auth(const char* password, uint32_t encrypt = 1, int key = 4) {
        // The buffer leaves 256 body bytes and is then shrunk to the length the builder returns.
        // Key 0 builds a message that is not enciphered; the default key 4 builds an enciphered
        // one.
        Bytes msg(TUNNEL_HEADER_SIZE + 256);
        msg.resize(size_t(tunnel_build_auth(msg.data(), password, encrypt, key)));
        return msg;
    }
    static Bytes get_param(const char* section, const char* key) {
        Bytes msg(TUNNEL_HEADER_SIZE + 256);
        msg.resize(size_t(tunnel_build_get_param(msg.data(), section, key, 11)));
        return msg;
    }
    static Bytes open(uint16_t id, const char* host, uint16_t port) {
        Bytes msg(TUNNEL_HEADER_SIZE + 256);
        msg.resize(size_t(tunnel_build_open(msg.data(), id, host, port, 17)));
        return msg;
    }
    static Bytes close(uint16_t id) {
        Bytes msg(TUNNEL_HEADER_SIZE + 256);
        msg.resize(size_t(tunnel_build_close(msg.data(), id, 1)));
        return msg;
    }
    // The payload is placed after the header and data prefix, and tunnel_seal_data seals it in
    // place. The buffer has 8 bytes to spare beyond the payload.
    static Bytes data(uint16_t id, const std::string& text, int key = 0) {
        Bytes msg(TUNNEL_HEADER_SIZE + DATA_PREFIX + text.size() + 8);
        memcpy(msg.data() + TUNNEL_HEADER_SIZE + DATA_PREFIX, text.data(), text.size());
        msg.resize(size_t(tunnel_seal_data(msg.data(), id, int(text.size()), key)));
        return msg;
    }

    DeviceOutput handle(Bytes msg) {
        DeviceOutput out;
        device_handle_message(&session, config, msg.data(), int(msg.size()), &out);
        return out;
    }
    // The result field of the only message sent back, which must be of type `type`.
    static int32_t only_reply(DeviceOutput& out, uint16_t type, Bytes* whole = nullptr) {
        EXPECT_EQ(out.messages.size(), 1u);
        // -12345 is a result that no case expects, so a missing reply fails the caller's
        // comparison instead of indexing an empty vector.
        if (out.messages.empty()) return -12345;
        Bytes m = out.messages[0];
        TunnelHeader h{};
        EXPECT_EQ(tunnel_open_message(m.data(), int(m.size()), &h), 0);
        EXPECT_EQ(h.type, type);
        EXPECT_NE(h.key_index, 0) << "the device's own messages are enciphered";
        if (whole) *whole = m;
        // The result is the first four body bytes after the header, read big-endian.
        return int32_t(read_be32(m.data() + TUNNEL_HEADER_SIZE));
    }
    std::string all_events(const DeviceOutput& out) {
        std::string s;
        for (const std::string& e : out.events) s += e + "\n";
        return s;
    }

    static inline std::string hash;
    DeviceConfig config;
    DeviceSession session;
};

// Every request type before authentication must produce no reply and no target action, only a log
// line.
TEST_F(DeviceTunnel, StrangerGetsNothingBeforeAuthentication) {
    const Bytes messages[] = {get_param("main", "httpd.password"), open(1, "127.0.0.1", 80),
                              data(1, "GET / HTTP/1.0\r\n\r\n"), close(1)};
    for (const Bytes& m : messages) {
        DeviceOutput out = handle(m);
        EXPECT_TRUE(out.messages.empty());
        EXPECT_TRUE(out.actions.empty());
        EXPECT_NE(all_events(out).find("before authentication"), std::string::npos);
    }
    // A wrong password does not open the door either.
    DeviceOutput wrong = handle(auth("wrong"));
    EXPECT_EQ(only_reply(wrong, TUNNEL_AUTH_REPLY), DEVICE_AUTH_WRONG);
    // After a wrong password the session stays unauthenticated, so requests are still ignored.
    EXPECT_TRUE(handle(get_param("main", "httpd.port")).messages.empty());
    EXPECT_TRUE(handle(open(1, "127.0.0.1", 80)).actions.empty());
}

TEST_F(DeviceTunnel, AuthenticationAnswers) {
    struct Case {
        Bytes msg;
        int32_t result;
        bool authenticated;
    } cases[] = {
        {auth("right-password"), DEVICE_AUTH_ACCEPTED, true},
        {auth("right-passwor"), DEVICE_AUTH_WRONG, false},
        {auth("right-password", 1, 0), DEVICE_AUTH_ACCEPTED, true},  // plain is read as well
        {auth(""), DEVICE_AUTH_WRONG, false},
    };
    for (Case& c : cases) {
        // Each case starts from a new session, so an accepted case cannot make the next one look
        // authenticated.
        session = DeviceSession{};
        DeviceOutput out = handle(c.msg);
        EXPECT_EQ(only_reply(out, TUNNEL_AUTH_REPLY), c.result);
        EXPECT_EQ(session.authenticated, c.authenticated);
        // The password must never appear in the log lines, whether it was accepted or not.
        EXPECT_EQ(all_events(out).find("right-pass"), std::string::npos) << "never logged";
    }
    // Too short to hold a password: refused.
    session = DeviceSession{};
    // A plain message is cut to 20 body bytes and its length field is set to match, so the message
    // is consistent but too short for the password field.
    Bytes cut = auth("right-password", 1, 0);
    cut.resize(TUNNEL_HEADER_SIZE + 20);
    write_be16(cut.data() + TUNNEL_OFF_ENCRYPTED_LENGTH, 20);
    DeviceOutput out = handle(cut);
    EXPECT_EQ(only_reply(out, TUNNEL_AUTH_REPLY), DEVICE_AUTH_REFUSED);
}

TEST_F(DeviceTunnel, PasswordOfThirtyOneCharactersAndAFieldWithoutTerminator) {
    std::string pw31(31, 'k');
    // This overrides the fixture's hash so that the 31-character password is the right one.
    config.password_hash = password_hash(pw31.c_str());
    DeviceOutput ok = handle(auth(pw31.c_str()));
    EXPECT_EQ(only_reply(ok, TUNNEL_AUTH_REPLY), DEVICE_AUTH_ACCEPTED);
    // A peer that fills all 32 bytes: only 31 are the password.
    Bytes full = auth("", 1, 0);
    // All 32 field bytes are 'k' with no terminator; acceptance shows that only the first 31 are
    // read, which matches pw31.
    memset(full.data() + TUNNEL_HEADER_SIZE, 'k', AUTH_PASSWORD_SIZE);
    DeviceOutput out = handle(full);
    EXPECT_EQ(only_reply(out, TUNNEL_AUTH_REPLY), DEVICE_AUTH_ACCEPTED);
}

TEST_F(DeviceTunnel, WrongPasswordAfterSuccessClosesTheLinksConnections) {
    // A successful login followed by a wrong one must close all target connections and drop the
    // authentication.
    handle(auth("right-password"));
    DeviceOutput out = handle(auth("nope"));
    ASSERT_EQ(out.actions.size(), 1u);
    EXPECT_EQ(out.actions[0].kind, TARGET_CLOSE_ALL);
    EXPECT_FALSE(session.authenticated);
}

TEST_F(DeviceTunnel, ParametersForAnAuthenticatedLink) {
    handle(auth("right-password"));
    struct Case {
        const char* section;
        const char* key;
        int32_t result;
        const char* value;
    } cases[] = {
        {"main", "network.lan.ipaddr", 1, "127.0.0.1"},
        {"main", "httpd.port", 1, "8080"},
        {"main", "httpd.password", 1, "web#secret; =x"},
        {"main", "no.such.key", 0, ""},
        {"other", "httpd.port", 0, ""},
        {"device", "password_hash", 0, ""},  // the device's own settings are no parameters
    };
    for (const Case& c : cases) {
        Bytes reply;
        DeviceOutput out = handle(get_param(c.section, c.key));
        EXPECT_EQ(only_reply(out, TUNNEL_PARAM_REPLY, &reply), c.result) << c.key;
        // The reply carries the value as a NUL-terminated string; for keys that are not found it
        // is empty.
        EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 8 + PARAM_OFF_VALUE), c.value)
            << c.key;
        // Only non-empty values are searched for in the log, since an empty string is found
        // everywhere.
        if (c.value[0]) {
            EXPECT_EQ(all_events(out).find(c.value), std::string::npos) << "values are not logged";
        }
    }
}

TEST_F(DeviceTunnel, ConnectionMessagesBecomeTargetActions) {
    // The encrypt flag from the login is kept in the session.
    handle(auth("right-password", 1));
    EXPECT_EQ(session.encrypt, 1);
    DeviceOutput o = handle(open(7, "192.168.1.7", 8080));
    ASSERT_EQ(o.actions.size(), 1u);
    EXPECT_EQ(o.actions[0].kind, TARGET_OPEN);
    EXPECT_EQ(o.actions[0].conn_id, 7);
    EXPECT_EQ(o.actions[0].host, "192.168.1.7");
    EXPECT_EQ(o.actions[0].port, 8080);
    EXPECT_TRUE(o.messages.empty()) << "TUNNEL_OPEN is not answered";

    // Data is accepted both plain (key 0) and enciphered (key 9).
    for (int key : {0, 9}) {
        DeviceOutput d = handle(data(7, "payload", key));
        ASSERT_EQ(d.actions.size(), 1u);
        EXPECT_EQ(d.actions[0].kind, TARGET_DATA);
        EXPECT_EQ(std::string(d.actions[0].data.begin(), d.actions[0].data.end()), "payload");
    }
    // A data length beyond the bytes that came is dropped.
    Bytes lying = data(7, "abc");
    // The length field claims 4 bytes while only 3 follow, so the message must yield no action.
    write_be16(lying.data() + TUNNEL_HEADER_SIZE + DATA_OFF_LENGTH, 4);
    EXPECT_TRUE(handle(lying).actions.empty());

    DeviceOutput c = handle(close(7));
    ASSERT_EQ(c.actions.size(), 1u);
    EXPECT_EQ(c.actions[0].kind, TARGET_CLOSE);
    EXPECT_EQ(c.actions[0].conn_id, 7);
}

TEST_F(DeviceTunnel, DataCollectionAndOwnMessages) {
    handle(auth("right-password", 0));
    // The collector is shared between calls. A message that arrives only partly is kept there, and
    // the count of bytes still missing is recorded.
    TunnelCollector rx{};
    std::string text(3000, 'z');
    Bytes msg = data(3, text, 0);
    // The first piece is kept; the collection completes through the shared collector.
    DeviceOutput first;
    // Only 1400 bytes are passed, while the message holds 3000 payload bytes plus its header and
    // prefix, so it cannot complete yet.
    device_dispatch(&session, &rx, config, msg.data(), 1400, &first);
    EXPECT_TRUE(first.actions.empty());
    // For example, with a message of size S, missing is S - 1400.
    EXPECT_EQ(rx.missing, int(msg.size()) - 1400);
    // The test appends the remaining bytes itself and then dispatches the now complete buffer.
    memcpy(rx.buffer + rx.collected, msg.data() + 1400, msg.size() - 1400);
    DeviceOutput whole;
    device_dispatch(&session, &rx, config, rx.buffer, int(msg.size()), &whole);
    ASSERT_EQ(whole.actions.size(), 1u);
    EXPECT_EQ(whole.actions[0].data.size(), text.size());

    // The device's data is enciphered when the session asked for it.
    for (uint16_t encrypt : {0, 1}) {
        session.encrypt = encrypt;
        Bytes out = device_data_message(session, 3, reinterpret_cast<const uint8_t*>("hi"), 2);
        // The key index is non-zero exactly when the session asked for encryption.
        EXPECT_EQ(read_be16(out.data() + TUNNEL_OFF_KEY_INDEX) != 0, encrypt != 0);
        TunnelHeader h{};
        // Opening must succeed in both cases, so the payload can be compared in clear afterwards.
        ASSERT_EQ(tunnel_open_message(out.data(), int(out.size()), &h), 0);
        EXPECT_EQ(h.type, TUNNEL_DATA);
        EXPECT_EQ(memcmp(out.data() + TUNNEL_HEADER_SIZE + DATA_OFF_BYTES, "hi", 2), 0);
    }
}

TEST(DeviceConfig, ParsesTheExampleAndAllowList) {
    DeviceConfig c;
    std::string error;
    std::string text = CONFIG_TEXT;
    // Any string in crypt form is enough here, since no password is checked in this test.
    text.replace(text.find("%HASH%"), 6, "$y$j9T$abc$def");
    ASSERT_TRUE(device_config_parse(text, &c, &error)) << error;
    EXPECT_EQ(c.serial, "DEV-0001");
    EXPECT_EQ(c.server, "127.0.0.1:9999");
    // The text has no connect_timeout, so the default applies.
    EXPECT_EQ(c.connect_timeout_s, DEVICE_CONNECT_TIMEOUT_S);
    ASSERT_EQ(c.allow.size(), 3u);
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {{"127.0.0.1", true}, {"127.255.0.9", true}, {"10.1.200.3", true},
                 {"10.2.0.1", false}, {"192.168.1.7", true}, {"192.168.1.8", false},
                 {"192.0.2.2", false}};
    for (const Case& k : cases) {
        AllowNet one{};
        // allow_net_parse turns a plain address into a network value that device_target_allowed
        // can test.
        ASSERT_TRUE(allow_net_parse(k.address, &one));
        EXPECT_EQ(device_target_allowed(c, one.network), k.allowed) << k.address;
    }
    c.allow.clear();
    // With an empty allow list, every target is allowed, including one the list above refused.
    EXPECT_TRUE(device_target_allowed(c, 0xC0000202)) << "no list: any target";
}

TEST(DeviceConfig, RejectsMalformedFiles) {
    const std::string ok_device = "[device]\nserial = D1\npassword_hash = $y$x$y\n";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"no serial", "[device]\npassword_hash = $y$x$y\n", "serial is missing"},
        {"no hash", "[device]\nserial = D1\n", "password_hash is missing"},
        {"clear password", "[device]\nserial = D1\npassword_hash = hunter2\n", "line 3"},
        {"serial with a bar", "[device]\nserial = D|1\npassword_hash = $y$x$y\n", "line 2"},
        {"serial too long",
         "[device]\nserial = " + std::string(36, 'S') + "\npassword_hash = $y$x$y\n", "line 2"},
        {"key before a section", "serial = D1\n" + ok_device, "line 1"},
        {"unknown device key", ok_device + "colour = red\n", "unknown key colour"},
        {"twice", ok_device + "serial = D2\n", "appears twice"},
        {"parameter twice", ok_device + "[main]\na = 1\na = 2\n", "appears twice"},
        {"value too long", ok_device + "[main]\na = " + std::string(100, 'v') + "\n", "line 5"},
        {"bad network", ok_device + "allow = 10.0.0.0/33\n", "allow"},
        {"bad timeout", ok_device + "connect_timeout = 0\n", "connect_timeout"},
        {"no equals", ok_device + "[main]\njust text\n", "key = value"},
        {"open section", ok_device + "[main\n", "[name]"},
    };
    // Every case must fail, and the error must contain the expected text.
    for (const Case& c : cases) {
        DeviceConfig out;
        std::string error;
        EXPECT_FALSE(device_config_parse(c.text, &out, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
