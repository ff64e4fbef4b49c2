// orvex-link-peer: a test endpoint of the link layer, one core per process.
//
//   orvex-link-peer --server HOST:PORT --id SERIAL answer [--close-after-ms N]
//   orvex-link-peer --server HOST:PORT open SERIAL [--connect-timeout-ms N] [--transfer BYTES]
//                   [--gate DIR] [--transfer-timeout-s S]
//
// answer: a device endpoint. Starts the core with the serial as local id, registers, answers
// link announcements and serves the transfer commands (transfer_pattern.h) on every connected
// answering link; with --close-after-ms, closes each answering link that long after it
// connected. Failed answering links are reported and reaped. Runs until SIGTERM or SIGINT.
// open: opens a link to SERIAL, reports how it connected, then (with --transfer) moves BYTES up
// and BYTES down, checking every byte; with --gate DIR it then waits for DIR/lossy to appear
// and moves them again (the caller adds packet loss meanwhile).
//
// Every event is one line on stdout:
//   online <seconds>
//   connected <ms> kind <k> rtt <us> peer <address>:<port> seen <address>:<port>
//   ping-rtt <us>
//   failed <code> <ms>
//   transfer <phase> up <bytes> <ms> down <bytes> <ms> ok | transfer <phase> error <what>
//   link <id> connected kind <k> peer <address>:<port> | link <id> state <code> | link <id> closed
// Exit codes: 0 done, 1 usage, 2 link failed, 3 transfer failed, 4 core not online.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "core/p2p.h"
#include "core/runtime.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "stream/stream.h"
#include "transfer_pattern.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_LINK_FAILED = 2;
constexpr int EXIT_TRANSFER_FAILED = 3;
constexpr int EXIT_OFFLINE = 4;
constexpr uint32_t ONLINE_WAIT_US = 20000000;
// Pause of the stream readers and writers when nothing moved: short, so that the reader polling
// does not cap the stream (the receive pool holds 40 segments).
constexpr auto STREAM_PAUSE = std::chrono::microseconds(100);
constexpr uint32_t POLL_US = 1000;
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t COMMAND_LINE_MAX = 100;
constexpr uint32_t UP_SEED = 0x1234567u;
constexpr uint32_t DOWN_SEED = 0x7654321u;

// The signal may arrive on any of the core's threads: a lock-free atomic, safe in a handler.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void on_signal(int) {
    g_stop = true;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void usage() {
    fprintf(stderr,
            "usage: orvex-link-peer --server HOST:PORT --id SERIAL answer [--close-after-ms N]\n"
            "       orvex-link-peer --server HOST:PORT open SERIAL [--connect-timeout-ms N]\n"
            "                       [--transfer BYTES] [--gate DIR] [--transfer-timeout-s S]\n");
}

bool wait_online() {
    TimeVal start{};
    now_timeval(&start);
    for (uint32_t waited = 0; waited < ONLINE_WAIT_US && !g_stop; waited += 20000) {
        if (p2p_is_online() > 0) {
            printf("online %.3f\n", elapsed_us(start) / 1e6);
            return true;
        }
        sleep_us(20000);
    }
    return false;
}

struct LinkView {
    int state = 0;
    int kind = 0;
    uint32_t rtt = 0;
    char peer[100] = "";
    int peer_port = 0;
    char seen[100] = "";
    int seen_port = 0;
};

bool view_link(int id, LinkView* v) {
    LockHold hold(g_core.link_table_lock);
    const PeerLink* l = link_find(id);
    if (!l) return false;
    v->state = l->state;
    v->kind = l->path_kind;
    v->rtt = l->rtt_us;
    format_bounded(v->peer, sizeof v->peer, "%s", l->peer_address);
    v->peer_port = l->peer_port;
    format_bounded(v->seen, sizeof v->seen, "%s", l->seen_address);
    v->seen_port = l->seen_port;
    return true;
}

// Writes all of data as one message; false when the link fails or the deadline passes.
bool send_all(int id, const uint8_t* data, size_t n, Clock::time_point deadline) {
    size_t off = 0;
    while (off < n) {
        int rc = p2p_send(id, data + off, int(n - off));
        if (rc < 0 || g_stop || Clock::now() > deadline) return false;
        if (rc == 0) std::this_thread::sleep_for(STREAM_PAUSE);
        off += size_t(rc);
    }
    return true;
}

bool send_line(int id, const std::string& line, Clock::time_point deadline) {
    return send_all(id, reinterpret_cast<const uint8_t*>(line.data()), line.size(), deadline);
}

// Reads the rest of a command line whose first byte was c (at most COMMAND_LINE_MAX bytes); "" on
// failure or deadline.
std::string read_line(int id, char c, Clock::time_point deadline) {
    std::string line;
    while (line.size() < COMMAND_LINE_MAX) {
        if (c == '\n') return line;
        line += c;
        int rc = 0;
        while ((rc = p2p_recv(id, &c, 1)) == 0) {
            if (g_stop || Clock::now() > deadline) return "";
            sleep_us(POLL_US);
        }
        if (rc < 0) return "";
    }
    return "";
}

// Reads n bytes and checks them against the pattern; returns n, or the offset of the first bad
// byte, or -1 when the link failed or the deadline passed.
long long receive_checked(int id, size_t n, uint32_t seed, Clock::time_point deadline) {
    orvex_test::Pattern pattern(seed);
    std::vector<uint8_t> buf(CHUNK);
    size_t got = 0;
    while (got < n) {
        size_t want = n - got < CHUNK ? n - got : CHUNK;
        int rc = p2p_recv(id, buf.data(), int(want));
        if (rc < 0 || g_stop || Clock::now() > deadline) return -1;
        if (rc == 0) {
            std::this_thread::sleep_for(STREAM_PAUSE);
            continue;
        }
        size_t bad = pattern.check(buf.data(), size_t(rc));
        if (bad != size_t(rc)) return (long long)(got + bad);
        got += size_t(rc);
    }
    return (long long)n;
}

bool send_pattern(int id, size_t n, uint32_t seed, Clock::time_point deadline) {
    orvex_test::Pattern pattern(seed);
    std::vector<uint8_t> buf(CHUNK);
    for (size_t sent = 0; sent < n;) {
        size_t k = n - sent < CHUNK ? n - sent : CHUNK;
        pattern.fill(buf.data(), k);
        if (!send_all(id, buf.data(), k, deadline)) return false;
        sent += k;
    }
    return true;
}

// ---- answer ----

struct Session {
    bool reported = false;
    Clock::time_point connected_at;
};

// Serves one command whose first byte was c.
void serve_command(int id, char c, int transfer_timeout_s) {
    auto deadline = Clock::now() + std::chrono::seconds(transfer_timeout_s);
    std::string line = read_line(id, c, deadline);
    char word[8] = "";
    unsigned long long bytes = 0;
    unsigned seed = 0;
    if (scan_text(line.c_str(), "%7s %llu %u", word, &bytes, &seed) != 3) return;
    if (strcmp(word, "UP") == 0) {
        long long got = receive_checked(id, size_t(bytes), seed, deadline);
        std::string reply = got == (long long)bytes ? "GOT " + std::to_string(bytes) + " ok\n"
                                                    : "GOT " + std::to_string(got) + " bad\n";
        send_line(id, reply, deadline);
    } else if (strcmp(word, "DOWN") == 0) {
        send_pattern(id, size_t(bytes), seed, deadline);
    }
}

int run_answer(int close_after_ms, int transfer_timeout_s) {
    if (!wait_online()) {
        printf("offline\n");
        return EXIT_OFFLINE;
    }
    std::map<int, Session> sessions;
    std::vector<int> ids;
    while (!g_stop) {
        ids.clear();
        {
            LockHold hold(g_core.link_table_lock);
            for (const PeerLink* l = g_core.link_head; l; l = l->next) ids.push_back(l->id);
        }
        bool busy = false;
        for (int id : ids) {
            LinkView v;
            if (!view_link(id, &v)) continue;
            if (v.state < 0) {
                // The answering end reaps its failed links: the protocol never removes them.
                printf("link %d state %d\n", id, v.state);
                p2p_disconnect(id);
                sessions.erase(id);
                continue;
            }
            if (v.state != LINK_CONNECTED) continue;
            Session& s = sessions[id];
            if (!s.reported) {
                s.reported = true;
                s.connected_at = Clock::now();
                printf("link %d connected kind %d peer %s:%d\n", id, v.kind, v.peer, v.peer_port);
            }
            if (close_after_ms >= 0 && ms_since(s.connected_at) >= close_after_ms) {
                printf("link %d closed\n", id);
                p2p_disconnect(id);
                sessions.erase(id);
                continue;
            }
            char c = 0;
            if (p2p_recv(id, &c, 1) == 1) {
                busy = true;
                serve_command(id, c, transfer_timeout_s);
            }
        }
        if (!busy) sleep_us(POLL_US * 5);
    }
    return EXIT_OK;
}

// ---- open ----

bool wait_for_file(const std::string& path, int timeout_s) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    struct stat st {};
    while (stat(path.c_str(), &st) != 0) {
        if (g_stop || Clock::now() > deadline) return false;
        sleep_us(20000);
    }
    return true;
}

// One transfer phase: bytes up, then bytes down, each checked byte for byte.
bool transfer(int id, const char* phase, size_t bytes, int timeout_s) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    auto up_start = Clock::now();
    if (!send_line(id, "UP " + std::to_string(bytes) + " " + std::to_string(UP_SEED) + "\n",
                   deadline) ||
        !send_pattern(id, bytes, UP_SEED, deadline)) {
        printf("transfer %s error sending up\n", phase);
        return false;
    }
    char c = 0;
    int rc = 0;
    while ((rc = p2p_recv(id, &c, 1)) == 0 && !g_stop && Clock::now() < deadline) sleep_us(POLL_US);
    std::string answer = rc == 1 ? read_line(id, c, deadline) : "";
    double up_ms = ms_since(up_start);
    if (answer != "GOT " + std::to_string(bytes) + " ok") {
        printf("transfer %s error up answered '%s'\n", phase, answer.c_str());
        return false;
    }
    auto down_start = Clock::now();
    if (!send_line(id, "DOWN " + std::to_string(bytes) + " " + std::to_string(DOWN_SEED) + "\n",
                   deadline)) {
        printf("transfer %s error asking down\n", phase);
        return false;
    }
    long long got = receive_checked(id, bytes, DOWN_SEED, deadline);
    double down_ms = ms_since(down_start);
    if (got != (long long)bytes) {
        printf("transfer %s error down %lld of %zu\n", phase, got, bytes);
        return false;
    }
    printf("transfer %s up %zu %.0f down %zu %.0f ok\n", phase, bytes, up_ms, bytes, down_ms);
    return true;
}

int run_open(const char* serial, int connect_timeout_ms, size_t bytes, const std::string& gate,
             int transfer_timeout_s) {
    if (!wait_online()) {
        printf("offline\n");
        return EXIT_OFFLINE;
    }
    auto start = Clock::now();
    int id = p2p_connect(serial);
    if (id <= 0) {
        printf("failed connect-result %d 0\n", id);
        return EXIT_LINK_FAILED;
    }
    LinkView v;
    while (view_link(id, &v) && v.state == LINK_CONNECTING && !g_stop &&
           ms_since(start) < connect_timeout_ms)
        sleep_us(POLL_US);
    double connect_ms = ms_since(start);
    if (v.state != LINK_CONNECTED) {
        printf("failed %d %.0f\n", v.state, connect_ms);
        p2p_disconnect(id);
        return EXIT_LINK_FAILED;
    }
    printf("connected %.0f kind %d rtt %u peer %s:%d seen %s:%d\n", connect_ms, v.kind, v.rtt,
           v.peer, v.peer_port, v.seen, v.seen_port);
    // The first keep-alive leaves on the next tick; its pong measures the path again.
    sleep_us(500000);
    if (view_link(id, &v)) printf("ping-rtt %u\n", v.rtt);
    int code = EXIT_OK;
    if (bytes > 0) {
        if (!transfer(id, "clean", bytes, transfer_timeout_s)) {
            code = EXIT_TRANSFER_FAILED;
        } else if (!gate.empty()) {
            printf("gate\n");
            if (!wait_for_file(gate + "/lossy", transfer_timeout_s) ||
                !transfer(id, "lossy", bytes, transfer_timeout_s))
                code = EXIT_TRANSFER_FAILED;
        }
    }
    p2p_disconnect(id);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string server, id, mode, serial, gate;
    int close_after_ms = -1, connect_timeout_ms = 20000, transfer_timeout_s = 300;
    unsigned long long bytes = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "answer") {
            mode = arg;
        } else if (arg == "open" && value) {
            mode = arg;
            serial = argv[++i];
        } else if (!value) {
            usage();
            return EXIT_USAGE;
        } else {
            i++;
            if (arg == "--server")
                server = value;
            else if (arg == "--id")
                id = value;
            else if (arg == "--close-after-ms")
                close_after_ms = atoi(value);
            else if (arg == "--connect-timeout-ms")
                connect_timeout_ms = atoi(value);
            else if (arg == "--transfer")
                bytes = strtoull(value, nullptr, 10);
            else if (arg == "--transfer-timeout-s")
                transfer_timeout_s = atoi(value);
            else if (arg == "--gate")
                gate = value;
            else {
                usage();
                return EXIT_USAGE;
            }
        }
    }
    char host[102] = "";
    unsigned port = 0;
    if (mode.empty() || scan_text(server.c_str(), "%101[^:]:%u", host, &port) != 2 || port == 0 ||
        port > 65535 || (mode == "answer" && id.empty())) {
        usage();
        return EXIT_USAGE;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (p2p_init(host, uint16_t(port), id.empty() ? nullptr : id.c_str(), nullptr) != 0) {
        printf("offline\n");
        return EXIT_OFFLINE;
    }
    int code = mode == "answer" ? run_answer(close_after_ms, transfer_timeout_s)
                                : run_open(serial.c_str(), connect_timeout_ms, size_t(bytes), gate,
                                           transfer_timeout_s);
    p2p_shutdown();
    return code;
}
