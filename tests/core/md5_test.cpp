// MD5 against the test suite of RFC 1321 (appendix A.5), whole and fed in pieces.
#include "core/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Md5Case {
    const char* input;
    const char* digest;
};

const Md5Case RFC1321_SUITE[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
    for (const Md5Case& c : RFC1321_SUITE) {
        char hex[MD5_HEX_SIZE];
        md5_hex(c.input, strlen(c.input), hex);
        EXPECT_STREQ(hex, c.digest) << "input \"" << c.input << "\"";
    }
}

// Lengths around the padding boundaries (55, 56, 64 bytes) fed one byte at a time must give
// the same digest as one update.
TEST(Md5, PiecewiseUpdateMatchesWhole) {
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        std::string text(len, 'x');
        for (size_t i = 0; i < len; i++) text[i] = char('a' + i % 26);
        char whole[MD5_HEX_SIZE];
        md5_hex(text.data(), len, whole);
        Md5Context ctx;
        md5_start(&ctx);
        for (char ch : text) md5_update(&ctx, &ch, 1);
        uint8_t digest[MD5_DIGEST_SIZE];
        md5_finish(&ctx, digest);
        char piecewise[MD5_HEX_SIZE];
        for (int i = 0; i < MD5_DIGEST_SIZE; i++) snprintf(piecewise + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(piecewise, whole) << "length " << len;
    }
}

}  // namespace
