// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Which pane the keys act on, at a glance: a view's selection keeps the highlight colour only
// while the view has the focus, and turns to a quieter one while it has not (the styles draw
// both panes' selections alike, focused or not).

#include <QAbstractItemView>

namespace tessaly::ui {

// From now on, for the view's life.
void ShowFocusInSelection(QAbstractItemView& view);

// The highlight a view without the focus shows, from the palette it has with the focus.
[[nodiscard]] QColor UnfocusedHighlight(const QPalette& focused);

// Drops the accessibility cache's interface of the view, for a destructor that disconnects all of
// its signals, destroyed() among them.
void ForgetAccessibleInterface(QWidget& view);

}  // namespace tessaly::ui
