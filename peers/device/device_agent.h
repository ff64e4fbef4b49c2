// The running device agent: serves the tunnel messages of every answering link in the core's
// link table, keeps the target TCP connections they open, and reaps links that have failed.
// One thread drives it, one pass at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/net.h"
#include "core/runtime.h"
#include "peers/device/device_tunnel.h"

constexpr size_t TARGET_PENDING_PAUSE = 1 << 20;  // bytes waiting for a target: stop reading
constexpr int DEVICE_READS_PER_PASS = 32;         // messages read from one link in a pass
constexpr int DEVICE_SEND_RESERVE = 1500;         // stream room kept free when reading targets
constexpr int DEVICE_SHORT_WAIT_MS = 1;           // while a target waits for stream room

struct TargetConnection {
    uint16_t conn_id = 0;
    Socket sock = 0;
    bool connected = false;
    TimeVal started{0, 0};
    std::string target;  // "address:port", for the log
    Bytes out;           // bytes for the target not written yet, from out_offset on
    size_t out_offset = 0;

    TargetConnection() = default;
    TargetConnection(const TargetConnection&) = delete;
    TargetConnection& operator=(const TargetConnection&) = delete;
    ~TargetConnection() { socket_close(&sock); }
    size_t pending() const { return out.size() - out_offset; }
};

struct DeviceLink {
    int link_id = 0;
    bool announced_up = false;  // "link up" was logged
    DeviceSession session;
    std::unique_ptr<TunnelCollector> rx;
    std::map<uint16_t, std::unique_ptr<TargetConnection>> conns;
    std::deque<Bytes> outbox;  // messages the stream had no room for yet, in order
};

using DeviceLog = std::function<void(const std::string&)>;

struct DeviceAgent {
    DeviceConfig config;
    DeviceLog log;
    std::map<int, DeviceLink> links;
    // Which links of the table are this agent's (null: all of them), and how a failed one is
    // ended (null: p2p_disconnect). Tests that keep both ends of a link in one process set them.
    std::function<bool(int link_id)> serves;
    void (*disconnect)(int link_id) = nullptr;
};

// One pass: links found and reaped, messages read and served, target sockets relayed. Waits
// up to wait_ms on the target sockets when nothing else happened.
void device_agent_pass(DeviceAgent* agent, int wait_ms);
// Closes the target connections of one link and forgets it.
void device_agent_close_link(DeviceAgent* agent, int link_id);
// Closes every target connection and forgets every link (the core frees the links).
void device_agent_close_all(DeviceAgent* agent);
