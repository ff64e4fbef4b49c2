/*
 * Converts template coordinates in dialog units to pixels from a font's metrics, and supplies the
 * shared dialog font and warning box.
 */
#include "app/dialog_layout.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QMessageBox>

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The alphabet's advance covers 52 letters, so width / 26 is twice the average width; adding
    // one and halving rounds it. For width 364, (14 + 1) / 2 = 7.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
}

QRect DialogUnits::rect(int x, int y, int cx, int cy) const {
    return QRect(QPoint(x * m_baseX / 4, y * m_baseY / 8), size(cx, cy));
}

QSize DialogUnits::size(int cx, int cy) const {
    return QSize(cx * m_baseX / 4, cy * m_baseY / 8);
}

QFont dialog_font(int point_size) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(point_size);
    return font;
}

void message_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok, parent);
    box.exec();
}
