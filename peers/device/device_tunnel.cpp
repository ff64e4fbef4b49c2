// The device side of the tunnel conversation.
#include "peers/device/device_tunnel.h"

#include <cstring>

#include "core/control_packet.h"
#include "peers/common/password_hash.h"

namespace {

// Header and the largest small payload with its padding.
constexpr int SMALL_MESSAGE_MAX = TUNNEL_HEADER_SIZE + 240;

// Serves the device's end of the tunnel conversation. device_dispatch passes each raw message to
// the collector, and only a message collected whole reaches device_handle_message. That function
// opens the header and always handles TUNNEL_AUTH. The other request types are handled only once
// the session has authenticated. The handlers never touch sockets or the link: they fill
// DeviceOutput with reply messages, log events and TargetActions, which the caller carries out in
// order. The same file builds the data and close messages the device sends.
const char* type_name(uint16_t type) {
    switch (type) {
        case TUNNEL_OPEN:
            return "TUNNEL_OPEN";
        case TUNNEL_CLOSE:
            return "TUNNEL_CLOSE";
        case TUNNEL_DATA:
            return "TUNNEL_DATA";
        case TUNNEL_GET_PARAM:
            return "TUNNEL_GET_PARAM";
        default:
            return "a message";
    }
}

// A NUL-terminated text field of width bytes, never read past the field.
std::string field_text(const uint8_t* field, int width) {
    // strnlen stops at width, so a field with no NUL yields all width bytes and nothing beyond
    // them.
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, size_t(width)));
}

// Copies the stack-built message into owned bytes that can outlive msg.
Bytes small_message(int len, const uint8_t* msg) {
    return Bytes(msg, msg + len);
}

void on_auth(DeviceSession* s, const DeviceConfig& config, const uint8_t* p, int size,
             DeviceOutput* out) {
    uint8_t msg[SMALL_MESSAGE_MAX];
    int32_t result;
    if (size < AUTH_PLAIN_LENGTH) {
        result = DEVICE_AUTH_REFUSED;
        // A short AUTH also takes away an earlier successful authentication.
        s->authenticated = false;
        out->events.push_back("authentication refused: message too short");
    } else {
        // The field is 32 bytes; at most 31 characters of it are the password.
        std::string password = field_text(p + AUTH_OFF_PASSWORD, AUTH_PASSWORD_SIZE - 1);
        const bool ok = password_verify(password.c_str(), config.password_hash);
        // The copy of the clear password is overwritten through a volatile pointer, so the
        // compiler cannot drop the stores as dead.
        volatile char* w = password.data();
        for (size_t i = 0; i < password.size(); i++) w[i] = 0;
        s->authenticated = ok;
        // Only the low 16 bits of the big-endian field are kept, so 0x00010002 gives 2. A failed
        // authentication turns encryption off.
        s->encrypt = ok ? uint16_t(read_be32(p + AUTH_OFF_ENCRYPT) & 0xFFFF) : 0;
        result = ok ? DEVICE_AUTH_ACCEPTED : DEVICE_AUTH_WRONG;
        out->events.push_back(ok ? "authenticated" : "authentication failed: wrong password");
        // A link that fails a new authentication loses the connections it had opened.
        if (!ok) out->actions.push_back(TargetAction{TARGET_CLOSE_ALL, 0, "", 0, {}});
    }
    // A reply goes back for every outcome: refused, wrong or accepted.
    int len = tunnel_build_auth_reply(msg, result, tunnel_draw_key_index());
    out->messages.push_back(small_message(len, msg));
}

void on_get_param(const DeviceConfig& config, const uint8_t* p, int size, DeviceOutput* out) {
    // A GET_PARAM request that is too short is dropped without a reply.
    if (size < PARAM_PLAIN_LENGTH) return;
    std::string section = field_text(p + PARAM_OFF_SECTION, PARAM_SECTION_SIZE);
    std::string key = field_text(p + PARAM_OFF_KEY, PARAM_KEY_SIZE);
    // The [device] section is never found here, so its serial and hash read back as unknown.
    const std::string* value = device_param(config, section, key);
    uint8_t msg[SMALL_MESSAGE_MAX];
    int len = tunnel_build_param_reply(msg, section.c_str(), key.c_str(),
                                       value ? DEVICE_PARAM_FOUND : DEVICE_PARAM_UNKNOWN,
                                       value ? value->c_str() : "", tunnel_draw_key_index());
    out->messages.push_back(small_message(len, msg));
    out->events.push_back("parameter " + section + "/" + key + (value ? " read" : " unknown"));
}

void on_open(const uint8_t* p, int size, DeviceOutput* out) {
    if (size < OPEN_PLAIN_LENGTH) return;
    TargetAction a{TARGET_OPEN, read_be16(p + CONN_OFF_ID), "", read_be16(p + OPEN_OFF_PORT), {}};
    a.host = field_text(p + OPEN_OFF_HOST, OPEN_HOST_SIZE);
    out->actions.push_back(std::move(a));
}

void on_data(const uint8_t* p, int size, DeviceOutput* out) {
    if (size < DATA_PREFIX) return;
    const int data_len = read_be16(p + DATA_OFF_LENGTH);
    // A declared length running past the decrypted payload drops the whole message, so no bytes
    // beyond it are copied.
    if (DATA_PREFIX + data_len > size) return;  // more than came with the message: dropped
    const uint8_t* data = p + DATA_OFF_BYTES;
    out->actions.push_back(
        TargetAction{TARGET_DATA, read_be16(p + CONN_OFF_ID), "", 0, Bytes(data, data + data_len)});
}

void on_close(const uint8_t* p, int size, DeviceOutput* out) {
    if (size < CONN_OFF_ID + 2) return;
    out->actions.push_back(TargetAction{TARGET_CLOSE, read_be16(p + CONN_OFF_ID), "", 0, {}});
}

}  // namespace

void device_handle_message(DeviceSession* session, const DeviceConfig& config, uint8_t* msg,
                           int len, DeviceOutput* out) {
    TunnelHeader h{};
    // A header that does not open ends the message here, without a reply or an event.
    if (tunnel_open_message(msg, len, &h) != 0) return;
    const uint8_t* p = msg + TUNNEL_HEADER_SIZE;
    const int size = h.encrypted_length;
    if (h.type == TUNNEL_AUTH) {
        on_auth(session, config, p, size, out);
        return;
    }
    if (!session->authenticated) {
        // Before authentication only the four request types are logged; other types are ignored
        // silently.
        if (h.type == TUNNEL_OPEN || h.type == TUNNEL_DATA || h.type == TUNNEL_GET_PARAM ||
            h.type == TUNNEL_CLOSE)
            out->events.push_back(std::string("refused ") + type_name(h.type) +
                                  " before authentication");
        return;
    }
    switch (h.type) {
        case TUNNEL_GET_PARAM:
            on_get_param(config, p, size, out);
            break;
        case TUNNEL_OPEN:
            on_open(p, size, out);
            break;
        case TUNNEL_DATA:
            on_data(p, size, out);
            break;
        case TUNNEL_CLOSE:
            on_close(p, size, out);
            break;
        default:
            break;  // replies and unknown types are not for this end
    }
}

void device_dispatch(DeviceSession* session, TunnelCollector* rx, const DeviceConfig& config,
                     uint8_t* msg, int len, DeviceOutput* out) {
    const TunnelCollectStep step = tunnel_collect_begin(rx, msg, len);
    // Any other step means the collector still holds only part of a message, so nothing is
    // produced yet.
    if (step == COLLECT_WHOLE) device_handle_message(session, config, msg, len, out);
}

Bytes device_data_message(const DeviceSession& session, uint16_t conn_id, const uint8_t* data,
                          int data_len) {
    // The buffer is zero-filled, with 8 bytes beyond header, prefix and data; it is cut to the
    // length tunnel_seal_data returns.
    Bytes msg(size_t(TUNNEL_HEADER_SIZE + DATA_PREFIX + data_len + 8), 0);
    memcpy(msg.data() + TUNNEL_HEADER_SIZE + DATA_OFF_BYTES, data, size_t(data_len));
    // Key index 0 is used when the session asked for no encryption.
    const int key_index = session.encrypt ? tunnel_draw_key_index() : 0;
    const int len = tunnel_seal_data(msg.data(), conn_id, data_len, key_index);
    msg.resize(size_t(len));
    return msg;
}

Bytes device_close_message(uint16_t conn_id) {
    uint8_t msg[SMALL_MESSAGE_MAX];
    int len = tunnel_build_close(msg, conn_id, tunnel_draw_key_index());
    return small_message(len, msg);
}
