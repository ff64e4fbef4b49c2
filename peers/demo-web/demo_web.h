// The device's demo admin page, as orvex-demo-web serves it: request heads in, whole answers
// out, free of sockets so that the tests run it directly. Only generated pages are served:
// no path of a request ever reaches the file system.
#pragma once

#include <string>
#include <utility>
#include <vector>

constexpr size_t DEMO_HEAD_MAX = 8192;  // a longer request head is refused (431)
constexpr char DEMO_USER[] = "admin";
constexpr char DEMO_REALM[] = "orvex-demo";

struct DemoSite {
    std::string serial;
    std::string password;  // the web password, the device's "httpd.password"
    std::vector<std::pair<std::string, std::string>> settings;  // shown on the page
};

// Bytes of `buffer` up to and including the blank line that ends the head, 0 while the head
// is incomplete.
size_t demo_head_length(const std::string& buffer);

// The whole HTTP/1.1 answer to one request head (the connection closes after it). `status`,
// when given, receives the status code.
std::string demo_web_answer(const DemoSite& site, const std::string& head, int* status = nullptr);

// True when an Authorization header value carries Basic credentials for user:password.
bool demo_basic_auth_matches(const std::string& header_value, const std::string& user,
                             const std::string& password);

// Base64 (RFC 4648, padded) to bytes; false on any other character or a bad length.
bool demo_base64_decode(const std::string& text, std::string* out);

// Text safe inside HTML element content and attribute values.
std::string demo_html_escape(const std::string& text);
