// orvex-server's link brokering and relays, driven through its request handling with a clock
// the test sets: pairing, the results and announcements exactly as the ends read them, lapsed
// registrations, the link fault switches, and what a relay forwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/control_packet.h"
#include "peers/server/rendezvous.h"

namespace {

sockaddr_in addr(const char* address, uint16_t port) {
    sockaddr_in a{};
    resolve_ipv4(address, port, &a);
    return a;
}

std::string text_of(const sockaddr_in& a) {
    char text[16] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&a), sizeof a, text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

// Relay ports that are only numbers: the logic never touches a socket.
struct FakePorts {
    std::map<int, uint16_t> open;
    uint16_t next_port = 40000;
    bool fail = false;
    static uint16_t open_port(void* c, int id, const std::string&) {
        auto* self = static_cast<FakePorts*>(c);
        if (self->fail) return 0;
        return self->open[id] = self->next_port++;
    }
    static void close_port(void* c, int id) { static_cast<FakePorts*>(c)->open.erase(id); }
};

// What the server sent, "type to text".
struct Reply {
    int index;
    std::string to;
    uint16_t type;
    std::string text;
};

const sockaddr_in DEVICE_MAIN = addr("10.9.0.2", 31000);
const sockaddr_in DEVICE_LINK = addr("10.9.0.2", 32000);
const sockaddr_in OPENER_LINK = addr("10.8.0.7", 41000);

class ServerLinks : public testing::Test {
  protected:
    void SetUp() override {
        server_.config.addresses = {"10.77.0.1", "10.77.0.2"};
        server_.config.port = 8888;
        server_.relays.settings = server_.config.relay;
        server_.relays.ports = RelayPorts{FakePorts::open_port, FakePorts::close_port, &ports_};
    }
    std::vector<Reply> handle(int index, uint16_t type, const std::string& text,
                              const sockaddr_in& from, int64_t now = 1000) {
        std::vector<uint8_t> d(DATAGRAM_MAX);
        d.resize(size_t(build_control(d.data(), type, 1, text.c_str())));
        std::vector<Outgoing> out;
        last_log_ =
            rendezvous_handle(server_, index, false, d.data(), int(d.size()), from, now, &out);
        std::vector<Reply> replies;
        for (const Outgoing& o : out)
            replies.push_back({o.address_index, text_of(o.to), o.type, o.text});
        return replies;
    }
    void register_device(int64_t now = 1000) {
        ASSERT_EQ(handle(1, CTRL_REGISTER, "dev-1", DEVICE_MAIN, now).size(), 1u);
    }
    // The opener's request (link 5) for dev-1 at address 0.
    std::vector<Reply> open(int64_t now = 1000) {
        return handle(0, CTRL_CONNECT, "dev-1|0|opener|5|22|5|192.168.7.2|41000||", OPENER_LINK,
                      now);
    }
    // The device's answering request (its link 3) at address 1.
    std::vector<Reply> answer(int64_t now = 1000) {
        return handle(1, CTRL_CONNECT, "opener|5|dev-1|3|22|4|10.0.0.2,10.0.1.2|32000||",
                      DEVICE_LINK, now);
    }
    Rendezvous server_;
    FakePorts ports_;
    std::string last_log_;
};

TEST_F(ServerLinks, PairsAnOpenerWithTheRegisteredDevice) {
    register_device();
    std::vector<Reply> r = open();
    ASSERT_EQ(r.size(), 2u) << last_log_;
    EXPECT_EQ(r[0].type, CTRL_CONNECT_RESULT);
    EXPECT_EQ(r[0].text, "1|5");
    EXPECT_EQ(r[0].to, "10.8.0.7:41000");
    EXPECT_EQ(r[0].index, 0);
    // The device is asked to answer at its main socket, from the address it registered with.
    EXPECT_EQ(r[1].type, CTRL_CONNECT);
    EXPECT_EQ(r[1].to, "10.9.0.2:31000");
    EXPECT_EQ(r[1].index, 1);
    EXPECT_EQ(r[1].text, "dev-1|0|opener|5|22|5|192.168.7.2|41000|10.8.0.7:41000");

    r = answer();
    ASSERT_EQ(r.size(), 3u) << last_log_;
    EXPECT_EQ(r[0].type, CTRL_CONNECT_RESULT);
    EXPECT_EQ(r[0].text, "1|3");
    EXPECT_EQ(r[0].to, "10.9.0.2:32000");
    ASSERT_EQ(ports_.open.size(), 1u);
    const std::string relay = "10.77.0.2:40000";
    // Each end learns the other's ids, own addresses, link port, the link socket as the server
    // saw it, and the relay in list_b.
    EXPECT_EQ(r[1].to, "10.8.0.7:41000");
    EXPECT_EQ(r[1].index, 0);
    EXPECT_EQ(r[1].text, "opener|5|dev-1|3|22|4|10.0.0.2,10.0.1.2|32000|10.9.0.2:32000||" + relay);
    EXPECT_EQ(r[2].to, "10.9.0.2:32000");
    EXPECT_EQ(r[2].index, 1);
    EXPECT_EQ(r[2].text, "dev-1|3|opener|5|22|5|192.168.7.2|41000|10.8.0.7:41000||" + relay);

    // A repeated answering request announces again with the same relay.
    r = answer();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].text, "opener|5|dev-1|3|22|4|10.0.0.2,10.0.1.2|32000|10.9.0.2:32000||" + relay);
    EXPECT_EQ(ports_.open.size(), 1u);
}

TEST_F(ServerLinks, UnknownOrLapsedSerialsGetStatusZero) {
    std::vector<Reply> r = open();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "0|5");
    // Present while heard within keep-alive interval (30) + grace (30).
    register_device(1000);
    EXPECT_EQ(open(1060)[0].text, "1|5");
    EXPECT_EQ(open(1061)[0].text, "0|5");
    // A keep-alive of the id from its registered endpoint keeps it present ...
    register_device(2000);
    handle(1, CTRL_KEEPALIVE, "dev-1|22|4|2|0|0", DEVICE_MAIN, 2050);
    EXPECT_EQ(open(2110)[0].text, "1|5");
    // ... one from elsewhere does not.
    handle(1, CTRL_KEEPALIVE, "dev-1|22|4|2|0|0", addr("10.9.9.9", 1), 2100);
    EXPECT_EQ(open(2111)[0].text, "0|5");
    // A lapsed id is forgotten.
    std::vector<std::string> log;
    rendezvous_expire(server_, 2200, &log);
    EXPECT_TRUE(server_.presence.by_id.empty());
}

TEST_F(ServerLinks, AnswersForNoKnownRequestGetStatusZero) {
    register_device();
    std::vector<Reply> r = answer();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "0|3");
    // The request exists but names another device.
    open();
    r = handle(1, CTRL_CONNECT, "opener|5|dev-2|3|22|4|10.0.0.2|32000||", DEVICE_LINK);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "0|3");
    EXPECT_TRUE(ports_.open.empty());
}

TEST_F(ServerLinks, MalformedRequestsAreDropped) {
    register_device();
    const char* texts[] = {"dev-1|0|opener|5|22|5|192.168.7.2", "dev-1|0|opener|0|22|5|a|1||",
                           "dev-1|0||5|22|5|a|1||", "dev-1|-4|opener|5|22|5|a|1||", ""};
    for (const char* t : texts) {
        EXPECT_TRUE(handle(0, CTRL_CONNECT, t, OPENER_LINK).empty()) << t;
        EXPECT_NE(last_log_.find("malformed"), std::string::npos) << last_log_;
    }
}

TEST_F(ServerLinks, FaultSwitchesShapeTheAnswers) {
    struct Case {
        const char* fault;
        bool registered;
        std::vector<std::string> replies;  // "type:text"
    };
    const std::string result = std::to_string(CTRL_CONNECT_RESULT) + ":";
    const std::string announce = std::to_string(CTRL_CONNECT) + ":";
    const Case cases[] = {
        {"ignore-link", true, {}},
        {"link-offline", true, {result + "0|5"}},
        {"link-refused", true, {result + "2|5"}},
        {"no-announce", false, {result + "1|5"}},
        {"refuse-peer",
         false,
         {result + "1|5", announce + "opener|5|dev-1|-1|0|0||0|10.8.0.7:41000||"}},
    };
    for (const Case& c : cases) {
        server_ = Rendezvous{};
        ports_ = FakePorts{};
        SetUp();
        FaultRule rule;
        ASSERT_TRUE(fault_rule_parse(c.fault, &rule));
        server_.config.faults = {rule};
        if (c.registered) register_device();
        std::vector<std::string> got;
        for (const Reply& r : open()) got.push_back(std::to_string(r.type) + ":" + r.text);
        EXPECT_EQ(got, c.replies) << c.fault << ": " << last_log_;
    }
}

TEST_F(ServerLinks, NoRelayWhenRelaysAreOffOrNoPortOpens) {
    server_.relays.settings.enabled = false;
    register_device();
    open();
    std::vector<Reply> r = answer();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].text, "opener|5|dev-1|3|22|4|10.0.0.2,10.0.1.2|32000|10.9.0.2:32000||");
    server_.relays.settings.enabled = true;
    ports_.fail = true;
    r = handle(0, CTRL_CONNECT, "dev-1|0|opener|6|22|5|192.168.7.2|41000||", OPENER_LINK);
    r = handle(1, CTRL_CONNECT, "opener|6|dev-1|4|22|4|10.0.0.2|32000||", DEVICE_LINK);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].text.substr(r[2].text.size() - 2), "||");
    EXPECT_NE(last_log_.find("no port"), std::string::npos) << last_log_;
}

// A relay between opener/5 (request from 10.8.0.7) and dev-1/3 (request from 10.9.0.2).
class ServerRelay : public ServerLinks {
  protected:
    void SetUp() override {
        ServerLinks::SetUp();
        register_device();
        open();
        answer();
        ASSERT_EQ(server_.relays.relays.size(), 1u);
        relay_ = server_.relays.relays.begin()->first;
    }
    std::vector<uint8_t> punch(const char* from_id, int from_link) {
        std::string text = std::string("x|1|") + from_id + "|" + std::to_string(from_link) +
                           "|11|4|10.77.0.2|40000";
        std::vector<uint8_t> d(DATAGRAM_MAX);
        d.resize(size_t(build_control(d.data(), CTRL_PUNCH, 1, text.c_str())));
        return d;
    }
    // Returns the destination text when forwarded, "" when dropped.
    std::string forward(const std::vector<uint8_t>& d, const sockaddr_in& from,
                        int64_t now = 1001) {
        sockaddr_in to{};
        std::string log;
        if (!relay_forward(&server_.relays, relay_, d.data(), int(d.size()), from, now, &to, &log))
            return "";
        return text_of(to);
    }
    int relay_ = 0;
};

TEST_F(ServerRelay, ForwardsOnlyBetweenTheTwoLearnedEnds) {
    const sockaddr_in opener_at_relay = addr("10.8.0.7", 41999);  // a symmetric NAT's new port
    const sockaddr_in device_at_relay = addr("10.9.0.2", 32555);
    const std::vector<uint8_t> data = {'P', 1, 0x20, 0x07, 1, 2, 3};
    // Nothing is forwarded before both ends are known; a punch names and places its sender.
    EXPECT_EQ(forward(data, opener_at_relay), "");
    EXPECT_EQ(forward(punch("opener", 5), opener_at_relay), "");
    EXPECT_EQ(forward(data, opener_at_relay), "");
    // Punches with the wrong ids or from another address than the end's request teach nothing.
    EXPECT_EQ(forward(punch("dev-1", 4), device_at_relay), "");
    EXPECT_EQ(forward(punch("dev-1", 3), addr("10.9.0.3", 32555)), "");
    EXPECT_EQ(forward(punch("opener", 5), addr("10.9.0.2", 1)), "");
    EXPECT_EQ(forward(punch("dev-1", 3), device_at_relay), "10.8.0.7:41999");
    // Now both ways, and nobody else.
    EXPECT_EQ(forward(data, opener_at_relay), "10.9.0.2:32555");
    EXPECT_EQ(forward(data, device_at_relay), "10.8.0.7:41999");
    EXPECT_EQ(forward(data, addr("10.8.0.7", 41998)), "");
    EXPECT_EQ(forward(data, addr("10.77.0.9", 41999)), "");
    // An end that punches from a new port is followed there.
    EXPECT_EQ(forward(punch("opener", 5), addr("10.8.0.7", 42000)), "10.9.0.2:32555");
    EXPECT_EQ(forward(data, device_at_relay), "10.8.0.7:42000");
}

TEST_F(ServerRelay, ClosesWhenItsBudgetIsSpentOrItIdles) {
    server_.relays.settings.budget_bytes = 1000;
    const sockaddr_in a = addr("10.8.0.7", 41999);
    const sockaddr_in b = addr("10.9.0.2", 32555);
    forward(punch("opener", 5), a);
    forward(punch("dev-1", 3), b);
    std::vector<uint8_t> data(400, 'P');
    EXPECT_NE(forward(data, a), "");
    EXPECT_NE(forward(data, b), "");
    EXPECT_EQ(forward(data, a), "");  // beyond 1000 bytes: closed
    EXPECT_TRUE(server_.relays.relays.empty());
    EXPECT_TRUE(ports_.open.empty());

    // Another link's relay closes after 60 s without forwarding.
    register_device(1100);
    handle(0, CTRL_CONNECT, "dev-1|0|opener|6|22|5|192.168.7.2|41000||", OPENER_LINK, 1100);
    handle(1, CTRL_CONNECT, "opener|6|dev-1|4|22|4|10.0.0.2|32000||", DEVICE_LINK, 1100);
    ASSERT_EQ(server_.relays.relays.size(), 1u);
    std::vector<std::string> log;
    rendezvous_expire(server_, 1160, &log);
    EXPECT_EQ(server_.relays.relays.size(), 1u);
    rendezvous_expire(server_, 1161, &log);
    EXPECT_TRUE(server_.relays.relays.empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("idle"), std::string::npos);
}

}  // namespace
