// The tunnel receiver: reads tunnel messages from the link of every mapping and acts on them:
// the password answer, parameter answers, and the data and closing of relayed connections.
#include <cstring>
#include <string_view>

#include "core/control_packet.h"
#include "tunnel/mapping_service.h"

namespace {

void tunnel_on_auth_reply(PortMapping* m, const uint8_t* payload, int size) {
    if (size < AUTH_REPLY_MIN_LENGTH) return;
    const int32_t result = int32_t(read_be32(payload + AUTH_REPLY_OFF_RESULT));
    if (result > 0) {
        m->auth_state = AUTH_ACCEPTED;
        return;
    }
    mapping_drop_link(m);
    if (result == 0) {
        // Wrong password: no new attempt for a day (and the usual 30 s).
        m->link_result = MAPPING_BAD_PASSWORD;
        m->retry_base = time_now_s() + MAPPING_BAD_PASSWORD_WAIT_S;
        m->auth_state = AUTH_REFUSED;
    } else {
        m->link_result = MAPPING_REFUSED;
        m->retry_base = time_now_s();
        m->auth_state = AUTH_NONE;
    }
}

void tunnel_on_close(PortMapping* m, const uint8_t* payload, int size) {
    if (size < CONN_OFF_ID + 2) return;
    const uint16_t conn_id = read_be16(payload + CONN_OFF_ID);
    LockHold hold(g_mapping.connection_list_lock);
    for (TunnelConnection& c : g_mapping.connections) {
        if (c.link_id == m->link_id && c.conn_id == conn_id) {
            tunnel_conn_retire(&c);
            return;
        }
    }
}

void tunnel_on_data(PortMapping* m, const uint8_t* payload, int size) {
    if (size < DATA_PREFIX) return;
    const uint16_t conn_id = read_be16(payload + CONN_OFF_ID);
    const int data_len = read_be16(payload + DATA_OFF_LENGTH);
    // The data must lie within the bytes that came; otherwise the message is dropped.
    if (DATA_PREFIX + data_len > size) return;
    const int link_id = m->link_id;
    TunnelConnection* c = tunnel_conn_pin(link_id, conn_id);
    if (!c) return;
    // Written outside the connection-list lock: a slow client must not stall the relay. The
    // pin keeps the reaper away meanwhile.
    const int written = tcp_send_all(c->socket, payload + DATA_PREFIX, data_len);
    LockHold hold(g_mapping.connection_list_lock);
    // Nothing written (a data length of 0 included) counts as a failed write.
    if (written <= 0 || written != data_len) {
        tunnel_send_close(link_id, conn_id);
        tunnel_conn_retire(c);
    }
    tunnel_conn_unpin(c);
}

// The text of a fixed-width field, never past its width.
std::string_view field_text(const uint8_t* field, int width) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string_view(text, strnlen(text, size_t(width)));
}

// A device that leaves the echo empty is believed; one that names another section or key
// answers an earlier request (one that timed out), not the one waited for.
bool echo_matches(std::string_view echoed, const char* waited_for) {
    return echoed.empty() || waited_for[0] == '\0' || echoed == waited_for;
}

void tunnel_on_param_reply(PortMapping* m, const uint8_t* payload, int size) {
    if (size < PARAM_PLAIN_LENGTH) return;
    const int32_t result = int32_t(read_be32(payload + PARAM_OFF_RESULT));
    std::lock_guard<std::mutex> hold(m->param_lock);
    if (!echo_matches(field_text(payload + PARAM_OFF_SECTION, PARAM_SECTION_SIZE),
                      m->param_section) ||
        !echo_matches(field_text(payload + PARAM_OFF_KEY, PARAM_KEY_SIZE), m->param_key))
        return;
    if (result == PARAM_OK) {
        // At most 99 characters, and never past the value field.
        const char* value = reinterpret_cast<const char*>(payload + PARAM_OFF_VALUE);
        size_t n = strnlen(value, PARAM_VALUE_SIZE - 1);
        memcpy(m->param_value, value, n);
        m->param_value[n] = '\0';
    }
    m->param_result = result;
}

}  // namespace

void tunnel_dispatch(PortMapping* m, uint8_t* msg, int len) {
    TunnelCollector* rx = &m->rx;
    const TunnelCollectStep step = tunnel_collect_begin(rx, msg, len);
    if (step != COLLECT_WHOLE) {
        if (step == COLLECT_DROPPED) {
            rx->collected = 0;
            rx->missing = 0;
        }
        return;
    }
    TunnelHeader h{};
    if (tunnel_open_message(msg, len, &h) != 0) return;
    const uint8_t* payload = msg + TUNNEL_HEADER_SIZE;
    const int size = h.encrypted_length;
    switch (h.type) {
        case TUNNEL_AUTH_REPLY:
            tunnel_on_auth_reply(m, payload, size);
            break;
        case TUNNEL_CLOSE:
            tunnel_on_close(m, payload, size);
            break;
        case TUNNEL_DATA:
            tunnel_on_data(m, payload, size);
            break;
        case TUNNEL_PARAM_REPLY:
            tunnel_on_param_reply(m, payload, size);
            break;
        default:
            break;  // TUNNEL_OPEN, TUNNEL_GET_PARAM and unknown types are not for this end
    }
}

int tunnel_receiver_pass() {
    int yielded = 0;
    LockHold hold(g_mapping.mapping_list_lock);
    for (const MappingRef& ref : g_mapping.mappings) {
        PortMapping* m = ref.get();
        const int link_id = m->link_id;
        if (link_id <= 0) continue;
        int message_len = 0;
        // 0 or a link error: link failures are the supervisor's business.
        if (tunnel_collect_read(&m->rx, link_id, &message_len) <= 0) continue;
        yielded++;
        if (message_len > 0) tunnel_dispatch(m, m->rx.buffer, message_len);
    }
    return yielded;
}

void tunnel_receiver_thread(void*) {
    while (g_mapping.running) {
        if (tunnel_receiver_pass() == 0) sleep_us(RECEIVER_IDLE_US);
    }
}
