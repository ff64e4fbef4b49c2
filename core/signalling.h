// The server conversation of the core: the requests of the maintenance thread, the reply
// handlers of the server receive thread and the administrator login. Everything works on
// g_core; nothing here owns a thread.
#pragma once

#include <cstdint>

#include "core/control_packet.h"
#include "core/core_state.h"

// Requests (maintenance thread).
void request_server_list();
void ping_servers();
void probe_nat();
void send_register();
void send_keepalive();
void core_reset();
// Resolves host and sends one control packet to it at port; -1 when the host cannot be resolved.
int send_control_to(Socket s, const char* host, uint16_t port, uint16_t type, const char* text);
// Copies the address text of the second server for the NAT probe into out (16 bytes) and
// returns 1, or returns 0 when no answered server other than current_server is known.
int pick_second_server(char out[16]);

// The pacing rule: true while a request whose last send was at last_sent_s must wait at now_s.
bool request_paced(int64_t last_sent_s, int64_t now_s);

// Replies (server receive thread), on the deciphered text.
void on_ping_reply(const char* text, const sockaddr_in* from, uint32_t delay_us);
void on_list_reply(char* text);
void add_server(const char* entry);
void check_port_variance();
void on_register_reply(const char* text);
void on_keepalive_reply(const char* text);

// The verdict of a login reply datagram (deciphered in place), or -4 (wrong type, no payload,
// or a payload_length beyond the received bytes) or -5 (fewer than two fields).
int parse_login_reply(uint8_t* datagram, int len);

// Timings of the server conversation. The values are the protocol's; a test may shorten the
// pause after a refused keep-alive so that it does not wait up to a minute.
struct SignallingTimings {
    uint32_t refusal_pause_min_s = 5;
    uint32_t refusal_pause_max_s = 60;  // exclusive, as rand_range
};
extern SignallingTimings g_signalling_timings;
