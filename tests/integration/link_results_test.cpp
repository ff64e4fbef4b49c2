// Links between real cores through orvex-server, in a network namespace of the test's own: this
// process opens the links, a device endpoint (orvex-link-peer, or a silent device played by the
// test) answers them. Every final link state is brought about by a fault switch of the server
// or by a peer that falls silent, and a link that connects carries the stream both ways.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/control_packet.h"
#include "core/core_state.h"
#include "core/p2p.h"
#include "link/link_api.h"
#include "link/peer_link.h"
#include "peers/transfer_pattern.h"
#include "private_network.h"
#include "process_util.h"
#include "stream/stream.h"

namespace {

using orvex_test::ServerProcess;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> TWO_ADDRESSES{"127.0.0.1", "127.0.0.2"};

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// orvex-link-peer as a device: started, waited for until online, stopped at the end. A device
// that does not stop cleanly (a crash, a sanitizer finding) fails the test.
class DeviceProcess {
  public:
    ~DeviceProcess() {
        int code = stop();
        if (code != 0 && code != -3)
            ADD_FAILURE() << "device exited with " << code << "\n" << out();
    }
    bool start(const ServerProcess& server, const std::string& serial,
               const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{orvex_test::bin_path("orvex-link-peer"),
                                      "--server",
                                      server.server_option(),
                                      "--id",
                                      serial,
                                      "answer"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = orvex_test::spawn(args, {}, dir_.file("out"), dir_.file("err"));
        return pid_ > 0 && wait_for("online", 20000);
    }
    bool wait_for(const std::string& text, int timeout_ms) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (out().find(text) != std::string::npos) return true;
            if (orvex_test::wait_exit(pid_, 0) != -1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void pause() { kill(pid_, SIGSTOP); }
    int stop() {
        if (pid_ <= 0) return -3;
        kill(pid_, SIGCONT);
        int code = orvex_test::stop_process(pid_);
        pid_ = 0;
        return code;
    }
    std::string out() const {
        return orvex_test::read_file(dir_.file("out")) + orvex_test::read_file(dir_.file("err"));
    }

  private:
    orvex_test::TempDir dir_;
    pid_t pid_ = 0;
};

class LinkResultThreaded : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
    void TearDown() override { p2p_shutdown(); }

    // Starts this process's core against the server and waits until it is online.
    void start_core(const ServerProcess& server) {
        ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), 0);
        for (int waited = 0; waited < 20000 && p2p_is_online() < 1; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(p2p_is_online(), 1) << server.log();
    }
    // Polls the link until its state is no longer `from` or timeout_ms passed; returns it.
    static int wait_state_change(int id, int from, int timeout_ms) {
        LinkStatus st{};
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            if (p2p_status(id, &st) != 0) return -100;
            if (st.state != from) return st.state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return from;
    }
    // Opens a link to serial and waits for its first state other than connecting.
    int connect_and_wait(const char* serial, int timeout_ms, double* seconds) {
        auto start = Clock::now();
        int id = p2p_connect(serial);
        EXPECT_GT(id, 0);
        int state = wait_state_change(id, LINK_CONNECTING, timeout_ms);
        *seconds = seconds_since(start);
        id_ = id;
        return state;
    }
    int id_ = 0;
};

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    const char* serial;
    int expected;
    // When the link fails, from p2p_connect. A failure decided by the first answer is told
    // apart by the count of requests; its bound only keeps it below the 5 s of a silent
    // server, with room for a loaded machine.
    double min_s, max_s;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkFaultThreaded : public LinkResultThreaded,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LinkFaultThreaded, ServerAnswerDecidesTheLink) {
    const FaultCase& c = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES, c.options));
    start_core(server);
    double seconds = 0;
    EXPECT_EQ(connect_and_wait(c.serial, 10000, &seconds), c.expected) << server.log();
    printf("%s: link state %d after %.2f s\n", c.name, c.expected, seconds);
    EXPECT_GE(seconds, c.min_s);
    EXPECT_LE(seconds, c.max_s);
    // The socket is closed and the failed link stays visible until it is removed.
    LinkStatus st{};
    EXPECT_EQ(p2p_status(id_, &st), 0);
    EXPECT_EQ(st.state, c.expected);
    {
        LockHold hold(g_core.link_table_lock);
        EXPECT_EQ(link_find(id_)->sock, 0);
    }
    p2p_disconnect(id_);
    EXPECT_EQ(p2p_status(id_, nullptr), -1);
    // The server's answer to the first request decides at once; without one, exactly two
    // requests go out before the link gives up.
    std::string tag = std::string(g_core.local_id) + "/" + std::to_string(id_) + " for ";
    const size_t requests = c.expected == LINK_SERVER_NO_RESPONSE ? 2u : 1u;
    EXPECT_EQ(orvex_test::count_of(server.log(), "link request " + tag), requests) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    OrvexServer, LinkFaultThreaded,
    ::testing::Values(
        FaultCase{"device_not_online", {}, "nobody", LINK_DEVICE_OFFLINE, 0, 4.0},
        FaultCase{
            "request_refused", {"--fault", "link-refused"}, "dev", LINK_REQUEST_REJECTED, 0, 4.0},
        FaultCase{
            "server_silent", {"--fault", "ignore-link"}, "dev", LINK_SERVER_NO_RESPONSE, 4.9, 6.5},
        FaultCase{
            "no_announcement", {"--fault", "no-announce"}, "dev", LINK_PEER_NO_ANSWER, 2.95, 4.5},
        FaultCase{"peer_refused", {"--fault", "refuse-peer"}, "dev", LINK_PEER_REFUSED, 0, 4.0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A device played by the test: it registers, answers the server's request with a link request
// of its own and then never answers a punch.
class SilentDevice {
  public:
    SilentDevice() {
        main_ = udp_open(0, "127.0.0.3");
        link_ = udp_open(0, "127.0.0.3");
    }
    ~SilentDevice() {
        socket_close(&main_);
        socket_close(&link_);
    }
    bool register_at(uint16_t port) {
        server_ = sockaddr_in{};
        resolve_ipv4("127.0.0.1", port, &server_);
        send(main_, CTRL_REGISTER, "dev-silent");
        return receive(main_, CTRL_REGISTER_REPLY, 2000).size() > 0;
    }
    // Waits for the request to answer and makes the answering link's request.
    bool answer(int timeout_ms) {
        std::string ask = receive(main_, CTRL_CONNECT, timeout_ms);
        std::vector<std::string> f = fields(ask);
        if (f.size() < 9 || f[1] != "0") return false;
        std::string request = f[2] + "|" + f[3] + "|dev-silent|1|22|0||" +
                              std::to_string(socket_local_port(link_)) + "||";
        send(link_, CTRL_CONNECT, request.c_str());
        return receive(link_, CTRL_CONNECT_RESULT, 2000) == "1|1";
    }
    // Reads the link socket for a while: counts punches, answers nothing.
    void listen(int ms, std::vector<std::string>* punches) {
        for (int waited = 0; waited < ms; waited += 20) {
            std::string text;
            uint16_t type = 0;
            if (read_one(link_, 20, &type, &text) && type == CTRL_PUNCH) punches->push_back(text);
        }
    }

  private:
    static std::vector<std::string> fields(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t at; (at = text.find('|', start)) != std::string::npos; start = at + 1)
            out.push_back(text.substr(start, at - start));
        out.push_back(text.substr(start));
        return out;
    }
    void send(Socket s, uint16_t type, const char* text) {
        uint8_t buf[DATAGRAM_MAX];
        int len = build_control(buf, type, 1, text);
        udp_send(s, buf, len, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    static bool read_one(Socket s, int timeout_ms, uint16_t* type, std::string* text) {
        if (socket_wait_readable(s, timeout_ms) != 1) return false;
        uint8_t buf[DATAGRAM_MAX];
        int n = udp_recv(s, buf, sizeof buf, nullptr);
        ControlHeader hdr{};
        const char* t = n > 0 ? control_open(buf, n, &hdr) : nullptr;
        if (!t) return false;
        *type = hdr.type;
        *text = t;
        return true;
    }
    std::string receive(Socket s, uint16_t type, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            uint16_t got = 0;
            std::string text;
            if (read_one(s, 20, &got, &text) && got == type) return text;
        }
        return "";
    }
    Socket main_ = 0, link_ = 0;
    sockaddr_in server_{};
};

TEST_F(LinkResultThreaded, PunchingFailsAgainstASilentPeer) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES));
    start_core(server);
    SilentDevice device;
    ASSERT_TRUE(device.register_at(server.port()));
    auto start = Clock::now();
    int id = p2p_connect("dev-silent");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(device.answer(3000)) << server.log();
    std::vector<std::string> punches;
    device.listen(7500, &punches);
    int state = wait_state_change(id, LINK_CONNECTING, 3000);
    double seconds = seconds_since(start);
    printf("punching failed after %.2f s, %zu punches reached the device\n", seconds,
           punches.size());
    EXPECT_EQ(state, LINK_PUNCH_FAILED);
    EXPECT_GE(seconds, 6.0);  // 30 bursts, 200 ms apart
    EXPECT_LE(seconds, 9.5);
    // The announced port itself is punched in bursts 2 to 15 (the guesses above it reach
    // nothing here); every punch names this device, its link and the opener.
    EXPECT_EQ(punches.size(), 14u);
    for (size_t i = 0; i < punches.size(); i++) {
        std::string expected = "dev-silent|1|" + std::string(g_core.local_id) + "|" +
                               std::to_string(id) + "|" + std::to_string(i + 2) + "|2|127.0.0.3|";
        EXPECT_EQ(punches[i].rfind(expected, 0), 0u) << punches[i];
    }
}

TEST_F(LinkResultThreaded, SilentPeerTimesOutAboutTwelveSecondsAfterItsLastPong) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES));
    start_core(server);
    DeviceProcess device;
    ASSERT_TRUE(device.start(server, "dev-3")) << device.out();
    double seconds = 0;
    ASSERT_EQ(connect_and_wait("dev-3", 10000, &seconds), LINK_CONNECTED) << server.log();
    // Let a ping and its pong go by, then freeze the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device.pause();
    auto paused = Clock::now();
    int state = wait_state_change(id_, LINK_CONNECTED, 16000);
    double after_pause = seconds_since(paused);
    uint32_t since_pong = 0;
    {
        LockHold hold(g_core.link_table_lock);
        since_pong = elapsed_us(link_find(id_)->pong_at);
    }
    printf("peer silent: link state %d %.2f s after the pause, %.2f s after the last pong\n", state,
           after_pause, since_pong / 1e6);
    EXPECT_EQ(state, LINK_PEER_TIMEOUT);
    EXPECT_GE(since_pong, 11500000u);  // 6 s of quiet, then 20 pings 300 ms apart
    EXPECT_LE(since_pong, 13500000u);
}

TEST_F(LinkResultThreaded, PeerClosingEndsTheLink) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES));
    start_core(server);
    DeviceProcess device;
    ASSERT_TRUE(device.start(server, "dev-4", {"--close-after-ms", "200"})) << device.out();
    double seconds = 0;
    ASSERT_EQ(connect_and_wait("dev-4", 10000, &seconds), LINK_CONNECTED) << server.log();
    EXPECT_EQ(wait_state_change(id_, LINK_CONNECTED, 3000), LINK_PEER_CLOSED) << device.out();
    EXPECT_TRUE(device.wait_for("link 1 closed", 1000)) << device.out();
}

TEST_F(LinkResultThreaded, ConnectedLinkCarriesTheStreamBothWays) {
    ServerProcess server;
    ASSERT_TRUE(server.start(TWO_ADDRESSES));
    start_core(server);
    DeviceProcess device;
    ASSERT_TRUE(device.start(server, "dev-5")) << device.out();
    double seconds = 0;
    ASSERT_EQ(connect_and_wait("dev-5", 10000, &seconds), LINK_CONNECTED) << server.log();
    printf("connected after %.3f s\n", seconds);
    LinkStatus st{};
    ASSERT_EQ(p2p_status(id_, &st), 0);
    // Only loopback here: no LAN candidates, the server's view of the link socket is the path.
    EXPECT_EQ(st.path_kind, PATH_PUBLIC);
    EXPECT_STREQ(st.peer_address, "127.0.0.1");
    EXPECT_GT(st.peer_port, 0);
    EXPECT_EQ(st.local_nat, g_core.nat_state.load());
    EXPECT_TRUE(device.wait_for("link 1 connected kind 2", 2000)) << device.out();

    // Up: the device checks every byte and says so.
    const size_t bytes = 300000;
    std::string up = "UP " + std::to_string(bytes) + " 99\n";
    ASSERT_EQ(p2p_send(id_, up.data(), int(up.size())), int(up.size()));
    std::vector<uint8_t> buf(bytes);
    orvex_test::Pattern(99).fill(buf.data(), bytes);
    size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sent < bytes && Clock::now() < deadline) {
        int rc = p2p_send(id_, buf.data() + sent, int(bytes - sent));
        ASSERT_GE(rc, 0);
        sent += size_t(rc);
        if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string answer;
    char c = 0;
    while (Clock::now() < deadline && (answer.empty() || answer.back() != '\n')) {
        int rc = p2p_recv(id_, &c, 1);
        ASSERT_GE(rc, 0);
        if (rc == 1)
            answer += c;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answer, "GOT " + std::to_string(bytes) + " ok\n");

    // Down: the device sends its pattern; every byte is checked here.
    std::string down = "DOWN " + std::to_string(bytes) + " 7\n";
    ASSERT_EQ(p2p_send(id_, down.data(), int(down.size())), int(down.size()));
    orvex_test::Pattern expected(7);
    size_t got = 0;
    while (got < bytes && Clock::now() < deadline) {
        int rc = p2p_recv(id_, buf.data(), int(buf.size()));
        ASSERT_GE(rc, 0);
        if (rc == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(expected.check(buf.data(), size_t(rc)), size_t(rc)) << "at " << got;
        got += size_t(rc);
    }
    EXPECT_EQ(got, bytes);
    ASSERT_EQ(p2p_status(id_, &st), 0);
    EXPECT_GT(st.tx_packets_sent, 0u);

    // Closing tells the device, which reaps its link.
    p2p_disconnect(id_);
    EXPECT_TRUE(device.wait_for("link 1 state -4", 3000)) << device.out();
}

}  // namespace
