// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/defrag_names.h"

#include <cstdint>

namespace tessaly {

using platform::DefragStatus;

namespace {
// Translates defragmentation statuses to names and back. The constant is shared by the dry-run
// overload, which writes it, and by DefragStatusFromName, which reads it, so the two can't drift
// apart. Reading has no table of its own: it asks DefragStatusName for the name of each status in
// turn and compares, so a name added to the switch can be read back at once.
constexpr const char* kWouldDefragment = "would-defragment";
}  // namespace

const char* DefragStatusName(DefragStatus status) {
    // No default: a new status is a warning here until it has a name.
    switch (status) {
        case DefragStatus::Done:
            return "done";
        case DefragStatus::Folder:
            return "folder";
        case DefragStatus::NoInterface:
            return "no-interface";
        case DefragStatus::NoVolume:
            return "no-volume";
        case DefragStatus::ReadOnlyMount:
            return "read-only-mount";
        case DefragStatus::ReadOnlySnapshot:
            return "read-only-snapshot";
        case DefragStatus::NoWritePermission:
            return "no-write-permission";
        case DefragStatus::Immutable:
            return "immutable";
        case DefragStatus::NeedsPrivilege:
            return "needs-privilege";
        case DefragStatus::NotEnoughSpace:
            return "not-enough-space";
        case DefragStatus::NoContiguousSpace:
            return "no-contiguous-space";
        case DefragStatus::Compressed:
            return "compressed";
        case DefragStatus::InUse:
            return "in-use";
        case DefragStatus::SharedExtents:
            return "shared-extents";
        case DefragStatus::SharedExtentsKept:
            return "shared-extents-kept";
        case DefragStatus::NotMovable:
            return "not-movable";
        case DefragStatus::NotRegular:
            return "not-regular";
        case DefragStatus::Vanished:
            return "vanished";
        case DefragStatus::NoLongerFragmented:
            return "no-longer-fragmented";
        case DefragStatus::Cancelled:
            return "cancelled";
        case DefragStatus::Refused:
            return "refused";
        case DefragStatus::MorePieces:
            return "more-pieces";
        case DefragStatus::NotPowerCutSafe:
            return "not-power-cut-safe";
        case DefragStatus::OpenForWriting:
            return "open-for-writing";
        case DefragStatus::TimeLimit:
            return "time-limit";
        case DefragStatus::ExtentsAtTarget:
            return "extents-at-target";
        case DefragStatus::Failed:
            break;
    }
    // Failed ends here, and so does a value without a case.
    return "failed";
}

// Only Done changes in a dry run; the other statuses keep their usual names, since they tell why a
// file would not be moved.
const char* DefragStatusName(DefragStatus status, bool dryRun) {
    return dryRun && status == DefragStatus::Done ? kWouldDefragment : DefragStatusName(status);
}

// Writes status only when it returns true; on an unknown name the caller's value stays as it was.
bool DefragStatusFromName(std::string_view name, DefragStatus& status) {
    // Checked apart because the plain DefragStatusName never gives this name. It maps to Done just
    // as "done" does, so the result no longer tells a dry run from a real one.
    if (name == kWouldDefragment) {
        status = DefragStatus::Done;
        return true;
    }
    // Counts from 0 up to Failed, so Failed must stay the last status: one declared after it would
    // never be found. The first match wins, so a status before Failed that has no case would be
    // named "failed" and be returned for that text in place of Failed.
    for (int value = 0; value <= static_cast<int>(DefragStatus::Failed); ++value) {
        const auto candidate = static_cast<DefragStatus>(value);
        if (name == DefragStatusName(candidate)) {
            status = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace tessaly
