// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The engine's keyed texts (engine/keyed_text.h) in the user's language.

#include <QString>

#include "engine/keyed_text.h"

namespace tessaly::ui {

[[nodiscard]] QString EngineText(const char* english);
// For the engine's functions that compose texts of keyed parts.
[[nodiscard]] TextLookup EngineTextLookup();

}  // namespace tessaly::ui
