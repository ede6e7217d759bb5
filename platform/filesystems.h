// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the program knows of each file system, one row each: how statfs and the mount table name
// it, what kind of place it is, how its files are defragmented, what its folders tell and cost,
// and what the tests make of it. Everything else asks here (ARCHITECTURE.md, "Adding a file
// system").

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/defrag.h"

namespace tessaly::platform {

enum class FileSystemKind : uint8_t {
    Disk,     // on a block device, where a user's files live
    Image,    // on a block device, read-only media or an image (shown as a CD-ROM)
    Network,  // another machine's
    Memory,   // no device at all: RAM
    Other,    // named by its magic only (fuse, whose kind its mount type tells)
};

// Whether a file system's folders have an extent map (FIEMAP, or xfs's GETBMAPX).
enum class FolderMaps : uint8_t {
    Ask,  // not known here: the volume's root folder is asked
    Yes,
    No,
};

struct FileSystem {
    const char* name;  // as the mount table names it
    uint32_t magic;    // statfs's f_type; 0 where it is not told by it (rows sharing one come after)
    FileSystemKind kind;
    DefragMethod defrag = DefragMethod::None;
    FolderMaps folderMaps = FolderMaps::Ask;
    bool linksCountSubfolders = false;  // a folder's link count is 2 plus its subfolders
    // An open, a map and a close of a file cost little more than two stats of it (measured: on
    // btrfs they cost about seven).
    bool mapsCostLittle = false;
    const char* testMkfs = nullptr;  // the options the tests give mkfs.<name> before their own
};

[[nodiscard]] std::span<const FileSystem> FileSystems();
// The row of the file system fd lives on, by its magic; null when it is none of them.
[[nodiscard]] const FileSystem* FileSystemOf(int fd);
// The row of statfs's f_type; null when it is none of them.
[[nodiscard]] const FileSystem* FileSystemWithMagic(uint32_t magic);
// The row of a mount table's type name; null when it is none of them.
[[nodiscard]] const FileSystem* FileSystemNamed(std::string_view name);

// Whether the folders of the file system fd lives on are analysed: they have an extent map.
[[nodiscard]] bool FoldersMapped(int fd);

}  // namespace tessaly::platform
