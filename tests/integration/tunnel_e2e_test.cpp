// The tunnel end to end with our programs, in a network namespace of the test's own (only
// 127.0.0.0/8 exists there, so no punch can leave for a host address): orvex-server brokers,
// orvex-device serves a web server of the test (HttpFixture) and an echo service, and orvex-cli
// (or this process's own mapping service) maps ports to them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p.h"
#include "http_fixture.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "peers/common/password_hash.h"
#include "private_network.h"
#include "process_util.h"
#include "stream/stream.h"
#include "tunnel/mapping.h"
#include "tunnel/tunnel_message.h"

namespace {

using namespace orvex_test;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True in AddressSanitizer and ThreadSanitizer builds. The tests then move smaller amounts of data
// and skip the test that waits 30 s, so a run still fits its time limits.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

constexpr char ADMIN_PASSWORD[] = "admin-pw";
// The device password holds '|' and ':'. It has to pass through the environment and the password
// hash unchanged for the device to accept it.
constexpr char DEVICE_PASSWORD[] = "dev|pw:31";
constexpr char WEB_PASSWORD[] = "web@secret";
constexpr char SERIAL[] = "DEV-E2E-1";
// Time limit for each orvex-cli run and for each wait on its output. It leaves room for the
// connect negotiation under slow builds.
constexpr int CLI_TIMEOUT_MS = 60000;

// Wall-clock seconds since t, as a fraction. The "[ figures ]" lines print it.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A program of ours in the background, its output in files; stopped at the end, and one that
// does not stop cleanly (a crash, a sanitizer finding) fails the test.
class Program {
  public:
    // stop() gives -3 when nothing is running: never started, or already reaped by wait() or
    // stop(). That counts as clean. Any other nonzero code adds a failure with the program's
    // stderr.
    ~Program() {
        int code = stop();
        if (code != 0 && code != -3)
            ADD_FAILURE() << name_ << " exited with " << code << "\n" << err();
    }
    bool start(const std::string& name, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
        name_ = name;
        // stdout and stderr go to files in the program's own temporary directory. out(), err() and
        // wait_for() read them back while the program runs.
        pid_ = spawn(args, env, dir_.file("out"), dir_.file("err"));
        return pid_ > 0;
    }
    // Waits until stdout or stderr holds text; false when the program ended or time ran out.
    bool wait_for(const std::string& text, int timeout_ms) const {
        // Polls every 20 ms. When the text is missing, it checks whether the process has ended
        // (wait_exit with 0 ms gives -1 while it runs). If it has, the output is read once more,
        // so text written just before exit still counts.
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if ((out() + err()).find(text) != std::string::npos) return true;
            if (wait_exit(pid_, 0) != -1) return (out() + err()).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int stop(int sig = SIGTERM) {
        // -3 means "nothing to stop". The destructor treats it as success.
        if (pid_ <= 0) return -3;
        // Wakes a process left stopped by SIGSTOP first, so it can act on the termination signal
        // instead of running into the 10 s limit.
        kill(pid_, SIGCONT);
        int code = stop_process(pid_, 10000, sig);
        pid_ = 0;
        return code;
    }
    int wait(int timeout_ms) {
        int code = wait_exit(pid_, timeout_ms);
        // The pid is forgotten only once the process has exited. A later stop() then still ends a
        // program that outlived the wait.
        if (code != -1) pid_ = 0;
        return code;
    }
    void signal(int sig) const { kill(pid_, sig); }
    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }

  private:
    std::string name_;
    TempDir dir_;
    pid_t pid_ = 0;
};

// The port in the first "listening on A:P" or "web page at http://A:P/" line, 0 when none.
uint16_t announced_port(const std::string& out) {
    for (const char* marker : {"listening on ", "web page at http://"}) {
        size_t at = out.find(marker);
        if (at == std::string::npos) continue;
        size_t colon = out.find(':', at + strlen(marker));
        if (colon == std::string::npos) continue;
        return uint16_t(atoi(out.c_str() + colon + 1));
    }
    return 0;
}

class TunnelEndToEndThreaded : public ::testing::Test {
  protected:
    // Hashed once for the whole suite. Every test writes this hash into the device's
    // configuration.
    static void SetUpTestSuite() { device_hash = password_hash(DEVICE_PASSWORD); }

    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        // Nothing but loopback may exist here, or a core would offer it as a LAN candidate.
        char own[256];
        // Any address besides loopback makes the call return nonzero. The text it wrote into own
        // is printed to show what was found.
        ASSERT_EQ(local_ipv4_list(own, sizeof own), 0) << own;
        // The accounts file sits in the server's directory. add-account writes the admin account
        // into it before the server is started with that file.
        accounts = server.dir().file("accounts");
        RunResult add = run_program(
            {bin_path("orvex-server"), "add-account", "--accounts", accounts, "--account", "admin"},
            {std::string("ORVEX_ADMIN_PASSWORD=") + ADMIN_PASSWORD}, 30000);
        ASSERT_EQ(add.exit_code, 0) << add.err;
        // The server listens on two loopback addresses. server_option() gives the form that the
        // device and orvex-cli take with --server.
        ASSERT_TRUE(server.start({"127.0.0.1", "127.0.0.2"}, {"--accounts", accounts}));
        ASSERT_TRUE(web.start("127.0.0.1"));
        echo_listener_port = 0;
    }

    void TearDown() override {
        // Stops the in-process mapping service only in tests that started it.
        if (service_started) mapping_service_stop();
        web.stop();
    }

    std::string write_config(const std::string& extra_device = "") {
        std::string path = server.dir().file("device.conf");
        std::string text =
            std::string("[device]\nserial = ") + SERIAL + "\npassword_hash = " + device_hash +
            "\nserver = " + server.server_option() + "\nallow = 127.0.0.0/8\n" + extra_device +
            "\n[main]\nnetwork.lan.ipaddr = 127.0.0.1\nhttpd.port = " + std::to_string(web.port()) +
            "\nhttpd.password = " + WEB_PASSWORD + "\n";
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }

    void start_device() {
        std::string config = write_config();
        ASSERT_TRUE(device.start("orvex-device", {bin_path("orvex-device"), "--config", config}));
        // The device is usable only after it logs "online". Every test that talks to it waits for
        // that line for up to 20 s.
        ASSERT_TRUE(device.wait_for("online", 20000)) << device.err();
    }

    // The passwords go through the environment, not the command line. Passing another device
    // password lets a test try a wrong one.
    std::vector<std::string> cli_env(const char* device_password = DEVICE_PASSWORD) const {
        return {std::string("ORVEX_ADMIN_PASSWORD=") + ADMIN_PASSWORD,
                std::string("ORVEX_DEVICE_PASSWORD=") + device_password};
    }
    std::vector<std::string> cli_args(const std::vector<std::string>& rest) const {
        std::vector<std::string> args{bin_path("orvex-cli"), "--server", server.server_option(),
                                      "--account", "admin"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

    // orvex-cli map ... in the background; the mapped port once it is announced.
    uint16_t start_map(Program& cli, const std::vector<std::string>& rest) {
        std::vector<std::string> args = cli_args({"map", SERIAL});
        args.insert(args.end(), rest.begin(), rest.end());
        if (!cli.start("orvex-cli", args, cli_env())) return 0;
        // The mapped port is known only once the "listening on" line appears. On time-out, both
        // stderr texts are reported and 0 is returned, which the callers' ASSERT_GT catches.
        if (!cli.wait_for("listening on", CLI_TIMEOUT_MS)) {
            ADD_FAILURE() << cli.err() << "\n" << device.err();
            return 0;
        }
        return announced_port(cli.out());
    }

    // This process's own mapping service against the server, online.
    void start_service() {
        // This process's own core logs in to the same server as the device.
        ASSERT_EQ(mapping_service_start("127.0.0.1", server.port()), 0);
        service_started = true;
        // Polls every 20 ms until the core reports online, for at most 20 s.
        for (int waited = 0; waited < 20000 && p2p_is_online() < 1; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(p2p_is_online(), 1) << server.log();
    }

    // Polls every 20 ms, with the bound inclusive. It returns the last status seen, so a failed
    // assertion shows where the mapping stopped.
    static int wait_status_is(uint16_t port, int want, int timeout_ms) {
        int r = 0;
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            r = mapping_status(port, nullptr);
            if (r == want) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return r;
    }

    static inline std::string device_hash;
    ServerProcess server;
    std::string accounts;
    HttpFixture web;
    // Declared after server, so this Program's destructor stops the device before the server's
    // destructor runs.
    Program device;
    uint16_t echo_listener_port = 0;
    bool service_started = false;
};

TEST_F(TunnelEndToEndThreaded, FixedTargetMappingCarriesPagesByteExact) {
    start_device();
    Program cli;
    uint16_t port =
        start_map(cli, {"--target", "127.0.0.1:" + std::to_string(web.port()), "--verbose"});
    ASSERT_GT(port, 0);
    // --verbose makes orvex-cli report the chosen path on stderr.
    EXPECT_NE(cli.err().find("connected: path"), std::string::npos) << cli.err();

    Fetched small = fetch("127.0.0.1", port, get_request("/small"));
    EXPECT_TRUE(small.complete);
    EXPECT_EQ(small.body, SMALL_PAGE) << small.head;

    // 4 MiB under sanitizers, otherwise 100 MB.
    const uint64_t big_bytes = SANITIZED ? (4u << 20) : 100000000u;
    Fetched big =
        fetch("127.0.0.1", port, get_request("/bytes/" + std::to_string(big_bytes)), false, 300000);
    EXPECT_TRUE(big.complete);
    EXPECT_EQ(big.body_bytes, big_bytes);
    // content_sha256(n) is the digest of what /bytes/n serves. A match shows the bytes arrived in
    // order and unchanged.
    EXPECT_EQ(big.body_sha256, content_sha256(big_bytes));
    if (!SANITIZED)
        printf("[ figures  ] 100 MB through the mapping in %.2f s (%.1f MB/s)\n", big.total_s,
               big_bytes / 1e6 / big.total_s);

    // 32 connections at once, each byte-exact.
    const uint64_t each = SANITIZED ? 64000 : 1000000;
    // An empty string means all 32 connections got their n bytes exactly. Otherwise the string
    // names what went wrong.
    EXPECT_EQ(fetch_all_at_once("127.0.0.1", port, each, 32, 120000), "")
        << cli.err() << device.err();

    // A client that connects and leaves at once: the device ends its target connection.
    Fetched nothing = fetch("127.0.0.1", port, "", true, 200);
    EXPECT_TRUE(nothing.connected);
    EXPECT_TRUE(device.wait_for("closed by the client", 10000)) << device.err();
    EXPECT_TRUE(device.wait_for("closed by the target", 10000)) << device.err();
    // The web password is in the device's configuration, but it must never appear in the device's
    // log.
    EXPECT_EQ(device.err().find(WEB_PASSWORD), std::string::npos) << "never logged";
}

TEST_F(TunnelEndToEndThreaded, ProxyMappingSpeaksHttpProxyAndSocks4) {
    start_device();
    Program cli;
    // --proxy maps without a fixed target. Each client names its target in an HTTP proxy request
    // or a SOCKS4 request.
    uint16_t port = start_map(cli, {"--proxy"});
    ASSERT_GT(port, 0);
    Fetched proxied = fetch_via_http_proxy(port, web.port(), 30000);
    EXPECT_EQ(proxied.body, SMALL_PAGE) << proxied.head;
    Fetched via_socks = fetch_via_socks4(port, web.port(), 20000);
    EXPECT_EQ(via_socks.body, SMALL_PAGE) << via_socks.head;

    // CONNECT on 443 is answered here with the client's version text; the bytes after it reach
    // port 443 behind the device, where an echo service of this test answers.
    HttpFixture echo443;
    // Binding a port below 1024 may need privileges. Without it, this part is skipped.
    if (!echo443.start("127.0.0.1", 443)) GTEST_SKIP() << "port 443 cannot be bound here";
    Fetched tunnelled = fetch("127.0.0.1", port, "raw bytes through the tunnel", true, 3000,
                              "CONNECT 127.0.0.1:443 HTTP/1.0\r\nHost: x\r\n\r\n",
                              strlen("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(tunnelled.head, "raw bytes through the tunnel");
    echo443.stop();
}

TEST_F(TunnelEndToEndThreaded, CliParamsWebAndFailures) {
    start_device();
    // "params" prints each parameter as key=value on its own line.
    RunResult params = run_program(cli_args({"params", SERIAL}), cli_env(), CLI_TIMEOUT_MS);
    ASSERT_EQ(params.exit_code, 0) << params.err << device.err();
    EXPECT_NE(params.out.find("network.lan.ipaddr=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(params.out.find("httpd.port=" + std::to_string(web.port()) + "\n"),
              std::string::npos);
    EXPECT_NE(params.out.find(std::string("httpd.password=") + WEB_PASSWORD + "\n"),
              std::string::npos);

    RunResult unknown =
        run_program(cli_args({"params", SERIAL, "no.such.key"}), cli_env(), CLI_TIMEOUT_MS);
    // Exit code 2 covers failures reported by the device or the server for the device: an unknown
    // key, a wrong password, a device not online. Code 3 is used when the admin login is refused.
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("no.such.key: not read (0)"), std::string::npos) << unknown.err;

    RunResult wrong = run_program(cli_args({"params", SERIAL}), cli_env("not-it"), CLI_TIMEOUT_MS);
    EXPECT_EQ(wrong.exit_code, 2);
    // The error text carries the code -10. The device logs the refusal on its side too.
    EXPECT_NE(wrong.err.find("-10 密码错误!"), std::string::npos) << wrong.err;
    EXPECT_NE(device.err().find("wrong password"), std::string::npos);

    RunResult offline =
        run_program(cli_args({"params", "NO-SUCH-DEVICE"}), cli_env(), CLI_TIMEOUT_MS);
    EXPECT_EQ(offline.exit_code, 2);
    // A serial that no device has logged in with gives the code -1.
    EXPECT_NE(offline.err.find("-1 设备不在线!"), std::string::npos) << offline.err;

    RunResult refused =
        run_program(cli_args({"params", SERIAL}),
                    {"ORVEX_ADMIN_PASSWORD=bad", "ORVEX_DEVICE_PASSWORD=x"}, CLI_TIMEOUT_MS);
    EXPECT_EQ(refused.exit_code, 3) << refused.err;

    // web: the main window's flow, then a page of the device through the printed port.
    Program web_cli;
    ASSERT_TRUE(web_cli.start("orvex-cli", cli_args({"web", SERIAL}), cli_env()));
    // "(user admin)" ends the output of the web flow. By then the port line has been printed.
    ASSERT_TRUE(web_cli.wait_for("(user admin)", CLI_TIMEOUT_MS)) << web_cli.err();
    // The web password stays off stdout, even though the flow reads it from the device.
    EXPECT_EQ(web_cli.out().find(WEB_PASSWORD), std::string::npos) << "not printed";
    uint16_t port = announced_port(web_cli.out());
    Fetched page = fetch("127.0.0.1", port, get_request("/small"));
    EXPECT_EQ(page.body, SMALL_PAGE);
}

TEST_F(TunnelEndToEndThreaded, ServiceCallsAgainstTheDevice) {
    start_device();
    start_service();
    // Port 4321 has no mapping: both calls report MAPPING_UNKNOWN.
    EXPECT_EQ(mapping_status(4321, nullptr), MAPPING_UNKNOWN);
    char out[100] = "before";
    EXPECT_EQ(mapping_get_param(4321, "main", "x", out, sizeof out), MAPPING_UNKNOWN);
    uint16_t port = uint16_t(mapping_open(SERIAL, DEVICE_PASSWORD, 1, "127.0.0.1", 23232, 0));
    // Right after mapping_open the link does not exist yet, so parameters give PARAM_NO_LINK.
    EXPECT_EQ(mapping_get_param(port, "main", "httpd.port", out, sizeof out), PARAM_NO_LINK);

    auto start = Clock::now();
    ASSERT_EQ(wait_status_is(port, MAPPING_READY, 20000), MAPPING_READY) << device.err();
    printf("[ figures  ] mapping_open to status 1: %.3f s\n", seconds_since(start));
    LinkStatus st{};
    EXPECT_EQ(mapping_status(port, &st), MAPPING_READY);
    // State 1 means connected, and a path kind of 1 or more means a path was chosen.
    EXPECT_EQ(st.state, 1);
    EXPECT_GE(st.path_kind, 1);
    // Result 1: found, and written into out.
    EXPECT_EQ(mapping_get_param(port, "main", "httpd.password", out, sizeof out), 1);
    EXPECT_STREQ(out, WEB_PASSWORD);
    // Result 0 for an unknown key, and out keeps its earlier text.
    EXPECT_EQ(mapping_get_param(port, "main", "no.such", out, sizeof out), 0);
    EXPECT_STREQ(out, WEB_PASSWORD);

    // A device that does not answer: -3 after about 2 s, the buffer untouched.
    device.signal(SIGSTOP);
    start = Clock::now();
    // The stopped device cannot answer. The call waits out its own time limit, which the bounds
    // below put between 1.8 s and 4 s.
    EXPECT_EQ(mapping_get_param(port, "main", "httpd.port", out, sizeof out), PARAM_TIMEOUT);
    double waited = seconds_since(start);
    // Resumed right after the measurement, so the device can serve the rest of the test and end
    // cleanly.
    device.signal(SIGCONT);
    EXPECT_GT(waited, 1.8);
    EXPECT_LT(waited, 4.0);
    EXPECT_STREQ(out, WEB_PASSWORD);
    mapping_close(port);
}

// The device goes away after the password was accepted and comes back: the link is dropped,
// replaced 30 s later and authenticated again.
TEST_F(TunnelEndToEndThreaded, LostLinkIsReplacedAndAuthenticatedAgain) {
    if (SANITIZED) GTEST_SKIP() << "a 30 s wait; run in the plain build";
    start_device();
    start_service();
    uint16_t port = uint16_t(mapping_open(SERIAL, DEVICE_PASSWORD, 1, "127.0.0.1", 23232, 0));
    ASSERT_EQ(wait_status_is(port, MAPPING_READY, 20000), MAPPING_READY);
    // A clean exit on SIGTERM gives 0.
    EXPECT_EQ(device.stop(), 0);
    // When the link is gone, mapping_status reports the link's own state instead of a mapping
    // status.
    const int lost = wait_status_is(port, LINK_PEER_CLOSED, 20000);
    EXPECT_EQ(lost, LINK_PEER_CLOSED);
    start_device();
    // 45 s covers the 30 s before the link is replaced, plus the new negotiation and
    // authentication.
    ASSERT_EQ(wait_status_is(port, MAPPING_READY, 45000), MAPPING_READY) << device.err();
    EXPECT_NE(device.err().find("authenticated"), std::string::npos) << device.err();
    char out[100] = "";
    EXPECT_EQ(mapping_get_param(port, "main", "network.lan.ipaddr", out, sizeof out), 1);
}

// A peer that opens a link to the device and skips TUNNEL_AUTH gets nothing.
TEST_F(TunnelEndToEndThreaded, StrangerWithoutPasswordGetsNothing) {
    start_device();
    start_service();
    // Connects straight through the core, outside the mapping service, so no TUNNEL_AUTH is ever
    // sent on this link.
    int link = p2p_connect(SERIAL);
    ASSERT_GT(link, 0);
    LinkStatus st{};
    // Waits up to 1000 × 20 ms while the link is still connecting (state 0).
    for (int i = 0; i < 1000 && p2p_status(link, &st) == 0 && st.state == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(st.state, 1);
    uint8_t msg[TUNNEL_MESSAGE_MAX];
    int len = tunnel_build_get_param(msg, "main", "httpd.password", 3);
    EXPECT_EQ(p2p_send(link, msg, len), len);
    len = tunnel_build_open(msg, 1, "127.0.0.1", web.port(), 5);
    EXPECT_EQ(p2p_send(link, msg, len), len);
    const std::string request = get_request("/small");
    // The payload is copied behind the header and the data prefix first. tunnel_seal_data then
    // completes the message around it for connection 1.
    memcpy(msg + TUNNEL_HEADER_SIZE + DATA_PREFIX, request.data(), request.size());
    len = tunnel_seal_data(msg, 1, int(request.size()), 0);
    EXPECT_EQ(p2p_send(link, msg, len), len);
    // Waits for the last of the three refusals. The other two lines are then already in the log.
    EXPECT_TRUE(device.wait_for("refused TUNNEL_DATA before authentication", 10000))
        << device.err();
    EXPECT_NE(device.err().find("refused TUNNEL_GET_PARAM"), std::string::npos);
    EXPECT_NE(device.err().find("refused TUNNEL_OPEN"), std::string::npos);
    // After 300 ms, 0 from p2p_recv means nothing at all came back on the link.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p2p_recv(link, msg, sizeof msg), 0) << "no answer of any kind";
    // The web server saw no request, so the refused TUNNEL_OPEN reached no target.
    EXPECT_EQ(web.served(), 0);
    p2p_disconnect(link);
}

}  // namespace
