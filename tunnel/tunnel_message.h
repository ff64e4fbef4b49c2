// Tunnel messages: what the mapping service and a device exchange over a link's stream. Every
// message is an 8-byte TunnelHeader and a payload enciphered under a key taken from
// tunnel_key_table at the index the header names.
#pragma once

#include <cstdint>

// TunnelHeader: four big-endian u16 fields.
constexpr int TUNNEL_OFF_TYPE = 0;
constexpr int TUNNEL_OFF_KEY_INDEX = 2;         // 0 plain, 1..18 key table index
constexpr int TUNNEL_OFF_PLAIN_LENGTH = 4;      // payload length before padding
constexpr int TUNNEL_OFF_ENCRYPTED_LENGTH = 6;  // payload bytes that follow the header
constexpr int TUNNEL_HEADER_SIZE = 8;

constexpr int TUNNEL_MESSAGE_MAX = 20480;  // a mapping's receive buffer
constexpr int TUNNEL_DATA_MAX = 20468;     // data bytes of the largest TUNNEL_DATA
constexpr int TUNNEL_KEY_TABLE_SIZE = 33;
constexpr int TUNNEL_KEY_INDEX_MAX = 18;
constexpr int TUNNEL_KEY_SIZE = 16;

enum TunnelType : uint16_t {
    TUNNEL_AUTH = 0x1003,
    TUNNEL_AUTH_REPLY = 0x1004,
    TUNNEL_OPEN = 0x1005,
    TUNNEL_CLOSE = 0x1006,
    TUNNEL_DATA = 0x1007,
    TUNNEL_GET_PARAM = 0x1008,
    TUNNEL_PARAM_REPLY = 0x1009,
};

// TUNNEL_AUTH payload.
constexpr int AUTH_OFF_PASSWORD = 0;
constexpr int AUTH_PASSWORD_SIZE = 32;
constexpr int AUTH_OFF_ENCRYPT = 32;  // u32
constexpr int AUTH_PLAIN_LENGTH = 36;
// TUNNEL_AUTH_REPLY payload: only the result is read.
constexpr int AUTH_REPLY_OFF_RESULT = 0;  // i32: > 0 accepted, 0 wrong password, < 0 refused
constexpr int AUTH_REPLY_MIN_LENGTH = 4;
// TUNNEL_OPEN and TUNNEL_CLOSE payloads.
constexpr int CONN_OFF_ID = 0;  // u16
constexpr int OPEN_OFF_PORT = 2;  // u16
constexpr int OPEN_OFF_HOST = 4;
constexpr int OPEN_HOST_SIZE = 20;
constexpr int OPEN_PLAIN_LENGTH = 24;
constexpr int CLOSE_PLAIN_LENGTH = 24;
// TUNNEL_DATA payload.
constexpr int DATA_OFF_LENGTH = 2;  // u16
constexpr int DATA_OFF_BYTES = 4;
constexpr int DATA_PREFIX = 4;
// TUNNEL_GET_PARAM and TUNNEL_PARAM_REPLY payloads.
constexpr int PARAM_OFF_RESULT = 0;  // i32: 1 = value valid
constexpr int PARAM_OFF_SECTION = 4;
constexpr int PARAM_SECTION_SIZE = 32;
constexpr int PARAM_OFF_KEY = 36;
constexpr int PARAM_KEY_SIZE = 100;
constexpr int PARAM_OFF_VALUE = 136;
constexpr int PARAM_VALUE_SIZE = 100;
constexpr int PARAM_PLAIN_LENGTH = 236;

struct TunnelHeader {
    uint16_t type;
    uint16_t key_index;
    uint16_t plain_length;
    uint16_t encrypted_length;
};

extern const uint8_t tunnel_key_table[TUNNEL_KEY_TABLE_SIZE];

// A fresh key index for a message the service builds: 1..17.
int tunnel_draw_key_index();

// Encrypts the plain_length payload bytes behind the header under key_index (0: left plain, no
// padding) and writes the header. The buffer must have room for the padding. Returns the
// message length, 8 + encrypted length.
int tunnel_seal(uint8_t* msg, uint16_t type, int plain_length, int key_index);

// Builders into msg (at least TUNNEL_HEADER_SIZE + 240 bytes); each clears the payload area,
// so padding is zero. Return the message length.
int tunnel_build_auth(uint8_t* msg, const char* password, uint32_t encrypt, int key_index);
int tunnel_build_open(uint8_t* msg, uint16_t conn_id, const char* host, uint16_t port,
                      int key_index);
int tunnel_build_close(uint8_t* msg, uint16_t conn_id, int key_index);
int tunnel_build_get_param(uint8_t* msg, const char* section, const char* key, int key_index);
// The device's answers.
int tunnel_build_auth_reply(uint8_t* msg, int32_t result, int key_index);
int tunnel_build_param_reply(uint8_t* msg, const char* section, const char* key, int32_t result,
                             const char* value, int key_index);
// A data message whose len data bytes already stand at msg + 12; msg must hold the padding.
int tunnel_seal_data(uint8_t* msg, uint16_t conn_id, int len, int key_index);

// The receive check: the message is exactly 8 + encrypted length bytes. Deciphers the payload
// in place when the key index is 1..18 and fills *hdr. Returns 0, or -1 for a length mismatch.
int tunnel_open_message(uint8_t* msg, int len, TunnelHeader* hdr);
// The header fields alone, for a message that may have arrived in part; -1 below 8 bytes.
int tunnel_peek_header(const uint8_t* msg, int len, TunnelHeader* hdr);
