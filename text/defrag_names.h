// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A stable name for each defragmentation status, for machine output: tessaly-defrag's JSON
// writes it, and the desktop reads it back from that JSON.

#include <string_view>

#include "platform/defrag_status.h"

namespace tessaly {

// "done", "no-write-permission", ...: lower case, words joined by "-".
const char* DefragStatusName(platform::DefragStatus status);
// The same, in a dry run's words: "would-defragment" for a file that would be moved.
const char* DefragStatusName(platform::DefragStatus status, bool dryRun);
// The status of a name either DefragStatusName gives; false for any other text.
bool DefragStatusFromName(std::string_view name, platform::DefragStatus& status);

}  // namespace tessaly
