// The device web address: the web password must never change where the address points.
#include "app/controllers/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// RFC 3986 percent-decoding; false on a broken escape.
bool percent_decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Splits "http://USERINFO@HOST/" the way a URL parser does: the authority ends at the first
// "/", "?" or "#", and the host follows its last "@".
struct Parts {
    std::string scheme, userinfo, host_port, rest;
};

Parts split(const std::string& url) {
    Parts p;
    const size_t colon = url.find("://");
    p.scheme = url.substr(0, colon);
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end - start);
    p.rest = end == std::string::npos ? "" : url.substr(end);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) p.userinfo = authority.substr(0, at);
    p.host_port = authority.substr(at == std::string::npos ? 0 : at + 1);
    return p;
}

TEST(WebAddress, PasswordWithDelimitersKeepsTheLoopbackHost) {
    const std::string password = "p@ss:w/rd%é#?x";
    const std::string url = device_web_address(password, 51234);
    EXPECT_EQ(url, "http://admin:p%40ss%3Aw%2Frd%25%C3%A9%23%3Fx@127.0.0.1:51234/");
    const Parts p = split(url);
    EXPECT_EQ(p.scheme, "http");
    EXPECT_EQ(p.host_port, "127.0.0.1:51234");
    EXPECT_EQ(p.rest, "/");
    // The user name ends at the first ":" of the user information; the rest decodes back.
    const size_t sep = p.userinfo.find(':');
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(p.userinfo.substr(0, sep), "admin");
    std::string decoded;
    ASSERT_TRUE(percent_decode(p.userinfo.substr(sep + 1), &decoded));
    EXPECT_EQ(decoded, password);
}

TEST(WebAddress, PlainAndEmptyPasswords) {
    EXPECT_EQ(device_web_address("admin123", 80), "http://admin:admin123@127.0.0.1:80/");
    EXPECT_EQ(device_web_address("", 2000), "http://admin:@127.0.0.1:2000/");
    EXPECT_EQ(device_web_address("a-b.c_d~e", 65533), "http://admin:a-b.c_d~e@127.0.0.1:65533/");
}

TEST(WebAddress, EveryByteEncodesToSafeCharactersAndDecodesBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = percent_encode_userinfo(all);
    for (char c : encoded) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '%';
        EXPECT_TRUE(safe) << "unsafe character " << static_cast<int>(c);
    }
    std::string decoded;
    ASSERT_TRUE(percent_decode(encoded, &decoded));
    EXPECT_EQ(decoded, all);
    EXPECT_EQ(split(device_web_address(all, 4242)).host_port, "127.0.0.1:4242");
}

}  // namespace
