// Tunnel benchmark: a download through a fixed-target mapping against the same download over
// direct TCP, in the same run, and the time from mapping_open to status 1.
//
//   tunnel_bench [--mb N] [--opens N] [--bin DIR]
//
// Runs in a network namespace of its own (it needs the right to make one): orvex-server and
// orvex-device (from DIR, default: the build's peers folder) and this process's mapping
// service talk over 127.0.0.0/8 only. A web server in this process serves the file.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p.h"
#include "http_fixture.h"
#include "link/link_api.h"
#include "peers/common/password_hash.h"
#include "private_network.h"
#include "tunnel/mapping.h"

// Declared so posix_spawn in start can hand each child this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using orvex_test::Fetched;

// Seconds since t, from the steady clock so a change of the wall clock during the run does not
// skew a timing.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// args[0] must be a path, since posix_spawn does not search PATH. The child's stdout goes to
// /dev/null and its stderr to log, truncated at each start, so wait_log only sees this run's
// output. Returns -1 when the spawn fails.
pid_t start(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

// A pid of 0 or -1 from a failed start is ignored. Otherwise it sends SIGTERM, then checks for an
// exit every 10 ms up to 500 times (about 5 s), then sends SIGKILL and waits without limit, so the
// child is reaped either way.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Rereads the whole file on each pass; a file not yet created counts as empty. timeout_ms counts
// only the 20 ms sleeps, so 10000 means at most 500 passes, and the real wait is longer by the
// reading time.
bool wait_log(const std::string& path, const char* text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        FILE* f = fopen(path.c_str(), "r");
        std::string s;
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            fclose(f);
        }
        if (s.find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// Polls once per millisecond and returns the first nonzero status. It returns 0 when the status
// stays 0 for timeout_ms passes; main takes only 1 as up.
int wait_ready(uint16_t port, int timeout_ms) {
    int r = 0;
    for (int waited = 0; waited < timeout_ms; waited += 1) {
        r = mapping_status(port, nullptr);
        if (r != 0) return r;
        usleep(1000);
    }
    return r;
}

// Takes v by value, so the sort leaves the caller's vector in its order. For an even count it
// picks the upper middle: {3,1,4,2} sorts to {1,2,3,4}, and index 2 gives 3. An empty vector gives
// 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mb = 256;
    int opens = 5;
    std::string bin = ORVEX_PEERS_DIR;
    // Every option needs a value after it. An unknown option or a missing value prints the usage
    // and exits with 1. strtoull and atoi give 0 for text that is not a number.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc)
            mb = strtoull(argv[++i], nullptr, 10);
        else if (a == "--opens" && i + 1 < argc)
            opens = atoi(argv[++i]);
        else if (a == "--bin" && i + 1 < argc)
            bin = argv[++i];
        else {
            fprintf(stderr, "usage: tunnel_bench [--mb N] [--opens N] [--bin DIR]\n");
            return 1;
        }
    }
    // A nonempty text is the reason the namespace could not be entered.
    const std::string& why = orvex_test::enter_private_network();
    if (!why.empty()) {
        fprintf(stderr, "tunnel_bench needs a network namespace of its own: %s\n", why.c_str());
        return 2;
    }
    // mkdtemp replaces the XXXXXX in dir with the name of the directory it created.
    char dir[] = "/tmp/orvex-bench-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const std::string d = dir;
    const uint16_t server_port = 18888;

    orvex_test::HttpFixture web;
    if (!web.start("127.0.0.1")) return 2;
    const std::string password = "bench-pw";
    {
        // The serial and the password must match what mapping_open passes below, or the mapping
        // cannot reach this device.
        FILE* f = fopen((d + "/device.conf").c_str(), "w");
        fprintf(f, "[device]\nserial = BENCH-1\npassword_hash = %s\nserver = 127.0.0.1:%u\n",
                password_hash(password.c_str()).c_str(), unsigned(server_port));
        fclose(f);
    }
    pid_t server = start({bin + "/orvex-server", "--address", "127.0.0.1", "--address", "127.0.0.2",
                          "--port", std::to_string(server_port)},
                         d + "/server.log");
    // Waiting for the server's log line before starting the device means the device's first
    // contact finds the server listening.
    if (!wait_log(d + "/server.log", "listening on", 10000)) return 2;
    pid_t device =
        start({bin + "/orvex-device", "--config", d + "/device.conf"}, d + "/device.log");
    if (!wait_log(d + "/device.log", "online", 20000)) return 2;
    // The loop gives the mapping service up to 1000 × 20 ms = 20 s to report online, then goes on
    // even if it has not.
    mapping_service_start("127.0.0.1", server_port);
    for (int i = 0; i < 1000 && p2p_is_online() < 1; i++) usleep(20000);

    // mapping_open to status 1, each time with a new link.
    std::vector<double> open_s;
    // Only opens that reach status 1 are timed, so open_s can hold fewer than opens entries.
    for (int i = 0; i < opens; i++) {
        auto t0 = Clock::now();
        uint16_t port =
            uint16_t(mapping_open("BENCH-1", password.c_str(), 1, "127.0.0.1", 23232, 0));
        int r = wait_ready(port, 20000);
        if (r == 1) open_s.push_back(since(t0));
        mapping_close(port);
    }

    // The returned value is the local port of the mapping; every tunnel fetch below connects to it
    // on 127.0.0.1.
    uint16_t port =
        uint16_t(mapping_open("BENCH-1", password.c_str(), 1, "127.0.0.1", web.port(), 0));
    if (wait_ready(port, 20000) != 1) {
        fprintf(stderr, "the mapping did not come up\n");
        return 2;
    }
    LinkStatus st{};
    mapping_status(port, &st);
    // Decimal megabytes: --mb 256 asks for /bytes/256000000, and both downloads are checked
    // against the hash of that same size.
    const uint64_t bytes = mb * 1000000;
    const std::string path = "/bytes/" + std::to_string(bytes);
    const std::string expected = orvex_test::content_sha256(bytes);
    std::vector<double> ttfb_direct, ttfb_tunnel;
    // The two paths alternate so that each pair of small fetches runs under the same conditions.
    for (int i = 0; i < 10; i++) {
        ttfb_direct.push_back(
            orvex_test::fetch("127.0.0.1", web.port(), orvex_test::get_request("/small"))
                .first_byte_s);
        ttfb_tunnel.push_back(
            orvex_test::fetch("127.0.0.1", port, orvex_test::get_request("/small")).first_byte_s);
    }
    // The direct download finishes before the tunnel download starts, so the two never share the
    // loopback at once.
    Fetched direct =
        orvex_test::fetch("127.0.0.1", web.port(), orvex_test::get_request(path), false, 600000);
    Fetched tunnel =
        orvex_test::fetch("127.0.0.1", port, orvex_test::get_request(path), false, 600000);
    const bool ok = direct.body_sha256 == expected && tunnel.body_sha256 == expected;
    // 256000000 bytes in 2 s gives 256 / 2 = 128 MB/s.
    const double direct_mbs = bytes / 1e6 / direct.total_s;
    const double tunnel_mbs = bytes / 1e6 / tunnel.total_s;

    printf("download of %llu MB, path kind %d, link RTT %.2f ms, tunnel encryption on\n",
           (unsigned long long)mb, st.path_kind, mapping_rtt_us(port) / 1000.0);
    printf("direct TCP           %8.1f MB/s   first byte %.2f ms (median of 10)\n", direct_mbs,
           median(ttfb_direct) * 1000);
    printf("fixed-target mapping %8.1f MB/s   first byte %.2f ms (median of 10)\n", tunnel_mbs,
           median(ttfb_tunnel) * 1000);
    printf("ratio mapping/direct %8.3f x       first byte %.1f x\n", tunnel_mbs / direct_mbs,
           median(ttfb_tunnel) / median(ttfb_direct));
    // The empty checks are needed because min_element and max_element return end() on an empty
    // range, and that may not be read.
    printf("mapping_open to status 1: median %.1f ms of %zu (min %.1f, max %.1f)\n",
           median(open_s) * 1000, open_s.size(),
           open_s.empty() ? 0 : *std::min_element(open_s.begin(), open_s.end()) * 1000,
           open_s.empty() ? 0 : *std::max_element(open_s.begin(), open_s.end()) * 1000);
    printf("sha256 %s\n", ok ? "matches on both paths" : "MISMATCH");

    // The mapping and its service go down before the device and the server they talk to are
    // stopped.
    mapping_close(port);
    mapping_service_stop();
    stop(device);
    stop(server);
    web.stop();
    std::string cleanup = "rm -rf '" + d + "'";
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", d.c_str());
    // 0 only when both hashes match; 1 for a mismatch, while setup failures returned 2 above.
    return ok ? 0 : 1;
}
