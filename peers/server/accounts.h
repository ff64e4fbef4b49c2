// Administrator accounts of orvex-server: a text file of "name:hash" lines, the hash a salted
// yescrypt hash from libcrypt. Passwords never leave this module other than as hashes.
#pragma once

#include <map>
#include <string>

#include "peers/common/password_hash.h"

struct AccountStore {
    std::map<std::string, std::string> hashes;  // account name -> crypt() hash
    std::string dummy_hash;  // checked for unknown accounts, so they cost the same time
};

// Account names: 1..64 printable ASCII characters without ':', '|' or white space ('|' would
// split the login request, ':' the file line).
bool account_name_valid(const std::string& name);


// Reads the file. A missing file gives an empty store. Returns false (with a one-line reason
// in *error) for an unreadable file or a malformed line.
bool accounts_load(const std::string& path, AccountStore* store, std::string* error);
// Adds name or replaces its hash, rewriting the file (mode 0600) through a temporary file.
bool accounts_add(const std::string& path, const std::string& name, const char* password,
                  std::string* error);
// 1 when the account exists and the password matches, else 0.
int account_check(const AccountStore& store, const std::string& name, const char* password);
