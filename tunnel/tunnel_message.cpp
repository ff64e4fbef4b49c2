// Building, sealing and opening tunnel messages.
#include "tunnel/tunnel_message.h"

#include <cstring>

#include "core/control_packet.h"
#include "core/runtime.h"

// Shared by every end of the tunnel: the service and the devices must use the same 33 bytes.
const uint8_t tunnel_key_table[TUNNEL_KEY_TABLE_SIZE] = {
    0x4B, 0x5F, 0x3D, 0x82, 0x2D, 0x08, 0x5B, 0x2E, 0xBA, 0x1C, 0xBA, 0x62, 0x7F, 0x58, 0x6F, 0x4A, 0xC3,
    0xB7, 0x2E, 0xC8, 0x06, 0x90, 0x3D, 0xB7, 0x7B, 0xDD, 0xF3, 0xDA, 0x66, 0x3C, 0x62, 0xB3, 0xCA};

namespace {

// The key of index k is the 16 table bytes k-1 .. k+14.
const uint8_t* key_of(int index) { return tunnel_key_table + (index - 1); }

// Index 18 takes table bytes 17..32, the last of the 33, so 1..18 are the indexes whose keys lie
// wholly in the table; any other index is treated as plain.
bool valid_key_index(int index) { return index >= 1 && index <= TUNNEL_KEY_INDEX_MAX; }

void put_text(uint8_t* field, int width, const char* text) {
    // A null text is written as an empty string, bounded by the field width.
    format_bounded(reinterpret_cast<char*>(field), size_t(width), "%s", text ? text : "");
}

uint8_t* clear_payload(uint8_t* msg, int plain_length) {
    uint8_t* payload = msg + TUNNEL_HEADER_SIZE;
    // Clears the payload rounded up to a multiple of 8, so cipher padding is zero: 36 becomes 40,
    // 236 becomes 240 and 4 becomes 8.
    memset(payload, 0, size_t((plain_length + 7) / 8 * 8));
    return payload;
}

}  // namespace

int tunnel_draw_key_index() { return int(rand_range(1, 18)); }

int tunnel_seal(uint8_t* msg, uint16_t type, int plain_length, int key_index) {
    uint8_t* payload = msg + TUNNEL_HEADER_SIZE;
    int encrypted_length = plain_length;
    // An index outside 1..18 is written as 0 and the payload is left as it is, so the encrypted
    // length equals the plain length.
    if (valid_key_index(key_index)) {
        encrypted_length = payload_encrypt(payload, plain_length, key_of(key_index));
    } else {
        key_index = 0;
    }
    // The header is written after encryption because encrypted_length comes from payload_encrypt;
    // both lengths are stored as 16 bits.
    write_be16(msg + TUNNEL_OFF_TYPE, type);
    write_be16(msg + TUNNEL_OFF_KEY_INDEX, uint16_t(key_index));
    write_be16(msg + TUNNEL_OFF_PLAIN_LENGTH, uint16_t(plain_length));
    write_be16(msg + TUNNEL_OFF_ENCRYPTED_LENGTH, uint16_t(encrypted_length));
    return TUNNEL_HEADER_SIZE + encrypted_length;
}

int tunnel_build_auth(uint8_t* msg, const char* password, uint32_t encrypt, int key_index) {
    // The password goes in a 32-byte field, then the u32 at offset 32: 36 plain bytes.
    uint8_t* p = clear_payload(msg, AUTH_PLAIN_LENGTH);
    put_text(p + AUTH_OFF_PASSWORD, AUTH_PASSWORD_SIZE, password);
    write_be32(p + AUTH_OFF_ENCRYPT, encrypt);
    return tunnel_seal(msg, TUNNEL_AUTH, AUTH_PLAIN_LENGTH, key_index);
}

int tunnel_build_open(uint8_t* msg, uint16_t conn_id, const char* host, uint16_t port,
                      int key_index) {
    uint8_t* p = clear_payload(msg, OPEN_PLAIN_LENGTH);
    // The connection id and port are big-endian u16s ahead of the 20-byte host field, 24 plain
    // bytes in all.
    write_be16(p + CONN_OFF_ID, conn_id);
    write_be16(p + OPEN_OFF_PORT, port);
    put_text(p + OPEN_OFF_HOST, OPEN_HOST_SIZE, host);
    return tunnel_seal(msg, TUNNEL_OPEN, OPEN_PLAIN_LENGTH, key_index);
}

int tunnel_build_close(uint8_t* msg, uint16_t conn_id, int key_index) {
    // Only the connection id is set; the other 22 of the 24 plain bytes stay zero.
    uint8_t* p = clear_payload(msg, CLOSE_PLAIN_LENGTH);
    write_be16(p + CONN_OFF_ID, conn_id);
    return tunnel_seal(msg, TUNNEL_CLOSE, CLOSE_PLAIN_LENGTH, key_index);
}

int tunnel_build_get_param(uint8_t* msg, const char* section, const char* key, int key_index) {
    // The result field at offset 0 stays zero in a request.
    uint8_t* p = clear_payload(msg, PARAM_PLAIN_LENGTH);
    put_text(p + PARAM_OFF_SECTION, PARAM_SECTION_SIZE, section);
    put_text(p + PARAM_OFF_KEY, PARAM_KEY_SIZE, key);
    return tunnel_seal(msg, TUNNEL_GET_PARAM, PARAM_PLAIN_LENGTH, key_index);
}

int tunnel_build_auth_reply(uint8_t* msg, int32_t result, int key_index) {
    uint8_t* p = clear_payload(msg, AUTH_REPLY_MIN_LENGTH);
    write_be32(p + AUTH_REPLY_OFF_RESULT, uint32_t(result));
    return tunnel_seal(msg, TUNNEL_AUTH_REPLY, AUTH_REPLY_MIN_LENGTH, key_index);
}

int tunnel_build_param_reply(uint8_t* msg, const char* section, const char* key, int32_t result,
                             const char* value, int key_index) {
    uint8_t* p = clear_payload(msg, PARAM_PLAIN_LENGTH);
    write_be32(p + PARAM_OFF_RESULT, uint32_t(result));
    put_text(p + PARAM_OFF_SECTION, PARAM_SECTION_SIZE, section);
    put_text(p + PARAM_OFF_KEY, PARAM_KEY_SIZE, key);
    put_text(p + PARAM_OFF_VALUE, PARAM_VALUE_SIZE, value);
    return tunnel_seal(msg, TUNNEL_PARAM_REPLY, PARAM_PLAIN_LENGTH, key_index);
}

int tunnel_seal_data(uint8_t* msg, uint16_t conn_id, int len, int key_index) {
    // Only the 4-byte prefix is written ahead of the data. Example: 100 data bytes give plain
    // length 104, sealed from offset 8.
    uint8_t* p = msg + TUNNEL_HEADER_SIZE;
    write_be16(p + CONN_OFF_ID, conn_id);
    write_be16(p + DATA_OFF_LENGTH, uint16_t(len));
    return tunnel_seal(msg, TUNNEL_DATA, DATA_PREFIX + len, key_index);
}

int tunnel_peek_header(const uint8_t* msg, int len, TunnelHeader* hdr) {
    // Only the fields are read. Nothing is checked against len beyond the 8 header bytes, so a
    // partly arrived message can be inspected.
    if (!msg || len < TUNNEL_HEADER_SIZE) return -1;
    hdr->type = read_be16(msg + TUNNEL_OFF_TYPE);
    hdr->key_index = read_be16(msg + TUNNEL_OFF_KEY_INDEX);
    hdr->plain_length = read_be16(msg + TUNNEL_OFF_PLAIN_LENGTH);
    hdr->encrypted_length = read_be16(msg + TUNNEL_OFF_ENCRYPTED_LENGTH);
    return 0;
}

int tunnel_open_message(uint8_t* msg, int len, TunnelHeader* hdr) {
    TunnelHeader h{};
    if (tunnel_peek_header(msg, len, &h) != 0) return -1;
    // The length must match exactly: a message with missing or trailing bytes is refused before
    // any deciphering.
    if (len != TUNNEL_HEADER_SIZE + h.encrypted_length) return -1;
    // Only whole cipher blocks are deciphered; a partial tail stays as it came.
    if (valid_key_index(h.key_index))
        payload_decrypt(msg + TUNNEL_HEADER_SIZE, h.encrypted_length, key_of(h.key_index));
    // hdr may be null when only the deciphering is wanted.
    if (hdr) *hdr = h;
    return 0;
}
