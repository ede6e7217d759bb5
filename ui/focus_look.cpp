// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/focus_look.h"

#include <QAccessible>
#include <QEvent>
#include <QFocusEvent>

namespace tessaly::ui {

namespace {

class FocusLook : public QObject {
public:
    explicit FocusLook(QAbstractItemView& view) : QObject(&view), m_view(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &m_view) return false;
        if (event->type() == QEvent::FocusIn) {
            // The palette the view inherits: its own colours, whatever the theme is by now.
            m_view.setPalette(QPalette());
        } else if (event->type() == QEvent::FocusOut &&
                   static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            // A context menu of the view's own leaves its selection as the menu's subject.
            QPalette quiet = m_view.palette();
            for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                quiet.setColor(group, QPalette::Highlight, UnfocusedHighlight(quiet));
                quiet.setColor(group, QPalette::HighlightedText, quiet.color(QPalette::Active, QPalette::Text));
            }
            m_view.setPalette(quiet);
        }
        return false;
    }

private:
    QAbstractItemView& m_view;
};

}  // namespace

QColor UnfocusedHighlight(const QPalette& focused) {
    // Half the highlight over the base: still a selection, plainly not the active one, on a light
    // base as on a dark one.
    const QColor highlight = focused.color(QPalette::Active, QPalette::Highlight);
    const QColor base = focused.color(QPalette::Active, QPalette::Base);
    const auto mix = [](int a, int b) { return (a + b) / 2; };
    return {mix(highlight.red(), base.red()), mix(highlight.green(), base.green()), mix(highlight.blue(), base.blue())};
}

void ShowFocusInSelection(QAbstractItemView& view) {
    auto* look = new FocusLook(view);
    view.installEventFilter(look);
    if (!view.hasFocus()) {
        QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
        look->eventFilter(&view, &out);
    }
}

void ForgetAccessibleInterface(QWidget& view) {
    if (QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(&view)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    }
}

}  // namespace tessaly::ui
