// Salted password hashes through libcrypt.
#include "peers/common/password_hash.h"

#include <crypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char HASH_PREFIX[] = "$y$";  // yescrypt

// crypt_rn with its work area on the heap (struct crypt_data is about 32 KiB).
std::string run_crypt(const char* password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_rn(password, setting, data.get(), int(sizeof(crypt_data)));
    std::string result = out && out[0] != '*' ? out : "";
    // The work area held the password.
    volatile char* p = reinterpret_cast<volatile char*>(data.get());
    for (size_t i = 0; i < sizeof(crypt_data); i++) p[i] = 0;
    return result;
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string password_hash(const char* password) {
    char* setting = crypt_gensalt_ra(HASH_PREFIX, 0, nullptr, 0);  // salt from the OS
    if (!setting) return "";
    std::string hash = run_crypt(password, setting);
    free(setting);
    return hash;
}

bool password_verify(const char* password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') return false;
    std::string computed = run_crypt(password, hash.c_str());
    return !computed.empty() && same_text(computed, hash);
}
