// Sockets on POSIX: creation, binding, options, sends, receives and readiness waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/net.h"
#include "core/runtime.h"

namespace {

// 0 means "no socket" everywhere in the stack, so a descriptor 0 (handed out when standard
// input is closed) is moved above 0, and slot 0 is kept filled with /dev/null so it is not
// handed out again.
int adopt_descriptor(int fd) {
    // For descriptor 0, F_DUPFD_CLOEXEC copies the socket to the lowest free slot of 1 or above.
    // dup2 of /dev/null onto 0 then closes the socket's copy in slot 0. If /dev/null cannot be
    // opened, slot 0 is closed instead. moved is -1 when the copy failed, and callers treat any
    // value of 0 or less as failure.
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd != 0) close(null_fd);
    } else {
        close(0);
    }
    return moved;
}

int make_socket(int type) {
    // SOCK_CLOEXEC keeps the socket from being inherited across an exec.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    return adopt_descriptor(fd);
}

// A null or empty addr binds to any address. Any other text must be a dotted IPv4 literal: no name
// lookup is made, and other text gives false.
bool fill_bind_address(sockaddr_in* sa, uint16_t port, const char* addr) {
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (!addr || !addr[0]) {
        sa->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, addr, &sa->sin_addr) == 1;
}

// 600 consecutive stalls with a 5 ms pause each let tcp_send_all wait about 3 s without progress
// before it returns -1.
constexpr int TCP_SEND_RETRIES = 600;
constexpr uint32_t TCP_SEND_PAUSE_US = 5000;
constexpr int LISTEN_BACKLOG = 5;

}  // namespace

// POSIX needs no socket library start-up, so this always succeeds.
int net_startup() { return 0; }

Socket udp_socket() { return make_socket(SOCK_DGRAM); }

int socket_bind(Socket s, uint16_t port, const char* addr) {
    sockaddr_in sa;
    if (s <= 0 || !fill_bind_address(&sa, port, addr)) return 0;
    return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 1 : 0;
}

Socket udp_open(uint16_t port, const char* bind_addr) {
    Socket s = udp_socket();
    if (s <= 0) return 0;
    if (!socket_bind(s, port, bind_addr)) {
        socket_close(&s);
        return 0;
    }
    return s;
}

Socket tcp_listen(uint16_t port, const char* bind_addr) {
    Socket s = make_socket(SOCK_STREAM);
    if (s <= 0) return 0;
    // A restarted listener may bind its port while old connections sit in TIME_WAIT.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!socket_bind(s, port, bind_addr) || listen(s, LISTEN_BACKLOG) != 0) {
        socket_close(&s);
        return 0;
    }
    return s;
}

void socket_close(Socket* s) {
    if (!s) return;
    // Setting the handle to 0 makes a second close of the same handle do nothing.
    if (*s > 0) close(*s);
    *s = 0;
}

int set_nonblocking(Socket s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

// A size of 0 or less leaves that buffer as it is. Both options are tried even when the first
// fails, and either failure gives -1.
int set_socket_buffers(Socket s, int send_size, int recv_size) {
    int rc = 0;
    if (send_size > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof send_size) != 0)
        rc = -1;
    if (recv_size > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof recv_size) != 0)
        rc = -1;
    return rc;
}

uint16_t socket_local_port(Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (s <= 0 || getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int udp_send(Socket s, const void* data, int len, const sockaddr* to, int to_len) {
    if (s <= 0 || len < 0) return -1;
    return int(sendto(s, data, size_t(len), 0, to, socklen_t(to_len)));
}

int udp_recv(Socket s, void* buf, int cap, sockaddr_in* from) {
    if (s <= 0 || cap <= 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(s, buf, size_t(cap), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return -1;
    // from is written only when a datagram was read.
    if (from) *from = sa;
    return int(n);
}

// retries goes back to 0 after every byte of progress, so the limit counts consecutive stalls
// only. A send returning 0 or a transient error counts as a stall. A len of 0 or less returns 0 at
// once.
int tcp_send_all(Socket s, const void* data, int len) {
    if (s <= 0) return -1;
    const char* p = static_cast<const char*>(data);
    int total = 0;
    int retries = 0;
    while (total < len) {
        // MSG_NOSIGNAL: a peer that closed must give an error, not kill the process.
        ssize_t n = send(s, p + total, size_t(len - total), MSG_NOSIGNAL);
        if (n > 0) {
            total += int(n);
            retries = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)
            return -2;
        if (++retries > TCP_SEND_RETRIES) return -1;
        sleep_us(TCP_SEND_PAUSE_US);
    }
    return total;
}

Socket tcp_accept(Socket listener, sockaddr_in* from) {
    if (listener <= 0) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    fd = adopt_descriptor(fd);
    if (fd <= 0) return 0;
    if (from) *from = sa;
    return fd;
}

int tcp_recv(Socket s, void* buf, int cap) {
    if (s <= 0 || cap <= 0) return -2;
    ssize_t n = recv(s, buf, size_t(cap), 0);
    if (n >= 0) return int(n);
    // EINTR is reported like an empty socket, so the caller simply tries again on its next pass.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
}

int tcp_send(Socket s, const void* data, int len) {
    if (s <= 0 || len < 0) return -2;
    // An empty send returns 0 without touching the socket, the same as a full send buffer.
    if (len == 0) return 0;
    ssize_t n = send(s, data, size_t(len), MSG_NOSIGNAL);
    if (n >= 0) return int(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) ? 0
                                                                                          : -2;
}

Socket tcp_connect_start(const sockaddr_in& to) {
    Socket s = make_socket(SOCK_STREAM);
    if (s <= 0) return 0;
    if (set_nonblocking(s) != 0) {
        socket_close(&s);
        return 0;
    }
    // EINPROGRESS and EINTR both mean the connect goes on in the background. The socket is
    // returned, and tcp_connect_result later reports the outcome.
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        socket_close(&s);
        return 0;
    }
    return s;
}

int tcp_connect_result(Socket s) {
    if (s <= 0) return -1;
    // A zero timeout never blocks. Once the socket is writable the connect has ended, and SO_ERROR
    // tells whether it failed.
    pollfd p{s, POLLOUT, 0};
    int rc = poll(&p, 1, 0);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 1;
}

int sockets_poll(PollEntry* entries, int count, int timeout_ms) {
    // With nothing to poll, the call still waits out the timeout so a caller's loop does not spin.
    // A negative timeout does not sleep at all.
    if (count <= 0) {
        sleep_us(uint32_t(timeout_ms > 0 ? timeout_ms : 0) * 1000);
        return 0;
    }
    // Each thread keeps its own buffer, reused across calls, so repeated polls do not allocate
    // again unless count grows.
    thread_local std::vector<pollfd> fds;
    fds.assign(size_t(count), pollfd{});
    for (int i = 0; i < count; i++) {
        PollEntry& e = entries[i];
        e.readable = e.writable = false;
        // An entry with no socket or nothing wanted gets descriptor -1. poll ignores it and leaves
        // its revents at 0, so it is never counted.
        fds[size_t(i)].fd = e.sock > 0 && (e.want_read || e.want_write) ? e.sock : -1;
        fds[size_t(i)].events = short((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    }
    int rc = poll(fds.data(), nfds_t(count), timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        short re = fds[size_t(i)].revents;
        if (!re) continue;
        bool broken = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = (re & POLLIN) || broken;
        entries[i].writable = (re & POLLOUT) || broken;
        n++;
    }
    return n;
}

int socket_wait_readable(Socket s, int timeout_ms) {
    if (s <= 0) return -1;
    pollfd p{s, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    // POLLNVAL means the descriptor is not open, which counts as a failure. Errors and hang-ups
    // count as readable.
    return (p.revents & POLLNVAL) ? -1 : 1;
}

int sockets_wait_readable(const Socket* socks, int count, int timeout_ms, unsigned char* ready) {
    if (count <= 0) {
        sleep_us(uint32_t(timeout_ms > 0 ? timeout_ms : 0) * 1000);
        return 0;
    }
    thread_local std::vector<pollfd> fds;
    fds.assign(size_t(count), pollfd{});
    for (int i = 0; i < count; i++) {
        fds[size_t(i)].fd = socks[i] > 0 ? socks[i] : -1;  // poll skips negative descriptors
        fds[size_t(i)].events = POLLIN;
        ready[i] = 0;
    }
    int rc = poll(fds.data(), nfds_t(count), timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        if (fds[size_t(i)].revents & (POLLIN | POLLERR | POLLHUP)) {
            ready[i] = 1;
            n++;
        }
    }
    return n;
}
