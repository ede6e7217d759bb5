// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The words for what an analysis could not read, which every front end shows.

#include <string>

#include "engine/unreadable.h"
#include "text/keyed_text.h"

namespace tessaly {

// "permission denied", "vanished during the analysis", "I/O error: ...", "on another mount", ...;
// lookup gives them in the user's language.
[[nodiscard]] std::string UnreadableText(const UnreadableEntry& entry, const TextLookup& lookup = {});

}  // namespace tessaly
