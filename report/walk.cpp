// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/analysis.h"
#include "engine/text.h"
#include "engine/volumes.h"

namespace tessaly::report {

namespace {

std::string RealPath(const std::string& argument, int& error) {
    char* resolved = realpath(argument.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        return {};
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// Why the folder's listing of subfolders leaves out the named one.
std::string WhyNotListed(const std::string& folder, const std::string& name) {
    if (!IsListedName(name)) return "cannot be analysed: folders whose names begin with \".\" are left out";
    // A folder the user may enter but not list (mode 711) gives no subfolders to walk down.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot be analysed: " + EscapeForDisplay(folder) + " cannot be read: " + std::strerror(errno);
    close(fd);
    return "cannot be analysed: it lies on another mount, not a local disk or a disk mounted a second time";
}

}  // namespace

FolderLookup FindFolderNode(const std::string& argument) {
    FolderLookup lookup;
    int error = 0;
    std::string real = RealPath(argument, error);
    if (real.empty()) {
        lookup.error = (error == ENOENT || error == ENOTDIR) ? "does not exist" : std::strerror(error);
        return lookup;
    }
    struct stat status {};
    if (stat(real.c_str(), &status) != 0) {
        lookup.error = std::strerror(errno);
        return lookup;
    }
    if (!S_ISDIR(status.st_mode)) {
        lookup.error = "is not a folder";
        return lookup;
    }
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        lookup.error = std::string("cannot be read: ") + std::strerror(errno);
        return lookup;
    }
    close(fd);
    if (real.back() != '/') real += '/';

    FolderNode* node = nullptr;
    for (FolderNode* root : g_volumes.GetRoots()) {
        const std::string& rootPath = root->GetPath();
        if (real.compare(0, rootPath.size(), rootPath) == 0 &&
            (!node || rootPath.size() > node->GetPath().size())) {
            node = root;
        }
    }
    if (!node) {
        lookup.error = "cannot be analysed: it is not on a local disk file system";
        return lookup;
    }
    // Down from the root by the same lists that the scan walks, so a folder that the walk would
    // never reach (another mount, a name beginning with ".") is refused here as well.
    for (size_t start = node->GetPath().size(); start < real.size();) {
        size_t end = real.find('/', start);
        std::string name = real.substr(start, end - start);
        std::string childPath = node->GetPath() + name + "/";
        FolderNode* next = nullptr;
        for (const auto& child : node->GetSubfolders()) {
            if (child->GetPath() == childPath) {
                next = child.get();
                break;
            }
        }
        if (!next) {
            lookup.error = WhyNotListed(node->GetPath(), name);
            return lookup;
        }
        node = next;
        start = end + 1;
    }
    lookup.node = node;
    return lookup;
}

}  // namespace tessaly::report
