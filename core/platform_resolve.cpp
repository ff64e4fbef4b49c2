// Name resolution and the host's own IPv4 addresses on POSIX.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

#include "core/net.h"
#include "core/runtime.h"

int resolve_ipv4(const char* host, uint16_t port, sockaddr_in* out) {
    if (!out) return 0;
    *out = sockaddr_in{};
    if (!host || !host[0]) return 0;
    if (is_ipv4_literal(host)) {
        in_addr a{};
        if (inet_pton(AF_INET, host, &a) == 1) {
            out->sin_family = AF_INET;
            out->sin_port = htons(port);
            out->sin_addr = a;
            return 1;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr = sa->sin_addr;
    freeaddrinfo(res);
    return 1;
}

// The interfaces' own IPv4 addresses (interfaces that are up), in the system's order. The
// interface list is used rather than a lookup of the host name because the name often maps to
// a loopback address only, which would hide the addresses a peer on the same LAN can reach.
int local_ipv4_list(char* out, int cap) {
    if (!out || cap <= 0) return 0;
    out[0] = '\0';
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    int len = 0;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP)) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        char text[16];
        if (!ipv4_to_text(reinterpret_cast<const uint8_t*>(&sa->sin_addr), text, sizeof text))
            continue;
        if (strcmp(text, "127.0.0.1") == 0) continue;
        int tlen = int(strlen(text));
        if (len + tlen + 1 >= cap) break;
        if (count > 0) out[len++] = ',';
        memcpy(out + len, text, size_t(tlen) + 1);
        len += tlen;
        count++;
    }
    freeifaddrs(list);
    return count;
}
