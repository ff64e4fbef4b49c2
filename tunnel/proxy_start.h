// The first bytes of a proxy mapping's connection: a SOCKS4 (or SOCKS4a) connect request, or
// the head of an HTTP proxy request (parsed by proxy_request.h). Pure functions over the bytes
// of the first read; the relay acts on their results.
#pragma once

#include <cstdint>

// SOCKS4 request layout.
constexpr int SOCKS4_OFF_VERSION = 0;  // 4
constexpr int SOCKS4_OFF_COMMAND = 1;  // 1 = connect
constexpr int SOCKS4_OFF_PORT = 2;     // u16 big-endian
constexpr int SOCKS4_OFF_ADDRESS = 4;  // IPv4, 4 bytes
constexpr int SOCKS4_OFF_USER = 8;     // user id, NUL-terminated
constexpr int SOCKS4_HEADER_SIZE = 8;
constexpr int SOCKS4_ANSWER_SIZE = 8;
constexpr uint8_t SOCKS4_VERSION = 4;
constexpr uint8_t SOCKS4_CONNECT = 1;
constexpr uint8_t SOCKS4_GRANTED = 90;
constexpr uint8_t SOCKS4_REJECTED = 91;
constexpr int SOCKS4_HOST_SIZE = 256;

enum Socks4Parse {
    SOCKS4_NOT_SOCKS = 0,  // the bytes are not a SOCKS4 connect request
    SOCKS4_OK = 1,         // host (dotted address, or a name for SOCKS4a) and port filled
    SOCKS4_BAD = -1,       // starts like one but is cut short or unusable
};

struct Socks4Request {
    char host[SOCKS4_HOST_SIZE];
    uint16_t port;
    bool by_name;  // SOCKS4a: host is a name that still has to be resolved
};

// Reads only the n bytes given. A request is a SOCKS4 connect when byte 0 is 4 and byte 1 is 1;
// fewer than 8 bytes make it SOCKS4_BAD. An address 0.0.0.x (x not 0) asks for SOCKS4a: the
// host name behind the user id must have arrived whole, NUL included.
Socks4Parse socks4_request_parse(const uint8_t* bytes, int n, Socks4Request* out);

// The answer to a request: byte 0 zero, byte 1 the code, bytes 2..7 as the request had them.
void socks4_answer(const uint8_t* request, uint8_t code, uint8_t out[SOCKS4_ANSWER_SIZE]);

// Length of an HTTP request head within the n bytes, its blank line included; 0 when no blank
// line has arrived (or a NUL comes first: the head is text).
int proxy_head_length(const char* bytes, int n);

// The local answer to a request for port 443, "<version> 200 OK\r\n\r\n", into out (size
// bytes, terminated). Returns its length, or -1 when it does not fit whole.
int proxy_connect_answer(const char* version, char* out, int size);
