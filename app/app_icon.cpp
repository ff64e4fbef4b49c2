/*
 * Renders the icon at seven pixel sizes from one vector drawing and puts them all in a QIcon, so
 * the platform can pick the nearest size instead of scaling one bitmap.
 */
#include "app/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Two devices joined by a link on a blue tile, drawn on a 64 x 64 grid.
QPixmap draw_icon(int size) {
    QPixmap pixmap(size, size);
    // A transparent fill keeps the corners outside the rounded tile see-through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling by size / 64 lets every coordinate below stay on the 64 grid; at size 16 each grid
    // unit is a quarter pixel.
    p.scale(size / 64.0, size / 64.0);

    QLinearGradient tile(0, 4, 0, 60);
    tile.setColorAt(0, QColor(0x2f, 0x80, 0xed));
    tile.setColorAt(1, QColor(0x1a, 0x4f, 0xa8));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 12, 12);

    QPen link(Qt::white, 4, Qt::DashLine, Qt::RoundCap);
    link.setDashPattern({1.5, 1.5});
    p.setPen(link);
    p.drawLine(QPointF(21, 43), QPointF(43, 21));

    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(10, 36, 20, 14), 3, 3);  // the administrator's end
    p.drawRoundedRect(QRectF(34, 14, 20, 14), 3, 3);  // the device
    p.setBrush(QColor(0x2f, 0x80, 0xed));
    p.drawEllipse(QPointF(15, 43), 2, 2);
    p.drawEllipse(QPointF(39, 21), 2, 2);
    return pixmap;
}

}  // namespace

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(draw_icon(size));
    return icon;
}
