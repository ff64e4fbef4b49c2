// Keep-alive of a connected link: a ping when the peer has been quiet, a ping every 300 ms while
// pongs stay away, the link failed after the 20th unanswered one. Pings carry the receive
// capacity and the sender's counts to the other end; pongs carry the ping's send time back and
// so measure the round-trip time the stream uses as its retransmission time-out.
#include <cstring>

#include "core/control_packet.h"
#include "link/link_packets.h"
#include "link/link_rules.h"
#include "link/peer_link.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

int keepalive_step(PeerLink* link, const LinkEnv& env) {
    uint32_t e = link_elapsed_us(link->pong_at, env.now);
    if (e != 0 && e < LINK_QUIET_PONG_US) return 1;
    if (link->missed_pings >= LINK_MISSED_PING_LIMIT) {
        link_fail(link, LINK_PEER_TIMEOUT);
        return -1;
    }
    e = link_elapsed_us(link->ping_at, env.now);
    if (e != 0 && e < LINK_PING_GAP_US) return 1;
    link->ping_at = env.now;
    link->missed_pings++;
    uint32_t packets_sent = 0, retransmissions = 0;
    if (link->sender) stream_sender_counts(link->sender, &packets_sent, &retransmissions);
    int capacity = link->receiver ? int(link->receiver->capacity) : 0;
    char text[LINK_PING_TEXT_SIZE];
    format_bounded(text, sizeof text, LINK_PING_FORMAT, capacity, int(packets_sent),
                   int(retransmissions));
    link_send_control(link->sock, link->peer_sockaddr, link->peer_sockaddr_len, CTRL_LINK_PING,
                      text);
    return 0;
}

void on_link_ping(Socket s, PeerLink* link, ArrivedPacket& p, const LinkEnv& env) {
    int16_t capacity = 0;
    uint32_t packets_sent = 0, retransmissions = 0;
    if (scan_text(p.text, LINK_PING_SCAN, &capacity, &packets_sent, &retransmissions) != 3) return;
    if (link->receiver)
        stream_receiver_set_peer_counts(link->receiver, packets_sent, retransmissions);
    link->missed_pings = 0;  // hearing the peer's ping counts as hearing the peer

    uint8_t pong[CTRL_HEADER_SIZE];
    memcpy(pong, p.datagram, CTRL_HEADER_SIZE);
    write_be16(pong + CTRL_OFF_TYPE, CTRL_LINK_PONG);
    write_be16(pong + CTRL_OFF_PAYLOAD_LENGTH, 0);
    if (link->state == LINK_CONNECTED)
        g_link_sender.raw(link->sock, pong, CTRL_HEADER_SIZE,
                          reinterpret_cast<const sockaddr*>(&link->peer_sockaddr),
                          link->peer_sockaddr_len);
    if (link->sender) stream_sender_set_peer_window(link->sender, capacity);

    char source[100];
    link_source_text(p.from, source, sizeof source, nullptr);
    bool on_path = strcmp(source, link->peer_address) == 0;
    if (link->path_kind == PATH_LIST_B && !on_path) {
        // A relayed link hears the peer on another path: punch back, so that a faster reply
        // can move the link off the relay.
        answer_stray_source(s, link, p.from, p.from_len, env);
        return;
    }
    if (on_path) return;
    if (strcmp(source, link->seen_address) != 0)
        g_link_sender.raw(s, pong, CTRL_HEADER_SIZE, reinterpret_cast<const sockaddr*>(&p.from),
                          p.from_len);
}

void on_link_pong(Socket, PeerLink* link, ArrivedPacket& p, const LinkEnv& env) {
    link->pong_at = env.now;
    TimeVal sent{int32_t(p.hdr.time_sec), int32_t(p.hdr.time_usec)};
    link->rtt_us = link_elapsed_us(sent, env.now);
    link->missed_pings = 0;
}
