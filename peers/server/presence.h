// Who is present at orvex-server under which id: endpoints that registered an id (devices under
// their serial) and keep it alive with keep-alives. Link requests that name an id are paired
// with the endpoint present under it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/net.h"

struct PresenceEntry {
    sockaddr_in endpoint{};  // where registration and keep-alives come from (its main socket)
    int address_index = 0;   // the server address it registered with
    int64_t heard_at = 0;    // last registration or keep-alive, seconds
};

struct Presence {
    std::map<std::string, PresenceEntry> by_id;
};

// At most this many ids are held; registrations beyond are answered but not remembered.
constexpr size_t PRESENCE_MAX_IDS = 10000;
constexpr size_t PRESENCE_ID_MAX = 99;  // ends hold their ids in 100 bytes

// A registration: the id is present at this endpoint from now on (the latest registration of
// an id wins, as a device that reset registers again from a new port).
void presence_register(Presence* p, const std::string& id, const sockaddr_in& from, int index,
                       int64_t now_s);
// An accepted keep-alive of a registered id refreshes it, but only from the registered
// endpoint.
void presence_keepalive(Presence* p, const std::string& id, const sockaddr_in& from, int64_t now_s);
// The entry of id when it was heard within lapse_s seconds, else null (not registered, or its
// registration has lapsed).
const PresenceEntry* presence_find(const Presence& p, const std::string& id, int64_t now_s,
                                   int lapse_s);
// Forgets every id not heard within lapse_s seconds.
void presence_expire(Presence* p, int64_t now_s, int lapse_s);
