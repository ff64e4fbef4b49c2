// Salted password hashes (yescrypt through libcrypt), shared by orvex-server's account file
// and orvex-device's configuration. Passwords are never stored in the clear.
#pragma once

#include <string>

// A new salted hash of password ("$y$..."), or "" when libcrypt fails.
std::string password_hash(const char* password);
// True when password matches hash; compared in constant time.
bool password_verify(const char* password, const std::string& hash);
