// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Entries of a folder: listing, opening for the extent query, and the few attributes that a
// record of a fragmented entry needs. Nothing here writes to a file system.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/extent_source.h"
#include "platform/open_beneath.h"

namespace tessaly::platform {

// Microseconds: nanoseconds in 64 bits end in 2262, and ext4, xfs and btrfs keep later times.
using FileTime = std::chrono::sys_time<std::chrono::microseconds>;

enum class EntryType : uint8_t { File, Folder, Other };  // Other: links, FIFOs, sockets, devices

struct DirEntry {
    std::string_view name;  // valid until the next call of Next
    EntryType type;
    uint64_t inode = 0;  // as the listing gives it
};

struct EntryAttributes;

// The entries of an open folder, read with getdents64 straight into a buffer of its own: no DIR
// stream and no stat of the folder. The descriptor stays the caller's; "." and ".." are left out
// and only an entry of unknown type is stat'ed.
class EntryReader {
public:
    explicit EntryReader(int folderFd);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    bool Next(DirEntry& entry);
    [[nodiscard]] int error() const { return error_; }  // why the listing stopped early; 0 at its end

private:
    int fd_;
    char* buffer_;
    long size_ = 0;
    long offset_ = 0;
    int error_ = 0;
    bool end_ = false;
};

// Opens the folder name of an open folder for listing: the name itself only, no symbolic link
// followed, no mount crossed (EXDEV), never a file (ENOTDIR). O_NOATIME while the kernel allows
// it, as for entries. -1 with errno on failure. With passOnly the folder is opened only to reach
// what lies below it (O_PATH): that needs no right to read it, so a folder below one that may
// be entered but not listed (mode 0711) is reached as the kernel lets a path reach it.
int OpenFolderAt(int parentFd, const char* name, bool& tryNoAtime, bool passOnly = false);
// Opens the folder at path below topFd (names joined by "/", no "/" at either end) as
// OpenFolderAt opens one name: through openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_XDEV, so no link on the way is followed and no mount crossed. Any depth: a path of
// PATH_MAX bytes or more is passed in pieces.
int OpenFolderBeneath(int topFd, const std::string& path, bool& tryNoAtime);
// A folder named by a full path that the caller trusts (a volume's mount point).
int OpenFolderPath(const std::string& path, bool& tryNoAtime, bool passOnly = false);

// What the listing of a folder's parent cannot tell about it.
struct FolderAttributes {
    bool isFolder = false;  // false for a link or a file put in its place
    uint64_t linkCount = 0;
    uint64_t allocatedBytes = UINT64_MAX;  // unknown counts as "many"
    MountId mount;
};
bool StatFolderAt(int dirFd, const char* name, FolderAttributes& attributes);

// A walk keeps a descriptor for each folder whose subfolders are still to be opened: the soft
// limit of open files goes up to the hard one, once.
void RaiseOpenFileLimit();

// Opens a regular file or a folder read-only for the extent query: never follows a link, never
// blocks, never becomes a controlling terminal, never crosses into another mount below dirFd
// (EXDEV). Without O_NOATIME: neither the open nor the map reads data or changes the access time,
// and the flag would cost a refused open in each folder of another user's files.
// A file is opened only if it is a regular file (OpenRegularAt): anything else in its place fails
// with EFTYPE, unopened.
FileHandle OpenEntryAt(int dirFd, const char* name, EntryType type, uint32_t clusterSize);
FileHandle OpenEntry(const std::string& path);
void CloseEntry(FileHandle& file);

// The allocation unit of the file system that fd lives on (FIGETBSZ); 0 when unknown.
uint32_t ClusterSizeOf(int fd);

// A folder's link count; 0 when it cannot be read.
uint64_t FolderLinkCount(const std::string& folderPath);

// The first VCN after the file's last byte; -1 when it cannot be read. Where the handle does not
// know the size and attributes is given, the one stat that finds it fills them in (their type
// stays Other when it fails), so that a caller that needs them anyway does not stat twice.
int64_t FileEndVcn(const FileHandle& file, EntryAttributes* attributes = nullptr);

struct EntryAttributes {
    uint64_t size = 0;
    uint64_t allocatedBytes = 0;        // blocks allocated, delayed allocation included (st_blocks * 512)
    EntryType type = EntryType::Other;  // what the entry is now, whatever its listing said
    FileTime modified{};
    FileTime accessed{};
    FileTime created{};
    bool hasCreated = false;  // not every file system records a birth time
    MountId mount;
    uint64_t inode = 0;
};
bool StatEntryAt(int dirFd, const char* name, EntryAttributes& attributes);
// The same of an entry already open.
bool StatOpenedEntry(int fd, EntryAttributes& attributes);

// Local time in the user's locale's date and time format, with seconds; empty when the time
// cannot be represented. The text is the thread's own, valid until its next call.
const std::string& LocalTimeText(FileTime time);

}  // namespace tessaly::platform
