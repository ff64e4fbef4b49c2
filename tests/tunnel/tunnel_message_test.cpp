/*
 * Tests for building, sealing and opening tunnel messages. Each builder writes a whole message
 * into a caller buffer and returns its total length. tunnel_open_message checks that length
 * against the header and deciphers the payload in place, so fields are read back afterwards with
 * the big-endian helpers. The tests write the header size as a literal 8 and find data bytes at
 * offset 12, after a 4-byte prefix holding the connection id and the data length. With a nonzero
 * key index the payload grows to a multiple of 8: 36 becomes 40, 5 becomes 8 and 236 becomes 240.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "tunnel/tunnel_message.h"

namespace {

// Filled with 0xEE rather than zero, so a field the builder fails to clear shows as nonzero. The
// extra 16 bytes keep any write just past TUNNEL_MESSAGE_MAX inside the vector.
std::vector<uint8_t> buffer() { return std::vector<uint8_t>(TUNNEL_MESSAGE_MAX + 16, 0xEE); }

TEST(TunnelMessage, AuthCarriesPasswordAndFlagAtEveryKeyIndex) {
    // 31 characters fill the password field up to its last byte, which must still be the NUL
    // checked below.
    std::string pw31(31, 'p');
    // Key index 0 means plain; every index up to TUNNEL_KEY_INDEX_MAX must round-trip.
    for (int key_index = 0; key_index <= TUNNEL_KEY_INDEX_MAX; key_index++) {
        auto msg = buffer();
        int len = tunnel_build_auth(msg.data(), pw31.c_str(), 1, key_index);
        // The 36-byte auth payload stays 36 when plain and is padded to 40 under a key.
        EXPECT_EQ(len, TUNNEL_HEADER_SIZE + (key_index ? 40 : 36));
        TunnelHeader h{};
        // Opening deciphers in place, so the reads that follow see plaintext.
        ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
        EXPECT_EQ(h.type, TUNNEL_AUTH);
        EXPECT_EQ(h.key_index, key_index);
        EXPECT_EQ(h.plain_length, AUTH_PLAIN_LENGTH);
        const uint8_t* p = msg.data() + TUNNEL_HEADER_SIZE;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), pw31);
        EXPECT_EQ(p[31], 0);
        // The encrypt flag is a big-endian 32-bit field and should read back as the 1 passed in.
        EXPECT_EQ(read_be32(p + AUTH_OFF_ENCRYPT), 1u);
    }
}

// The largest case gives 20472 both plain and keyed, since TUNNEL_DATA_MAX plus the 4-byte prefix
// is already a multiple of 8. With 1 data byte the payload is 5 bytes, and 8 under key 3; with no
// data it is just the 4-byte prefix.
TEST(TunnelMessage, DataLengthsAndPadding) {
    struct Case {
        int data_len;
        int key_index;
        int encrypted_length;
    } cases[] = {{TUNNEL_DATA_MAX, 7, 20472}, {TUNNEL_DATA_MAX, 0, 20472}, {1, 3, 8}, {1, 0, 5},
                 {0, 0, 4}};
    for (const Case& c : cases) {
        auto msg = buffer();
        // The data is placed where it will travel before sealing, because tunnel_seal_data only
        // writes the header and prefix around it.
        for (int i = 0; i < c.data_len; i++) msg[size_t(12 + i)] = uint8_t(i * 31);
        int len = tunnel_seal_data(msg.data(), 0x1234, c.data_len, c.key_index);
        EXPECT_EQ(len, TUNNEL_HEADER_SIZE + c.encrypted_length) << c.data_len << "/" << c.key_index;
        EXPECT_LE(len, TUNNEL_MESSAGE_MAX);
        TunnelHeader h{};
        ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
        // The plain length counts the 4-byte prefix too, so 0 data bytes give 4.
        EXPECT_EQ(h.plain_length, c.data_len + 4);
        EXPECT_EQ(read_be16(msg.data() + 8 + CONN_OFF_ID), 0x1234);
        EXPECT_EQ(read_be16(msg.data() + 8 + DATA_OFF_LENGTH), c.data_len);
        // Checks that sealing and opening leave every data byte as it was.
        for (int i = 0; i < c.data_len; i++)
            ASSERT_EQ(msg[size_t(12 + i)], uint8_t(i * 31)) << i;
    }
}

// A get-param payload is 236 plain bytes, with the section at offset 4 and the key at offset 36.
TEST(TunnelMessage, GetParamLayout) {
    auto msg = buffer();
    int len = tunnel_build_get_param(msg.data(), "main", "httpd.port", 0);
    EXPECT_EQ(len, TUNNEL_HEADER_SIZE + 236);
    const uint8_t* p = msg.data() + TUNNEL_HEADER_SIZE;
    for (int i = 0; i < PARAM_PLAIN_LENGTH; i++) {
        // Skips the 4 bytes of "main", which start at offset 4.
        if (i >= 4 && i < 8) continue;
        // Skips the 10 bytes of "httpd.port", which start at offset 36. Every byte outside these
        // two ranges must be zero even though the buffer started as 0xEE.
        if (i >= 36 && i < 46) continue;
        ASSERT_EQ(p[i], 0) << "byte " << i;
    }
    EXPECT_EQ(memcmp(p + 4, "main", 4), 0);
    EXPECT_EQ(memcmp(p + 36, "httpd.port", 10), 0);

    auto sealed = buffer();
    len = tunnel_build_get_param(sealed.data(), "main", "httpd.port", 5);
    TunnelHeader h{};
    // tunnel_peek_header reads the lengths without deciphering: 236 plain, padded to 240 under key
    // 5.
    ASSERT_EQ(tunnel_peek_header(sealed.data(), len, &h), 0);
    EXPECT_EQ(h.plain_length, 236);
    EXPECT_EQ(h.encrypted_length, 240);
    ASSERT_EQ(tunnel_open_message(sealed.data(), len, &h), 0);
    // After opening, the keyed payload matches the plain one byte for byte.
    EXPECT_EQ(memcmp(sealed.data() + 8, msg.data() + 8, 236), 0);
}

TEST(TunnelMessage, RepliesOpenAndClose) {
    auto msg = buffer();
    // The last argument, 18, is the key index; the result 1 goes with the value string.
    int len = tunnel_build_param_reply(msg.data(), "main", "network.lan.ipaddr", 1, "192.168.1.1", 18);
    TunnelHeader h{};
    ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
    EXPECT_EQ(h.type, TUNNEL_PARAM_REPLY);
    // The result is read back as a signed 32-bit value.
    EXPECT_EQ(int32_t(read_be32(msg.data() + 8 + PARAM_OFF_RESULT)), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(msg.data() + 8 + PARAM_OFF_VALUE), "192.168.1.1");

    len = tunnel_build_auth_reply(msg.data(), -1, 2);
    ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
    // The auth reply result is the first payload field, and -1 survives as a signed value.
    EXPECT_EQ(int32_t(read_be32(msg.data() + 8)), -1);

    std::string long_host(40, 'h');
    // 65535 checks that the whole 16-bit range fits in the connection id.
    len = tunnel_build_open(msg.data(), 65535, long_host.c_str(), 8080, 1);
    ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
    EXPECT_EQ(read_be16(msg.data() + 8 + CONN_OFF_ID), 65535);
    EXPECT_EQ(read_be16(msg.data() + 8 + OPEN_OFF_PORT), 8080);
    // A 40-character host is cut to 19 characters plus its NUL.
    EXPECT_EQ(strlen(reinterpret_cast<char*>(msg.data() + 8 + OPEN_OFF_HOST)), 19u);

    len = tunnel_build_close(msg.data(), 9, 17);
    // A close sealed under key 17 has a 24-byte payload.
    EXPECT_EQ(len, 8 + 24);
    ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
    EXPECT_EQ(read_be16(msg.data() + 8), 9);
}

TEST(TunnelMessage, ReceiveCheckAndUnknownKeyIndices) {
    auto msg = buffer();
    int len = tunnel_build_close(msg.data(), 4, 0);
    TunnelHeader h{};
    // The given length must equal the header plus the encrypted length exactly; one byte short or
    // one byte over returns -1.
    EXPECT_EQ(tunnel_open_message(msg.data(), len - 1, &h), -1);
    EXPECT_EQ(tunnel_open_message(msg.data(), len + 1, &h), -1);
    // 7 bytes cannot even hold the header.
    EXPECT_EQ(tunnel_open_message(msg.data(), 7, &h), -1);
    // A key index beyond the table leaves the payload as it came.
    write_be16(msg.data() + TUNNEL_OFF_KEY_INDEX, 19);
    ASSERT_EQ(tunnel_open_message(msg.data(), len, &h), 0);
    // The close was built plain, so the untouched payload still carries connection id 4.
    EXPECT_EQ(read_be16(msg.data() + 8), 4);
}

TEST(TunnelMessage, DrawnKeyIndicesSpanOneToSeventeen) {
    std::set<int> seen;
    // 5000 draws make a miss of any of the 17 values practically impossible. The checks show that
    // 0, the plain index, is never drawn.
    for (int i = 0; i < 5000; i++) seen.insert(tunnel_draw_key_index());
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 17);
    EXPECT_EQ(seen.size(), 17u);
}

}  // namespace
