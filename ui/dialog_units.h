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
    [[nodiscard]] int X(int units) const { return units * m_charWidth / 4; }
    [[nodiscard]] int Y(int units) const { return units * m_charHeight / 8; }
    [[nodiscard]] QRect Rect(int x, int y, int width, int height) const {
        return {X(x), Y(y), X(width), Y(height)};
    }
    [[nodiscard]] QSize Size(int width, int height) const { return {X(width), Y(height)}; }
    [[nodiscard]] int CharWidth() const { return m_charWidth; }
    [[nodiscard]] int CharHeight() const { return m_charHeight; }

private:
    int m_charWidth;
    int m_charHeight;
};

}  // namespace tessaly::ui
