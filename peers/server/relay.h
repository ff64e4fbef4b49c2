// Relays of orvex-server: for a link whose two ends cannot punch through their NATs (a
// symmetric NAT on one side at least), the server offers a UDP port of its own as a candidate
// in list_b and forwards datagrams between the two ends of that one link. An end is learned
// from a CTRL_PUNCH that carries its own ids and comes from the address the server saw its link
// request from; after that, whatever comes from the learned source of one end goes to the other,
// and nothing else is forwarded. A relay closes when it has been idle too long or has carried its
// byte budget.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/net.h"

// The relay ports themselves belong to the program around the logic: it opens one UDP socket per
// relay on the server's address and closes it again when asked.
struct RelayPorts {
    // Returns the port opened for relay_id on address, or 0 when none could be opened.
    uint16_t (*open)(void* context, int relay_id, const std::string& address) = nullptr;
    void (*close)(void* context, int relay_id) = nullptr;
    void* context = nullptr;
};

struct RelaySettings {
    bool enabled = true;
    int idle_s = 60;                        // closed after this long without forwarding
    uint64_t budget_bytes = 1024ull << 20;  // bytes forwarded per relay, both ways together
    size_t max_relays = 64;                 // relays open at once
};

// One end of the relayed link as the server saw its link request.
struct RelayEnd {
    std::string id;         // the end's local_id
    int link_id = 0;        // the end's link id
    sockaddr_in seen{};     // source of its link request; its address must match
    sockaddr_in learned{};  // where its datagrams to the relay come from, once known
    bool known = false;
};

struct Relay {
    int id = 0;
    uint16_t port = 0;
    std::string address;
    RelayEnd ends[2];
    uint64_t bytes = 0;
    int64_t active_at = 0;  // creation or last forward
};

struct RelayTable {
    RelaySettings settings;
    RelayPorts ports;
    std::map<int, Relay> relays;
    int next_id = 0;
};

// Opens a relay between the two ends on the given server address. Returns its id (> 0), or 0
// when relays are off, too many are open or no port could be opened. *log gets the event.
int relay_open(RelayTable* t, const std::string& address, const RelayEnd& a, const RelayEnd& b,
               int64_t now_s, std::string* log);
// The candidate text "address:port" of an open relay, or "".
std::string relay_candidate(const RelayTable& t, int relay_id);
// One datagram that arrived at relay_id's port from `from`. Returns true with *to set when it
// is to be forwarded (the caller sends the same bytes from the relay's port). Learning an end
// or closing the relay for its budget appends a line to *log.
bool relay_forward(RelayTable* t, int relay_id, const uint8_t* datagram, int len,
                   const sockaddr_in& from, int64_t now_s, sockaddr_in* to, std::string* log);
// Closes relays idle for longer than the idle time; one log line per relay closed.
void relay_expire(RelayTable* t, int64_t now_s, std::vector<std::string>* log);
// Closes every relay (the server stops).
void relay_close_all(RelayTable* t);
