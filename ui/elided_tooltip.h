// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Tooltips: the full text of a cell that its column cuts short, and a widget's text for the
// place under the pointer.

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

namespace tessaly::ui {

// For a view's viewport ToolTip event: shows the cell's whole text when it does not fit the part
// of the cell that can be seen, hides any tooltip otherwise. True: the event is handled.
inline bool ShowElidedText(QAbstractItemView& view, QHelpEvent& event) {
    const QModelIndex index = view.indexAt(event.pos());
    const QString text = index.isValid() ? index.data(Qt::DisplayRole).toString() : QString();
    const QRect cell = view.visualRect(index);
    const int visible = std::min(cell.right(), view.viewport()->width() - 1) - cell.left() + 1;
    const bool hasIcon = !index.data(Qt::DecorationRole).isNull();
    // The style's margins around the text and beside the icon, as the item delegate leaves them.
    const int needed = view.fontMetrics().horizontalAdvance(text) + (hasIcon ? view.iconSize().width() + 4 : 0) + 8;
    if (text.isEmpty() || needed <= visible) {
        QToolTip::hideText();
        event.ignore();
        return true;
    }
    QToolTip::showText(event.globalPos(), text, view.viewport(), cell);
    return true;
}

// For a widget's ToolTip event: shows text at the pointer, or hides any tooltip where there is
// none to show (the event then left to the widgets below). True: the event is handled.
inline bool ShowToolTip(QWidget& widget, QHelpEvent& event, const QString& text) {
    if (text.isEmpty()) {
        QToolTip::hideText();
        event.ignore();
    } else {
        QToolTip::showText(event.globalPos(), text, &widget);
    }
    return true;
}

}  // namespace tessaly::ui
