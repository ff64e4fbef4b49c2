// Address texts: the dotted IPv4 form, endpoint texts, and the host's own address check.
#include <cerrno>
#include <cstring>

#include "core/control_packet.h"
#include "core/net.h"
#include "core/runtime.h"

int is_ipv4_literal(const char* text) {
    if (!text) return 0;
    int a = -1, b = -1, c = -1, d = -1;
    if (scan_text(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
    if (a < 1 || a > 255) return 0;
    for (int v : {b, c, d})
        if (v < 0 || v > 255) return 0;
    return 1;
}

char* ipv4_to_text(const uint8_t bytes[4], char* out, int cap) {
    if (!out || cap < 16) {
        errno = ENOSPC;
        return nullptr;
    }
    char* p = out;
    for (int i = 0; i < 4; i++) {
        unsigned v = bytes[i];
        if (v >= 100) *p++ = char('0' + v / 100);
        if (v >= 10) *p++ = char('0' + v / 10 % 10);
        *p++ = char('0' + v % 10);
        if (i < 3) *p++ = '.';
    }
    *p = '\0';
    return out;
}

// Anything other than an IPv4 address of full length leaves out and *port untouched.
void addr_to_text(const sockaddr* addr, int len, char* out, int cap, uint16_t* port) {
    if (!addr || len < int(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(addr);
    char text[16];
    ipv4_to_text(reinterpret_cast<const uint8_t*>(&sa->sin_addr), text, sizeof text);
    if (out && cap > 0) format_bounded(out, size_t(cap), "%s", text);
    if (port) *port = ntohs(sa->sin_port);
}

// Exact text match against each comma-separated entry of the host's list, checking at most 20
// entries.
int is_local_ipv4(const char* text) {
    if (!text) return 0;
    char list[1024];
    if (local_ipv4_list(list, sizeof list) == 0) return 0;
    char* fields[20];
    int n = split_fields(list, fields, 20, ',');
    for (int i = 0; i < n; i++)
        if (strcmp(fields[i], text) == 0) return 1;
    return 0;
}

// Family, port and address are compared in network order; sin_zero is not compared.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}
