// orvex-demo-web: the demo device's admin web page. Serves one generated page behind HTTP
// basic authentication (user admin, the device's web password) and nothing else.
//
//   orvex-demo-web --config DEVICE.CONF [--address 127.0.0.1] [--port N]
//
// Reads the orvex-device configuration, so the password it checks is the very value the
// device hands out as "httpd.password"; the port defaults to "httpd.port". Every connection
// gets one answer and is closed; up to MAX_CONNECTIONS are served at once. Logs one line per
// request to stderr (never the credentials). Stops on SIGINT or SIGTERM. Exit codes: 0
// stopped, 1 usage, 2 unusable configuration or the port could not be bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "peers/common/program_run.h"
#include "peers/demo-web/demo_web.h"
#include "peers/device/device_config.h"

namespace {

constexpr int MAX_CONNECTIONS = 32;  // the web view opens several at once
constexpr int IO_TIMEOUT_S = 10;     // a client that stalls longer is dropped
constexpr int STOP_WAIT_MS = 3000;   // how long a stop waits for connections being served

std::atomic<int> g_active{0};

void log_line(const std::string& text) {
    program_log("orvex-demo-web", text);
}

void serve(int fd, const DemoSite* site) {
    timeval tv{IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    // Reads until the blank line, and never more than DEMO_HEAD_MAX + one read.
    while (demo_head_length(head) == 0 && head.size() <= DEMO_HEAD_MAX) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    size_t length = demo_head_length(head);
    if (length > 0 || head.size() > DEMO_HEAD_MAX) {
        if (length > 0) head.resize(length);
        int status = 0;
        const std::string answer = demo_web_answer(*site, head, &status);
        size_t sent = 0;
        while (sent < answer.size()) {
            ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        log_line(head.substr(0, std::min(head.find("\r\n"), size_t(120))) + " -> " +
                 std::to_string(status));
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    g_active--;
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvex-demo-web --config DEVICE.CONF [--address A.B.C.D] [--port N]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path, address = "127.0.0.1";
    long port = -1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--config") {
            config_path = argv[++i];
        } else if (arg == "--address") {
            address = argv[++i];
        } else if (arg == "--port") {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return usage();
        } else {
            return usage();
        }
    }
    if (config_path.empty()) return usage();

    DeviceConfig config;
    std::string error;
    if (!device_config_load(config_path, &config, &error)) {
        std::fprintf(stderr, "orvex-demo-web: %s\n", error.c_str());
        return 2;
    }
    const std::string* password = device_param(config, "main", "httpd.password");
    if (!password || password->empty()) {
        std::fprintf(stderr, "orvex-demo-web: %s has no [main] httpd.password\n",
                     config_path.c_str());
        return 2;
    }
    // Lives as long as the process: a connection thread still running at exit may use it. The
    // global pointer keeps it reachable, so the leak checker does not count it.
    static DemoSite* g_site = new DemoSite;
    DemoSite& site = *g_site;
    site.serial = config.serial;
    site.password = *password;
    // Every parameter but the password is shown.
    for (const auto& [key, value] : config.params["main"])
        if (key.find("password") == std::string::npos) site.settings.emplace_back(key, value);
    if (port < 0) {
        const std::string* text = device_param(config, "main", "httpd.port");
        port = text ? std::strtol(text->c_str(), nullptr, 10) : 0;
        if (port < 1 || port > 65535) {
            std::fprintf(stderr, "orvex-demo-web: no --port and no usable [main] httpd.port\n");
            return 2;
        }
    }

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return usage();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "orvex-demo-web: cannot bind %s:%ld: %s\n", address.c_str(), port,
                     std::strerror(errno));
        return 2;
    }

    stop_on_signals();
    log_line("listening on " + address + ":" + std::to_string(port) + " for serial " + site.serial);

    while (!stop_requested()) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (g_active >= MAX_CONNECTIONS) {
            close(fd);  // the client retries
            continue;
        }
        g_active++;
        std::thread(serve, fd, &site).detach();
    }
    close(listener);
    // Connections being served end within their I/O time-outs; wait for them a while.
    for (int waited = 0; g_active > 0 && waited < STOP_WAIT_MS; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log_line("stopped");
    return 0;
}
