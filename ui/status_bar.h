// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The frame's status bar: parts with fixed right edges, each drawn sunken with its text. It shows
// only what the file list writes; menu prompts and tooltips never reach it.

#include <QStatusBar>
#include <QString>
#include <vector>

namespace tessaly::ui {

class CStatusBar : public QStatusBar {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CStatusBar)
public:
    explicit CStatusBar(QWidget* parent);

    // Right edges in pixels; -1 runs to the bar's end. Texts of the parts are cleared.
    void SetParts(const std::vector<int>& rightEdges);
    void SetText(int part, const QString& text);
    // What a screen reader calls the part ("Total files"); its text is the part's value.
    void SetName(int part, const QString& name);

    [[nodiscard]] int PartCount() const { return static_cast<int>(m_parts.size()); }
    [[nodiscard]] int PartRightEdge(int part) const;
    [[nodiscard]] QString PartText(int part) const;
    [[nodiscard]] QString PartName(int part) const;
    // The part's box, in the bar's coordinates, as it is drawn.
    [[nodiscard]] QRect PartRect(int part) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Part {
        int rightEdge;
        QString text;
        QString name;
    };
    std::vector<Part> m_parts;
};

}  // namespace tessaly::ui
