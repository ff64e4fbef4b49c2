// orvex-client: the desktop remote-settings tool. Starts the tunnel service against the P2P
// rendezvous server, runs the administrator login and then the main window, and stops the
// service when the windows are gone.
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/dialog_layout.h"
#include "app/orvex_client_app.h"
#include "app/stack_api_real.h"
#include "core/net.h"

namespace {

// settings: replaced by core/settings.h on merge
// The rendezvous server: the compiled-in default, then ORVEX_SERVER, then --server, each as
// HOST[:PORT]; the port defaults to 8888.
constexpr const char* DEFAULT_SERVER_HOST = "p2p.orvex.example";

struct ServerSetting {
    std::string host = DEFAULT_SERVER_HOST;
    uint16_t port = COrvexClientApp::SERVER_PORT;
};

bool parse_server(const std::string& text, ServerSetting* out) {
    std::string host = text;
    uint16_t port = COrvexClientApp::SERVER_PORT;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return false;
        port = static_cast<uint16_t>(value);
    }
    if (host.empty()) return false;
    out->host = host;
    out->port = port;
    return true;
}

// Returns 0 to go on, -1 after --help, or 2 after printing a usage error. Unknown arguments
// are an error only when strict: before the toolkit has taken its own out of argv they pass.
int read_server_setting(int argc, char** argv, bool strict, ServerSetting* out) {
    if (const char* env = std::getenv("ORVEX_SERVER"); env && *env) {
        if (!parse_server(env, out)) {
            std::fprintf(stderr, "orvex-client: ORVEX_SERVER is not HOST[:PORT]: %s\n", env);
            return 2;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string value;
        if (std::strcmp(arg, "--server") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvex-client: --server wants HOST[:PORT]\n");
                return 2;
            }
            value = argv[++i];
        } else if (std::strncmp(arg, "--server=", 9) == 0) {
            value = arg + 9;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf(
                "usage: orvex-client [--server HOST[:PORT]]\n"
                "  the server defaults to ORVEX_SERVER, else %s; the port to %u\n",
                DEFAULT_SERVER_HOST, COrvexClientApp::SERVER_PORT);
            return -1;
        } else if (strict) {
            std::fprintf(stderr, "orvex-client: unknown argument: %s\n", arg);
            return 2;
        } else {
            continue;
        }
        if (!parse_server(value, out)) {
            std::fprintf(stderr, "orvex-client: --server wants HOST[:PORT], got: %s\n",
                         value.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the toolkit starts, so --help and setting errors need no display.
    ServerSetting server;
    if (int rc = read_server_setting(argc, argv, false, &server); rc != 0) return rc < 0 ? 0 : rc;

    // The web view's sandbox refuses to run as root; switch it off only then.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qt_app(argc, argv);  // takes the toolkit's own arguments out of argv
    QApplication::setQuitOnLastWindowClosed(false);  // the windows' modal runs end the program

    if (int rc = read_server_setting(argc, argv, true, &server); rc != 0) return rc < 0 ? 0 : rc;

    if (net_startup() != 0) {
        message_box(nullptr, QStringLiteral("Windows 套接字初始化失败。"));
        return 1;
    }

    RealStack stack;
    COrvexClientApp app(stack, stack);
    return app.run(server.host, server.port);
}
