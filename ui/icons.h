// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The program's icons, by resource number, drawn from the vector art in the Qt resources
// (:/icons/<N>.svg) at the sizes every scale factor asks for.

#include <QIcon>

namespace tessaly::ui {

// Every size up to the theme's largest; a missing drawing gives a null icon rather than a failure.
QIcon LoadIconResource(int id);
// The sizes a 16-pixel icon takes at scale factors up to 4.
QIcon LoadSmallIcon(int id);

}  // namespace tessaly::ui
