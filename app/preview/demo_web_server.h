// A stand-in for a device's web pages on 127.0.0.1: one page behind basic authentication
// with user "admin" and the given password. Only for the preview program.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>

class DemoWebServer {
  public:
    explicit DemoWebServer(const QString& password);
    bool listen();  // on 127.0.0.1, a free port
    uint16_t port() const;
    int authorized_requests() const { return m_authorized; }
    int refused_requests() const { return m_refused; }

  private:
    void on_connection();
    QByteArray answer(const QByteArray& head);

    QTcpServer m_server;
    QByteArray m_expected;  // the "Basic ..." credentials
    int m_authorized = 0;
    int m_refused = 0;
};
