// Driving the link rules directly: links in the core's table with real (unused) loopback
// sockets, a LinkEnv with a clock the test moves, and a recorder in place of the sends, so every
// packet a rule sends is seen with its destination, type and text and nothing leaves the host.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "link/link_api.h"
#include "link/link_rules.h"
#include "link/peer_link.h"
#include "stream/stream_receiver.h"
#include "stream/stream_sender.h"

namespace link_test {

struct Sent {
    Socket sock = 0;
    std::string to;  // "address:port"
    uint16_t type = 0;
    std::string text;
    bool has_text = false;
    std::vector<uint8_t> raw;  // for raw sends (pongs): the bytes
};

inline std::vector<Sent>& sent() {
    static std::vector<Sent> s;
    return s;
}

inline std::string endpoint(const sockaddr* to, int len) {
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(to, len, text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

inline int record_control(Socket s, const sockaddr* to, int to_len, uint16_t type,
                          const char* text) {
    Sent r;
    r.sock = s;
    r.to = endpoint(to, to_len);
    r.type = type;
    r.has_text = text != nullptr;
    r.text = text ? text : "";
    sent().push_back(r);
    return CTRL_HEADER_SIZE;
}

inline int record_raw(Socket s, const void* data, int len, const sockaddr* to, int to_len) {
    Sent r;
    r.sock = s;
    r.to = endpoint(to, to_len);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    r.raw.assign(p, p + len);
    r.type = len >= CTRL_HEADER_SIZE ? read_be16(p + CTRL_OFF_TYPE) : 0;
    sent().push_back(r);
    return len;
}

inline sockaddr_in addr(const char* address, uint16_t port) {
    sockaddr_in a{};
    resolve_ipv4(address, port, &a);  // literal: no resolver involved
    return a;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// The packets of one type, in order.
inline std::vector<Sent> of_type(uint16_t type) {
    std::vector<Sent> out;
    for (const Sent& s : sent())
        if (s.type == type) out.push_back(s);
    return out;
}

constexpr int32_t T0 = 1700000000;  // the fixture's clock starts here
constexpr uint16_t SERVER_PORT = 8888;

class LinkRulesTest : public testing::Test {
  protected:
    void SetUp() override {
        core_clear();
        sent().clear();
        g_link_sender = LinkSender{record_control, record_raw};
        env_ = LinkEnv{};
        env_.now = TimeVal{T0, 0};
        format_bounded(env_.local_id, sizeof env_.local_id, "%s", "me");
        env_.current_server = addr("127.0.0.9", SERVER_PORT);
        env_.current_server_len = sizeof(sockaddr_in);
        env_.server_port = SERVER_PORT;
        env_.known_servers[0] = env_.current_server.sin_addr.s_addr;
        env_.known_count = 1;
        env_.nat_state = NAT_PROBE_SAME_PORT;
    }
    void TearDown() override {
        link_free_all();
        g_link_sender = LinkSender{send_control, udp_send};
        sent().clear();
    }

    // A link in the table with both halves and a socket that nothing is sent through (the
    // recorder stands in for the sends).
    PeerLink* add_link(const char* peer_id = "serial") {
        PeerLink* l = link_record_new();
        EXPECT_EQ(link_attach_halves(l, 0, 0), 0);
        l->sock = udp_open(0, "127.0.0.1");
        EXPECT_GT(l->sock, 0);
        set_nonblocking(l->sock);
        l->local_port = socket_local_port(l->sock);
        format_bounded(l->peer_id, sizeof l->peer_id, "%s", peer_id);
        link_table_insert(l);
        return l;
    }

    // A link the server accepted and announced: peer "serial" with link id 7, version 22.
    PeerLink* announced_link() {
        PeerLink* l = add_link();
        l->server_accepted = 1;
        l->request_at = env_.now;
        l->peer_link_id = 7;
        l->peer_version = 22;
        l->peer_lan_port = 4000;
        return l;
    }

    // A connected link on path 127.0.0.5:5000 (kind 2), rtt 10 ms.
    PeerLink* connected_link(int kind = PATH_PUBLIC) {
        PeerLink* l = announced_link();
        format_bounded(l->public_list, sizeof l->public_list, "%s", "127.0.0.5:5000");
        l->peer_sockaddr = addr("127.0.0.5", 5000);
        l->peer_sockaddr_len = sizeof(sockaddr_in);
        format_bounded(l->peer_address, sizeof l->peer_address, "%s", "127.0.0.5");
        l->peer_port = 5000;
        format_bounded(l->seen_address, sizeof l->seen_address, "%s", "127.0.0.5");
        l->seen_port = 5000;
        l->path_kind = kind;
        l->rtt_us = 10000;
        l->state = LINK_CONNECTED;
        return l;
    }

    // Moves the clock to T0 + ms.
    void at_ms(int64_t ms) {
        env_.now.sec = int32_t(T0 + ms / 1000);
        env_.now.usec = int32_t(ms % 1000 * 1000);
    }

    void tick() { link_tick_with(env_); }

    // Delivers a control packet to link_dispatch as if it arrived on the link's socket.
    void deliver(PeerLink* l, uint16_t type, const char* text, const sockaddr_in& from,
                 TimeVal sent_at = TimeVal{0, 0}) {
        std::vector<uint8_t> buf(DATAGRAM_MAX);
        int len = build_control(buf.data(), type, 1, text);
        if (sent_at.sec != 0) {
            // The time keys the payload: decipher, move the time, encipher again.
            payload_decrypt(buf.data() + CTRL_HEADER_SIZE, len - CTRL_HEADER_SIZE, buf.data());
            write_be32(buf.data() + CTRL_OFF_TIME_SEC, uint32_t(sent_at.sec));
            write_be32(buf.data() + CTRL_OFF_TIME_USEC, uint32_t(sent_at.usec));
            payload_encrypt(buf.data() + CTRL_HEADER_SIZE, len - CTRL_HEADER_SIZE, buf.data());
        }
        LockHold hold(g_core.link_table_lock);
        link_dispatch(l->sock, l, buf.data(), len, from, sizeof from, env_);
    }

    LinkEnv env_{};
};

}  // namespace link_test
