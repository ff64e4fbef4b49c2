#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"

namespace {

struct Built {
    uint8_t bytes[DATAGRAM_MAX + 8];
    int len;
};

Built build(const char* text, uint16_t type = CTRL_PING, uint32_t sequence = 1) {
    Built b{};
    b.len = build_control(b.bytes, type, sequence, text);
    return b;
}

TEST(ControlPacket, PayloadLengthFollowsTextLength) {
    std::string t7(7, 'a'), t8(8, 'b'), t1479(1479, 'c'), t2000(2000, 'd');
    struct Case {
        const char* text;
        int payload_length;
    } cases[] = {{nullptr, 0},   {"", 8},          {"1", 8},         {t7.c_str(), 8},
                 {t8.c_str(), 16}, {t1479.c_str(), 1480}, {t2000.c_str(), 1480}};
    for (const Case& c : cases) {
        Built b = build(c.text);
        EXPECT_EQ(read_be16(b.bytes + CTRL_OFF_PAYLOAD_LENGTH), c.payload_length);
        EXPECT_EQ(b.len, CTRL_HEADER_SIZE + c.payload_length);
        ControlHeader h{};
        const char* text = control_open(b.bytes, b.len, &h);
        ASSERT_NE(text, nullptr);
        std::string expected = c.text ? std::string(c.text).substr(0, 1479) : "";
        EXPECT_EQ(std::string(text), expected);
    }
}

TEST(ControlPacket, HeaderFields) {
    Built b = build("x", CTRL_KEEPALIVE, 0xA1B2C3D4u);
    ControlHeader h{};
    ASSERT_NE(control_open(b.bytes, b.len, &h), nullptr);
    EXPECT_EQ(h.magic, 'V');
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.type, CTRL_KEEPALIVE);
    EXPECT_EQ(h.sequence, 0xA1B2C3D4u);
    EXPECT_LT(h.time_usec, 1000000u);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_GT(h.time_sec, 1700000000u);
}

TEST(Cipher, KnownAnswerKeepsEveryEndCompatible) {
    // Every end must produce these bytes: a change of the round constant or the round
    // function breaks talking to the servers and devices.
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = uint8_t(i);
    uint8_t block[8] = {'o', 'r', 'v', 'e', 'x', '-', '0', '1'};
    EXPECT_EQ(payload_encrypt(block, 8, key), 8);
    const uint8_t expected[8] = {0x6f, 0xb9, 0x53, 0x9e, 0x60, 0xf2, 0x00, 0x3d};
    EXPECT_EQ(memcmp(block, expected, 8), 0);
    payload_decrypt(block, 8, key);
    EXPECT_EQ(memcmp(block, "orvex-01", 8), 0);
}

TEST(Cipher, LengthRulesAndRoundTrip) {
    uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    uint8_t buf[32];
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(payload_encrypt(buf, 0, key), 0);
    EXPECT_EQ(payload_encrypt(buf, -3, key), -3);
    EXPECT_EQ(buf[0], 0x5A);  // nothing enciphered
    uint8_t plain[24];
    for (int i = 0; i < 24; i++) plain[i] = uint8_t(i * 7);
    memcpy(buf, plain, 24);
    EXPECT_EQ(payload_encrypt(buf, 17, key), 24);
    EXPECT_NE(memcmp(buf, plain, 24), 0);
    payload_decrypt(buf, 24, key);
    EXPECT_EQ(memcmp(buf, plain, 24), 0);
}

TEST(Cipher, EveryKeyByteMattersAndTheLengthFieldsDoNot) {
    Built b = build("field|list,of,values|42");
    for (int i = 0; i < CTRL_HEADER_SIZE; i++) {
        Built changed = b;
        changed.bytes[i] ^= 0x01;
        uint8_t* payload = changed.bytes + CTRL_HEADER_SIZE;
        int plen = b.len - CTRL_HEADER_SIZE;
        payload_decrypt(payload, plen, changed.bytes);
        Built original = b;
        payload_decrypt(original.bytes + CTRL_HEADER_SIZE, plen, original.bytes);
        bool same = memcmp(payload, original.bytes + CTRL_HEADER_SIZE, size_t(plen)) == 0;
        if (i < CTRL_KEY_SIZE)
            EXPECT_FALSE(same) << "key byte " << i;
        else
            EXPECT_TRUE(same) << "header byte " << i << " is not part of the key";
    }
}

TEST(ControlPacket, SequenceOfSendsDiffers) {
    Socket a = udp_open(0, "127.0.0.1");
    Socket b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    sockaddr_in to{};
    resolve_ipv4("127.0.0.1", socket_local_port(b), &to);
    uint32_t before = g_core.control_sequence;
    EXPECT_EQ(send_control(a, reinterpret_cast<sockaddr*>(&to), sizeof to, CTRL_PING, nullptr), 20);
    EXPECT_EQ(send_control(a, reinterpret_cast<sockaddr*>(&to), sizeof to, CTRL_PING, "1"), 28);
    uint8_t buf[DATAGRAM_MAX];
    ControlHeader h1{}, h2{};
    ASSERT_EQ(socket_wait_readable(b, 1000), 1);
    int n = udp_recv(b, buf, sizeof buf, nullptr);
    ASSERT_NE(control_open(buf, n, &h1), nullptr);
    ASSERT_EQ(socket_wait_readable(b, 1000), 1);
    n = udp_recv(b, buf, sizeof buf, nullptr);
    ASSERT_NE(control_open(buf, n, &h2), nullptr);
    EXPECT_EQ(h1.sequence, before + 1);
    EXPECT_EQ(h2.sequence, before + 2);
    socket_close(&a);
    socket_close(&b);
}

TEST(ControlPacket, ReceiveCheckDropsMalformedDatagrams) {
    Built good = build("abc|def");
    {
        Built b = good;
        EXPECT_EQ(control_open(b.bytes, b.len - 1, nullptr), nullptr);  // length mismatch
        EXPECT_EQ(control_open(b.bytes, b.len + 8, nullptr), nullptr);
    }
    {
        Built b = good;
        b.bytes[0] = 'P';
        EXPECT_EQ(control_open(b.bytes, b.len, nullptr), nullptr);
    }
    for (int len = 0; len < CTRL_HEADER_SIZE; len++) {
        Built b = good;
        EXPECT_EQ(control_open(b.bytes, len, nullptr), nullptr) << len;
    }
    {
        // A payload_length that claims more than could ever arrive.
        Built b = good;
        write_be16(b.bytes + CTRL_OFF_PAYLOAD_LENGTH, 0xFFF8);
        EXPECT_EQ(control_open(b.bytes, b.len, nullptr), nullptr);
    }
    {
        // A sender that left out the terminator: the text still ends inside the datagram.
        uint8_t raw[CTRL_HEADER_SIZE + 16];
        build_control(raw, CTRL_PING, 5, nullptr);
        memset(raw + CTRL_HEADER_SIZE, 'A', 16);
        payload_encrypt(raw + CTRL_HEADER_SIZE, 16, raw);
        write_be16(raw + CTRL_OFF_PAYLOAD_LENGTH, 16);
        const char* text = control_open(raw, sizeof raw, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), 15u);
    }
}

TEST(SplitFields, Table) {
    struct Case {
        const char* text;
        int capacity;
        std::vector<std::string> fields;
    } cases[] = {
        {"", 10, {}},
        {"alone", 10, {"alone"}},
        {"|", 10, {"", ""}},
        {"a|b|", 10, {"a", "b", ""}},
        {"1||3", 10, {"1", "", "3"}},
        // More fields than room: the rest is dropped and the last kept field stays clean.
        {"a|b|c|d|e", 3, {"a", "b", "c"}},
        {"a|b", 1, {"a"}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        char* fields[12];
        for (char*& f : fields) f = nullptr;
        int n = split_fields(text.data(), fields, c.capacity, '|');
        ASSERT_EQ(n, int(c.fields.size())) << c.text;
        for (int i = 0; i < n; i++) EXPECT_EQ(fields[i], c.fields[size_t(i)]) << c.text;
        EXPECT_EQ(fields[c.capacity], nullptr) << "wrote past the array for " << c.text;
    }
    char* fields[2];
    EXPECT_EQ(split_fields(nullptr, fields, 2, '|'), 0);
    char list[] = "1.2.3.4,5.6.7.8";
    EXPECT_EQ(split_fields(list, fields, 2, ','), 2);
    EXPECT_STREQ(fields[1], "5.6.7.8");
}

}  // namespace
