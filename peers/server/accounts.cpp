// Administrator accounts: yescrypt hashes through libcrypt, stored one account per line.
#include "peers/server/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Names longer than 64 bytes are refused by account_name_valid, which keeps every name in the file
// and store within this bound.
constexpr size_t ACCOUNT_NAME_MAX = 64;
// accounts_add writes this as the first line on each rewrite, and accounts_load skips it because
// it starts with '#'.
constexpr char FILE_HEADER[] = "# orvex-server administrator accounts: name:yescrypt-hash";

}  // namespace

bool account_name_valid(const std::string& name) {
    if (name.empty() || name.size() > ACCOUNT_NAME_MAX) return false;
    // c is unsigned, so spaces, control bytes, DEL and every byte from 0x80 up are refused; a name
    // with non-ASCII UTF-8 characters is therefore invalid.
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':' || c == '|') return false;
    return true;
}

bool accounts_load(const std::string& path, AccountStore* store, std::string* error) {
    store->hashes.clear();
    // The dummy hash is computed only while it is empty, so a caller that presets it, as
    // accounts_add does with "-", skips the cost of hashing.
    if (store->dummy_hash.empty()) store->dummy_hash = password_hash("orvex-no-such-account");
    struct stat st {};
    // Only a missing file counts as an empty store; any other stat failure falls through to the
    // open below and is reported there if reading fails.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // no accounts yet
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    // number counts every physical line, comments and blanks included, so the line in an error
    // message matches the file.
    for (int number = 1; std::getline(in, line); number++) {
        if (line.empty() || line[0] == '#') continue;
        // The line splits at its first colon: "admin:$y$abc" gives name "admin" and hash "$y$abc";
        // a line with no colon gets an empty name and fails validation.
        size_t colon = line.find(':');
        std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!account_name_valid(name) || hash.empty() || hash[0] != '$') {
            *error = path + " line " + std::to_string(number) + " is not name:hash";
            return false;
        }
        // A name that appears twice keeps the hash of its later line.
        store->hashes[name] = hash;
    }
    return true;
}

bool accounts_add(const std::string& path, const std::string& name, const char* password,
                  std::string* error) {
    if (!account_name_valid(name)) {
        *error = "account names are 1 to 64 printable characters without ':', '|' or spaces";
        return false;
    }
    if (!password || !password[0]) {
        *error = "the password is empty";
        return false;
    }
    AccountStore store;
    store.dummy_hash = "-";  // only read here: no need to compute the dummy hash
    // Loading first keeps the other accounts; a malformed file stops the add before anything is
    // written.
    if (!accounts_load(path, &store, error)) return false;
    std::string hash = password_hash(password);
    if (hash.empty()) {
        *error = "libcrypt could not hash the password";
        return false;
    }
    store.hashes[name] = hash;
    std::ostringstream text;
    text << FILE_HEADER << "\n";
    // std::map iterates in name order, so the file is rewritten sorted by name, and any comment
    // lines other than the header are dropped.
    for (const auto& [n, h] : store.hashes) text << n << ':' << h << "\n";
    std::string body = text.str();
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + tmp + ": " + strerror(errno);
        return false;
    }
    // A short write counts as failure, and fsync runs before the rename so the new contents are on
    // disk before they replace the file.
    bool ok = write(fd, body.data(), body.size()) == ssize_t(body.size()) && fsync(fd) == 0;
    // close runs even when the write failed, so the descriptor is never left open.
    ok = close(fd) == 0 && ok;
    // The temporary file sits beside path, so rename swaps it in within one directory, and readers
    // see either the old file or the new one; on any failure the temporary file is removed.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

int account_check(const AccountStore& store, const std::string& name, const char* password) {
    auto it = store.hashes.find(name);
    if (it == store.hashes.end()) {
        // The result is ignored; verifying against the dummy hash spends about the same time as
        // checking a real account.
        password_verify(password, store.dummy_hash);  // same cost as a real check
        return 0;
    }
    return password_verify(password, it->second) ? 1 : 0;
}
