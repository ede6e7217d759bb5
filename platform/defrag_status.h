// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What happened to one file given to defragmentation: moved (Done), or why it was left as it was.
// The platform answers with it and the engine's summary counts it; each value has one text
// (DefragStatusText in text/defrag_texts.h).

#include <cstdint>

namespace tessaly::platform {

enum class DefragStatus : uint8_t {
    Done,    // defragmented
    Folder,  // folders are not moved by the kernel's interfaces
    NoInterface,
    NoVolume,  // the volume's descriptor is missing
    ReadOnlyMount,
    ReadOnlySnapshot,  // btrfs: the file lies in a read-only subvolume of a writable mount
    NoWritePermission,
    Immutable,          // immutable or append-only attribute
    NeedsPrivilege,     // the interface needs CAP_SYS_ADMIN (f2fs)
    NotEnoughSpace,     // free space smaller than the file
    NoContiguousSpace,  // free space cannot hold it in fewer pieces
    Compressed,         // btrfs keeps compressed data in pieces of at most 128 KiB
    InUse,              // locked, executing, leased, or changed while it was being moved
    SharedExtents,      // reflinked or snapshotted extents; moving them would unshare
    SharedExtentsKept,  // btrfs: the unshared parts were rewritten, the shared ones kept
    NotMovable,         // the file system refuses this file's layout (inline, bigalloc, ...)
    NotRegular,         // not a regular file (any more)
    Vanished,           // gone since the analysis, or a different mount under the name
    NoLongerFragmented,
    Cancelled,        // stopped between two of the kernel's calls; the file is whole
    Refused,          // the kernel refused the move and the file shows no reason; errno kept (0:
                      // a call moved nothing and reported no error)
    MorePieces,       // btrfs, f2fs: the kernel's rewrite left the file in more pieces than before
    NotPowerCutSafe,  // xfs: the only exchange this file system has would not survive a power cut here
    OpenForWriting,   // another process has it open for writing (the kernel refused a read lease)
    TimeLimit,        // stopped at the run's time limit between two of the kernel's calls; whole
    ExtentsAtTarget,  // btrfs: every piece is already at least the target extent size
    Failed,           // another error; errno kept (the last value)
};

}  // namespace tessaly::platform
