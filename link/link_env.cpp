// What the link rules read of the core and how they send: the per-pass copy of the core's
// server knowledge, the check that a link message comes from a known server, and the sends.
#include <cstring>

#include "core/core_state.h"
#include "link/link_rules.h"

LinkSender g_link_sender{send_control, udp_send};

namespace {

// A dotted IPv4 address in its plain form ("10.0.0.1", not "010.0.0.1" or "10.0.0.1.5"):
// what every candidate and server address on the wire is.
bool plain_ipv4(const char* text) {
    if (!text || !is_ipv4_literal(text)) return false;
    int a = 0, b = 0, c = 0, d = 0;
    if (scan_text(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
    char canonical[16];
    format_bounded(canonical, sizeof canonical, "%d.%d.%d.%d", a, b, c, d);
    return strcmp(canonical, text) == 0;
}

void add_known(LinkEnv* env, const sockaddr_in& a) {
    if (env->known_count < LINK_KNOWN_SERVERS_MAX)
        env->known_servers[env->known_count++] = a.sin_addr.s_addr;
}

}  // namespace

void link_env_capture(LinkEnv* env) {
    now_timeval(&env->now);
    env->server_port = g_core.server_port;
    env->nat_state = g_core.nat_state;
    env->delay_limit_ms = g_core.peer_delay_limit_ms;
    env->quota_a = g_core.link_quota_a;
    env->quota_b = g_core.link_quota_b;
    env->known_count = 0;
    LockHold hold(g_core.server_list_lock);
    format_bounded(env->local_id, sizeof env->local_id, "%s", g_core.local_id);
    env->current_server = g_core.current_server;
    env->current_server_len = g_core.current_server_len;
    // The configured server as last resolved, current_server, then every listed server.
    if (g_core.list_server.sin_family == AF_INET) add_known(env, g_core.list_server);
    if (g_core.current_server_len > 0) add_known(env, g_core.current_server);
    for (const ServerNode* node = g_core.server_list; node; node = node->next) {
        sockaddr_in a{};
        if (plain_ipv4(node->address) && resolve_ipv4(node->address, 0, &a)) add_known(env, a);
    }
}

bool link_env_from_server(const LinkEnv& env, const sockaddr_in& from) {
    char text[16];
    uint16_t port = 0;
    link_source_text(from, text, sizeof text, &port);
    if (!text[0] || port != env.server_port) return false;
    for (int i = 0; i < env.known_count; i++)
        if (env.known_servers[i] == from.sin_addr.s_addr) return true;
    return false;
}

int link_send_control(Socket s, const sockaddr_in& to, int to_len, uint16_t type,
                      const char* text) {
    if (to_len <= 0) return -1;
    return g_link_sender.control(s, reinterpret_cast<const sockaddr*>(&to), to_len, type, text);
}

int link_send_to(Socket s, const char* address, uint16_t port, uint16_t type, const char* text) {
    // A candidate comes from the wire: only a plain dotted IPv4 address is sent to, so no
    // candidate ever reaches the name resolver (nor holds up a pass under link_table_lock).
    sockaddr_in to{};
    if (!plain_ipv4(address) || !resolve_ipv4(address, port, &to)) return -1;
    return link_send_control(s, to, sizeof to, type, text);
}

bool link_resolve_candidate(const char* address, uint16_t port, sockaddr_in* out) {
    return plain_ipv4(address) && resolve_ipv4(address, port, out);
}

void link_source_text(const sockaddr_in& from, char* out, int cap, uint16_t* port) {
    if (cap > 0) out[0] = '\0';
    if (port) *port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&from), sizeof from, out, cap, port);
}
