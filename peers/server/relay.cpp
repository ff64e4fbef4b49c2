// Forwarding between the two ends of one relayed link.
#include "peers/server/relay.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/control_packet.h"
#include "core/runtime.h"

namespace {

// At most this many '|' fields are split out of a punch payload, and only the two below are read.
constexpr int PUNCH_FIELDS = 20;
constexpr int PUNCH_FIELD_FROM_ID = 2;    // the sender's local_id
constexpr int PUNCH_FIELD_FROM_LINK = 3;  // the sender's link id

std::string endpoint_text(const sockaddr_in& a) {
    // Sixteen bytes hold the longest dotted IPv4 text plus its terminator.
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&a), sizeof a, text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

// The end a CTRL_PUNCH names as its sender, when it also comes from that end's address: 0 or
// 1, else -1. The datagram is opened in a copy, since the original is forwarded as it came.
int punch_sender(const Relay& r, const uint8_t* datagram, int len, const sockaddr_in& from) {
    // Rejecting len > DATAGRAM_MAX here keeps the memcpy below inside the copy buffer.
    if (len < CTRL_HEADER_SIZE || len > DATAGRAM_MAX || datagram[0] != CTRL_MAGIC) return -1;
    uint8_t copy[DATAGRAM_MAX];
    memcpy(copy, datagram, size_t(len));
    ControlHeader hdr{};
    const char* text = control_open(copy, len, &hdr);
    if (!text || hdr.type != CTRL_PUNCH) return -1;
    // split_fields needs a writable buffer, so the payload text is copied here, cut to
    // CTRL_MAX_PAYLOAD characters.
    char fields_text[CTRL_MAX_PAYLOAD + 1];
    format_bounded(fields_text, sizeof fields_text, "%s", text);
    char* f[PUNCH_FIELDS];
    int n = split_fields(fields_text, f, PUNCH_FIELDS, '|');
    // At least four fields are needed so that index 3, the link id, exists.
    if (n <= PUNCH_FIELD_FROM_LINK) return -1;
    for (int i = 0; i < 2; i++) {
        const RelayEnd& e = r.ends[i];
        // Only the IP address is compared with the link request's source, not the port, so a punch
        // from another port of the same host still qualifies.
        if (e.id == f[PUNCH_FIELD_FROM_ID] && text_to_int(f[PUNCH_FIELD_FROM_LINK]) == e.link_id &&
            e.seen.sin_addr.s_addr == from.sin_addr.s_addr)
            return i;
    }
    return -1;
}

void close_relay(RelayTable* t, std::map<int, Relay>::iterator it) {
    // The close callback is optional, but the table entry is erased either way, which invalidates
    // it for the caller.
    if (t->ports.close) t->ports.close(t->ports.context, it->first);
    t->relays.erase(it);
}

}  // namespace

int relay_open(RelayTable* t, const std::string& address, const RelayEnd& a, const RelayEnd& b,
               int64_t now_s, std::string* log) {
    // Both the enabled switch and an open callback are required before anything is counted or
    // logged.
    if (!t->settings.enabled || !t->ports.open) return 0;
    if (t->relays.size() >= t->settings.max_relays) {
        *log = "relay: " + std::to_string(t->relays.size()) + " open, none offered";
        return 0;
    }
    // Ids run 1, 2, … up to INT32_MAX and then restart at 1, so 0 stays free to mean failure.
    int id = t->next_id < INT32_MAX ? t->next_id + 1 : 1;
    t->next_id = id;
    // next_id has already advanced, so a failed open still uses up this id.
    uint16_t port = t->ports.open(t->ports.context, id, address);
    if (port == 0) {
        *log = "relay: no port on " + address + ", none offered";
        return 0;
    }
    Relay r;
    r.id = id;
    r.port = port;
    r.address = address;
    r.ends[0] = a;
    r.ends[1] = b;
    // Whatever the caller passed, both ends start unlearned; only a punch seen in relay_forward
    // can learn them.
    r.ends[0].known = r.ends[1].known = false;
    // Stamping creation time means a relay that never carries traffic still closes after idle_s.
    r.active_at = now_s;
    t->relays[id] = r;
    *log = "relay " + std::to_string(id) + " at " + address + ":" + std::to_string(port) + " for " +
           a.id + "/" + std::to_string(a.link_id) + " and " + b.id + "/" +
           std::to_string(b.link_id);
    return id;
}

std::string relay_candidate(const RelayTable& t, int relay_id) {
    auto it = t.relays.find(relay_id);
    // An unknown or already closed relay yields an empty candidate.
    if (it == t.relays.end()) return "";
    return it->second.address + ":" + std::to_string(it->second.port);
}

bool relay_forward(RelayTable* t, int relay_id, const uint8_t* datagram, int len,
                   const sockaddr_in& from, int64_t now_s, sockaddr_in* to, std::string* log) {
    auto it = t->relays.find(relay_id);
    // Empty datagrams are dropped before any end can be learned from them.
    if (it == t->relays.end() || len <= 0) return false;
    Relay& r = it->second;
    int src = -1;
    // Fast path: the exact learned source, address and port, of an end already known.
    for (int i = 0; i < 2 && src < 0; i++)
        if (r.ends[i].known && same_endpoint(r.ends[i].learned, from)) src = i;
    if (src < 0) {
        // Any other source must present a valid punch; a known end whose source port changed
        // re-learns its new source this way.
        src = punch_sender(r, datagram, len, from);
        if (src < 0) return false;  // not one of the two ends: dropped
        r.ends[src].learned = from;
        r.ends[src].known = true;
        *log = "relay " + std::to_string(relay_id) + ": " + r.ends[src].id + "/" +
               std::to_string(r.ends[src].link_id) + " at " + endpoint_text(from);
    }
    const RelayEnd& other = r.ends[1 - src];
    // Until the other end has punched too, nothing is forwarded, including the punch that just
    // taught this end.
    if (!other.known) return false;
    // Bytes of both directions share one budget: with the default 1073741824, 1073741000 already
    // spent and a 1000-byte datagram, the sum exceeds it and the relay closes without forwarding.
    if (r.bytes + uint64_t(len) > t->settings.budget_bytes) {
        *log = "relay " + std::to_string(relay_id) + ": budget of " +
               std::to_string(t->settings.budget_bytes) + " bytes spent, closed";
        // r and it are dangling after this call, so the function returns at once.
        close_relay(t, it);
        return false;
    }
    r.bytes += uint64_t(len);
    // Only forwarded datagrams keep a relay alive; dropped ones do not touch active_at.
    r.active_at = now_s;
    *to = other.learned;
    return true;
}

void relay_expire(RelayTable* t, int64_t now_s, std::vector<std::string>* log) {
    for (auto it = t->relays.begin(); it != t->relays.end();) {
        // The successor is taken before close_relay erases the current entry.
        auto next = std::next(it);
        // A relay idle for exactly idle_s survives; with 60, last active at 100, it closes at 161.
        if (it->second.active_at + t->settings.idle_s < now_s) {
            log->push_back("relay " + std::to_string(it->first) + ": idle, closed after " +
                           std::to_string(it->second.bytes) + " bytes");
            close_relay(t, it);
        }
        it = next;
    }
}

// Each relay's close callback runs before it leaves the table.
void relay_close_all(RelayTable* t) {
    while (!t->relays.empty()) close_relay(t, t->relays.begin());
}
