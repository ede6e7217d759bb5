// SPDX-License-Identifier: GPL-2.0-or-later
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

DialogUnits DialogUnits::Widened(double factor) const {
    DialogUnits wider = *this;
    wider.m_widen = factor > 1.0 ? factor : 1.0;
    return wider;
}

}  // namespace tessaly::ui
