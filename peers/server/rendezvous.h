// The request handling of orvex-server, free of sockets: one received datagram in, the replies
// to send and one log line out. The program around it owns the sockets (the relay ports too)
// and the clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/net.h"
#include "peers/server/accounts.h"
#include "peers/server/link_broker.h"
#include "peers/server/presence.h"
#include "peers/server/relay.h"

// Fault switches for tests; each may be limited to one of the server's addresses.
enum Fault : unsigned {
    FAULT_SILENT = 1u << 0,            // answer nothing at all
    FAULT_SILENT_LOGIN = 1u << 1,      // answer everything but administrator logins
    FAULT_NO_PROBE_HIT = 1u << 2,      // never send CTRL_NAT_PROBE_HIT
    FAULT_REFUSE_KEEPALIVE = 1u << 3,  // keep-alive replies carry status 0
    FAULT_REFUSE_REGISTER = 1u << 4,   // registration replies carry status 0
    FAULT_WRONG_TYPE = 1u << 5,        // every reply goes out with the request's own type
    FAULT_WRONG_TYPE_LOGIN = 1u << 6,  // only the login reply does
    FAULT_CLOCK_AHEAD = 1u << 7,       // reply headers carry a time one hour ahead
    FAULT_IGNORE_LINK = 1u << 8,       // link requests are never answered
    FAULT_LINK_OFFLINE = 1u << 9,      // link requests are answered with status 0
    FAULT_LINK_REFUSED = 1u << 10,     // link requests are answered with status 2
    FAULT_NO_ANNOUNCE = 1u << 11,      // link requests are accepted, nobody is announced
    FAULT_REFUSE_PEER = 1u << 12,      // accepted, and the opener is told the peer refused
};

constexpr int32_t CLOCK_AHEAD_S = 3600;  // the clock-ahead fault's offset

struct FaultRule {
    unsigned faults = 0;
    std::string address;  // empty: every address
};

// Parses "NAME" or "NAME@ADDRESS"; false for an unknown name.
bool fault_rule_parse(const std::string& text, FaultRule* out);
// The names of the fault switches, for the usage text.
const char* fault_names();

struct ServerConfig {
    std::vector<std::string> addresses;  // dotted IPv4, each served at port and port + 1
    uint16_t port = 8888;
    int keepalive_interval = 30;
    int delay_limit_ms = 0;
    int register_interval = 600;
    int quota_a = 0;
    int quota_b = 0;
    // A registration lapses when its id has not been heard for keepalive_interval + this long.
    int presence_grace_s = 30;
    RelaySettings relay;
    std::vector<FaultRule> faults;
};

// One reply to send: from the server's address address_index at the main port.
struct Outgoing {
    int address_index = 0;
    sockaddr_in to{};
    uint16_t type = 0;
    std::string text;
    bool clock_ahead = false;
};

struct Rendezvous {
    ServerConfig config;
    AccountStore accounts;
    Presence presence;
    LinkBroker broker;
    RelayTable relays;  // settings copied from config.relay when the server starts
};

unsigned faults_at(const ServerConfig& config, int address_index);

// Handles one datagram that arrived on address address_index, at the main port or (alt_port)
// at port + 1, at now_s. Deciphers it in place. Appends the replies to *out and returns the log
// line of the event (never a password).
std::string rendezvous_handle(Rendezvous& server, int address_index, bool alt_port,
                              uint8_t* datagram, int len, const sockaddr_in& from, int64_t now_s,
                              std::vector<Outgoing>* out);
// Forgets lapsed registrations and stale link pairings, closes idle relays; appends log lines.
void rendezvous_expire(Rendezvous& server, int64_t now_s, std::vector<std::string>* log);

// Builds a control packet as build_control does, with the header time moved by offset_s.
int build_reply(uint8_t* out, uint16_t type, uint32_t sequence, const char* text, int32_t offset_s);
