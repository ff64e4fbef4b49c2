// The mapping listener: accepts local TCP clients on the listening socket of every mapping
// whose link is up. While a mapping's link is not up its clients wait in the listen backlog.
#include <vector>

#include "tunnel/mapping_service.h"

void mapping_listener_pass(int wait_ms) {
    std::vector<Socket> socks;
    {
        LockHold hold(g_mapping.mapping_list_lock);
        for (const MappingRef& m : g_mapping.mappings)
            if (m->link_id > 0 && m->link_result > 0 && m->listen_socket > 0)
                socks.push_back(m->listen_socket);
    }
    if (socks.empty()) {
        sleep_us(uint32_t(wait_ms) * 1000);
        return;
    }
    std::vector<unsigned char> ready(socks.size());
    int rc = sockets_wait_readable(socks.data(), int(socks.size()), wait_ms, ready.data());
    if (rc < 0) {
        sleep_us(SELECT_ERROR_PAUSE_US);
        return;
    }
    if (rc == 0) return;
    LockHold hold(g_mapping.mapping_list_lock);
    for (const MappingRef& ref : g_mapping.mappings) {
        PortMapping* m = ref.get();
        if (m->link_id <= 0 || m->link_result <= 0 || m->listen_socket <= 0) continue;
        bool is_ready = false;
        for (size_t i = 0; i < socks.size(); i++)
            if (socks[i] == m->listen_socket && ready[i]) is_ready = true;
        if (!is_ready) continue;
        Socket s = tcp_accept(m->listen_socket, nullptr);
        if (s <= 0) continue;  // a failed accept is ignored
        set_nonblocking(s);
        set_socket_buffers(s, 0, CLIENT_RECV_BUFFER);
        if (tunnel_conn_add(m, s) != 0) socket_close(&s);
    }
}

void mapping_listener_thread(void*) {
    while (g_mapping.running) mapping_listener_pass(LISTENER_WAIT_MS);
}
