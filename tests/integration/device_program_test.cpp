// orvex-device as a program: the hash sub-command and configuration errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "peers/common/password_hash.h"
#include "process_util.h"

namespace {

using orvex_test::RunResult;

// Runs `orvex-device hash` with input on its standard input.
RunResult hash_of(const std::string& input) {
    return orvex_test::run_program({"/bin/sh", "-c", "printf '%s' \"$1\" | \"$0\" hash",
                                    orvex_test::bin_path("orvex-device"), input},
                                   {}, 30000);
}

TEST(DeviceProgram, HashWritesAConfigLineThatVerifies) {
    RunResult r = hash_of("s3cret pass|word\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string prefix = "password_hash = ";
    ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    std::string hash = r.out.substr(prefix.size());
    // Trailing newlines written after the hash are stripped, so password_verify sees only the hash
    // text.
    hash.erase(hash.find_last_not_of("\n") + 1);
    EXPECT_TRUE(password_verify("s3cret pass|word", hash));
    EXPECT_FALSE(password_verify("s3cret pass|wor", hash));
    // The output must not contain the password; only its hash may appear.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

    std::string too_long(32, 'x');  // TUNNEL_AUTH holds 31 characters
    too_long += '\n';
    // Unusable input gives exit code 1, which keeps it apart from the exit code 2 that the next
    // test expects for configuration errors.
    EXPECT_EQ(hash_of(too_long).exit_code, 1);
    EXPECT_EQ(hash_of("").exit_code, 1);
}

TEST(DeviceProgram, UnusableConfigurationExitsWithTwo) {
    orvex_test::TempDir dir;
    const std::string path = dir.file("device.conf");
    FILE* f = fopen(path.c_str(), "w");
    // The third line's value is not in crypt form, which the first case expects to be reported
    // with its line number.
    fputs("[device]\nserial = DEV\npassword_hash = plain-text\n", f);
    fclose(f);
    struct {
        std::vector<std::string> args;
        int code;
        const char* in_stderr;
    } cases[] = {
        {{"--config", path}, 2, "line 3: password_hash is not a crypt hash"},
        {{"--config", dir.file("missing.conf")}, 2, "cannot read"},
        {{}, 1, "usage"},
        {{"--config"}, 1, "unexpected argument"},
    };
    // Each case runs the program with only its own arguments. It checks the exit code and that
    // stderr contains the expected text: bad arguments give 1, an unreadable or invalid file gives
    // 2.
    for (const auto& c : cases) {
        std::vector<std::string> argv{orvex_test::bin_path("orvex-device")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = orvex_test::run_program(argv, {}, 10000);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
    }
}

}  // namespace
