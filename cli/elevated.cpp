// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/elevated.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/path_list.h"
#include "platform/open_beneath.h"

namespace tessaly::cli {

namespace {

// Checks the command line of a run made as root on a user's behalf, and reaches files with only
// that user's right to search folders. ParseElevatedRun yields the volume and the user id,
// UserLookups::Load collects the groups to switch to and back from, and ElevatedLookup::Open keeps
// the volume's root as the base from which Reach resolves paths. Load has to come before Open, and
// Open before Reach. Both put their opens between Enter and Leave, which change the identity of
// the running thread and process, not just the object.
constexpr const char* kNoSuchFile = "does not exist";
constexpr const char* kNotPlain = "refused: not a plain absolute path, or a symbolic link on the way";

// Ten characters hold the largest 32-bit id and keep the sum far from wrapping. Signs, spaces and
// empty text are refused, and uid is written only on success.
bool ParseUid(const char* text, uid_t& uid) {
    if (!text || !*text || std::strlen(text) > 10) return false;
    uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    // 4294967295 is (uid_t)-1, which the id calls do not take as a user, so 4294967294 is the
    // highest accepted.
    if (value >= static_cast<uid_t>(-1)) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Below the volume: names joined by single slashes, none empty, "." or "..".
bool IsPlainRelative(const std::string& relative) {
    if (relative.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = relative.find('/', start);
        const std::string_view part(relative.data() + start,
                                    (end == std::string::npos ? relative.size() : end) - start);
        // A leading, doubled or trailing slash shows up as an empty part: for "a/" the second
        // round starts at 2, the end of the string, and finds length 0.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// A set PKEXEC_UID counts even without the option, so that a pkexec run is not taken for an
// ordinary one; ParseElevatedRun then refuses it.
bool IsElevatedRun(int argc, char** argv) {
    return std::getenv("PKEXEC_UID") != nullptr || (argc > 1 && std::strcmp(argv[1], kElevatedOption) == 0);
}

bool ParseElevatedRun(int argc, char** argv, ElevatedRun& run, std::string& error) {
    const std::string shape = std::string("the elevated run takes only ") + kElevatedShape;
    if (argc < 2 || std::strcmp(argv[1], kElevatedOption) != 0) {
        error = std::string("run through pkexec: ") + shape;
        return false;
    }
    bool json = false, quiet = false, unshare = false, input = false, volume = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        bool* seen = nullptr;
        if (argument == "--format=json")
            seen = &json;
        else if (argument == "--quiet")
            seen = &quiet;
        else if (argument == "--allow-unshare")
            seen = &unshare;
        else if (argument == "--files0-from=-")
            seen = &input;
        else if (argument.rfind("--volume=", 0) == 0)
            seen = &volume;
        if (!seen) {
            error = "'" + ShownPath(argument) + "' is not for " + shape;
            return false;
        }
        if (*seen) {
            error = "'" + ShownPath(argument) + "' is given twice; " + shape;
            return false;
        }
        *seen = true;
        if (seen == &volume) {
            run.volume = argument.substr(std::strlen("--volume="));
            if (run.volume.empty() || run.volume.front() != '/') {
                error = "--volume needs an absolute path";
                return false;
            }
            // With the slash, "/mnt" becomes "/mnt/", and Reach's prefix test cannot take
            // "/mnt2/a" for a path on the volume.
            if (run.volume.back() != '/') run.volume += '/';
        }
    }
    if (!json || !quiet || !input || !volume) {
        error = shape;
        return false;
    }
    run.allowUnshare = unshare;
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    if (!pkexecUid) {
        run.user = getuid();
    } else if (!ParseUid(pkexecUid, run.user)) {
        error = "PKEXEC_UID is not a user id";
        return false;
    }
    return true;
}

bool UserLookups::Load(uid_t user, std::string& error) {
    user_ = user;
    active_ = geteuid() == 0 && user != 0;
    if (!active_) return true;
    // The strings of entry, pw_name among them, point into this buffer, so it has to live until
    // getgrouplist is done.
    std::vector<char> text(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(user, &entry, text.data(), text.size(), &found) == ERANGE) text.resize(text.size() * 2);
    if (!found) {
        error = "user id " + std::to_string(user) + " has no account";
        return false;
    }
    group_ = entry.pw_gid;
    // When 32 are too few, getgrouplist fails and puts the number needed into count for the next
    // call; on success count is the real number, to which the last resize cuts the list.
    int count = 32;
    groups_.resize(static_cast<size_t>(count));
    while (getgrouplist(entry.pw_name, group_, groups_.data(), &count) < 0) groups_.resize(static_cast<size_t>(count));
    groups_.resize(static_cast<size_t>(count));
    const int own = getgroups(0, nullptr);
    rootGroups_.resize(static_cast<size_t>(own > 0 ? own : 0));
    if (own > 0 && getgroups(own, rootGroups_.data()) != own) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// A false return can leave the identity half changed, with the groups already replaced, which is
// why callers run Leave after it too.
bool UserLookups::Enter() const {
    if (!active_) return true;
    if (setgroups(groups_.size(), groups_.data()) != 0) return false;
    // Neither call reports failure, so the ids are read back below. They hold for the calling
    // thread only, which must also make the lookup.
    setfsgid(group_);
    setfsuid(user_);
    // Each answers the id it had before: asked with -1, which it refuses, it only says the id.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == user_ &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == group_;
}

bool UserLookups::Leave() const {
    if (!active_) return true;
    // Enter leaves the effective ids alone, so they still say what to go back to. A file-system
    // uid of 0 also brings back the dropped capabilities.
    setfsuid(geteuid());
    setfsgid(getegid());
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == geteuid() &&
           setgroups(rootGroups_.size(), rootGroups_.data()) == 0;
}

ElevatedLookup::~ElevatedLookup() {
    if (volumeFd_ >= 0) close(volumeFd_);
}

bool ElevatedLookup::Open(const std::string& volume, const UserLookups& user, std::string& error) {
    volume_ = volume;
    // Only the address is kept: user must outlive this object.
    user_ = &user;
    if (!user.Enter()) {
        error = std::string("cannot take the invoking user's permissions: ") + std::strerror(errno);
        (void)user.Leave();
        return false;
    }
    // A failure here is not reported: volumeFd_ stays -1 and Reach answers plain paths below the
    // volume with kNoSuchFile.
    volumeFd_ = open(volume.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!user.Leave()) {
        error = std::string("cannot give back root's permissions: ") + std::strerror(errno);
        return false;
    }
    return true;
}

ReachedFile ElevatedLookup::Reach(const std::string& path) const {
    ReachedFile reached;
    // The volume itself without its slash, "/mnt" for "/mnt/", is a folder, not a path off the
    // volume.
    if (path.size() + 1 == volume_.size() && volume_.compare(0, path.size(), path) == 0) {
        reached.error = "is not a regular file";
        return reached;
    }
    if (path.compare(0, volume_.size(), volume_) != 0) {
        reached.error = "refused: not on the volume " + ShownPath(volume_);
        return reached;
    }
    const std::string relative = path.substr(volume_.size());
    if (!IsPlainRelative(relative)) {
        reached.error = kNotPlain;
        return reached;
    }
    if (volumeFd_ < 0) {
        reached.error = kNoSuchFile;
        return reached;
    }
    // "a/b/c" gives the folder "a/b" and the name "c"; "c" alone gives ".", the volume's root.
    const size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : relative.substr(0, slash);
    reached.name = slash == std::string::npos ? relative : relative.substr(slash + 1);

    int file = -1, error = 0;
    if (!user_->Enter()) {
        error = errno;
        (void)user_->Leave();
        reached.error = std::string("cannot take the invoking user's permissions: ") + std::strerror(error);
        return reached;
    }
    // Each folder on the way is searched with the user's permission, the file itself only named.
    for (int tries = 0; tries < 8; ++tries) {
        reached.folderFd = platform::OpenBeneath(volumeFd_, folder, O_PATH | O_DIRECTORY);
        if (reached.folderFd >= 0) file = platform::OpenBeneath(reached.folderFd, reached.name, O_PATH | O_NOFOLLOW);
        error = file >= 0 ? 0 : errno;
        if (file >= 0 || error != EAGAIN) break;  // EAGAIN: a rename raced the lookup
        // A new try must not leak the old folder; after eight of them folderFd is -1 and EAGAIN
        // itself is reported.
        if (reached.folderFd >= 0) close(reached.folderFd);
        reached.folderFd = -1;
    }
    if (!user_->Leave()) {
        // Going on with the user's identity would only fail later; say it now instead.
        std::perror("tessaly-defrag: cannot give back root's permissions");
        std::_Exit(1);
    }
    struct stat status {};
    // Type, device and inode come from one descriptor, so they describe the same file even if its
    // name is reused meanwhile.
    if (file >= 0 && fstat(file, &status) != 0) error = errno;
    if (file >= 0) close(file);
    if (file < 0 || error != 0) {
        if (file < 0) {
            // Not there and not reachable by the user read the same: no oracle of names.
            if (error == ENOENT || error == EACCES || error == ENOTDIR || error == ENAMETOOLONG) {
                reached.error = kNoSuchFile;
            } else if (error == ELOOP) {
                reached.error = kNotPlain;
            } else if (error == EXDEV) {
                reached.error = "refused: on another mount than " + ShownPath(volume_);
            } else {
                reached.error = std::strerror(error);
            }
        } else {
            reached.error = std::strerror(error);
        }
    } else if (!S_ISREG(status.st_mode)) {
        reached.error = "is not a regular file";
    } else {
        reached.device = status.st_dev;
        reached.inode = status.st_ino;
        // The one return that leaves folderFd open; the refusals below close it.
        return reached;
    }
    if (reached.folderFd >= 0) close(reached.folderFd);
    reached.folderFd = -1;
    return reached;
}

}  // namespace tessaly::cli
