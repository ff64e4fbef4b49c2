// Test helpers for the server conversation: loopback sockets standing in for P2P servers, and
// control packets built and read by hand. Everything stays on 127.0.0.0/8.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/net.h"
#include "core/runtime.h"

inline sockaddr_in loopback(const char* address, uint16_t port) {
    sockaddr_in a{};
    resolve_ipv4(address, port, &a);  // literal: no resolver involved
    return a;
}

inline const sockaddr* as_sockaddr(const sockaddr_in* a) {
    return reinterpret_cast<const sockaddr*>(a);
}

// One received control packet, deciphered.
struct Received {
    bool ok = false;
    ControlHeader hdr{};
    std::string text;
    sockaddr_in from{};
    int len = 0;
};

// Waits up to timeout_ms for one datagram on s and opens it as a control packet.
inline Received receive_packet(Socket s, int timeout_ms) {
    Received r;
    if (socket_wait_readable(s, timeout_ms) != 1) return r;
    uint8_t buf[DATAGRAM_MAX];
    r.len = udp_recv(s, buf, sizeof buf, &r.from);
    if (r.len <= 0) return r;
    const char* text = control_open(buf, r.len, &r.hdr);
    if (!text) return r;
    r.ok = true;
    r.text = text;
    return r;
}

// True when nothing arrives on s within timeout_ms.
inline bool stays_quiet(Socket s, int timeout_ms) {
    return socket_wait_readable(s, timeout_ms) == 0;
}

// A control packet as bytes, for handing to server_dispatch or sending by hand.
inline std::vector<uint8_t> make_packet(uint16_t type, const char* text) {
    std::vector<uint8_t> buf(DATAGRAM_MAX);
    int len = build_control(buf.data(), type, 1, text);
    buf.resize(size_t(len));
    return buf;
}

// Moves the header time of a built packet by delta_s seconds. The time keys the payload
// cipher, so the payload is deciphered and enciphered again around the change.
inline void shift_packet_time(std::vector<uint8_t>* p, int32_t delta_s) {
    uint8_t* payload = p->data() + CTRL_HEADER_SIZE;
    int len = int(p->size()) - CTRL_HEADER_SIZE;
    payload_decrypt(payload, len, p->data());
    uint32_t sec = read_be32(p->data() + CTRL_OFF_TIME_SEC);
    write_be32(p->data() + CTRL_OFF_TIME_SEC, sec + uint32_t(delta_s));
    payload_encrypt(payload, len, p->data());
}

inline void send_packet(Socket from, const sockaddr_in& to, uint16_t type, const char* text) {
    std::vector<uint8_t> p = make_packet(type, text);
    udp_send(from, p.data(), int(p.size()), as_sockaddr(&to), sizeof to);
}

// UDP sockets on 127.0.0.1 .. 127.0.0.<count> at one common free port P, and at P + 1 when
// asked: a P2P server at each address as the core expects them.
class FakeServers {
  public:
    explicit FakeServers(int count, bool with_alt_port = false) {
        for (int attempt = 0; attempt < 50 && main_.empty(); attempt++) {
            Socket probe = udp_open(0, "127.0.0.1");
            uint16_t port = socket_local_port(probe);
            socket_close(&probe);
            if (port == 0 || port >= 65000) continue;
            if (!open_all(count, port, with_alt_port)) close_all();
        }
    }
    ~FakeServers() { close_all(); }
    FakeServers(const FakeServers&) = delete;
    FakeServers& operator=(const FakeServers&) = delete;

    bool ok() const { return !main_.empty(); }
    uint16_t port() const { return port_; }
    Socket main(int i) const { return main_[size_t(i)]; }
    Socket alt(int i) const { return alt_[size_t(i)]; }
    std::string address(int i) const { return "127.0.0." + std::to_string(i + 1); }
    sockaddr_in endpoint(int i) const { return loopback(address(i).c_str(), port_); }

  private:
    bool open_all(int count, uint16_t port, bool with_alt_port) {
        port_ = port;
        for (int i = 0; i < count; i++) {
            Socket s = udp_open(port, address(i).c_str());
            if (s <= 0) return false;
            main_.push_back(s);
            if (with_alt_port) {
                Socket a = udp_open(uint16_t(port + 1), address(i).c_str());
                if (a <= 0) return false;
                alt_.push_back(a);
            }
        }
        return true;
    }
    void close_all() {
        for (Socket& s : main_) socket_close(&s);
        for (Socket& s : alt_) socket_close(&s);
        main_.clear();
        alt_.clear();
    }

    uint16_t port_ = 0;
    std::vector<Socket> main_;
    std::vector<Socket> alt_;
};

// The core's record prepared for driving single steps without the core's threads: cleared,
// a main socket on 127.0.0.1, the configured server at 127.0.0.1:port.
inline void core_prepare(uint16_t server_port, const char* local_id = nullptr) {
    core_clear();
    format_bounded(g_core.server_host, sizeof g_core.server_host, "%s", "127.0.0.1");
    g_core.server_port = server_port;
    if (local_id) {
        format_bounded(g_core.local_id, sizeof g_core.local_id, "%s", local_id);
        g_core.reg_state = REG_NONE;
    } else {
        g_core.reg_state = REG_ANONYMOUS;
    }
    Socket s = udp_open(0, "127.0.0.1");
    set_nonblocking(s);
    g_core.main_socket = s;
    g_core.main_port = socket_local_port(s);
    g_core.keepalive_interval = 30;
}

inline void core_release() {
    g_core.running = 0;
    Socket s = g_core.main_socket.exchange(0);
    socket_close(&s);
    server_list_free();
}

// Adds a server node at the head of the list.
inline ServerNode* core_add_node(const char* address, uint32_t delay_us = 0) {
    auto* node = new ServerNode{};
    format_bounded(node->address, sizeof node->address, "%s", address);
    node->delay_us = delay_us;
    LockHold hold(g_core.server_list_lock);
    node->next = g_core.server_list;
    g_core.server_list = node;
    return node;
}

inline void core_set_current(const sockaddr_in& server) {
    LockHold hold(g_core.server_list_lock);
    g_core.current_server = server;
    g_core.current_server_len = sizeof server;
    char text[16] = "";
    addr_to_text(as_sockaddr(&server), sizeof server, text, sizeof text, nullptr);
    format_bounded(g_core.current_server_text, sizeof g_core.current_server_text, "%s", text);
}

// The addresses of the server list, head first.
inline std::vector<std::string> core_server_addresses() {
    std::vector<std::string> out;
    LockHold hold(g_core.server_list_lock);
    for (ServerNode* n = g_core.server_list; n; n = n->next) out.push_back(n->address);
    return out;
}

inline ServerNode* core_find_node(const char* address) {
    LockHold hold(g_core.server_list_lock);
    for (ServerNode* n = g_core.server_list; n; n = n->next)
        if (strcmp(n->address, address) == 0) return n;
    return nullptr;
}
