// ProxyRequest: the head of an HTTP proxy request on a proxy mapping, parsed to learn the
// target, and rewritten for forwarding (origin-form request line, Proxy-Connection replaced by
// a closing Connection header).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Working sizes of the parser.
constexpr size_t PROXY_LINE_MAX = 4095;       // request line copy; header line written back
constexpr size_t PROXY_HOST_PORT_MAX = 1023;  // host:port copy
constexpr int PROXY_DEFAULT_PORT = 80;

struct ProxyHeader {
    std::string name;
    std::string value;  // everything after the first colon, leading blank included
};

struct ProxyRequest {
    std::string method;
    std::string target;
    std::string version;
    std::string scheme;
    std::string host;
    int port = 0;  // 0 when none could be derived
    std::string path;
    std::vector<ProxyHeader> headers;
};

// The request head up to its blank line; none while the head is incomplete. Bytes behind a NUL
// are not looked at (the head is text).
std::unique_ptr<ProxyRequest> proxy_request_parse(std::string_view bytes);
int proxy_parse_request_line(std::string_view line, ProxyRequest* req);
int proxy_split_url(ProxyRequest* req);
void proxy_split_host_port(std::string_view text, ProxyRequest* req);
int proxy_parse_header_line(std::string_view line, ProxyRequest* req);
// Writes the forwarded head into out and returns its length, at most out_size; out must hold
// out_size + 1 bytes for the terminating zero.
int proxy_request_build(const ProxyRequest& req, char* out, int out_size);
