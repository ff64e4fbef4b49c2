/*
 * Serves one HTML page over plain HTTP on the loopback address and lets through only requests
 * whose Authorization header equals the Basic credentials built at construction. Each accepted
 * connection gathers its bytes in a socket property until the blank line that ends the head, then
 * gets exactly one answer and is closed; anything after the head is ignored. The two counters of
 * answered and refused requests let the preview check that the password really reached the server.
 */
#include "app/preview/demo_web_server.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {
// A connection whose bytes pass this size before the head's blank line is aborted, so the buffer
// stays bounded.
constexpr int MAX_HEAD = 16384;

// The preview waits for a web view title equal to this page's title before it checks the loaded
// page.
const char PAGE[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>设备管理</title>
<style>body{font-family:sans-serif;margin:0}header{background:#1a4fa8;color:#fff;padding:12px 20px;
font-size:20px}table{margin:20px;border-collapse:collapse}td{border:1px solid #ccc;padding:6px 14px}
</style></head><body><header>设备管理 — 预览</header><table>
<tr><td>局域网地址</td><td>192.168.1.1</td></tr><tr><td>网页端口</td><td>80</td></tr>
<tr><td>固件版本</td><td>1.0.0</td></tr></table></body></html>
)";
}  // namespace

DemoWebServer::DemoWebServer(const QString& password)
    : m_expected("Basic " + (QStringLiteral("admin:") + password).toUtf8().toBase64()) {
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { on_connection(); });
}

bool DemoWebServer::listen() {
    // Port 0 lets the system pick a free port; port() reports it afterwards.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

uint16_t DemoWebServer::port() const {
    return m_server.serverPort();
}

void DemoWebServer::on_connection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // The property carries a partial head from one readyRead to the next, because a
            // request can arrive in several pieces.
            QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
            if (buffer.size() > MAX_HEAD) {
                socket->abort();
                return;
            }
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                socket->setProperty("buffer", buffer);
                return;
            }
            socket->write(answer(buffer.left(end)));
            socket->disconnectFromHost();
        });
    }
}

QByteArray DemoWebServer::answer(const QByteArray& head) {
    bool authorized = false;
    // Header names are compared case-insensitively. If several Authorization lines appear, the
    // last one decides.
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        const int colon = trimmed.indexOf(':');
        if (colon > 0 && trimmed.left(colon).toLower() == "authorization") {
            authorized = trimmed.mid(colon + 1).trimmed() == m_expected;
        }
    }
    if (!authorized) {
        ++m_refused;
        const QByteArray body = "<html><body>401</body></html>";
        // The WWW-Authenticate header tells a browser to ask for credentials and retry.
        return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"device\"\r\n"
               "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    ++m_authorized;
    const QByteArray body(PAGE);
    // Content-Length counts bytes, and the page's multibyte UTF-8 characters count as several
    // each.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}
