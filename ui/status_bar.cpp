// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/status_bar.h"

#include <QPainter>
#include <algorithm>
#include <QStyle>
#include <QStyleOption>
#include <qdrawutil.h>

namespace tessaly::ui {

CStatusBar::CStatusBar(QWidget* parent) : QStatusBar(parent) { setMinimumHeight(fontMetrics().height() + 8); }

void CStatusBar::SetParts(const std::vector<int>& rightEdges) {
    m_parts.clear();
    for (int edge : rightEdges) m_parts.push_back({edge, QString()});
    update();
}

void CStatusBar::SetText(int part, const QString& text) {
    if (part < 0 || part >= PartCount()) return;
    m_parts[static_cast<size_t>(part)].text = text;
    update();
}

int CStatusBar::PartRightEdge(int part) const {
    return part >= 0 && part < PartCount() ? m_parts[static_cast<size_t>(part)].rightEdge : 0;
}

QString CStatusBar::PartText(int part) const {
    return part >= 0 && part < PartCount() ? m_parts[static_cast<size_t>(part)].text : QString();
}

void CStatusBar::paintEvent(QPaintEvent*) {
    // Drawn here rather than by QStatusBar, which would also draw its temporary messages.
    QPainter painter(this);
    const int top = 2;
    const int height = this->height() - 3;
    int left = 0;
    for (const Part& part : m_parts) {
        int right = part.rightEdge < 0 ? width() - 1 : part.rightEdge;
        // A part too narrow for its text in this font grows, so that no count is hidden.
        right = std::max(right, left + fontMetrics().horizontalAdvance(part.text) + 8);
        const QRect box(left, top, right - left - 2, height);
        qDrawShadePanel(&painter, box, palette(), true, 1);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(box.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, part.text);
        left = right;
    }
}

}  // namespace tessaly::ui
