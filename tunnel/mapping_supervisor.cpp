// The mapping supervisor: gives every mapping a link to its device, watches it, drops and
// replaces a failed one, and authenticates each new link with the device password.
#include "link/link_api.h"
#include "link/peer_link.h"
#include "tunnel/mapping_service.h"

void mapping_drop_link(PortMapping* m) {
    const int link_id = m->link_id;
    if (link_id > 0) {
        g_mapping.link_ops.disconnect(link_id);
        // Connections of a link that is gone are finished: retired now, freed by the reaper.
        tunnel_conn_retire_link(link_id);
    }
    m->link_id = 0;
    // A partly collected message belongs to the old link's stream.
    tunnel_collect_reset(&m->rx);
}

void mapping_supervisor_pass(int64_t now_s) {
    LockHold hold(g_mapping.mapping_list_lock);
    for (const MappingRef& ref : g_mapping.mappings) {
        PortMapping* m = ref.get();
        const int link_id = m->link_id;
        if (link_id <= 0) {
            if (now_s >= m->retry_base + MAPPING_RETRY_S) {
                m->link_result = 0;
                tunnel_collect_reset(&m->rx);
                m->link_id = g_mapping.link_ops.connect(m->serial);
                m->retry_base = now_s;
            }
            continue;
        }
        LinkStatus st{};
        // A link that has vanished from the table counts as closed, rather than being watched
        // as "being set up" for ever.
        if (g_mapping.link_ops.status(link_id, &st) < 0) st.state = LINK_PEER_CLOSED;
        m->link_result = st.state;
        if (st.state < 0) {
            mapping_drop_link(m);
            m->auth_state = AUTH_NONE;
            m->retry_base = now_s;
        } else if (m->auth_state == AUTH_NONE) {
            m->auth_state = AUTH_SENT;
            tunnel_send_auth(link_id, m->password, m->encrypt);
        }
    }
}

void mapping_supervisor_thread(void*) {
    while (g_mapping.running) {
        sleep_us(SUPERVISOR_PERIOD_US);
        // While the core is offline nothing is checked or attempted; mappings keep their state.
        if (g_mapping.link_ops.online() <= 0) continue;
        mapping_supervisor_pass(time_now_s());
    }
}
