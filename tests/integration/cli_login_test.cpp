// orvex-cli login against orvex-server: exit codes, messages, and where the password may go.
// The CLI runs the core's threads, so the sanitizer runs check them through this suite too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_util.h"

namespace {

using orvex_test::RunResult;
using orvex_test::ServerProcess;

constexpr char PASSWORD[] = "Corr3ct|horse";  // a "|" inside must reach the server whole
constexpr int CLI_TIMEOUT_MS = 30000;

// Builds the NAME=value entry passed in the child's environment, so the password never shows in
// the command line.
std::string password_env() {
    std::string env = "ORVEX_ADMIN_PASSWORD=";
    env += PASSWORD;
    return env;
}

// A server with the account "admin" / PASSWORD in its accounts file.
class CliLoginThreaded : public ::testing::Test {
  protected:
    // Creates the account "admin" with the password from the environment, then starts the server
    // on both loopback addresses with each entry of faults given as its own --fault option.
    void start_server(const std::vector<std::string>& faults = {}) {
        accounts = server.dir().file("accounts");
        RunResult add = orvex_test::run_program(
            {orvex_test::bin_path("orvex-server"), "add-account", "--accounts", accounts,
             "--account", "admin"},
            {password_env()}, CLI_TIMEOUT_MS);
        ASSERT_EQ(add.exit_code, 0) << add.err;
        std::vector<std::string> options{"--accounts", accounts};
        for (const std::string& f : faults) {
            options.push_back("--fault");
            options.push_back(f);
        }
        ASSERT_TRUE(server.start({"127.0.0.1", "127.0.0.2"}, options));
    }

    // Runs orvex-cli with the given arguments after its path, with env as the child's environment
    // and the shared timeout.
    RunResult login(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> argv{orvex_test::bin_path("orvex-cli")};
        argv.insert(argv.end(), args.begin(), args.end());
        return orvex_test::run_program(argv, env, CLI_TIMEOUT_MS);
    }

    // Checks the whole password and also its prefix "Corr3ct", which is the wrong password one
    // case sends, so neither the right nor the wrong password may reach the server's log.
    void expect_no_password_in_log() {
        std::string log = server.log();
        EXPECT_EQ(log.find(PASSWORD), std::string::npos) << log;
        EXPECT_EQ(log.find("Corr3ct"), std::string::npos) << log;
    }

    ServerProcess server;
    std::string accounts;
};

TEST_F(CliLoginThreaded, AnswersOfTheServerGiveTheExitCode) {
    start_server();
    const std::string with_password = password_env();
    // An empty in_stderr matches any output, because find("") returns 0 and never npos.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit_code;
        const char* in_stdout;
        const char* in_stderr;
    } cases[] = {
        {"accepted",
         {"--server", server.server_option(), "--account", "admin", "login"},
         {with_password},
         0,
         "login accepted",
         ""},
        {"server from ORVEX_SERVER",
         {"--account", "admin", "login"},
         {with_password, "ORVEX_SERVER=" + server.server_option()},
         0,
         "login accepted",
         ""},
        {"option beats ORVEX_SERVER",
         {"--server", server.server_option(), "--account", "admin", "login"},
         {with_password, "ORVEX_SERVER=127.0.0.1:1"},
         0,
         "login accepted",
         ""},
        {"wrong password",
         {"--server", server.server_option(), "--account", "admin", "login"},
         {"ORVEX_ADMIN_PASSWORD=Corr3ct"},
         3,
         "core online",
         "login refused"},
        {"unknown account",
         {"--server", server.server_option(), "--account", "nobody", "login"},
         {with_password},
         3,
         "core online",
         "login refused"},
    };
    for (const auto& c : cases) {
        RunResult r = login(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.in_stdout), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.name << "\n" << r.err;
        // npos is the largest size_t, so the two results add up to 2 * npos (wrapped) only when
        // neither stream contains the text. Any real position in either one changes the sum.
        EXPECT_EQ(r.out.find("Corr3ct") + r.err.find("Corr3ct"), 2 * std::string::npos) << c.name;
    }
    expect_no_password_in_log();
    // Three of the five cases use the right password with the known account: the plain one, the
    // one using ORVEX_SERVER, and the one where the option wins.
    EXPECT_EQ(orvex_test::count_of(server.log(), "admin login 'admin': accepted"), 3u);
}

TEST_F(CliLoginThreaded, UnusableAnswersExitWithFour) {
    const struct {
        const char* fault;
        const char* in_stderr;
    } cases[] = {
        {"silent-login", "no usable answer to the login (-3)"},
        {"wrong-type-login", "no usable answer to the login (-4)"},
    };
    for (const auto& c : cases) {
        // Each case restarts the server so that only that case's fault is switched on.
        server.stop();
        start_server({c.fault});
        RunResult r = login({"--server", server.server_option(), "--account", "admin", "login"},
                            {password_env()});
        EXPECT_EQ(r.exit_code, 4) << c.fault << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.fault << "\n" << r.err;
        // The failure must be reported on exactly one line of stderr, with the code in brackets.
        EXPECT_EQ(orvex_test::count_of(r.err, "\n"), 1u) << "one line: " << r.err;
        expect_no_password_in_log();
    }
}

TEST_F(CliLoginThreaded, SilentServerGivesUpAfterTheOnlineWait) {
    start_server({"silent"});
    RunResult r = login({"--server", server.server_option(), "--account", "admin", "login"},
                        {password_env()});
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("no server answer"), std::string::npos) << r.err;
    // With the server silent, the CLI gives up only after its wait for going online. These bounds
    // allow about 15 s for that wait plus start-up, and rule out both an early exit and a hang.
    EXPECT_GE(r.seconds, 14.5);
    EXPECT_LT(r.seconds, 25.0);
}

TEST(CliUsage, BadCommandLinesExitWithOne) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* in_stderr;
    } cases[] = {
        {"no command", {"--account", "admin"}, {"ORVEX_ADMIN_PASSWORD=x"}, "no command"},
        {"login without account",
         {"--server", "127.0.0.1:9", "login"},
         {"ORVEX_ADMIN_PASSWORD=x"},
         "needs --account"},
        {"unknown option", {"--colour", "login"}, {}, "unknown option"},
        {"password on the command line is not an option",
         {"--account", "admin", "--password", "x", "login"},
         {},
         "unknown option"},
        {"unknown command", {"--account", "a", "fly"}, {}, "unknown command"},
        {"params without a serial", {"--account", "a", "params"}, {}, "takes a serial"},
        {"map without a target", {"--account", "a", "map", "DEV"}, {}, "--target HOST:PORT or --proxy"},
        {"map with both", {"--account", "a", "map", "DEV", "--proxy", "--target", "h:1"}, {},
         "--target HOST:PORT or --proxy"},
        {"map with a bad target", {"--account", "a", "map", "DEV", "--target", "h:99999"}, {},
         "--target HOST:PORT or --proxy"},
        {"bad local port", {"--account", "a", "map", "DEV", "--proxy", "--local", "0"}, {},
         "--local wants"},
        {"listen address not IPv4", {"--account", "a", "map", "DEV", "--proxy",
         "--listen-address", "localhost"}, {}, "--listen-address wants"},
        {"web with two serials", {"--account", "a", "web", "DEV", "DEV2"}, {}, "takes a serial"},
        {"map options on another command", {"--account", "a", "web", "DEV", "--proxy"}, {},
         "are for map"},
        {"no device password source",
         {"--server", "127.0.0.1:9", "--account", "a", "params", "DEV"},
         {"ORVEX_ADMIN_PASSWORD=x"},
         "no device password"},
        {"bad --server",
         {"--server", "127.0.0.1:0", "--account", "a", "login"},
         {"ORVEX_ADMIN_PASSWORD=x"},
         "bad server option"},
        {"bad ORVEX_SERVER",
         {"--account", "a", "login"},
         {"ORVEX_ADMIN_PASSWORD=x", "ORVEX_SERVER=:8888"},
         "bad server ORVEX_SERVER"},
        // No variable and no terminal to prompt on (the child has no controlling terminal).
        {"no password source",
         {"--server", "127.0.0.1:9", "--account", "a", "login"},
         {},
         "no password"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{orvex_test::bin_path("orvex-cli")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Every bad command line must exit with 1 before any connection is tried, which the 5 s
        // bound below checks. The 10 s timeout is only there to stop a hung child.
        RunResult r = orvex_test::run_program(argv, c.env, 10000);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_LT(r.seconds, 5.0) << c.name;  // nothing was started
    }
}

}  // namespace
