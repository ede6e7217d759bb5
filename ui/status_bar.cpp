// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/status_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <QStyle>
#include <QStyleOption>
#include <qdrawutil.h>

namespace tessaly::ui {

namespace {

// One part of the bar as a screen reader sees it: a static text named by what it counts.
class PartAccessible : public QAccessibleInterface {
public:
    PartAccessible(CStatusBar* bar, int part) : m_bar(bar), m_part(part) {}
    // A part is held by number rather than by pointer, because SetParts rebuilds the bar's vector.
    // An interface that outlives a change from three parts to two therefore turns invalid for
    // number 2, and text and rect then return empty values.
    [[nodiscard]] bool isValid() const override { return m_bar && m_part < m_bar->PartCount(); }
    // A part is no QObject, so Qt cannot find its interface through one;
    // StatusBarAccessible::child registers it by hand instead.
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override { return m_bar ? m_bar->window()->windowHandle() : nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_bar); }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QString text = m_bar->PartText(m_part).trimmed();
        // With the name "Total files" and the text " 12 " a reader gets "Total files" as name and
        // "12" as value. A part without a name is called by its text, so it is not left nameless.
        if (t == QAccessible::Name) return m_bar->PartName(m_part).isEmpty() ? text : m_bar->PartName(m_part);
        if (t == QAccessible::Value || t == QAccessible::Description) return text;
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    [[nodiscard]] QRect rect() const override {
        if (!isValid()) return {};
        const QRect box = m_bar->PartRect(m_part);
        return {m_bar->mapToGlobal(box.topLeft()), box.size()};
    }
    [[nodiscard]] QAccessible::Role role() const override { return QAccessible::StaticText; }
    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !m_bar || !m_bar->isVisible();
        return state;
    }

private:
    // Becomes null when the bar is destroyed, which isValid, window and state test before they use
    // it.
    QPointer<CStatusBar> m_bar;
    int m_part;
};

// The bar with one child per part, as the bar draws them.
class StatusBarAccessible : public QAccessibleWidget {
public:
    explicit StatusBarAccessible(CStatusBar* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}
    // Registered interfaces belong to Qt's accessibility cache, so they are given back by id and
    // not deleted directly.
    ~StatusBarAccessible() override {
        for (const QAccessible::Id id : m_parts) QAccessible::deleteAccessibleInterface(id);
    }
    [[nodiscard]] int childCount() const override { return Bar()->PartCount(); }
    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Fills every position up to index, so that a position in m_parts is also the part's
        // number: child(2) on an empty list makes 0, 1 and 2. The size is read before the push,
        // which gives the new interface its own position.
        while (static_cast<int>(m_parts.size()) <= index) {
            m_parts.push_back(
                QAccessible::registerAccessibleInterface(new PartAccessible(Bar(), static_cast<int>(m_parts.size()))));
        }
        return QAccessible::accessibleInterface(m_parts[static_cast<size_t>(index)]);
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* part) const override {
        // Stops at the bar's current count too, as m_parts does not shrink when SetParts leaves
        // fewer parts.
        for (size_t i = 0; i < m_parts.size() && static_cast<int>(i) < childCount(); ++i) {
            if (QAccessible::accessibleInterface(m_parts[i]) == part) return static_cast<int>(i);
        }
        return -1;
    }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return CStatusBar::tr("Status bar");
        return QAccessibleWidget::text(t);
    }

private:
    [[nodiscard]] CStatusBar* Bar() const { return static_cast<CStatusBar*>(widget()); }
    mutable std::vector<QAccessible::Id> m_parts;  // made as they are first asked for
};

// Qt offers the factory objects of other classes as well; null leaves those to the other
// factories.
QAccessibleInterface* StatusBarFactory(const QString&, QObject* object) {
    auto* bar = qobject_cast<CStatusBar*>(object);
    return bar ? new StatusBarAccessible(bar) : nullptr;
}

}  // namespace

CStatusBar::CStatusBar(QWidget* parent) : QStatusBar(parent) {
    // The static's initialiser runs once per process, so further bars do not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(StatusBarFactory);
        return true;
    }();
    (void)installed;
    // Leaves room for the text line inside the panel: a font 16 pixels high gives a bar of at
    // least 24, and PartRect then makes the box 21 high.
    setMinimumHeight(fontMetrics().height() + 8);
}

// Names are emptied along with the texts, so SetName has to follow this call, not precede it.
void CStatusBar::SetParts(const std::vector<int>& rightEdges) {
    m_parts.clear();
    for (int edge : rightEdges) m_parts.push_back({edge, QString(), QString()});
    update();
}

void CStatusBar::SetText(int part, const QString& text) {
    if (part < 0 || part >= PartCount()) return;
    m_parts[static_cast<size_t>(part)].text = text;
    update();
    // The event is built only while accessibility is in use; otherwise a new text costs just a
    // repaint.
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void CStatusBar::SetName(int part, const QString& name) {
    if (part >= 0 && part < PartCount()) m_parts[static_cast<size_t>(part)].name = name;
}

QString CStatusBar::PartName(int part) const {
    return part >= 0 && part < PartCount() ? m_parts[static_cast<size_t>(part)].name : QString();
}

// Walks from the left because each part starts where the one before it really ended. A number out
// of range matches no step and gives an empty rectangle.
QRect CStatusBar::PartRect(int part) const {
    // As paintEvent lays the parts out.
    int left = 0;
    for (int i = 0; i < PartCount(); ++i) {
        const Part& at = m_parts[static_cast<size_t>(i)];
        int right = at.rightEdge < 0 ? width() - 1 : at.rightEdge;
        // The text may push the edge right, and the parts after it move along. With edge 100 and a
        // text 120 wide at left 0, right becomes 128 and the box 126 wide; the next part starts at
        // 128.
        right = std::max(right, left + fontMetrics().horizontalAdvance(at.text) + 8);
        if (i == part) return {left, 2, right - left - 2, height() - 3};
        left = right;
    }
    return {};
}

// The edge as given to SetParts, possibly -1, not the one PartRect works out; 0 for a number out
// of range.
int CStatusBar::PartRightEdge(int part) const {
    return part >= 0 && part < PartCount() ? m_parts[static_cast<size_t>(part)].rightEdge : 0;
}

QString CStatusBar::PartText(int part) const {
    return part >= 0 && part < PartCount() ? m_parts[static_cast<size_t>(part)].text : QString();
}

void CStatusBar::paintEvent(QPaintEvent*) {
    // Drawn here rather than by QStatusBar, which would also draw its temporary messages.
    QPainter painter(this);
    for (int i = 0; i < PartCount(); ++i) {
        // A part too narrow for its text in this font grows, so that no count is hidden.
        const QRect box = PartRect(i);
        qDrawShadePanel(&painter, box, palette(), true, 1);
        painter.setPen(palette().color(QPalette::WindowText));
        // The 2 pixels taken off each side still fit the text, since PartRect adds 8 to its width
        // and gives up only 2 as the gap between parts.
        painter.drawText(box.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         m_parts[static_cast<size_t>(i)].text);
    }
}

}  // namespace tessaly::ui
