// orvex-client: the desktop remote-settings tool. Starts the tunnel service against the P2P
// rendezvous server, runs the administrator login and then the main window, and stops the
// service when the windows are gone.

#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dialog_layout.h"
#include "app/orvex_client_app.h"
#include "app/stack_api_real.h"
#include "core/net.h"
#include "core/settings.h"

namespace {

// Returns 0 to go on, -1 after --help, or 2 after printing a usage error. Unknown arguments
// are an error only when strict: before the toolkit has taken its own out of argv they pass.
int read_server_setting(int argc, char** argv, bool strict, ServerSetting* out) {
    const char* option = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--server") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvex-client: --server wants HOST[:PORT]\n");
                return 2;
            }
            option = argv[++i];
        } else if (std::strncmp(arg, "--server=", 9) == 0) {
            option = arg + 9;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf(
                "usage: orvex-client [--server HOST[:PORT]]\n"
                "  the server defaults to %s, else %s; the port to %u\n",
                SERVER_ENV_VAR, DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT);
            return -1;
        } else if (strict) {
            std::fprintf(stderr, "orvex-client: unknown argument: %s\n", arg);
            return 2;
        }
    }
    if (!server_setting_load(option, out)) {
        std::fprintf(stderr, "orvex-client: %s is not HOST[:PORT]: %s\n",
                     out->source == SETTING_OPTION ? "--server" : SERVER_ENV_VAR,
                     out->source == SETTING_OPTION ? option : std::getenv(SERVER_ENV_VAR));
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the toolkit starts, so --help and setting errors need no display.
    ServerSetting server;
    if (int rc = read_server_setting(argc, argv, false, &server); rc != 0) return rc < 0 ? 0 : rc;

    web_view_process_setup();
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
