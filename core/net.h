// Socket half of the platform layer: IPv4 UDP and TCP sockets, waits, sends, name resolution,
// address texts and the host's own IPv4 addresses. A socket is an int; 0 means none, and a
// value of 0 or less from the platform counts as failure. Every socket is IPv4.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

using Socket = int;

int net_startup();  // platform socket library; 0 on success

Socket udp_socket();                                   // unbound, or <= 0
Socket udp_open(uint16_t port, const char* bind_addr);  // bound (any address when null), or 0
Socket tcp_listen(uint16_t port, const char* bind_addr);  // listening, backlog 5, or 0
int socket_bind(Socket s, uint16_t port, const char* addr);  // 1 or 0
void socket_close(Socket* s);                                // closes when > 0, leaves 0
int set_nonblocking(Socket s);                               // 0, or -1
int set_socket_buffers(Socket s, int send_size, int recv_size);
uint16_t socket_local_port(Socket s);  // port the socket is bound to, 0 when unknown

int udp_send(Socket s, const void* data, int len, const sockaddr* to, int to_len);
// One datagram of at most cap bytes; from may be null. Returns the byte count, or -1 (nothing
// waiting on a non-blocking socket, or an error).
int udp_recv(Socket s, void* buf, int cap, sockaddr_in* from);
int tcp_send_all(Socket s, const void* data, int len);  // total, -1 no socket/too many retries, -2

// TCP streams, all non-blocking. tcp_accept: the accepted socket, or 0 (nothing waiting or a
// failure); from may be null. tcp_recv: bytes read, 0 when the peer closed, -1 when nothing is
// waiting, -2 on an error. tcp_send: bytes taken (0 when the send buffer is full), -2 on an
// error; never raises SIGPIPE.
Socket tcp_accept(Socket listener, sockaddr_in* from);
int tcp_recv(Socket s, void* buf, int cap);
int tcp_send(Socket s, const void* data, int len);
// Starts a non-blocking connect to `to`: the socket (connecting or connected), or 0.
Socket tcp_connect_start(const sockaddr_in& to);
// State of a connect started with tcp_connect_start: 1 connected, 0 still under way, -1 failed.
int tcp_connect_result(Socket s);

// Readiness. socket_wait_readable: 1 readable, 0 timeout, -1 failure.
int socket_wait_readable(Socket s, int timeout_ms);
// Waits on any number of sockets (no 1024 limit); ready[i] is set to 1 for each readable one.
// Returns the count of readable sockets, 0 on timeout, -1 on failure.
int sockets_wait_readable(const Socket* socks, int count, int timeout_ms, unsigned char* ready);
// One socket of sockets_poll: what to wait for, and what was found. A socket of 0 or less is
// skipped. An error or hang-up counts as readable and writable, so the caller's next read or
// write sees it.
struct PollEntry {
    Socket sock;
    bool want_read;
    bool want_write;
    bool readable;
    bool writable;
};
// Returns the count of entries with something found, 0 on timeout, -1 on failure.
int sockets_poll(PollEntry* entries, int count, int timeout_ms);

int resolve_ipv4(const char* host, uint16_t port, sockaddr_in* out);  // 1 or 0
int is_ipv4_literal(const char* text);
void addr_to_text(const sockaddr* addr, int len, char* out, int cap, uint16_t* port);
char* ipv4_to_text(const uint8_t bytes[4], char* out, int cap);  // null when cap < 16
int local_ipv4_list(char* out, int cap);  // count written, comma-separated
int is_local_ipv4(const char* text);

// The same IPv4 address and port.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);
