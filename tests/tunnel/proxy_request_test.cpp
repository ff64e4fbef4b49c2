/*
 * proxy_request_parse turns a proxy request head into a ProxyRequest with host, port, path and
 * headers, and proxy_request_build writes the forwarded request from that record into a bounded
 * buffer. The local build helper fills a buffer with 0xEE marker bytes one past the given size,
 * calls the builder, and checks that the result fits and is NUL-terminated at its returned length.
 * The cases cover absolute and CONNECT targets, header rewriting, incomplete heads, output limits
 * and overlong lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/proxy_request.h"

namespace {

std::string build(const ProxyRequest& req, int size = 20468) {
    // One extra byte lets the NUL at out[n] be checked even when n equals size; the 0xEE markers
    // show whether that NUL was written.
    std::string out(size_t(size) + 1, '\xEE');
    int n = proxy_request_build(req, out.data(), size);
    EXPECT_LE(n, size);
    EXPECT_EQ(out[size_t(n)], '\0');
    return out.substr(0, size_t(n));
}

TEST(ProxyRequest, TargetsFromRequestLines) {
    struct Case {
        const char* line;
        const char* host;
        int port;
        const char* path;
        const char* forwarded_line;
    } cases[] = {
        {"GET http://192.168.1.1:8080/cgi-bin/a?b=1 HTTP/1.1", "192.168.1.1", 8080, "/cgi-bin/a?b=1",
         "GET /cgi-bin/a?b=1 HTTP/1.1"},
        {"GET http://host HTTP/1.1", "", 0, "", "GET  HTTP/1.1"},  // no slash after the host
        {"GET https://secure.lan/x HTTP/1.1", "secure.lan", 80, "/x", "GET /x HTTP/1.1"},
        {"CONNECT dev.lan HTTP/1.1", "dev.lan", 80, "", "CONNECT dev.lan HTTP/1.1"},
        {"connect 10.0.0.1:443 HTTP/1.0", "10.0.0.1", 443, "", "connect 10.0.0.1:443 HTTP/1.0"},
        {"GET  http://a.b/  HTTP/1.1", "a.b", 80, "/", "GET / HTTP/1.1"},
        {"GET http://[fe80::1]:81/ HTTP/1.1", "[fe80", 0, "/", "GET / HTTP/1.1"},
        {"GET http://h:x/ HTTP/1.1", "h", 0, "/", "GET / HTTP/1.1"},
        {"GET /relative HTTP/1.1", "", 0, "", "GET  HTTP/1.1"},
        {"GET http://h/", "", 0, "", nullptr},  // no version: unusable
    };
    for (const Case& c : cases) {
        // Each line gets a Host header and a blank line, so every head is complete.
        std::string head = std::string(c.line) + "\r\nHost: x\r\n\r\n";
        auto req = proxy_request_parse(head);
        ASSERT_NE(req, nullptr) << c.line;
        EXPECT_EQ(req->host, c.host) << c.line;
        EXPECT_EQ(req->port, c.port) << c.line;
        EXPECT_EQ(req->path, c.path) << c.line;
        if (c.forwarded_line) {
            std::string out = build(*req);
            EXPECT_EQ(out.substr(0, out.find("\r\n")), c.forwarded_line) << c.line;
        }
    }
}

TEST(ProxyRequest, HeadersKeptInOrderAndProxyConnectionRewritten) {
    auto req = proxy_request_parse(
        "GET http://dev/ HTTP/1.1\r\n"
        "Host: dev\r\n"
        "PROXY-connection: keep-alive\r\n"
        "no colon here\r\n"
        "Connection: keep-alive\r\n"
        "X-Empty:\r\n"
        "\r\n"
        "body bytes that are not part of the head");
    ASSERT_NE(req, nullptr);
    // PROXY-connection, in any letter case, becomes "Connection: Close"; the line without a colon
    // is dropped; an empty value is kept; and nothing after the blank line is forwarded.
    EXPECT_EQ(build(*req),
              "GET / HTTP/1.1\r\n"
              "Host: dev\r\n"
              "Connection: Close\r\n"
              "Connection: keep-alive\r\n"
              "X-Empty:\r\n"
              "\r\n");
}

TEST(ProxyRequest, IncompleteHeadGivesNoRecord) {
    EXPECT_EQ(proxy_request_parse("GET http://dev/ HTTP/1.1\r\nHost: dev\r\n"), nullptr);
    EXPECT_EQ(proxy_request_parse(""), nullptr);
    // The head is text: a NUL ends it before its blank line.
    EXPECT_EQ(proxy_request_parse(std::string_view("GET http://d/ HTTP/1.1\0\r\n\r\n", 28)), nullptr);
}

TEST(ProxyRequest, BuildNeverExceedsTheOutputSize) {
    auto req = proxy_request_parse(
        "GET http://dev/index.html HTTP/1.1\r\nHost: dev\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n");
    ASSERT_NE(req, nullptr);
    std::string full = build(*req);
    // Headers that do not fit are left out from the first one that does not fit onwards.
    std::string cut = build(*req, int(full.size()) - 1);
    EXPECT_EQ(cut, "GET /index.html HTTP/1.1\r\nHost: dev\r\nAccept: */*\r\n\r\n");
    // At every size from 0 to the full length, the result fits, and from size 2 upwards it ends in
    // CRLF.
    for (int size = 0; size <= int(full.size()); size++) {
        std::string out(size_t(size) + 1, '\xEE');
        int n = proxy_request_build(*req, out.data(), size);
        ASSERT_LE(n, size);
        if (size >= 2) {
            ASSERT_EQ(out.substr(size_t(n) - 2, 2), "\r\n");
        }
    }
}

TEST(ProxyRequest, OverlongLinesAreCutNotOverrun) {
    std::string long_target = "http://dev/" + std::string(10000, 'a');
    std::string long_header = "X-Big: " + std::string(5000, 'b');
    auto req = proxy_request_parse("GET " + long_target + " HTTP/1.1\r\n" + long_header +
                                   "\r\nHost: dev\r\n\r\n");
    ASSERT_NE(req, nullptr);
    // The request line is worked on in a 4095-character copy: the version falls off it.
    EXPECT_EQ(req->port, 0);
    std::string hostport(3000, '9');
    // 3000 nines after the colon give a port above 65535.
    auto connect = proxy_request_parse("CONNECT h:" + hostport + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->host, "h");
    EXPECT_GT(connect->port, 65535);  // no overflow; the relay refuses such a port

    auto with_big_header = proxy_request_parse("GET http://dev/ HTTP/1.1\r\n" + long_header +
                                               "\r\nHost: dev\r\n\r\n");
    ASSERT_NE(with_big_header, nullptr);
    // A header line longer than the working buffer ends the forwarded list; no line is cut.
    EXPECT_EQ(build(*with_big_header), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
