// The first bytes of a proxy mapping's connection.
#include "tunnel/proxy_start.h"

#include <cstring>

#include "core/control_packet.h"
#include "core/net.h"
#include "core/runtime.h"

Socks4Parse socks4_request_parse(const uint8_t* bytes, int n, Socks4Request* out) {
    if (!bytes || n < 1 || bytes[SOCKS4_OFF_VERSION] != SOCKS4_VERSION) return SOCKS4_NOT_SOCKS;
    if (n < 2) return SOCKS4_BAD;
    if (bytes[SOCKS4_OFF_COMMAND] != SOCKS4_CONNECT) return SOCKS4_NOT_SOCKS;
    // Chosen: a request cut short of its 8 bytes is refused, never read past what arrived.
    if (n < SOCKS4_HEADER_SIZE) return SOCKS4_BAD;
    *out = Socks4Request{};
    out->port = read_be16(bytes + SOCKS4_OFF_PORT);
    const uint8_t* a = bytes + SOCKS4_OFF_ADDRESS;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] != 0) {
        // SOCKS4a: user id, NUL, host name, NUL, all within what arrived.
        const void* user_end = memchr(bytes + SOCKS4_OFF_USER, 0, size_t(n - SOCKS4_OFF_USER));
        if (!user_end) return SOCKS4_BAD;
        const char* name = static_cast<const char*>(user_end) + 1;
        const char* end = reinterpret_cast<const char*>(bytes) + n;
        const void* name_end = memchr(name, 0, size_t(end - name));
        if (!name_end) return SOCKS4_BAD;
        size_t len = size_t(static_cast<const char*>(name_end) - name);
        if (len == 0 || len >= sizeof out->host) return SOCKS4_BAD;
        memcpy(out->host, name, len);
        out->host[len] = '\0';
        out->by_name = true;
        return SOCKS4_OK;
    }
    if (!ipv4_to_text(a, out->host, sizeof out->host)) return SOCKS4_BAD;
    return SOCKS4_OK;
}

void socks4_answer(const uint8_t* request, uint8_t code, uint8_t out[SOCKS4_ANSWER_SIZE]) {
    out[0] = 0;
    out[1] = code;
    memcpy(out + 2, request + 2, SOCKS4_ANSWER_SIZE - 2);
}

int proxy_head_length(const char* bytes, int n) {
    if (!bytes || n < 4) return 0;
    const char* nul = static_cast<const char*>(memchr(bytes, 0, size_t(n)));
    const int text_len = nul ? int(nul - bytes) : n;
    for (int i = 0; i + 4 <= text_len; i++)
        if (memcmp(bytes + i, "\r\n\r\n", 4) == 0) return i + 4;
    return 0;
}

int proxy_connect_answer(const char* version, char* out, int size) {
    if (!out || size <= 0) return -1;
    int len = format_bounded(out, size_t(size), "%s 200 OK\r\n\r\n", version ? version : "");
    // Chosen: an answer cut short would lose its blank line; a version text that long is
    // refused instead.
    if (len < 0 || len >= size) {
        out[0] = '\0';
        return -1;
    }
    return len;
}
