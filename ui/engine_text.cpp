// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/engine_text.h"

#include <QCoreApplication>

namespace tessaly::ui {

// The context under which the translation tools file the texts marked in the engine.
QString EngineText(const char* english) { return QCoreApplication::translate("tessaly", english); }

TextLookup EngineTextLookup() {
    return [](const char* english) { return EngineText(english).toStdString(); };
}

}  // namespace tessaly::ui
