// A small HTTP/1.0 server for the tests, standing in for a web server behind the device, and
// a client to fetch through mappings. The server runs in threads of the test process on a
// loopback address; every connection is answered once and closed.
//   GET /small        a short page
//   GET /bytes/N      N bytes of deterministic content (content_fill)
//   POST /echo        the request body
//   anything else     404
// Plain bytes that are not HTTP are echoed back as they come (for raw tunnels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net.h"
#include "core/runtime.h"
#include "sha256.h"

namespace orvex_test {

// This is the body returned for GET /small.
constexpr char SMALL_PAGE[] = "hello from behind the device\n";

// Deterministic content: byte i of every /bytes/N body.
inline void content_fill(uint64_t offset, uint8_t* out, size_t n) {
    // Each group of eight positions shares one 64-bit mix of pos >> 3, and byte pos & 7 of it is
    // taken, lowest first. A byte therefore depends only on its absolute position, so any slice
    // can be produced alone. For example, positions 8..15 are the eight bytes of the mix for group
    // 1.
    for (size_t i = 0; i < n; i++) {
        uint64_t pos = offset + i;
        uint64_t z = (pos >> 3) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out[i] = uint8_t(z >> (8 * (pos & 7)));
    }
}

// This hashes the same n bytes that /bytes/n sends, in 64 KiB pieces, so the expected digest is
// known without holding the whole body.
inline std::string content_sha256(uint64_t n) {
    Sha256 h;
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t at = 0; at < n;) {
        size_t part = size_t(std::min<uint64_t>(buf.size(), n - at));
        content_fill(at, buf.data(), part);
        h.update(buf.data(), part);
        at += part;
    }
    return h.hex();
}

// Writes all bytes to a (possibly non-blocking) socket within timeout_ms.
inline bool write_fully(Socket s, const void* data, size_t len, int timeout_ms = 20000) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (len > 0) {
        // At most 1 MiB is sent per call. A negative result fails at once.
        int n = tcp_send(s, p, int(std::min<size_t>(len, 1 << 20)));
        if (n < 0) return false;
        // Zero bytes sent means the socket is full: the code waits briefly for writability, and
        // the deadline is checked only on this path.
        if (n == 0) {
            PollEntry e{s, false, true, false, false};
            sockets_poll(&e, 1, 10);
            if (std::chrono::steady_clock::now() > end) return false;
            continue;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

class HttpFixture {
  public:
    ~HttpFixture() { stop(); }

    // Callers read the actual listening port from port() after start, because socket_local_port
    // reports it. A listener value of zero or less counts as failure.
    bool start(const char* address = "127.0.0.1", uint16_t port = 0) {
        listener_ = tcp_listen(port, address);
        if (listener_ <= 0) return false;
        set_nonblocking(listener_);
        port_ = socket_local_port(listener_);
        running_ = true;
        // running_ is set before the thread starts, so the accept loop does not exit at once.
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    // The acceptor is joined first, so no workers are added while they are joined. The workers see
    // running_ false and leave their loops.
    void stop() {
        if (!running_) return;
        running_ = false;
        acceptor_.join();
        std::lock_guard<std::mutex> hold(lock_);
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        socket_close(&listener_);
    }

    uint16_t port() const { return port_; }
    int served() const { return served_; }

  private:
    void accept_loop() {
        while (running_) {
            // The 20-unit wait bounds each round, so running_ is rechecked regularly.
            if (socket_wait_readable(listener_, 20) <= 0) continue;
            Socket s = tcp_accept(listener_, nullptr);
            if (s <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            // There is one thread per connection, kept so that stop() can join it.
            workers_.emplace_back([this, s] { serve(s); });
        }
    }

    void serve(Socket s) {
        set_nonblocking(s);
        std::string in;
        char buf[65536];
        size_t head_end = std::string::npos;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The request head (or, for raw bytes, whatever comes first).
        while (running_ && std::chrono::steady_clock::now() < end) {
            if (socket_wait_readable(s, 20) <= 0) continue;
            int n = tcp_recv(s, buf, sizeof buf);
            // -1 is treated as no data yet; zero or any other negative value ends the reading.
            if (n == -1) continue;
            if (n <= 0) break;
            in.append(buf, size_t(n));
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos || !looks_like_http(in)) break;
        }
        // Non-HTTP bytes are echoed, and a complete HTTP head is answered. Anything else, such as
        // a close before the head ended, gets no answer, but served_ still counts it.
        if (!in.empty() && !looks_like_http(in)) {
            echo(s, in);
        } else if (head_end != std::string::npos) {
            answer(s, in, head_end + 4);
        }
        served_++;
        socket_close(&s);
    }

    // Only as many characters as have arrived are compared, so a partial "GE" still counts as HTTP
    // and reading goes on.
    static bool looks_like_http(const std::string& in) {
        for (const char* m : {"GET ", "POST ", "HEAD "})
            if (in.compare(0, std::min(in.size(), strlen(m)), m, std::min(in.size(), strlen(m))) ==
                0)
                return true;
        return false;
    }

    // The bytes already read are written back first; relaying then continues until the peer
    // closes, a write fails, the server stops, or 30 s pass.
    void echo(Socket s, std::string first) {
        char buf[65536];
        write_fully(s, first.data(), first.size());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running_ && std::chrono::steady_clock::now() < end) {
            if (socket_wait_readable(s, 20) <= 0) continue;
            int n = tcp_recv(s, buf, sizeof buf);
            if (n == -1) continue;
            if (n <= 0) return;
            if (!write_fully(s, buf, size_t(n))) return;
        }
    }

    void answer(Socket s, std::string in, size_t body_at) {
        // The path is the text between the first and second spaces of the request line.
        std::string line = in.substr(0, in.find("\r\n"));
        std::string method = line.substr(0, line.find(' '));
        size_t p1 = line.find(' ');
        size_t p2 = line.find(' ', p1 + 1);
        std::string path = line.substr(p1 + 1, p2 - p1 - 1);
        if (method == "POST" && path == "/echo") {
            size_t at = in.find("Content-Length:");
            // The number is read right after the 15-character "Content-Length:", with the case
            // matched exactly. If the header is missing, the body is taken as empty.
            size_t want = at == std::string::npos ? 0 : size_t(atol(in.c_str() + at + 15));
            char buf[65536];
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The body is read until `want` bytes follow the head or 10 s pass. substr then
            // returns at most the bytes that arrived.
            while (in.size() - body_at < want && std::chrono::steady_clock::now() < end) {
                if (socket_wait_readable(s, 20) <= 0) continue;
                int n = tcp_recv(s, buf, sizeof buf);
                if (n == -1) continue;
                if (n <= 0) break;
                in.append(buf, size_t(n));
            }
            respond(s, "200 OK", in.substr(body_at, want));
        } else if (method == "GET" && path == "/small") {
            respond(s, "200 OK", SMALL_PAGE);
        } else if (method == "GET" && path.rfind("/bytes/", 0) == 0) {
            // The size follows the 7-character "/bytes/"; for example, /bytes/1048576 is sent as
            // four 256 KiB pieces.
            uint64_t n = strtoull(path.c_str() + 7, nullptr, 10);
            std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) +
                               "\r\nConnection: close\r\n\r\n";
            if (!write_fully(s, head.data(), head.size())) return;
            std::vector<uint8_t> buf(1 << 18);
            for (uint64_t at = 0; at < n && running_;) {
                size_t part = size_t(std::min<uint64_t>(buf.size(), n - at));
                content_fill(at, buf.data(), part);
                // Each piece gets 60 s rather than the default 20 s, for slow tunnels.
                if (!write_fully(s, buf.data(), part, 60000)) return;
                at += part;
            }
        } else {
            respond(s, "404 Not Found", "no such page\n");
        }
    }

    // Every answer states its length and closes, which matches the one-answer-per-connection
    // behaviour.
    static void respond(Socket s, const char* status, const std::string& body) {
        std::string out = std::string("HTTP/1.0 ") + status +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        write_fully(s, out.data(), out.size());
    }

    // Zero means there is no listener; start treats values of zero or less as failure.
    Socket listener_ = 0;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    // Worker threads increment this while tests read served(), hence the atomic.
    std::atomic<int> served_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
};

struct Fetched {
    bool connected = false;
    // This is set only when a read returns 0; a timeout or error leaves it false.
    bool complete = false;  // the peer closed the connection
    std::string head;       // status line and headers
    std::string body;       // kept when keep_body
    uint64_t body_bytes = 0;
    std::string body_sha256;
    // The value stays -1 if no answer byte arrived.
    double first_byte_s = -1;  // from connect to the first byte of the answer
    double total_s = 0;
};

// Connects to address:port, optionally speaks first (prefix, e.g. a SOCKS4 request, whose
// answer of answer_skip bytes is dropped), sends request, and reads the answer until the
// server closes (within timeout_ms).
inline Fetched fetch(const char* address, uint16_t port, const std::string& request,
                     bool keep_body = true, int timeout_ms = 30000, const std::string& prefix = "",
                     size_t answer_skip = 0) {
    Fetched f;
    auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    sockaddr_in to{};
    // Failing to resolve returns a result with connected left false.
    if (!resolve_ipv4(address, port, &to)) return f;
    Socket s = tcp_connect_start(to);
    // The connection is polled up to 2000 times with 1 ms sleeps, about 2 s. A result of 0 is
    // taken as pending and 1 as connected; anything else fails.
    for (int i = 0; i < 2000 && s > 0 && tcp_connect_result(s) == 0; i++) sleep_us(1000);
    if (s <= 0 || tcp_connect_result(s) != 1) {
        socket_close(&s);
        return f;
    }
    f.connected = true;
    // The prefix goes first, and the request is held back until answer_skip reply bytes have been
    // dropped, so a proxy handshake finishes before the request is sent.
    if (!prefix.empty()) write_fully(s, prefix.data(), prefix.size());
    std::string raw;
    char buf[65536];
    size_t skipped = 0;
    bool sent = prefix.empty();
    if (sent) write_fully(s, request.data(), request.size());
    Sha256 h;
    bool in_body = false;
    while (since() * 1000 < timeout_ms) {
        if (socket_wait_readable(s, 20) <= 0) continue;
        int n = tcp_recv(s, buf, sizeof buf);
        if (n == -1) continue;
        if (n <= 0) {
            f.complete = n == 0;
            break;
        }
        const char* p = buf;
        // The skipped bytes may span several reads; for example, an 8-byte SOCKS4 reply split as 5
        // + 3 is fully dropped.
        if (skipped < answer_skip) {
            size_t k = std::min(size_t(n), answer_skip - skipped);
            skipped += k;
            p += k;
            n -= int(k);
            if (skipped == answer_skip && !sent) {
                write_fully(s, request.data(), request.size());
                sent = true;
            }
            // A read made up only of skipped bytes does not count as the first byte of the answer.
            if (n == 0) continue;
        }
        if (f.first_byte_s < 0) f.first_byte_s = since();
        // Once the head is complete, bytes are hashed and counted directly without searching.
        if (in_body) {
            h.update(p, size_t(n));
            f.body_bytes += uint64_t(n);
            if (keep_body) f.body.append(p, size_t(n));
            continue;
        }
        raw.append(p, size_t(n));
        // The head collects in raw until the blank line; bytes after it in the same read start the
        // body.
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        f.head = raw.substr(0, end);
        std::string rest = raw.substr(end + 4);
        in_body = true;
        h.update(rest.data(), rest.size());
        f.body_bytes += rest.size();
        if (keep_body) f.body = rest;
    }
    // If no blank line arrived, everything received is reported as the head.
    if (!in_body) f.head = raw;  // not HTTP: everything that came
    f.body_sha256 = h.hex();
    f.total_s = since();
    socket_close(&s);
    return f;
}

inline std::string get_request(const std::string& path, const std::string& host = "device") {
    // This is an HTTP/1.0 request, so the server closes after answering and fetch can read until
    // the close.
    return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
}

// The small page of the web server at 127.0.0.1:web_port, fetched through the proxy mapping at
// 127.0.0.1:proxy_port as an HTTP proxy request with an absolute URL.
inline Fetched fetch_via_http_proxy(uint16_t proxy_port, uint16_t web_port, int timeout_ms) {
    const std::string target = "127.0.0.1:" + std::to_string(web_port);
    return fetch("127.0.0.1", proxy_port,
                 "GET http://" + target + "/small HTTP/1.1\r\nHost: " + target +
                     "\r\nProxy-Connection: keep-alive\r\n\r\n",
                 true, timeout_ms);
}

// The same page through the same mapping over SOCKS4 (its 8-byte answer dropped).
inline Fetched fetch_via_socks4(uint16_t proxy_port, uint16_t web_port, int timeout_ms) {
    const std::string socks{4, 1, char(web_port >> 8), char(web_port & 0xFF), 127, 0, 0, 1, 'u', 0};
    return fetch("127.0.0.1", proxy_port, get_request("/small"), true, timeout_ms, socks, 8);
}

// `count` fetches of /bytes/n through address:port at once. Returns one line for each that did
// not come whole and byte-exact (empty: all did).
inline std::string fetch_all_at_once(const char* address, uint16_t port, uint64_t n, int count,
                                     int timeout_ms) {
    std::vector<std::future<Fetched>> results;
    for (int i = 0; i < count; i++)
        results.push_back(std::async(std::launch::async, [=] {
            return fetch(address, port, get_request("/bytes/" + std::to_string(n)), false,
                         timeout_ms);
        }));
    const std::string expected = content_sha256(n);
    std::string bad;
    for (auto& r : results) {
        Fetched f = r.get();
        // A fetch passes only if the peer closed, exactly n bytes came, and the digest matches.
        if (f.complete && f.body_bytes == n && f.body_sha256 == expected) continue;
        bad += "connected " + std::to_string(f.connected) + " complete " +
               std::to_string(f.complete) + " body " + std::to_string(f.body_bytes) + " after " +
               std::to_string(f.total_s) + " s, head [" + f.head.substr(0, 80) + "]\n";
    }
    return bad;
}

}  // namespace orvex_test
