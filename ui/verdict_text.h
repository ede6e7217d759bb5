// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The desktop's words for an assessment: whether mending a file is worth it, in a sentence.

#include <QString>
#include <cstdint>

#include "engine/verdict.h"

namespace tessaly::ui {

// "Worth defragmenting: its pieces cost 1.2 s more on each whole read (3.4 times slower)." and,
// where it applies, why it is held back and what keeps it whole.
[[nodiscard]] QString VerdictSentence(const Assessment& assessment);
// "1.2 s", "35 ms", "40 µs".
[[nodiscard]] QString ReadTimeText(double seconds);
// "3.40×", in the locale's digits.
[[nodiscard]] QString SlowdownText(double slowdown);
// "262,144", "12.5": pieces for each GiB.
[[nodiscard]] QString PiecesPerGiBText(double pieces);
// "Worth it", "Marginal", "Not worth it": the list's Verdict column.
[[nodiscard]] QString VerdictWord(Verdict verdict);

// What the assessments of a folder's files add up to.
struct VerdictCounts {
    uint64_t files[3] = {};  // by Verdict
    double extraReadSeconds = 0;
    uint64_t fragmentAgain = 0;  // of a nature that fragments again
    uint64_t byAdvice[3] = {};   // of those, by Advice
    void Add(const Assessment& assessment);
};
// "3 worth defragmenting, 2 marginal, 14 not worth it: their pieces cost 2.4 s more on each
// whole read." and, where some fragment again, "2 files will fragment again: ..." with what
// keeps them whole. Empty for no files.
[[nodiscard]] QString VerdictCountsSentence(const VerdictCounts& counts);

}  // namespace tessaly::ui
