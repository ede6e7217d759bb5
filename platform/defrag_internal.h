// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the per-file-system parts of DefragFile share: the extent read its checks use, and the
// shape of each part's errno table.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/defrag_status.h"

namespace tessaly::platform::detail {

struct RawExtent {
    uint64_t logical;
    uint64_t length;
    uint32_t flags;  // FIEMAP_EXTENT_*
};

// The file's FIEMAP records from offset 0 to the end; sync asks the kernel to flush first.
// False with errno when the kernel refuses.
bool ReadFiemap(int fd, bool sync, std::vector<RawExtent>& out);
bool AnyExtentFlagged(int fd, uint32_t flag);

struct ByteRange {
    uint64_t offset;
    uint64_t length;
    bool operator==(const ByteRange&) const = default;
};

// The block-aligned ranges of [from, to) that the extents cover, adjacent ones joined.
std::vector<ByteRange> DataRanges(const std::vector<RawExtent>& extents, uint64_t blockSize, uint64_t from,
                                  uint64_t to);

// What a writer changes in a file: its size, its times and which ranges hold data. Where the data
// lie is left out, since every move that succeeds changes that.
struct FileLook {
    int64_t size = 0;
    timespec mtime{};
    timespec ctime{};
    std::vector<ByteRange> data;  // within [0, size rounded up to a block)
};
bool SameLook(const FileLook& a, const FileLook& b);
// fd's look now, its data ranges within [0, end); false when the kernel does not answer.
bool LookAt(int fd, uint64_t blockSize, uint64_t end, FileLook& look);

// What a second look at a file found after a move that failed or finished nothing.
struct SecondLook {
    bool changed = false;          // it differs from the first look
    bool attributesKnown = false;  // FS_IOC_GETFLAGS answered
    unsigned attributes = 0;       // FS_*_FL
};
// The file's attributes (FS_IOC_GETFLAGS); false when the file system keeps none.
bool ReadAttributes(int fd, unsigned& attributes);
// fd looked at again and compared with before, with its attributes.
SecondLook LookAgain(int fd, const FileLook& before, uint64_t blockSize);
// Why such a move left the file: byErrno is what the file system's table says of error (0: the
// call moved nothing and reported no error). A file that changed is in use, whatever the kernel
// answered; EPERM means immutable or append-only only when the attributes say so, else it is the
// kernel's refusal, as is a call that moved nothing in a file that did not change.
DefragStatus NameRefusal(DefragStatus byErrno, int error, const SecondLook& look);

// One atomic kernel call over [offset, offset + length): 0 or an errno; `done` gets the bytes it
// finished, which may be fewer than asked even when it fails.
using PieceCall = std::function<int(uint64_t offset, uint64_t length, uint64_t& done)>;
struct PieceOutcome {
    int error = 0;         // of the call that stopped the work
    uint64_t done = 0;     // bytes finished over all ranges
    bool stopped = false;  // progress said stop
    bool stalled = false;  // a call finished nothing and reported no error
};
// Works through the ranges in pieces of whole units, from 1 MiB, each sized so that one call
// takes 10-40 ms (at most maxPiece bytes), asking progress between any two calls. EINTR is asked again
// at once, EBUSY up to five times after 20 ms; a call that finishes nothing and says no error
// ends the work there (stalled) rather than spin.
PieceOutcome RunInPieces(const std::vector<ByteRange>& ranges, uint64_t unit, uint64_t maxPiece, const PieceCall& call,
                         const std::function<bool(uint64_t, uint64_t)>& progress);

// How one file system's refusals read: the errno of a call, and the status it means there.
struct ErrnoStatus {
    int error;
    DefragStatus status;
};
template <size_t N>
DefragStatus StatusOfErrno(const ErrnoStatus (&table)[N], int error) {
    for (const ErrnoStatus& entry : table) {
        if (entry.error == error) return entry.status;
    }
    return DefragStatus::Failed;
}

}  // namespace tessaly::platform::detail
