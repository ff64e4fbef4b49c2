// The administrator login: parse_login_reply on exact-size datagrams, and p2p_admin_login
// against a loopback socket playing current_server, with scripted answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p.h"
#include "core/server_messages.h"
#include "core/signalling.h"
#include "fake_server.h"

namespace {

int parse_exact(const std::vector<uint8_t>& datagram) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size() ? datagram.size() : 1]);
    if (!datagram.empty()) memcpy(exact.get(), datagram.data(), datagram.size());
    return parse_login_reply(exact.get(), int(datagram.size()));
}

// A reply whose payload_length claims more than the bytes that follow the header.
std::vector<uint8_t> truncated_reply() {
    std::vector<uint8_t> p = make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted|and more text");
    p.resize(p.size() - 8);
    return p;
}

TEST(LoginReply, VerdictAndMalformedReplies) {
    std::vector<uint8_t> odd = make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|ok");
    write_be16(odd.data() + CTRL_OFF_PAYLOAD_LENGTH, 5);  // not whole cipher blocks
    odd.resize(CTRL_HEADER_SIZE + 5);
    const struct {
        const char* name;
        std::vector<uint8_t> datagram;
        int expected;
    } cases[] = {
        {"accepted", make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted"), 1},
        {"refused", make_packet(CTRL_ADMIN_LOGIN_REPLY, "0|refused"), 0},
        {"other positive verdict, extra fields", make_packet(CTRL_ADMIN_LOGIN_REPLY, "7|a|b|c"), 7},
        {"empty second field", make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|"), 1},
        {"one field", make_packet(CTRL_ADMIN_LOGIN_REPLY, "1"), -5},
        {"empty text", make_packet(CTRL_ADMIN_LOGIN_REPLY, ""), -5},
        {"no payload", make_packet(CTRL_ADMIN_LOGIN_REPLY, nullptr), -4},
        {"wrong type", make_packet(CTRL_ADMIN_LOGIN, "1|accepted"), -4},
        {"payload_length beyond the received bytes", truncated_reply(), -4},
        {"payload_length not whole blocks", odd, -4},
        {"shorter than a header", std::vector<uint8_t>(12, 'V'), -4},
        {"nothing", {}, -4},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_exact(c.datagram), c.expected) << c.name;
}

// A reply is read even when its sender omitted the terminating NUL.
TEST(LoginReply, UnterminatedTextStaysInsideThePayload) {
    std::vector<uint8_t> p(CTRL_HEADER_SIZE + 8);
    std::vector<uint8_t> base = make_packet(CTRL_ADMIN_LOGIN_REPLY, nullptr);
    memcpy(p.data(), base.data(), CTRL_HEADER_SIZE);
    write_be16(p.data() + CTRL_OFF_PAYLOAD_LENGTH, 8);
    memcpy(p.data() + CTRL_HEADER_SIZE, "3|abcdef", 8);
    payload_encrypt(p.data() + CTRL_HEADER_SIZE, 8, p.data());
    EXPECT_EQ(parse_exact(p), 3);
}

class AdminLoginThreaded : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(servers.ok());
        core_prepare(servers.port());
        core_set_current(servers.endpoint(0));
        g_core.running = 1;
        // Present: a keep-alive reply accepted just now.
        TimeVal now{};
        now_timeval(&now);
        g_core.keepalive_ok_at = now;
        ASSERT_EQ(p2p_is_online(), 1);
    }
    void TearDown() override { core_release(); }

    // Runs the login while the server side answers the request with answer(request).
    int login(const char* account, const char* password,
              const std::function<void(const Received&)>& answer, Received* request = nullptr) {
        int result = 0;
        std::thread caller([&] { result = p2p_admin_login(account, password); });
        Received r = receive_packet(servers.main(0), 1000);
        if (r.ok && answer) answer(r);
        caller.join();
        if (request) *request = r;
        return result;
    }

    void reply_from(int server, const Received& to, const std::vector<uint8_t>& datagram) {
        udp_send(servers.main(server), datagram.data(), int(datagram.size()), as_sockaddr(&to.from),
                 sizeof to.from);
    }

    FakeServers servers{2};
};

TEST_F(AdminLoginThreaded, RequestCarriesAccountAndPassword) {
    Received request;
    int result = login(
        "admin", "pa|ss",
        [&](const Received& r) {
            reply_from(0, r, make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted"));
        },
        &request);
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(request.ok);
    EXPECT_EQ(request.hdr.type, CTRL_ADMIN_LOGIN);
    EXPECT_EQ(request.text, "admin|pa|ss");
    EXPECT_NE(ntohs(request.from.sin_port), g_core.main_port);  // a socket of its own
}

TEST_F(AdminLoginThreaded, ScriptedAnswers) {
    const struct {
        const char* name;
        std::vector<std::pair<int, std::vector<uint8_t>>> answers;  // (server, datagram)
        int expected;
    } cases[] = {
        {"accepted", {{0, make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted")}}, 1},
        {"refused", {{0, make_packet(CTRL_ADMIN_LOGIN_REPLY, "0|refused")}}, 0},
        {"one field", {{0, make_packet(CTRL_ADMIN_LOGIN_REPLY, "1")}}, -5},
        {"wrong type decides at once",
         {{0, make_packet(CTRL_KEEPALIVE_REPLY, "1|30|0")},
          {0, make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted")}},
         -4},
        {"truncated reply", {{0, truncated_reply()}}, -4},
        {"foreign sender ignored",
         {{1, make_packet(CTRL_ADMIN_LOGIN_REPLY, "1|accepted")},
          {0, make_packet(CTRL_ADMIN_LOGIN_REPLY, "0|refused")}},
         0},
    };
    for (const auto& c : cases) {
        int result = login("admin", "secret", [&](const Received& r) {
            for (const auto& [server, datagram] : c.answers) {
                reply_from(server, r, datagram);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST_F(AdminLoginThreaded, NoAnswerGivesUpAfterAboutTwoSeconds) {
    auto start = std::chrono::steady_clock::now();
    int result = login("admin", "secret", nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, -3);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(AdminLoginThreaded, OfflineCoreSendsNothing) {
    const struct {
        const char* name;
        std::function<void()> make_offline;
        int expected;
    } cases[] = {
        {"no keep-alive reply yet",
         [] {
             g_core.keepalive_ok_at = TimeVal{0, 0};
         },
         -1},
        {"registration refused", [] { g_core.reg_state = REG_REFUSED; }, -1},
        {"no main socket",
         [] {
             Socket s = g_core.main_socket.exchange(0);
             socket_close(&s);
         },
         -1},
    };
    for (const auto& c : cases) {
        c.make_offline();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(p2p_admin_login("admin", "secret"), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_TRUE(stays_quiet(servers.main(0), 100)) << c.name;
    }
}

TEST_F(AdminLoginThreaded, OverlongAccountAndPasswordAreCut) {
    const std::string account(150, 'a');
    const std::string password(150, 'p');
    Received request;
    login(
        account.c_str(), password.c_str(),
        [&](const Received& r) {
            reply_from(0, r, make_packet(CTRL_ADMIN_LOGIN_REPLY, "0|refused"));
        },
        &request);
    ASSERT_TRUE(request.ok);
    EXPECT_EQ(request.text, (account + "|" + password).substr(0, ADMIN_LOGIN_TEXT_SIZE - 1));
}

}  // namespace
