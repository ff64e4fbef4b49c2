// The rules that bring a link up and keep it alive: the connect negotiation with the server,
// punching and path choice, the keep-alive, and the dispatch of what arrives on a link socket.
// The rules take the time and what they need of the core in a LinkEnv and send through
// g_link_sender, so they run the same on real sockets and in tests that drive them directly.
// Every rule runs under link_table_lock.
#pragma once

#include <cstdint>

#include "core/control_packet.h"
#include "core/net.h"
#include "core/runtime.h"
#include "link/peer_link.h"

// What the link rules read of the core, copied once per pass under server_list_lock, before
// link_table_lock is taken (the two locks are never held together).
constexpr int LINK_KNOWN_SERVERS_MAX = 104;  // the server list (at most 100) and three more
struct LinkEnv {
    TimeVal now;
    char local_id[100];
    sockaddr_in current_server;
    int current_server_len;  // 0 while no server has answered
    uint16_t server_port;
    uint32_t known_servers[LINK_KNOWN_SERVERS_MAX];  // addresses in network order
    int known_count;
    int nat_state;
    int delay_limit_ms;
    int quota_a;
    int quota_b;
};

// Fills env from g_core and the clock. Takes server_list_lock; never call it under
// link_table_lock.
void link_env_capture(LinkEnv* env);
// True when from is a server this core knows (the configured one, current_server or a node of
// the server list) at the servers' port: the only senders whose link results and announcements
// are taken.
bool link_env_from_server(const LinkEnv& env, const sockaddr_in& from);

// Microseconds from since to now: 0 while since is unset (seconds 0 or less) or lies after now;
// modulo 2^32 as elapsed_us.
inline uint32_t link_elapsed_us(const TimeVal& since, const TimeVal& now) {
    if (since.sec <= 0) return 0;
    if (now.sec < since.sec || (now.sec == since.sec && now.usec < since.usec)) return 0;
    return uint32_t(uint32_t(now.sec - since.sec) * 1000000u + uint32_t(now.usec) -
                    uint32_t(since.usec));
}

// Where the rules' packets go: send_control and udp_send on real links.
struct LinkSender {
    int (*control)(Socket s, const sockaddr* to, int to_len, uint16_t type, const char* text);
    int (*raw)(Socket s, const void* data, int len, const sockaddr* to, int to_len);
};
extern LinkSender g_link_sender;

int link_send_control(Socket s, const sockaddr_in& to, int to_len, uint16_t type, const char* text);
// Sends to a candidate given as address text and port. Only dotted IPv4 texts are sent to: a
// candidate is never handed to the name resolver. -1 when nothing was sent.
int link_send_to(Socket s, const char* address, uint16_t port, uint16_t type, const char* text);
// The socket address of a candidate given as plain dotted IPv4 text; false for any other text.
bool link_resolve_candidate(const char* address, uint16_t port, sockaddr_in* out);
// The address text and port of a source address.
void link_source_text(const sockaddr_in& from, char* out, int cap, uint16_t* port);

// One control packet that arrived on a link socket or the main socket, checked and deciphered.
struct ArrivedPacket {
    uint8_t* datagram;  // the whole datagram, payload deciphered in place
    int len;
    ControlHeader hdr;
    char* text;  // the payload text, "" when none; handlers may split it in place
    sockaddr_in from;
    int from_len;
};

// Connect negotiation (connect_negotiation.cpp).
void request_step(PeerLink* link, const LinkEnv& env);
void send_connect_request(PeerLink* link, const LinkEnv& env);
void on_connect_result(char* text, const LinkEnv& env);
void on_connect_announce(char* text, const LinkEnv& env);

// Punching and peer signalling (punch.cpp).
void punch_step(PeerLink* link, const LinkEnv& env);
void on_punch(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env);
void on_punch_reply(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env);
void on_link_close(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env);
void learn_address(PeerLink* link, const char* address, uint16_t port);
int classify_address(const PeerLink* link, const char* address);
void answer_stray_source(Socket s, PeerLink* link, const sockaddr_in& from, int from_len,
                         const LinkEnv& env);

// Keep-alive (keepalive.cpp): 1 heard recently or no ping due, 0 ping sent, -1 link failed.
int keepalive_step(PeerLink* link, const LinkEnv& env);
void on_link_ping(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env);
void on_link_pong(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env);

// Receive side (link_recv.cpp). link_dispatch takes a "V" datagram that arrived on a link
// socket; link_data_accepted says whether a "P" datagram may reach the stream.
void link_dispatch(Socket s, PeerLink* link, uint8_t* datagram, int len, const sockaddr_in& from,
                   int from_len, const LinkEnv& env);
bool link_data_accepted(const PeerLink* link, const uint8_t* datagram, int len,
                        const sockaddr_in& from);
// One maintenance pass over every link with the given environment (link_tick captures it).
void link_tick_with(const LinkEnv& env);

// Link creation shared by p2p_connect and answering links (link_api.cpp): port, non-blocking
// socket, both stream halves, insertion with the next id. Returns the id, or -3 no socket, -4 no
// sender, -5 no receiver; on failure nothing of it is left but the record, which the caller
// frees.
int link_open_and_insert(PeerLink* link);
// A final state: the code is stored and the link's sockets shut (closing notices as
// link_shutdown_sockets sends them).
void link_fail(PeerLink* link, int32_t code);
// A final state set by a server message: the code is stored and the socket closed without any
// closing notice.
void link_fail_quietly(PeerLink* link, int32_t code);
