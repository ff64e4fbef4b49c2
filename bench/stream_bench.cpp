// Stream benchmark: moves N MB (256 by default) from one link to another over loopback UDP
// sockets through the real send thread and the receive path (data_dispatch), and the same
// amount over a loopback TCP connection as the baseline, in the same run. Then the stream again
// through a small UDP impairment relay that drops a share of the datagrams in each direction.
// Prints MB/s, CPU seconds per GB (whole process: all threads), the ratio to TCP, and for the
// relay runs the protocol's ceiling window x segment size / RTT.
//
//   stream_bench [--mb N] [--lossy-mb N] [--loss P,P,...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "loopback_link.h"
#include "stream/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both the stream run and the TCP run write in pieces of this size.
constexpr int WRITE_CHUNK = 8192;
// The pause before retrying a send that accepted nothing or a read that found nothing.
constexpr auto IDLE_PAUSE = std::chrono::microseconds(50);

// Sums user and system time for the whole process, so every thread's work counts.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double mb_per_s = 0;
    double cpu_s_per_gb = 0;
    bool complete = false;
};

// For example, 256 MB in 2 s of wall time using 1 s of CPU gives 128 MB/s and 4 CPU s/GB.
Figures figures(uint64_t bytes, double wall_s, double cpu_s, bool complete) {
    double mb = double(bytes) / (1 << 20);
    return Figures{mb / wall_s, cpu_s / (mb / 1024), complete};
}

// The byte at stream offset i comes from a fixed multiplier, so writer and reader can each
// regenerate it and check every byte without storing the data.
uint8_t content(uint64_t i) {
    return uint8_t(i * 2654435761u >> 13);
}

// --- the UDP impairment relay --------------------------------------------------------------

// Forwards datagrams between two links: what arrives on front (from a) goes out of back to b,
// what arrives on back (from b) goes out of front to a; each is dropped with probability loss.
class Relay {
  public:
    // Both sockets get ephemeral loopback ports and are non-blocking, so the drain loop in run
    // stops as soon as a socket is empty.
    Relay(double loss, uint32_t seed) : loss_(loss), rng_(seed) {
        front_ = udp_open(0, "127.0.0.1");
        back_ = udp_open(0, "127.0.0.1");
        set_socket_buffers(front_, 4 << 20, 4 << 20);
        set_socket_buffers(back_, 4 << 20, 4 << 20);
        set_nonblocking(front_);
        set_nonblocking(back_);
    }
    ~Relay() {
        stop();
        socket_close(&front_);
        socket_close(&back_);
    }
    uint16_t front_port() const { return socket_local_port(front_); }
    uint16_t back_port() const { return socket_local_port(back_); }
    // Must run after the links are aimed at the relay. a_ and b_ are written before the thread
    // starts, so run reads them without a lock.
    void start(uint16_t a_port, uint16_t b_port) {
        a_ = loopback(a_port);
        b_ = loopback(b_port);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Can be called twice, since join only happens while the thread is joinable; the destructor
    // relies on this before it closes the sockets.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Only the relay thread writes these, so read them after stop.
    uint64_t dropped = 0, forwarded = 0;

  private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }
    // The 20 ms poll timeout keeps running_ checked. Draining at most 64 datagrams per socket per
    // wakeup keeps one direction from starving the other.
    void run() {
        std::uniform_real_distribution<double> unit(0, 1);
        uint8_t buf[DATAGRAM_MAX];
        while (running_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                Socket in = i == 0 ? front_ : back_;
                Socket out = i == 0 ? back_ : front_;
                const sockaddr_in& to = i == 0 ? b_ : a_;
                for (int k = 0; k < 64; k++) {
                    int n = udp_recv(in, buf, sizeof buf, nullptr);
                    if (n <= 0) break;
                    // The unit draw lies in [0, 1), so loss 0 forwards everything and loss 0.05
                    // drops about one datagram in twenty.
                    if (unit(rng_) < loss_) {
                        dropped++;
                        continue;
                    }
                    forwarded++;
                    udp_send(out, buf, n, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
            }
        }
    }
    double loss_;
    std::mt19937 rng_;
    Socket front_ = 0, back_ = 0;
    sockaddr_in a_{}, b_{};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// --- the stream over two links -------------------------------------------------------------

struct StreamRun {
    Figures f;
    double rtt_us = 0;
    uint16_t segment_size = 0;
    uint16_t max_window = 0;
    uint32_t packets = 0, retransmissions = 0;
};

// Runs the path-size exchange in both directions through the receive path and returns the round
// trip of the first answered probe of a (microseconds), or 0 when none came back.
double learn_segment_size(PeerLink* a, PeerLink* b) {
    double rtt = 0;
    for (int attempt = 0;
         attempt < 200 && (a->sender->segment_size == 0 || b->sender->segment_size == 0);
         attempt++) {
        auto t0 = Clock::now();
        if (a->sender->segment_size == 0) send_mtu_probe(a, 1400);
        if (b->sender->segment_size == 0) send_mtu_probe(b, 1400);
        for (int pass = 0; pass < 20; pass++) {
            loopback_receive_pass(5);
            if (rtt == 0 && a->sender->segment_size != 0)
                rtt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (a->sender->segment_size && b->sender->segment_size) break;
        }
    }
    return rtt;
}

StreamRun run_stream(uint64_t total, double loss, bool through_relay) {
    // Starts from a cleared core so each run builds fresh links.
    core_clear();
    LoopbackLinks p = loopback_links_connect();
    if (!p.a || !p.b) {
        fprintf(stderr, "cannot open loopback sockets\n");
        exit(1);
    }
    for (PeerLink* l : {p.a, p.b}) set_socket_buffers(l->sock, 4 << 20, 4 << 20);
    // The relay is always built but only started when through_relay is set; its destructor then
    // has nothing to join.
    Relay relay(loss, 12345);
    if (through_relay) {
        // Each link sends to its own relay socket, and the relay forwards to the other link's real
        // port.
        loopback_link_aim(p.a, relay.front_port());
        loopback_link_aim(p.b, relay.back_port());
        relay.start(p.a->local_port, p.b->local_port);
    }
    StreamRun run;
    // The link tick would keep rtt_us fresh from pings; here one measured round trip stands in.
    run.rtt_us = learn_segment_size(p.a, p.b);
    {
        LockHold hold(g_core.link_table_lock);
        // A missing measurement falls back to 1000 us.
        for (PeerLink* l : {p.a, p.b}) l->rtt_us = uint32_t(run.rtt_us > 0 ? run.rtt_us : 1000);
    }
    run.segment_size = p.a->sender->segment_size;
    run.max_window = p.a->sender->max_window;
    const int a_id = p.a->id, b_id = p.b->id;

    // Setting running before the send thread starts keeps that thread alive; clearing it later is
    // what ends the thread.
    g_core.running = 1;
    ThreadHandle send_thread;
    thread_start(&send_thread, stream_send_thread, nullptr);
    std::atomic<bool> receiving{true};
    // Runs the receive path during the transfer, feeding acknowledgements to the sender and data
    // to the reader.
    std::thread receive_thread([&] {
        while (receiving) loopback_receive_pass(20);
    });

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // Both the writer and the reader stop at this deadline; a run that hits it is marked
    // incomplete.
    const auto deadline = t0 + std::chrono::minutes(10);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> corrupt{false};
    // Checks every byte against content and publishes its progress in received for the figures.
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        uint64_t at = 0;
        while (at < total && Clock::now() < deadline) {
            int n = p2p_recv(b_id, buf.data(), int(buf.size()));
            if (n <= 0) {
                std::this_thread::sleep_for(IDLE_PAUSE);
                continue;
            }
            for (int i = 0; i < n; i++)
                if (buf[size_t(i)] != content(at + uint64_t(i))) corrupt = true;
            at += uint64_t(n);
            received = at;
        }
    });
    std::vector<uint8_t> chunk(WRITE_CHUNK);
    uint64_t sent = 0;
    while (sent < total && Clock::now() < deadline) {
        int len = int(std::min<uint64_t>(WRITE_CHUNK, total - sent));
        for (int i = 0; i < len; i++) chunk[size_t(i)] = content(sent + uint64_t(i));
        // A partial send only advances sent by n, so the next chunk is regenerated from the new
        // offset.
        int n = p2p_send(a_id, chunk.data(), len);
        if (n <= 0) {
            std::this_thread::sleep_for(IDLE_PAUSE);
            continue;
        }
        sent += uint64_t(n);
    }
    // The clock stops when the reader has everything, so wall time covers delivery and not just
    // the writes.
    reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    // Shutdown order: first the send thread, then the receive thread, then the relay. The sender's
    // counters are read before the links are freed.
    g_core.running = 0;
    thread_join(&send_thread, -1);
    receiving = false;
    receive_thread.join();
    relay.stop();
    stream_sender_counts(p.a->sender, &run.packets, &run.retransmissions);
    loopback_links_free_all();
    // Wrong bytes end the program with status 1 instead of printing figures.
    if (corrupt) {
        fprintf(stderr, "stream delivered wrong bytes\n");
        exit(1);
    }
    run.f = figures(received, wall, cpu, received == total);
    return run;
}

// --- the TCP baseline ----------------------------------------------------------------------

Figures run_tcp(uint64_t total) {
    // Binding port 0 and then calling getsockname gives the client the port the system chose. The
    // listener is closed once its single connection is accepted.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        fprintf(stderr, "cannot open a loopback TCP listener\n");
        exit(1);
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "cannot connect over loopback TCP\n");
        exit(1);
    }
    int server = accept(listener, nullptr, nullptr);
    close(listener);

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    uint64_t received = 0;
    bool corrupt = false;
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        // A receive error or end of stream ends the reader early, and the run is then marked
        // incomplete.
        while (received < total) {
            ssize_t n = recv(server, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++)
                if (buf[size_t(i)] != content(received + uint64_t(i))) corrupt = true;
            received += uint64_t(n);
        }
    });
    std::vector<uint8_t> chunk(WRITE_CHUNK);
    for (uint64_t sent = 0; sent < total;) {
        int n = int(std::min<uint64_t>(WRITE_CHUNK, total - sent));
        for (int i = 0; i < n; i++) chunk[size_t(i)] = content(sent + uint64_t(i));
        ssize_t w = send(client, chunk.data(), size_t(n), 0);
        if (w <= 0) break;
        sent += uint64_t(w);
    }
    reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    close(client);
    close(server);
    if (corrupt) {
        fprintf(stderr, "TCP delivered wrong bytes\n");
        exit(1);
    }
    return figures(received, wall, cpu, received == total);
}

// The ratio column appears only when a TCP rate above zero is given.
void print_row(const char* name, uint64_t bytes, const Figures& f, double tcp_mb_per_s) {
    printf("%-28s %8.0f MB %10.1f MB/s %9.2f CPU s/GB", name, double(bytes) / (1 << 20), f.mb_per_s,
           f.cpu_s_per_gb);
    if (tcp_mb_per_s > 0) printf("   %.3f x TCP", f.mb_per_s / tcp_mb_per_s);
    if (!f.complete) printf("   (stopped at the 10-minute limit)");
    printf("\n");
}

}  // namespace

// Options are read in pairs, so a final option with no value is ignored. --loss takes percentages,
// so "1,5" gives 0.01 and 0.05.
int main(int argc, char** argv) {
    uint64_t mb = 256, lossy_mb = 256;
    std::vector<double> losses = {0.01, 0.05};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--mb") {
            mb = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (opt == "--lossy-mb") {
            lossy_mb = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (opt == "--loss") {
            losses.clear();
            for (char* s = argv[i + 1]; *s;) {
                char* end = nullptr;
                losses.push_back(std::strtod(s, &end) / 100);
                // Skips the separator after each number, whatever character it is.
                s = *end ? end + 1 : end;
            }
        } else {
            fprintf(stderr, "usage: %s [--mb N] [--lossy-mb N] [--loss P,P,...]\n", argv[0]);
            return 2;
        }
    }
    net_startup();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Sizes are given in MB and shifted to bytes, so 256 becomes 268435456.
    const uint64_t total = mb << 20, lossy_total = lossy_mb << 20;

    // TCP runs first and sets the baseline for the ratio on the direct UDP stream.
    Figures tcp = run_tcp(total);
    StreamRun udp = run_stream(total, 0, false);
    print_row("TCP over loopback", total, tcp, 0);
    print_row("stream over loopback UDP", total, udp.f, tcp.mb_per_s);
    printf("    segment %u bytes, max window %u, %u packets, %u resent\n", udp.segment_size,
           udp.max_window, udp.packets, udp.retransmissions);

    // The relay runs start with a lossless pass using the full size, then one pass per loss rate
    // using the lossy size.
    std::vector<double> relay_losses = {0};
    relay_losses.insert(relay_losses.end(), losses.begin(), losses.end());
    for (double loss : relay_losses) {
        StreamRun r = run_stream(loss == 0 ? total : lossy_total, loss, true);
        char name[64];
        snprintf(name, sizeof name, "stream via relay, %.0f%% loss", loss * 100);
        print_row(name, loss == 0 ? total : lossy_total, r.f, 0);
        // Window times segment size over RTT gives bytes per microsecond, scaled to MB/s. For
        // example, 256 x 1400 B over 100 us gives 3584 B/us, about 3418 MB/s, and about 341.8 MB/s
        // with the 1 ms pause.
        double ceiling =
            r.rtt_us > 0 ? double(r.max_window) * r.segment_size / r.rtt_us * 1e6 / (1 << 20) : 0;
        // The send thread pauses 1 ms after a pass that sent nothing new, so a window cannot
        // go round faster than that on a path quicker than 1 ms.
        double paced =
            double(r.max_window) * r.segment_size / std::max(r.rtt_us, 1000.0) * 1e6 / (1 << 20);
        printf(
            "    ceiling %u x %u B / %.0f us RTT = %.1f MB/s (%.1f MB/s with the 1 ms send "
            "pause); %u packets, %u resent (%.2f%%)\n",
            r.max_window, r.segment_size, r.rtt_us, ceiling, paced, r.packets, r.retransmissions,
            r.packets ? 100.0 * r.retransmissions / r.packets : 0.0);
    }
    return 0;
}
