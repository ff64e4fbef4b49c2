// The device side of the tunnel conversation on one link, as a pure function: the link's
// session state and one arriving message in; the messages to send back, the actions on target
// TCP connections and the log lines out. Nothing but TUNNEL_AUTH is served before the link has
// authenticated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/device/device_config.h"
#include "tunnel/tunnel_collect.h"

using Bytes = std::vector<uint8_t>;

struct DeviceSession {
    bool authenticated = false;
    uint16_t encrypt = 0;  // low 16 bits of the encrypt value of TUNNEL_AUTH: encrypt data
};

enum TargetActionKind {
    TARGET_OPEN,
    TARGET_DATA,
    TARGET_CLOSE,
    TARGET_CLOSE_ALL,  // every connection of the link
};

struct TargetAction {
    TargetActionKind kind;
    uint16_t conn_id;
    std::string host;  // TARGET_OPEN
    uint16_t port;     // TARGET_OPEN
    Bytes data;        // TARGET_DATA
};

struct DeviceOutput {
    std::vector<Bytes> messages;  // tunnel messages for the link, in order
    std::vector<TargetAction> actions;
    std::vector<std::string> events;  // log lines; never a password or parameter value
};

// AUTH_REPLY results the device gives.
constexpr int32_t DEVICE_AUTH_ACCEPTED = 1;
constexpr int32_t DEVICE_AUTH_WRONG = 0;
constexpr int32_t DEVICE_AUTH_REFUSED = -1;  // an authentication message it cannot read
// PARAM_REPLY results.
constexpr int32_t DEVICE_PARAM_FOUND = 1;
constexpr int32_t DEVICE_PARAM_UNKNOWN = 0;

// Handles one whole message (length checked, payload deciphered in place).
void device_handle_message(DeviceSession* session, const DeviceConfig& config, uint8_t* msg,
                           int len, DeviceOutput* out);

// Step one of the receive rules (collection of TUNNEL_DATA pieces, shared with the mapping
// service), then device_handle_message for a whole message.
void device_dispatch(DeviceSession* session, TunnelCollector* rx, const DeviceConfig& config,
                     uint8_t* msg, int len, DeviceOutput* out);

// A TUNNEL_DATA message of the device for conn_id with the bytes, enciphered when the session
// asks for it. data_len is at most TUNNEL_DATA_MAX.
Bytes device_data_message(const DeviceSession& session, uint16_t conn_id, const uint8_t* data,
                          int data_len);
Bytes device_close_message(uint16_t conn_id);
