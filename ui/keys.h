// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Keys that mean the same in every pane.

#include <QKeyEvent>

namespace tessaly::ui {

// The Menu key, or Shift+F10 for keyboards without one: the focused pane's context menu.
inline bool IsContextMenuKey(const QKeyEvent& event) {
    return event.key() == Qt::Key_Menu ||
           (event.key() == Qt::Key_F10 && (event.modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier);
}

}  // namespace tessaly::ui
