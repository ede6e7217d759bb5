// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The answers' stable names for machine output: JSON, CSV and Prometheus write them, lower case,
// words joined by "-", the same in every language.

#include "engine/advice.h"
#include "engine/verdict.h"

namespace tessaly {

// "worth-it", "marginal", "not-worth-it": JSON's and the command line's names.
[[nodiscard]] const char* VerdictName(Verdict verdict);

// "no-avoidable-pieces", "extra-read-time", ...: JSON's names.
[[nodiscard]] const char* ReasonName(Reason reason);

// "vm-image", "database", "journal", "download"; "ordinary".
[[nodiscard]] const char* FileNatureName(FileNature nature);

// "no-copy-on-write-folder", "preallocate"; "none".
[[nodiscard]] const char* AdviceName(Advice advice);

}  // namespace tessaly
