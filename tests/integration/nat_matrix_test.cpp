// Links through real Linux NATs: scripts/nat_lab.sh builds two NATs (cone-like and symmetric in
// turn) in network namespaces of its own and connects an opener to a device for each pair, then
// moves 64 MB each way over every link, and once more with 5 % packet loss on the relayed pair.
// Every pair must connect: punched where the NATs allow it (cone-cone), through the server's
// relay otherwise, and on the LAN (kind 1) when both ends share it.
//
// Runs in the plain build only: the transfers are too slow to repeat under the sanitizers, which
// run the same link code in the other link tests.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "process_util.h"

namespace {

// The "MATRIX key=value ..." lines of the script, by pair.
std::map<std::string, std::map<std::string, std::string>> parse_matrix(const std::string& out) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("MATRIX ", 0) != 0) continue;
        std::istringstream words(line.substr(7));
        std::map<std::string, std::string> row;
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) row[word.substr(0, eq)] = word.substr(eq + 1);
        }
        rows[row["pair"]] = row;
    }
    return rows;
}

TEST(NatMatrix, EveryPairConnectsAndCarries64MegabytesEachWay) {
#ifdef ORVEX_SANITIZED
    GTEST_SKIP() << "the NAT matrix runs in the plain build only (64 MB transfers)";
#endif
    for (const char* tool : {"unshare", "nsenter", "setpriv", "ip", "iptables", "sysctl", "bash"})
        if (orvex_test::find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    orvex_test::RunResult probe =
        orvex_test::run_program({orvex_test::find_tool("unshare"), "--net", orvex_test::find_tool("true")}, {}, 10000);
    if (probe.exit_code != 0)
        GTEST_SKIP() << "cannot create network namespaces here: " << probe.err;

    std::string script = ORVEX_SOURCE_DIR;
    script += "/scripts/nat_lab.sh";
    orvex_test::RunResult r = orvex_test::run_program(
        {orvex_test::find_tool("bash"), script, orvex_test::bin_path(""), "--lossy", "one"}, {}, 880000);
    printf("%s", r.out.c_str());
    if (r.exit_code != 0 && r.err.find("iptables") != std::string::npos &&
        r.out.find("MATRIX") == std::string::npos)
        GTEST_SKIP() << "no NAT support in this kernel: " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    printf("NAT lab took %.1f s\n", r.seconds);

    auto rows = parse_matrix(r.out);
    struct Expected {
        const char* pair;
        const char* kind;
    };
    const Expected expected[] = {
        {"baseline", "1"},        // both ends on the public side, no NAT between them
        {"cone-cone", "2"},       // punched between the two public mappings
        {"cone-symmetric", "4"},  // no mapping to guess: relayed
        {"symmetric-cone", "4"}, {"symmetric-symmetric", "4"},
        {"same-lan", "1"},  // the LAN address, not the NAT
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.pair);
        ASSERT_EQ(rows.count(e.pair), 1u) << r.out << r.err;
        auto& row = rows[e.pair];
        EXPECT_EQ(row["connected"], "1");
        EXPECT_EQ(row["kind"], e.kind);
        EXPECT_EQ(row["exit"], "0") << r.err;
        EXPECT_FALSE(row["clean_up_ms"].empty());
        EXPECT_FALSE(row["clean_down_ms"].empty());
        RecordProperty(std::string(e.pair) + "_connect_ms", row["connect_ms"]);
    }
    EXPECT_FALSE(rows["symmetric-symmetric"]["lossy_up_ms"].empty());
    EXPECT_FALSE(rows["symmetric-symmetric"]["lossy_down_ms"].empty());
}

}  // namespace
