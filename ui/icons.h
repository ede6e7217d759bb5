// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The program's icons, by resource number, from the Qt resources (:/icons/<N>-16.png, -32.png).

#include <QIcon>

namespace tessaly::ui {

// Both sizes; a missing image gives a null icon rather than a failure.
QIcon LoadIconResource(int id);
// The 16 x 16 image only.
QIcon LoadSmallIcon(int id);

}  // namespace tessaly::ui
