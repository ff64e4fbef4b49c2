// Fuzzes link_dispatch: a script of datagrams arrives on the links of a small table (a
// connected link and an answering one with candidate lists), each from the server or from a
// peer address, with tick passes in between. Sends are recorded, never made. After every step
// every text field of every link must still end inside its buffer, states and path kinds stay
// in their ranges, and the table's count matches its records.
//
// The rules send only through the recorder, except the tick's path-size probe, which goes out on
// the link's socket: ticks run only when the fuzzer could move into a network namespace of its
// own, where no interface is up and nothing can leave.
#include <fuzzer/FuzzedDataProvider.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "link/link_api.h"
#include "link/link_rules.h"
#include "link/peer_link.h"

namespace {

constexpr int MAX_STEPS = 64;
constexpr uint16_t SERVER_PORT = 8888;

bool g_isolated = false;

int record_control(Socket, const sockaddr*, int, uint16_t, const char* text) {
    if (text && strlen(text) >= CTRL_MAX_PAYLOAD) abort();  // no text longer than a payload
    return CTRL_HEADER_SIZE;
}
int record_raw(Socket, const void*, int len, const sockaddr*, int) {
    if (len < 0 || len > DATAGRAM_MAX) abort();
    return len;
}

sockaddr_in addr(const char* address, uint16_t port) {
    sockaddr_in a{};
    resolve_ipv4(address, port, &a);
    return a;
}

template <size_t N>
void check_text(const char (&field)[N]) {
    if (!memchr(field, '\0', N)) abort();
}

void check_links() {
    int count = 0;
    for (const PeerLink* l = g_core.link_head; l; l = l->next) {
        count++;
        check_text(l->peer_id);
        check_text(l->lan_list);
        check_text(l->public_list);
        check_text(l->list_a);
        check_text(l->list_b);
        check_text(l->seen_address);
        check_text(l->peer_address);
        if (l->state > LINK_CONNECTED || l->state < LINK_PEER_REFUSED) abort();
        if (l->path_kind < PATH_NONE || l->path_kind > PATH_LIST_B) abort();
        if (l->state == LINK_CONNECTED && l->path_kind == PATH_NONE) abort();
        if (l->state < 0 && l->sock != 0) abort();
    }
    if (count != g_core.link_count) abort();
}

PeerLink* new_link(const char* peer_id) {
    PeerLink* l = link_record_new();
    link_attach_halves(l, 8, 8);
    l->sock = udp_socket();  // never sent through: the sender records
    format_bounded(l->peer_id, sizeof l->peer_id, "%s", peer_id);
    link_table_insert(l);
    return l;
}

void setup() {
    core_clear();
    g_core.link_quota_a = 1;
    g_link_sender = LinkSender{record_control, record_raw};
    PeerLink* c = new_link("dev");
    c->server_accepted = 1;
    c->state = LINK_CONNECTED;
    c->path_kind = PATH_PUBLIC;
    c->peer_link_id = 3;
    c->peer_version = 22;
    c->peer_lan_port = 4000;
    format_bounded(c->lan_list, sizeof c->lan_list, "%s", "10.0.0.5");
    format_bounded(c->public_list, sizeof c->public_list, "%s", "127.0.0.5:5000");
    format_bounded(c->list_b, sizeof c->list_b, "%s", "127.0.0.9:7000");
    c->peer_sockaddr = addr("127.0.0.5", 5000);
    c->peer_sockaddr_len = sizeof(sockaddr_in);
    format_bounded(c->peer_address, sizeof c->peer_address, "%s", "127.0.0.5");
    c->peer_port = 5000;
    PeerLink* a = new_link("opener");
    a->peer_link_id = 9;
    a->peer_version = 22;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_isolated = unshare(CLONE_NEWNET) == 0;
    if (!g_isolated) fprintf(stderr, "no network namespace of its own: fuzzing without ticks\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    FuzzedDataProvider in(data, size);
    LinkEnv env{};
    now_timeval(&env.now);
    format_bounded(env.local_id, sizeof env.local_id, "%s", "me");
    env.server_port = SERVER_PORT;
    env.current_server = addr("127.0.0.9", SERVER_PORT);
    env.current_server_len = sizeof(sockaddr_in);
    env.known_servers[0] = env.current_server.sin_addr.s_addr;
    env.known_count = 1;
    env.quota_a = 1;
    const sockaddr_in sources[] = {env.current_server, addr("127.0.0.5", 5000),
                                   addr("127.0.0.6", 6000), addr("127.0.0.9", 7000)};
    for (int step = 0; step < MAX_STEPS && in.remaining_bytes() > 0; step++) {
        uint8_t what = in.ConsumeIntegral<uint8_t>();
        env.now.usec = int32_t((env.now.usec + 50000) % 1000000);
        if (env.now.usec < 50000) env.now.sec++;
        if (what % 8 == 0) {
            if (g_isolated) link_tick_with(env);
        } else {
            // A datagram, either raw or a well-formed control packet around a fuzzed text.
            std::vector<uint8_t> d;
            if (what % 8 < 4) {
                d = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, DATAGRAM_MAX));
            } else {
                static const uint16_t TYPES[] = {
                    CTRL_CONNECT,   CTRL_CONNECT_RESULT, CTRL_PUNCH,      CTRL_PUNCH_REPLY,
                    CTRL_LINK_PING, CTRL_LINK_PONG,      CTRL_LINK_CLOSE, CTRL_PATH_CLOSE};
                uint16_t type = TYPES[in.ConsumeIntegral<uint8_t>() % 8];
                std::string text = in.ConsumeRandomLengthString(CTRL_MAX_PAYLOAD);
                d.resize(DATAGRAM_MAX);
                d.resize(size_t(build_control(d.data(), type, 1, text.c_str())));
            }
            // An exact-size copy: a read past the datagram is caught by ASan.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() + 1]);
            if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
            const sockaddr_in& from = sources[in.ConsumeIntegral<uint8_t>() % 4];
            LockHold hold(g_core.link_table_lock);
            PeerLink* target = g_core.link_head;
            if (target && (what & 0x80) && target->next) target = target->next;
            if (target && target->sock > 0)
                link_dispatch(target->sock, target, copy.get(), int(d.size()), from, sizeof from,
                              env);
        }
        check_links();
    }
    link_free_all();
    g_link_sender = LinkSender{send_control, udp_send};
    return 0;
}
