// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A walk's records as the history keeps them.

#include <span>
#include <vector>

#include "engine/records.h"
#include "history/store.h"

namespace tessaly::history {

// The record of a fragmented entry, with its runs where keepRuns.
[[nodiscard]] SavedEntry SavedOf(const FileRecord& record, bool keepRuns);
// The read failures among entries (another mount is none), appended to out.
void AppendUnreadable(std::span<const UnreadableEntry> entries, std::vector<SavedUnreadable>& out);

}  // namespace tessaly::history
