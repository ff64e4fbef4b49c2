// NAT classes that loopback cannot show, in network namespaces the test creates (they vanish
// with their processes; nothing leaves them):
// - public: orvex-server serves two addresses on the namespace's own loopback interface, so the
//   address it reflects is one of the host's own;
// - behind a real NAT: orvex-cli runs in a namespace behind a NAT namespace (iptables
//   MASQUERADE), the servers in the namespace in front of it. A cone-like NAT lets only the
//   probe answer through that comes from where the probe socket had sent to; a symmetric NAT
//   shows the servers different reflected ports.
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <string>

#include "process_util.h"

namespace {

// Runs script with sh in a new network namespace; $1 server, $2 cli, $3 a scratch directory,
// $4 extra.
orvex_test::RunResult in_namespace(const std::string& script, const orvex_test::TempDir& dir,
                                   const std::string& extra = "") {
    return orvex_test::run_program({orvex_test::find_tool("unshare"), "--net", orvex_test::find_tool("sh"), "-c", script,
                                    "sh", orvex_test::bin_path("orvex-server"),
                                    orvex_test::bin_path("orvex-cli"), dir.path(), extra},
                                   {}, 60000);
}

// Skips the test unless the tools are there and a namespace can be made.
#define REQUIRE_NAMESPACES(dir, ...)                                                  \
    do {                                                                              \
        for (const char* tool : {"unshare", "ip", __VA_ARGS__})                       \
            if (orvex_test::find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed"; \
        orvex_test::RunResult made = in_namespace("ip link set lo up", dir);          \
        if (made.exit_code != 0)                                                      \
            GTEST_SKIP() << "cannot create a network namespace here: " << made.err;   \
    } while (0)

TEST(NatNamespace, ReflectedOwnAddressAndPortMeanPublic) {
    orvex_test::TempDir dir;
    REQUIRE_NAMESPACES(dir, "sh");

    const std::string script = R"(
set -e
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip addr add 10.77.0.2/32 dev lo
"$1" --address 10.77.0.1 --address 10.77.0.2 --port 8888 2>"$3/server.log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
i=0
until grep -q "listening on" "$3/server.log"; do
    i=$((i + 1)); [ $i -lt 500 ] || exit 90
    sleep 0.02
done
"$2" --server 10.77.0.1:8888 status
)";
    orvex_test::RunResult r = in_namespace(script, dir);
    std::string log = orvex_test::read_file(dir.file("server.log"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log;
    EXPECT_NE(r.out.find("NAT class 1 (public address)"), std::string::npos) << r.out;
    // Public from the first ping reply on: no NAT probe was needed.
    EXPECT_EQ(log.find("nat probe"), std::string::npos) << log;
    EXPECT_NE(log.find("keepalive"), std::string::npos) << log;
}

// The namespace of the script is the public side with the two servers on its loopback
// interface; it makes a NAT namespace (outside 10.78.0.2, inside 192.168.77.1) and a client
// namespace (192.168.77.2) behind it, held open by sleeping processes that the script ends.
// Filtering as home routers do it: unsolicited packets to the NAT itself are dropped.
const char NAT_LAB_SCRIPT[] = R"SCRIPT(
set -e
pids=""
trap 'kill $pids 2>/dev/null || true; wait 2>/dev/null || true' EXIT
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip addr add 10.77.0.2/32 dev lo
own=$(readlink /proc/self/ns/net)
unshare --net sleep 60 & nat=$!; pids="$pids $nat"
unshare --net sleep 60 & cli=$!; pids="$pids $cli"
for p in $nat $cli; do
    i=0
    while [ "$(readlink /proc/$p/ns/net)" = "$own" ]; do
        i=$((i + 1)); [ $i -lt 250 ] || exit 91
        sleep 0.02
    done
done
ip link add vpub type veth peer name vout
ip link set vout netns $nat
ip addr add 10.78.0.1/24 dev vpub
ip link set vpub up
ip link add vin type veth peer name vcli
ip link set vin netns $nat
ip link set vcli netns $cli
nsenter -t $nat -n sh -c "set -e
ip link set lo up
ip addr add 10.78.0.2/24 dev vout; ip link set vout up; ip route add default via 10.78.0.1
ip addr add 192.168.77.1/24 dev vin; ip link set vin up
sysctl -qw net.ipv4.ip_forward=1
iptables -t nat -A POSTROUTING -o vout -j MASQUERADE $4
iptables -A INPUT -i vout -m conntrack --ctstate NEW,INVALID -j DROP"
nsenter -t $cli -n sh -c "set -e
ip link set lo up
ip addr add 192.168.77.2/24 dev vcli; ip link set vcli up
ip route add default via 192.168.77.1"
"$1" --address 10.77.0.1 --address 10.77.0.2 --port 8888 2>"$3/server.log" & pids="$pids $!"
i=0
until grep -q "listening on" "$3/server.log"; do
    i=$((i + 1)); [ $i -lt 500 ] || exit 90
    sleep 0.02
done
nsenter -t $cli -n "$2" --server 10.77.0.1:8888 status
)SCRIPT";

struct NatLabCase {
    const char* name;
    const char* masquerade_option;
    const char* expected;
};

TEST(NatNamespace, RealNatsGiveTheirClasses) {
    orvex_test::TempDir dir;
    REQUIRE_NAMESPACES(dir, "sh", "nsenter", "iptables", "sysctl");
    const NatLabCase cases[] = {
        // One mapping for all destinations, filtered by the remote address and port: only the
        // probe socket that had opened the answering server's port hears it.
        {"cone-like", "", "NAT class 4 "},
        // A fresh random port per destination: the two servers see different ports.
        {"symmetric", "--random-fully", "NAT class 5 "},
    };
    for (const NatLabCase& c : cases) {
        orvex_test::RunResult r = in_namespace(NAT_LAB_SCRIPT, dir, c.masquerade_option);
        std::string log = orvex_test::read_file(dir.file("server.log"));
        if (r.exit_code != 0 && r.err.find("iptables") != std::string::npos)
            GTEST_SKIP() << "no NAT support in this kernel: " << r.err;
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err << log;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.name << "\n" << r.out << log;
        // The servers saw the NAT's outside address, never the private one.
        EXPECT_EQ(log.find("192.168.77."), std::string::npos) << log;
        EXPECT_NE(log.find("10.78.0.2:"), std::string::npos) << log;
    }
}

}  // namespace
