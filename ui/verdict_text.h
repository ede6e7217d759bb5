// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The desktop's words for an assessment: whether mending a file is worth it, in a sentence.

#include <QString>

#include "engine/verdict.h"

namespace tessaly::ui {

// "Worth defragmenting: its pieces cost 1.2 s more on each whole read (3.4 times slower)." and,
// where it applies, why it is held back and what keeps it whole.
[[nodiscard]] QString VerdictSentence(const Assessment& assessment);
// "1.2 s", "35 ms", "40 µs".
[[nodiscard]] QString ReadTimeText(double seconds);

}  // namespace tessaly::ui
