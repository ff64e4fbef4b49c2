// orvex-server as a program: the account sub-command, answers to single packets sent by hand
// (NAT probe hits from the named server and port), malformed datagrams, options and signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/control_packet.h"
#include "core/net.h"
#include "process_util.h"

namespace {

using orvex_test::RunResult;
using orvex_test::ServerProcess;

sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    resolve_ipv4(address, port, &a);
    return a;
}

void send_raw(Socket s, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    udp_send(s, bytes.data(), int(bytes.size()), reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// build_control fills a DATAGRAM_MAX buffer and returns the bytes it used, which trims the vector
// to the exact datagram.
std::vector<uint8_t> packet(uint16_t type, const char* text) {
    std::vector<uint8_t> buf(DATAGRAM_MAX);
    buf.resize(size_t(build_control(buf.data(), type, 1, text)));
    return buf;
}

struct Reply {
    bool ok = false;
    ControlHeader hdr{};
    std::string text;
    sockaddr_in from{};
};

// ok stays false after a timeout, an empty or failed read, or a datagram that control_open
// rejects, so false covers silence and an unreadable reply alike.
Reply receive(Socket s, int timeout_ms) {
    Reply r;
    if (socket_wait_readable(s, timeout_ms) != 1) return r;
    uint8_t buf[DATAGRAM_MAX];
    int n = udp_recv(s, buf, sizeof buf, &r.from);
    const char* text = n > 0 ? control_open(buf, n, &r.hdr) : nullptr;
    if (!text) return r;
    r.ok = true;
    r.text = text;
    return r;
}

// The password comes only from the given environment, and the run is limited to 20000 ms.
RunResult add_account(const std::string& file, const std::string& name,
                      const std::vector<std::string>& env) {
    return orvex_test::run_program({orvex_test::bin_path("orvex-server"), "add-account",
                                    "--accounts", file, "--account", name},
                                   env, 20000);
}

TEST(OrvexServerAccounts, AddAccountStoresOnlySaltedHashes) {
    orvex_test::TempDir dir;
    const std::string file = dir.file("accounts");
    // Both accounts get the same password, so any difference between their stored hashes can only
    // come from the salt.
    ASSERT_EQ(add_account(file, "admin", {"ORVEX_ADMIN_PASSWORD=first-pass"}).exit_code, 0);
    ASSERT_EQ(add_account(file, "ops", {"ORVEX_ADMIN_PASSWORD=first-pass"}).exit_code, 0);
    std::string text = orvex_test::read_file(file);
    EXPECT_EQ(text.find("first-pass"), std::string::npos);
    size_t admin = text.find("\nadmin:$y$");
    size_t ops = text.find("\nops:$y$");
    ASSERT_NE(admin, std::string::npos) << text;
    ASSERT_NE(ops, std::string::npos) << text;
    // The same password hashes differently for the two accounts (a salt of its own each).
    std::string admin_hash = text.substr(admin + 7, text.find('\n', admin + 1) - admin - 7);
    std::string ops_hash = text.substr(ops + 5, text.find('\n', ops + 1) - ops - 5);
    EXPECT_NE(admin_hash, ops_hash);
    // The accounts file must be readable and writable by its owner only, mode 0600.
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Adding an existing account replaces its line.
    ASSERT_EQ(add_account(file, "admin", {"ORVEX_ADMIN_PASSWORD=second-pass"}).exit_code, 0);
    std::string replaced = orvex_test::read_file(file);
    // One "admin:" line, without the old hash, means the entry was replaced rather than appended,
    // and the ops line is left as it was.
    EXPECT_EQ(orvex_test::count_of(replaced, "admin:"), 1u);
    EXPECT_EQ(replaced.find(admin_hash), std::string::npos);
    EXPECT_NE(replaced.find(ops_hash), std::string::npos);
}

TEST(OrvexServerAccounts, RejectsBadNamesAndMissingPasswords) {
    orvex_test::TempDir dir;
    const std::string file = dir.file("accounts");
    // Bad names and an empty password exit with 2, while a missing variable with no terminal exits
    // with 1; after every case the file still reads as empty.
    const struct {
        const char* name;
        std::vector<std::string> env;
        int exit_code;
    } cases[] = {
        {"a:b", {"ORVEX_ADMIN_PASSWORD=pw"}, 2},
        {"a|b", {"ORVEX_ADMIN_PASSWORD=pw"}, 2},
        {"a b", {"ORVEX_ADMIN_PASSWORD=pw"}, 2},
        {"admin", {"ORVEX_ADMIN_PASSWORD="}, 2},  // empty password
        {"admin", {}, 1},                         // no variable, no terminal
    };
    for (const auto& c : cases) {
        RunResult r = add_account(file, c.name, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
        EXPECT_EQ(orvex_test::read_file(file), "") << c.name;
    }
}

TEST(OrvexServerProgram, RefusesBadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {},                                                         // no address
        {"--address", "p2p.orvex.example"},                         // not an IPv4 address
        {"--address", "127.0.0.1", "--port", "65535"},              // no room for port + 1
        {"--address", "127.0.0.1", "--fault", "explode"},           // unknown fault
        {"--address", "127.0.0.1", "--fault", "silent@127.0.0.9"},  // address not served
        {"--address", "127.0.0.1", "--password", "x"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{orvex_test::bin_path("orvex-server")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = orvex_test::run_program(argv, {}, 10000);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST(OrvexServerProgram, RefusesAMalformedAccountsFile) {
    orvex_test::TempDir dir;
    FILE* f = fopen(dir.file("accounts").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("admin:plaintext-password\n", f);
    fclose(f);
    RunResult r =
        orvex_test::run_program({orvex_test::bin_path("orvex-server"), "--address", "127.0.0.1",
                                 "--port", "9", "--accounts", dir.file("accounts")},
                                {}, 10000);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("plaintext-password"), std::string::npos) << r.err;
}

class OrvexServerPackets : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"127.0.0.1", "127.0.0.2"}));
        client = udp_open(0, "127.0.0.1");
        ASSERT_GT(client, 0);
    }
    void TearDown() override { socket_close(&client); }
    // The offset is added to the server's port; an offset of 1 reaches the socket on port + 1.
    sockaddr_in at(const char* address, int port_offset = 0) {
        return endpoint(address, uint16_t(server.port() + port_offset));
    }
    ServerProcess server;
    Socket client = 0;
};

TEST_F(OrvexServerPackets, NatProbeIsAnsweredByTheNamedServerFromTheNamedPort) {
    const std::string probe = "127.0.0.2|" + std::to_string(server.port()) + "|3";
    send_raw(client, at("127.0.0.1"), packet(CTRL_NAT_PROBE, probe.c_str()));
    Reply hit = receive(client, 2000);
    ASSERT_TRUE(hit.ok) << server.log();
    EXPECT_EQ(hit.hdr.type, CTRL_NAT_PROBE_HIT);
    EXPECT_GT(hit.hdr.payload_length, 0);
    EXPECT_TRUE(same_endpoint(hit.from, at("127.0.0.2")));

    // A probe naming an address or port the server does not serve is not answered.
    for (std::string other : {std::string("127.0.0.9|") + std::to_string(server.port()) + "|1",
                              std::string("127.0.0.2|") + std::to_string(server.port() + 1) + "|1",
                              std::string("127.0.0.2")}) {
        // The cases are an address the server does not serve, port + 1, and a text with no port; a
        // 300 ms wait with nothing received stands for no answer.
        send_raw(client, at("127.0.0.1"), packet(CTRL_NAT_PROBE, other.c_str()));
        EXPECT_FALSE(receive(client, 300).ok) << other;
    }
}

TEST_F(OrvexServerPackets, ListPingAndTheProbePortAnswerAsTheCoreExpects) {
    // The list names both served addresses joined by '|', and the reply comes back from the
    // address the request was sent to.
    send_raw(client, at("127.0.0.2"), packet(CTRL_LIST_REQUEST, "1"));
    Reply list = receive(client, 2000);
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.hdr.type, CTRL_LIST_REPLY);
    EXPECT_EQ(list.text, "127.0.0.1|127.0.0.2");
    EXPECT_TRUE(same_endpoint(list.from, at("127.0.0.2")));

    send_raw(client, at("127.0.0.2"), packet(CTRL_PING, nullptr));
    Reply ping = receive(client, 2000);
    ASSERT_TRUE(ping.ok);
    EXPECT_EQ(ping.hdr.type, CTRL_PING_REPLY);
    EXPECT_EQ(ping.text, "127.0.0.1:" + std::to_string(socket_local_port(client)));

    // Port + 1 takes the probes' opening packets and answers nothing.
    send_raw(client, at("127.0.0.2", 1), packet(CTRL_NAT_OPEN, nullptr));
    send_raw(client, at("127.0.0.2", 1), packet(CTRL_PING, nullptr));
    EXPECT_FALSE(receive(client, 300).ok);
    // Since port + 1 sends no replies, only the log line shows that the packets arrived and were
    // handled.
    EXPECT_TRUE(server.wait_for_log("nat open, not answered", 2000)) << server.log();
}

TEST_F(OrvexServerPackets, MalformedDatagramsAreDroppedAndTheServerGoesOn) {
    std::vector<uint8_t> ping = packet(CTRL_PING, nullptr);
    // Overwriting the first byte breaks the header's magic, while the rest of the packet stays
    // well formed.
    std::vector<uint8_t> wrong_magic = ping;
    wrong_magic[0] = 'P';
    std::vector<uint8_t> mismatch = packet(CTRL_LIST_REQUEST, "1");
    // One trailing byte beyond the stated payload makes the datagram size disagree with the
    // header.
    mismatch.push_back(0);
    std::vector<uint8_t> claims_more = packet(CTRL_LIST_REQUEST, "1");
    // The header claims a 1480-byte payload that the datagram does not hold.
    write_be16(claims_more.data() + CTRL_OFF_PAYLOAD_LENGTH, 1480);
    std::vector<uint8_t> odd = packet(CTRL_ADMIN_LOGIN, "admin|secret");
    // Header and datagram size agree at 13 bytes, so this login is read and refused rather than
    // dropped.
    write_be16(odd.data() + CTRL_OFF_PAYLOAD_LENGTH, 13);
    odd.resize(CTRL_HEADER_SIZE + 13);
    // Each text of 1479 '9' characters is built into a packet and sent as an over-long payload.
    const std::string huge(1479, '9');
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {'V'},
        std::vector<uint8_t>(ping.begin(), ping.begin() + 19),
        wrong_magic,
        mismatch,
        claims_more,
        odd,
        packet(CTRL_NAT_PROBE, huge.c_str()),
        packet(CTRL_NAT_PROBE, "|||||||"),
        packet(CTRL_ADMIN_LOGIN, huge.c_str()),
        packet(CTRL_ADMIN_LOGIN, "no-bar"),
        packet(CTRL_KEEPALIVE, huge.c_str()),
        packet(CTRL_REGISTER, huge.c_str()),
        packet(0x7777, "unknown type"),
        std::vector<uint8_t>(DATAGRAM_MAX + 200, 'V'),
    };
    // Every bad datagram is sent before any reply is read, so the counts below cover the whole
    // batch.
    for (const auto& b : bad) send_raw(client, at("127.0.0.1"), b);
    // Over-long keep-alive and registration texts are still answered; logins without a valid
    // account are refused; the malformed rest is silent.
    int logins = 0, keepalives = 0, registers = 0, others = 0;
    // At most 10 replies are read, each with a 500 ms wait, and reading stops at the first
    // silence.
    for (int i = 0; i < 10; i++) {
        Reply r = receive(client, 500);
        if (!r.ok) break;
        if (r.hdr.type == CTRL_ADMIN_LOGIN_REPLY) {
            logins++;
            EXPECT_EQ(r.text.substr(0, 2), "0|");
        } else if (r.hdr.type == CTRL_KEEPALIVE_REPLY) {
            keepalives++;
        } else if (r.hdr.type == CTRL_REGISTER_REPLY) {
            registers++;
        } else {
            others++;
        }
    }
    EXPECT_EQ(logins, 3);  // the over-long one, the one without "|" and the cut one
    EXPECT_EQ(keepalives, 1);
    EXPECT_EQ(registers, 1);
    EXPECT_EQ(others, 0);
    // A normal ping answered after the batch shows the server kept serving.
    send_raw(client, at("127.0.0.1"), ping);
    Reply answer = receive(client, 2000);
    ASSERT_TRUE(answer.ok) << server.log();
    EXPECT_EQ(answer.hdr.type, CTRL_PING_REPLY);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << server.log();
    std::string log = server.log();
    // At least 6 drops must be logged as malformed, and the password text from the login must
    // never reach the log.
    EXPECT_GE(orvex_test::count_of(log, "malformed datagram"), 6u) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // Wire texts reach the log cut short.
    EXPECT_EQ(log.find(std::string(100, '9')), std::string::npos);
}

TEST_F(OrvexServerPackets, StopsCleanlyOnSigint) {
    ASSERT_TRUE(server.running());
    // "stopping" is absent before the signal, so when it appears later it comes from the shutdown
    // SIGINT starts.
    EXPECT_EQ(server.log().find("stopping"), std::string::npos);
    EXPECT_EQ(server.stop(SIGINT), 0);  // exit code 0, not killed by the signal
    EXPECT_NE(server.log().find("stopping"), std::string::npos);
}

}  // namespace
