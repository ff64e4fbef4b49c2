// A network namespace of the test process's own, with only its loopback interface up. Link
// tests run their cores there: a core lists the host's own addresses as LAN candidates and its
// peer punches them, so on the host itself those punches would go to the host's real
// addresses. In the namespace only 127.0.0.0/8 exists, and the namespace ends with the process.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvex_test {

// Moves this thread (and the threads and processes it starts afterwards) into a fresh network
// namespace once per process. Returns "" on success, else why it cannot be done here.
inline const std::string& enter_private_network() {
    static const std::string result = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("cannot create a network namespace: ") + strerror(errno);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return std::string("no socket in the new namespace: ") + strerror(errno);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
        if (rc == 0) {
            ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
            rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
        }
        std::string why = rc == 0 ? "" : std::string("cannot bring lo up: ") + strerror(errno);
        close(fd);
        return why;
    }();
    return result;
}

#define REQUIRE_PRIVATE_NETWORK()                                                       \
    do {                                                                                \
        const std::string& why = orvex_test::enter_private_network();                   \
        if (!why.empty()) GTEST_SKIP() << "link tests need their own network: " << why; \
    } while (0)

}  // namespace orvex_test
