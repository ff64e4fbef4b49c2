// orvex-server's account store: yescrypt hashes, name rules, the file format and the check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "peers/server/accounts.h"
#include "process_util.h"

namespace {

// The same password is hashed twice; the "$y$" prefix, the two differing results and the missing
// plain text together show a salted yescrypt encoding, while verify must refuse a near miss, an
// empty password, an empty hash and a string that is not a hash at all.
TEST(ServerAccountStore, HashesAreSaltedYescryptAndVerify) {
    std::string a = password_hash("pass|word");
    std::string b = password_hash("pass|word");
    ASSERT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b);  // each hash has its own salt
    EXPECT_EQ(a.find("pass|word"), std::string::npos);
    EXPECT_TRUE(password_verify("pass|word", a));
    EXPECT_TRUE(password_verify("pass|word", b));
    EXPECT_FALSE(password_verify("pass|wore", a));
    EXPECT_FALSE(password_verify("", a));
    EXPECT_FALSE(password_verify("pass|word", ""));
    EXPECT_FALSE(password_verify("pass|word", "plaintext"));
}

// Names are valid from 1 to 64 bytes; ':' and '|' are refused, as are space, tab, newline, DEL and
// bytes above ASCII such as the UTF-8 accent in the last case.
TEST(ServerAccountStore, AccountNameRules) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"admin", true},
        {"a.b-c_d@site", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {"a:b", false},
        {"a|b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(account_name_valid(c.name), c.valid) << c.name;
}

TEST(ServerAccountStore, FileRoundTripAndCheck) {
    orvex_test::TempDir dir;
    const std::string file = dir.file("accounts");
    AccountStore store;
    std::string error;
    ASSERT_TRUE(accounts_load(file, &store, &error)) << error;  // a missing file: no accounts
    EXPECT_TRUE(store.hashes.empty());
    ASSERT_TRUE(accounts_add(file, "admin", "s3cret", &error)) << error;
    ASSERT_TRUE(accounts_add(file, "ops", "other", &error)) << error;
    // Both adds must fail, one for the colon in the name and one for the empty password; the count
    // of 2 after reloading shows neither wrote a line.
    EXPECT_FALSE(accounts_add(file, "bad:name", "pw", &error));
    EXPECT_FALSE(accounts_add(file, "empty", "", &error));
    ASSERT_TRUE(accounts_load(file, &store, &error)) << error;
    EXPECT_EQ(store.hashes.size(), 2u);
    // account_check gives 1 only for a listed name with its matching password and 0 otherwise;
    // names compare case by case, so "Admin" is not "admin".
    EXPECT_EQ(account_check(store, "admin", "s3cret"), 1);
    EXPECT_EQ(account_check(store, "admin", "other"), 0);
    EXPECT_EQ(account_check(store, "ops", "other"), 1);
    EXPECT_EQ(account_check(store, "nobody", "s3cret"), 0);
    EXPECT_EQ(account_check(store, "Admin", "s3cret"), 0);
}

TEST(ServerAccountStore, MalformedLinesAreRefused) {
    orvex_test::TempDir dir;
    const std::string file = dir.file("accounts");
    const char* bodies[] = {"admin:plain\n", "admin\n", ":$y$abc\n", "a b:$y$abc\n"};
    for (const char* body : bodies) {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# comment\n\n", f);
        fputs(body, f);
        fclose(f);
        AccountStore store;
        std::string error;
        EXPECT_FALSE(accounts_load(file, &store, &error)) << body;
        EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    }
}

}  // namespace
