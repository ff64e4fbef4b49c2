#include "app/orvex_client_app.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>

void web_view_process_setup() {
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

COrvexClientApp::COrvexClientApp(MappingApi& mappings, LoginApi& login)
    : m_mainDlg(mappings), m_loginDlg(m_mainDlg, login), m_mappings(mappings) {}

int COrvexClientApp::run(const std::string& server_host, uint16_t server_port) {
    // Not examined: a service that did not start shows later as a failed login or connection.
    m_mappings.service_start(server_host, server_port);
    m_loginDlg.exec();
    // Closes every mapping the main window still held and stops the core.
    m_mappings.service_stop();
    return 0;
}
