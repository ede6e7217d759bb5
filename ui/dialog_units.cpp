#include "ui/dialog_units.h"

#include <QFontMetrics>

namespace tessaly::ui {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the Latin letters, rounded: what dialog units are defined by.
    const int alphabet =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_charWidth = (alphabet / 26 + 1) / 2;
    m_charHeight = metrics.height();
}

}  // namespace tessaly::ui
