// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/volumes.h"
#include "platform/entry.h"
#include "text/text.h"

namespace tessaly::cli {

namespace {

// Turns one path argument into a Lookup holding a folder node, a file record or an error. LookUp
// resolves links, checks the type and asks g_volumes for the volume root; a regular file is then
// measured at once, while a folder gets only the nodes that link it to that root. Failures return
// early through two helpers, and Message words them later by the unreadable flag.
Lookup Failed(const std::string& message) {
    Lookup lookup;
    lookup.error = message;
    return lookup;
}

Lookup CannotRead(int error) {
    Lookup lookup;
    lookup.error = std::strerror(error);
    lookup.unreadable = true;
    return lookup;
}

}  // namespace

std::string Lookup::Message(const std::string& argument) const {
    if (unreadable) return "cannot read '" + EscapeForDisplay(argument) + "': " + error;
    return EscapeForDisplay(argument) + ": " + error;
}

Lookup LookUp(const std::string& argument) {
    char* resolved = realpath(argument.c_str(), nullptr);
    if (!resolved) {
        const int error = errno;
        // ENOTDIR arises when a parent component is a regular file, so the path counts as absent
        // and unreadable stays false.
        if (error == ENOENT || error == ENOTDIR) return Failed("does not exist");
        return CannotRead(error);
    }
    std::string real(resolved);
    std::free(resolved);
    struct stat status {};
    if (stat(real.c_str(), &status) != 0) return CannotRead(errno);
    const bool isFolder = S_ISDIR(status.st_mode);
    if (!isFolder && !S_ISREG(status.st_mode)) return Failed("is not a folder or a regular file");

    // The folder or the file is read on the mount that holds it, whichever mount of its disk
    // that is, and the walk below it stays on that mount.
    if (isFolder && real.back() != '/') real += '/';
    FolderNode* root = g_volumes.VolumeRootOf(real);
    if (!root) return Failed("cannot be analysed: it is not on a local disk file system");

    Lookup lookup;
    if (!isFolder) {
        platform::FileHandle file = platform::OpenEntry(real);
        if (!file.valid()) return CannotRead(errno);
        ExtentCounts counts;
        auto record = std::make_unique<FileRecord>();
        QueryOpenedExtents(platform::KernelExtents(), file, counts, record->extents);
        platform::CloseEntry(file);
        platform::EntryAttributes attributes;
        if (!platform::StatEntryAt(AT_FDCWD, real.c_str(), attributes)) return CannotRead(errno);
        record->name = real;  // no folder node: the name is the whole path
        record->Describe(counts, attributes);
        if (record->fragments <= 1) {
            // In one piece: nothing of it is fragmented, whatever the share of one fragment.
            record->fragPercent = 0;
        }
        lookup.file = std::move(record);
        return lookup;
    }

    // O_DIRECTORY makes the open fail if the path has stopped being a folder since the stat.
    const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return CannotRead(errno);
    lookup.blockSize = platform::ClusterSizeOf(fd);
    close(fd);
    if (real == root->GetPath()) {
        lookup.folder = root;
        return lookup;
    }
    FolderNode* parent = root;
    // With root "/mnt/" and real "/mnt/a/b/", start goes 5, 7, 9 and makes "a" at "/mnt/a/", then
    // "b" at "/mnt/a/b/". The slash added to real earlier guarantees that find succeeds; npos + 1
    // would wrap start to 0.
    for (size_t start = root->GetPath().size(); start < real.size();) {
        const size_t end = real.find('/', start);
        lookup.chain.push_back(
            std::make_unique<FolderNode>(real.substr(start, end - start), real.substr(0, end + 1), parent));
        // The nodes live on the heap, so this pointer survives the vector's growth.
        parent = lookup.chain.back().get();
        start = end + 1;
    }
    // Points into chain, so it is valid only while the Lookup keeps its nodes.
    lookup.folder = parent;
    return lookup;
}

}  // namespace tessaly::cli
