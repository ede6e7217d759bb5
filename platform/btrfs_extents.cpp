// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/btrfs_extents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "platform/btrfs_search.h"

namespace tessaly::platform {

namespace {

// Lists a file's compressed extents by searching its subvolume's tree, and answers lookups from
// that list. Find walks the current batch forward and calls LoadMore when it runs out; LoadMore
// refills it from the tree, starting where the previous search ended. Both only move forward, so
// lookups must ascend. A failed fstat or search is kept in error_ and ends all further loading.
constexpr size_t kSearchBufferBytes = 64 * 1024;
// A compressed extent never holds more than this of the file, so an item that covers a byte
// begins at most this far before it.
constexpr uint64_t kMaxCompressedLength = 128 * 1024;

}  // namespace

bool BtrfsTreeSearchRefused(int folderFd) {
    // Any one item will do, or none (EOVERFLOW): the right is checked before the search, and ext4
    // or xfs answer ENOTTY.
    btrfs::SearchBuffer buffer(512);
    const int error = btrfs::SearchTree(folderFd, 0, {0, 0, 0}, {UINT64_MAX, UINT32_MAX, UINT64_MAX}, buffer, 1,
                                        [](const btrfs_ioctl_search_header&, const unsigned char*) { return false; });
    return error == EPERM || error == EACCES;
}

// Starts early enough to catch an extent that covers fromOffset but begins before it: 200000 gives
// 68928, and anything up to 131072 gives 0.
BtrfsCompressedExtents::BtrfsCompressedExtents(int fd, uint64_t fromOffset)
    : fd_(fd), nextOffset_(fromOffset > kMaxCompressedLength ? fromOffset - kMaxCompressedLength : 0) {}

bool BtrfsCompressedExtents::LoadMore() {
    batch_.clear();
    position_ = 0;
    if (done_ || error_ != 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        error_ = errno;
        return false;
    }
    // One buffer a thread: the object is made for each compressed file.
    thread_local btrfs::SearchBuffer buffer(kSearchBufferBytes);
    btrfs::Key from{st.st_ino, BTRFS_EXTENT_DATA_KEY, nextOffset_};
    const btrfs::Key to{st.st_ino, BTRFS_EXTENT_DATA_KEY, UINT64_MAX};
    const auto keep = [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
        if (header.type != BTRFS_EXTENT_DATA_KEY || header.objectid != st.st_ino) return true;
        if (header.len < sizeof(btrfs_file_extent_item)) return true;  // inline data: no payload of its own
        const auto extent = btrfs::Load<btrfs_file_extent_item>(item);
        if (extent.compression != 0 && extent.type == BTRFS_FILE_EXTENT_REG && extent.disk_bytenr != 0) {
            batch_.push_back({header.offset, extent.num_bytes, extent.disk_bytenr, extent.disk_num_bytes});
        }
        return true;
    };
    while (batch_.empty() && !done_) {
        error_ = btrfs::SearchTreeOnce(fd_, 0, from, to, buffer, UINT32_MAX, keep, done_);
        if (error_ != 0) return false;
    }
    nextOffset_ = from.offset;
    return !batch_.empty();
}

bool BtrfsCompressedExtents::Find(uint64_t logical, uint64_t physical, CompressedExtent& out) {
    for (;;) {
        while (position_ < batch_.size()) {
            const CompressedExtent& e = batch_[position_];
            // position_ stays put here and on a match, so later lookups can still use this extent.
            if (e.fileOffset > logical) return false;
            if (logical < e.fileOffset + e.length) {
                if (e.diskStart != physical) return false;  // the file changed under us
                out = e;
                return true;
            }
            ++position_;
        }
        if (!LoadMore()) return false;
    }
}

}  // namespace tessaly::platform
