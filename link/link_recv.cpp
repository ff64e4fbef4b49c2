// The link receive loop: one wait on every link socket, then one datagram from each ready
// socket, "V" control packets to link_dispatch and "P" stream packets to data_dispatch.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "link/link_rules.h"
#include "link/peer_link.h"
#include "stream/data_packet.h"

namespace {

constexpr int RECV_WAIT_MS = 20;
constexpr uint32_t RECV_FAILED_WAIT_US = 10000;

// The sockets of the table, each once, in table order (every link owns its own socket). The
// platform wait behind sockets_wait_readable has no limit on their number.
void collect_sockets(std::vector<Socket>* socks) {
    socks->clear();
    LockHold hold(g_core.link_table_lock);
    for (const PeerLink* l = g_core.link_head; l; l = l->next)
        if (l->sock > 0) socks->push_back(l->sock);
}

}  // namespace

void link_dispatch(Socket s, PeerLink* link, uint8_t* datagram, int len, const sockaddr_in& from,
                   int from_len, const LinkEnv& env) {
    ControlHeader hdr{};
    if (!control_open(datagram, len, &hdr)) return;  // length check and decipher
    char none[1] = {'\0'};
    ArrivedPacket p{
        datagram, len,
        hdr,      hdr.payload_length ? reinterpret_cast<char*>(datagram + CTRL_HEADER_SIZE) : none,
        from,     from_len};
    switch (hdr.type) {
        case CTRL_CONNECT:
            if (link_env_from_server(env, from)) on_connect_announce(p.text, env);
            break;
        case CTRL_CONNECT_RESULT:
            if (link_env_from_server(env, from)) on_connect_result(p.text, env);
            break;
        case CTRL_PUNCH:
            on_punch(s, link, p, env);
            break;
        case CTRL_PUNCH_REPLY:
            on_punch_reply(s, link, p, env);
            break;
        case CTRL_LINK_PING:
            on_link_ping(s, link, p, env);
            break;
        case CTRL_LINK_PONG:
            on_link_pong(s, link, p, env);
            break;
        case CTRL_LINK_CLOSE:
            on_link_close(s, link, p, env);
            break;
        default:
            break;  // CTRL_PATH_CLOSE and every other type: ignored
    }
}

bool link_data_accepted(const PeerLink* link, const uint8_t* datagram, int len,
                        const sockaddr_in& from) {
    if (len < DATA_COMMON_SIZE) return false;
    // Path-size probes are stateless and answered on any link: the peer sends them as soon as
    // it is connected, which may be before this end is.
    if (read_be16(datagram + DATA_OFF_TYPE) == DATA_MTU_PROBE) return true;
    // Everything else feeds the stream: only from where the connected peer is.
    if (link->state != LINK_CONNECTED) return false;
    if (link->peer_sockaddr_len > 0 && same_endpoint(from, link->peer_sockaddr)) return true;
    char source[100];
    uint16_t port = 0;
    link_source_text(from, source, sizeof source, &port);
    return source[0] && port == link->seen_port && strcmp(source, link->seen_address) == 0;
}

void link_recv_thread(void*) {
    std::vector<Socket> socks;
    std::vector<unsigned char> ready;
    std::vector<Socket> ready_socks;  // sorted; a socket is taken out once it was read
    uint8_t datagram[DATAGRAM_MAX];
    while (g_core.running) {
        collect_sockets(&socks);
        ready.assign(socks.size(), 0);
        int rc = sockets_wait_readable(socks.data(), int(socks.size()), RECV_WAIT_MS, ready.data());
        if (rc < 0) {
            sleep_us(RECV_FAILED_WAIT_US);
            continue;
        }
        if (rc == 0) continue;
        ready_socks.clear();
        for (size_t i = 0; i < socks.size(); i++)
            if (ready[i]) ready_socks.push_back(socks[i]);
        std::sort(ready_socks.begin(), ready_socks.end());
        LinkEnv env;
        link_env_capture(&env);
        LockHold hold(g_core.link_table_lock);
        // A link removed since the wait is simply not met; a socket number reused meanwhile by
        // a new link is read without blocking and yields nothing when it has nothing.
        for (PeerLink* l = g_core.link_head; l; l = l->next) {
            if (l->sock <= 0) continue;
            auto at = std::lower_bound(ready_socks.begin(), ready_socks.end(), l->sock);
            if (at == ready_socks.end() || *at != l->sock) continue;
            ready_socks.erase(at);
            sockaddr_in from{};
            int n = udp_recv(l->sock, datagram, sizeof datagram, &from);
            if (n <= 0) continue;
            if (datagram[0] == CTRL_MAGIC) {
                link_dispatch(l->sock, l, datagram, n, from, sizeof from, env);
            } else if (datagram[0] == DATA_MAGIC) {
                if (link_data_accepted(l, datagram, n, from))
                    data_dispatch(l->sock, l, datagram, n, reinterpret_cast<const sockaddr*>(&from),
                                  sizeof from);
            }
            // any other first byte: dropped
        }
    }
}
