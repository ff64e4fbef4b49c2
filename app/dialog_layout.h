// Dialog templates are laid out in dialog units: a quarter of the average character width
// across and an eighth of the character height down, both of the dialog's font.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QDialog;
class QWidget;

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    QRect rect(int x, int y, int cx, int cy) const;
    QSize size(int cx, int cy) const;

  private:
    int m_baseX;
    int m_baseY;
};

// The dialogs' font: the system's sans-serif face at the template's point size.
QFont dialog_font(int point_size);

// A modal OK message box with a warning icon, captioned with the program's name.
void message_box(QWidget* parent, const QString& text);
