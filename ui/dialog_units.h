// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Dialog templates are laid out in dialog units; this converts them with the dialog font's
// metrics, as the templates expect.

#include <QFont>
#include <QRect>
#include <QSize>

namespace tessaly::ui {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    // Templates drawn for a narrower font than this one: the same layout, horizontally wider by
    // the factor that lets every text keep its room.
    [[nodiscard]] DialogUnits Widened(double factor) const;
    [[nodiscard]] int X(int units) const { return static_cast<int>(units * m_charWidth * m_widen / 4); }
    [[nodiscard]] int Y(int units) const { return units * m_charHeight / 8; }
    [[nodiscard]] QRect Rect(int x, int y, int width, int height) const { return {X(x), Y(y), X(width), Y(height)}; }
    [[nodiscard]] QSize Size(int width, int height) const { return {X(width), Y(height)}; }
    [[nodiscard]] int CharWidth() const { return m_charWidth; }
    [[nodiscard]] int CharHeight() const { return m_charHeight; }

private:
    int m_charWidth;
    int m_charHeight;
    double m_widen = 1.0;
};

}  // namespace tessaly::ui
