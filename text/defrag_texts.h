// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The words for what defragmentation did, which the desktop and tessaly-defrag both show. The job
// gives statuses and counts only; these are called by a front end when it shows them.

#include <string>

#include "engine/defrag.h"
#include "text/keyed_text.h"

namespace tessaly {

// Each status has one text, which the summary shows.
const char* DefragStatusText(DefragStatus status);

// One file's reason as its own line shows it: the status's text, with the pieces the file system
// left (MorePieces) or the kernel's own words (Refused, Failed).
std::string DefragReasonText(const DefragFileResult& result, const TextLookup& lookup = {},
                             const NumberText& number = {});

// Several lines: counts, fragments before and after, files skipped by reason; lookup gives the
// words in the user's language (English without one), number its way of writing counts.
[[nodiscard]] std::string DefragSummaryText(const DefragSummary& summary, const TextLookup& lookup = {},
                                            const NumberText& number = {});

}  // namespace tessaly
