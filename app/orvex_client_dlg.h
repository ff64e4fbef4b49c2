// The main window (template 102): serial, masked device password, Connect, Disconnect, the
// read-only status line and, below a 40-pixel strip, the device's web pages.
#pragma once

#include <QDialog>
#include <QUrl>
#include <memory>

#include "app/controllers/main_dialog_controller.h"
#include "app/qt_timers.h"

class QLineEdit;
class QPushButton;
class QWebEngineView;

class COrvexClientDlg : public QDialog, public MainDialogView {
  public:
    static constexpr int INPUT_STRIP = 40;  // pixels above the web view
    static constexpr int WIDTH = 1024;
    static constexpr int HEIGHT = 640;

    explicit COrvexClientDlg(MappingApi& mappings);
    ~COrvexClientDlg() override;

    QWebEngineView* browser() const { return m_browser; }
    const MainDialogController& flow() const { return m_flow; }

    // MainDialogView
    std::string serial_text() override;
    std::string password_text() override;
    void show_fields(const std::string& serial, const std::string& password,
                     const std::string& status) override;
    void set_connect_enabled(bool enabled) override;
    void set_disconnect_enabled(bool enabled) override;
    void navigate(const std::string& address) override;
    void message_box(const std::string& text) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void place_browser();

    QtTimers m_timers;
    MainDialogController m_flow;
    QWebEngineView* m_browser;
    QLineEdit* m_serialEdit;
    QLineEdit* m_passwordEdit;
    QLineEdit* m_statusEdit;
    QPushButton* m_connectButton;
    QPushButton* m_disconnectButton;
    QUrl m_address;           // the last device address, for the credentials fallback
    bool m_answered = false;  // the credentials were given once for that address
    bool m_placed = false;    // moved to the top-left corner on the first show
};
