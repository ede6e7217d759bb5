// SPDX-License-Identifier: GPL-2.0-or-later
// btrfs: BTRFS_IOC_DEFRAG_RANGE, the kernel rewrites the file's data in place.

#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"
#include "platform/defrag_kernel.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kBtrfsErrors[] = {
    {EPERM, DefragStatus::NoWritePermission}, {EACCES, DefragStatus::NoWritePermission},
    {ENOSPC, DefragStatus::NotEnoughSpace},   {ETXTBSY, DefragStatus::InUse},
    {EROFS, DefragStatus::ReadOnlyMount},     {EINVAL, DefragStatus::NotMovable},
    {EOPNOTSUPP, DefragStatus::NotMovable},
};

// btrfs-progs' default: extents below this size are rewritten.
constexpr uint32_t kBtrfsExtentThreshold = 32u << 20;
// btrfs compresses in pieces of at most this much of the file.
constexpr uint64_t kBtrfsMaxCompressed = 128u << 10;
// The most one rewrite call is given; slow calls get less (RunInPieces).
constexpr uint64_t kBtrfsPieceBytes = 256ull << 20;

// The file's ranges below end that share nothing, each running over holes up to the next shared
// extent; shared says whether any extent was shared.
bool UnsharedSpans(int fd, uint64_t end, std::vector<detail::ByteRange>& spans, bool& shared) {
    std::vector<detail::RawExtent> extents;
    if (!detail::ReadFiemap(fd, false, extents)) return false;
    spans.clear();
    shared = false;
    bool open = false;  // the last span may still grow
    for (const detail::RawExtent& e : extents) {
        if (e.logical >= end) break;
        if (e.flags & FIEMAP_EXTENT_SHARED) {
            shared = true;
            open = false;
            continue;
        }
        const uint64_t to = std::min(end, e.logical + e.length);
        if (open) {
            spans.back().length = to - spans.back().offset;
        } else {
            spans.push_back({e.logical, to - e.logical});
            open = true;
        }
    }
    return true;
}

}  // namespace

DefragStatus DefragFile::PlanBtrfs(bool allowUnsharing) {
    const uint64_t bs = std::max<uint32_t>(blockSize_, 1);
    const uint64_t end = (static_cast<uint64_t>(st_.st_size) + bs - 1) / bs * bs;
    std::vector<detail::ByteRange> spans{{0, end}};
    keptShared_ = false;
    ranges_.clear();
    if (!allowUnsharing) {
        // Snapshots and reflinks stay shared: only what shares nothing is rewritten.
        bool shared = false;
        if (!UnsharedSpans(fd_, end, spans, shared)) return Fail(DefragStatus::NotMovable, errno);
        if (!shared) spans = {{0, end}};
        keptShared_ = shared;
        if (spans.empty()) return Fail(DefragStatus::SharedExtentsKept, 0);
    }
    uint64_t rewritten = 0;
    for (const detail::ByteRange& span : spans) {
        rewritten += span.length;
        ranges_.push_back({span.offset, span.length});
    }
    if (rewritten > FreeBytesFor(fd_)) return Fail(DefragStatus::NotEnoughSpace, ENOSPC);
    return DefragStatus::Done;
}

// What the kernel's rewrite would leave as it is, asked without a write: Compressed where every
// extent to rewrite is compressed and at its largest, ExtentsAtTarget where every one is at least
// the target size (the kernel skips such extents; the file's last may be shorter, with nothing
// after it to join); Done otherwise. A compression asked for rewrites every extent.
DefragStatus DefragFile::LeftAsItIs() const {
    std::vector<detail::RawExtent> extents;
    if (rewrite_.compress != 0 || !detail::ReadFiemap(fd_, false, extents) || extents.empty()) {
        return DefragStatus::Done;
    }
    const uint64_t target = rewrite_.targetExtentBytes ? rewrite_.targetExtentBytes : kBtrfsExtentThreshold;
    bool compressedFull = true, atTarget = true;
    for (size_t i = 0; i < extents.size(); ++i) {
        const detail::RawExtent& e = extents[i];
        const bool rewritten = std::any_of(ranges_.begin(), ranges_.end(), [&e](const Range& r) {
            return e.logical < r.offset + r.length && r.offset < e.logical + e.length;
        });
        if (!rewritten) continue;
        const bool last = i + 1 == extents.size();
        if (!(e.flags & FIEMAP_EXTENT_ENCODED) || (e.length < kBtrfsMaxCompressed && !last)) compressedFull = false;
        if (e.length < target && !last) atTarget = false;
    }
    if (compressedFull) return DefragStatus::Compressed;
    if (atTarget) return DefragStatus::ExtentsAtTarget;
    return DefragStatus::Done;
}

DefragStatus DefragFile::CheckBtrfs(bool allowUnsharing) {
    if (const DefragStatus planned = PlanBtrfs(allowUnsharing); planned != DefragStatus::Done) return planned;
    if (const DefragStatus left = LeftAsItIs(); left != DefragStatus::Done) return Fail(left, 0);
    return DefragStatus::Done;
}

DefragStatus DefragFile::CommitBtrfs(bool allowUnsharing, const ByteProgress& progress) {
    if (const DefragStatus planned = PlanBtrfs(allowUnsharing); planned != DefragStatus::Done) return planned;
    // Extents the kernel would skip are said so, not rewritten for nothing.
    if (LeftAsItIs() == DefragStatus::ExtentsAtTarget) return Fail(DefragStatus::ExtentsAtTarget, 0);
    const uint64_t bs = std::max<uint32_t>(blockSize_, 1);
    std::vector<detail::ByteRange> spans;
    for (const Range& r : ranges_) spans.push_back({r.offset, r.length});
    auto rewrite = [&](uint64_t offset, uint64_t length, uint64_t& done) {
        btrfs_ioctl_defrag_range_args args{};
        args.start = offset;
        args.len = length;
        // Without a compression asked, no COMPRESS/NOCOMPRESS flag: compressed extents stay
        // compressed, as the user set them.
        args.flags = BTRFS_DEFRAG_RANGE_START_IO;
        args.extent_thresh = rewrite_.targetExtentBytes ? rewrite_.targetExtentBytes : kBtrfsExtentThreshold;
        if (rewrite_.compress != 0) {
            args.flags |= BTRFS_DEFRAG_RANGE_COMPRESS;
            args.compress_type = rewrite_.compress;  // the low byte: the type of newer headers' union
        }
        const int error = ioctl(fd_, BTRFS_IOC_DEFRAG_RANGE, &args) == 0 ? 0 : errno;
        done = error == 0 ? length : 0;
        return error;
    };
    const detail::PieceOutcome outcome = detail::RunInPieces(spans, bs, PerCall(kBtrfsPieceBytes), rewrite, progress);
    if (outcome.stopped) {
        fsync(fd_);
        return Fail(DefragStatus::Cancelled, 0);
    }
    if (outcome.error != 0) return Fail(detail::StatusOfErrno(kBtrfsErrors, outcome.error), outcome.error);
    // START_IO only starts writeback; the new extents are final once it is on disk.
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
