// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// tessaly-report --free-space: the free space of each PATH's volume as pieces by size.

#include <string>
#include <vector>

#include "cli/output.h"
#include "engine/free_space.h"

namespace tessaly::cli {

// Writes the picture of each path's volume in the format asked for (CSV as text); paths whose
// map cannot be read are named on standard error. Returns 0, or 1 when one could not be read.
int WriteFreeSpace(Output& out, Format format, Units units, const std::vector<std::string>& paths);

// Why a volume's free-space map could not be read, in words.
[[nodiscard]] std::string FreeSpaceError(int error);

}  // namespace tessaly::cli
