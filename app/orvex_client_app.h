// The application object: owns both windows, starts the tunnel service against the rendezvous
// server, runs the login window (and through it the main window), then stops the service.
#pragma once

#include <cstdint>
#include <string>

#include "app/controllers/stack_api.h"
#include "app/login_dlg.h"
#include "app/orvex_client_dlg.h"

// What the web view needs of the process, called before the QApplication is made: its sandbox
// refuses to run as root, so it is switched off then and only then; GL contexts are shared.
void web_view_process_setup();

class COrvexClientApp {
  public:
    // The P2P rendezvous server's UDP port.
    static constexpr uint16_t SERVER_PORT = 8888;

    COrvexClientApp(MappingApi& mappings, LoginApi& login);

    // Start-up: returns when the windows are gone and the service has stopped.
    int run(const std::string& server_host, uint16_t server_port);

    // Destroyed in reverse order: the login window first.
    COrvexClientDlg m_mainDlg;
    CLoginDlg m_loginDlg;

  private:
    MappingApi& m_mappings;
};
