// Registered ids of orvex-server and their lapse.
#include "peers/server/presence.h"

void presence_register(Presence* p, const std::string& id, const sockaddr_in& from, int index,
                       int64_t now_s) {
    // Empty ids and ids longer than PRESENCE_ID_MAX (99 characters) are not stored, yet
    // on_register still replies with status 1 for them.
    if (id.empty() || id.size() > PRESENCE_ID_MAX) return;  // no end holds a longer id
    auto it = p->by_id.find(id);
    if (it == p->by_id.end()) {
        // A new id is dropped once the table is full, but an id already held skips this check, so
        // its re-registrations keep updating it.
        if (p->by_id.size() >= PRESENCE_MAX_IDS) return;
        it = p->by_id.emplace(id, PresenceEntry{}).first;
    }
    it->second.endpoint = from;
    it->second.address_index = index;
    it->second.heard_at = now_s;
}

void presence_keepalive(Presence* p, const std::string& id, const sockaddr_in& from,
                        int64_t now_s) {
    auto it = p->by_id.find(id);
    if (it != p->by_id.end() && same_endpoint(it->second.endpoint, from))
        it->second.heard_at = now_s;
}

const PresenceEntry* presence_find(const Presence& p, const std::string& id, int64_t now_s,
                                   int lapse_s) {
    auto it = p.by_id.find(id);
    // An entry stays live through now_s == heard_at + lapse_s: heard at 100 with a lapse of 60, it
    // is found at 160 and gone at 161.
    if (it == p.by_id.end() || it->second.heard_at + lapse_s < now_s) return nullptr;
    return &it->second;
}

void presence_expire(Presence* p, int64_t now_s, int lapse_s) {
    for (auto it = p->by_id.begin(); it != p->by_id.end();) {
        // This is the same boundary presence_find uses, so expiry only removes entries that
        // lookups already reject.
        if (it->second.heard_at + lapse_s < now_s)
            it = p->by_id.erase(it);
        else
            ++it;
    }
}
