// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/filesystems.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include "platform/extent_source.h"

namespace tessaly::platform {

namespace {

using enum FileSystemKind;
using enum DefragMethod;
constexpr auto kYes = FolderMaps::Yes;
constexpr auto kNo = FolderMaps::No;
constexpr auto kAsk = FolderMaps::Ask;
constexpr uint32_t kNtfs3Magic = 0x7366746E;  // not in the UAPI headers of Debian 12

// Rows that share a magic follow the one whose name statfs's magic gives: ext2 and ext3 are
// mounted by the ext4 driver, fuseblk is fuse on a block device. The folder maps were measured on
// ext2/3/4, xfs, btrfs, erofs, squashfs, tmpfs and FUSE, and read in the kernel's source for
// vfat, exfat, f2fs and ntfs3; the link-count and map-cost rules were measured on ext4, xfs and
// btrfs, and are left off elsewhere.
constexpr FileSystem kFileSystems[] = {
    // name, magic, kind, defrag, folder maps, links count subfolders, maps cost little, tests' mkfs
    {"ext4", EXT4_SUPER_MAGIC, Disk, Ext4MoveExtents, kYes, true, true, "-q -F"},
    {"ext3", EXT4_SUPER_MAGIC, Disk, Ext4MoveExtents, kYes, true, true, "-q -F"},
    {"ext2", EXT4_SUPER_MAGIC, Disk, Ext4MoveExtents, kYes, true, true, "-q -F"},
    {"xfs", XFS_SUPER_MAGIC, Disk, XfsExchange, kYes, true, true, "-q -f"},
    {"btrfs", BTRFS_SUPER_MAGIC, Disk, BtrfsDefragRange, kNo, false, false, "-q -f"},
    {"f2fs", F2FS_SUPER_MAGIC, Disk, F2fsDefragment, kYes},
    {"vfat", MSDOS_SUPER_MAGIC, Disk, None, kNo},
    {"msdos", MSDOS_SUPER_MAGIC, Disk, None, kNo},
    {"exfat", EXFAT_SUPER_MAGIC, Disk, None, kNo},
    {"ntfs3", kNtfs3Magic, Disk, None, kYes},
    {"fuse", FUSE_SUPER_MAGIC, Other, None, kNo},
    {"fuseblk", FUSE_SUPER_MAGIC, Disk, None, kNo},
    {"ntfs", 0, Disk},
    {"jfs", 0, Disk},
    {"reiserfs", 0, Disk},
    {"nilfs2", 0, Disk},
    {"hfsplus", 0, Disk},
    {"bcachefs", 0, Disk},
    {"squashfs", 0, Image, None, kNo},
    {"erofs", 0, Image, None, kYes},
    {"iso9660", 0, Image},
    {"udf", 0, Image},
    {"cramfs", 0, Image},
    {"romfs", 0, Image},
    {"tmpfs", TMPFS_MAGIC, Memory, None, kNo},
    {"ramfs", 0, Memory},
    {"nfs", 0, Network},
    {"nfs4", 0, Network},
    {"cifs", 0, Network},
    {"smb3", 0, Network},
    {"smbfs", 0, Network},
    {"ceph", 0, Network},
    {"9p", 0, Network},
    {"afs", 0, Network},
    {"glusterfs", 0, Network},
    {"sshfs", 0, Network},
};

}  // namespace

std::span<const FileSystem> FileSystems() { return kFileSystems; }

const FileSystem* FileSystemOf(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return nullptr;
    return FileSystemWithMagic(static_cast<uint32_t>(info.f_type));
}

const FileSystem* FileSystemWithMagic(uint32_t magic) {
    for (const FileSystem& fs : kFileSystems) {
        if (fs.magic != 0 && fs.magic == magic) return &fs;
    }
    return nullptr;
}

const FileSystem* FileSystemNamed(std::string_view name) {
    for (const FileSystem& fs : kFileSystems) {
        if (name == fs.name) return &fs;
    }
    return nullptr;
}

bool FoldersMapped(int fd) {
    const FileSystem* fs = FileSystemOf(fd);
    if (fs && fs->folderMaps != FolderMaps::Ask) return fs->folderMaps == FolderMaps::Yes;
    return HasExtentMap(fd);
}

}  // namespace tessaly::platform
