// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run that the desktop starts through pkexec, as root, for the files a user was refused.
// A polkit action fixes the program and its first argument, not the rest, so any process of the
// user may start it with any others: this run takes one shape only, and reaches every path with
// the invoking user's right to search folders, so that its answers tell that user nothing about
// names they could not list themselves.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tessaly::cli {

// The first argument; the polkit action matches it (org.freedesktop.policykit.exec.argv1).
inline constexpr const char* kElevatedOption = "--elevated";
// The one shape: kElevatedOption first, then each of these once, in any order, nothing else.
inline constexpr const char* kElevatedShape =
    "--elevated --format=json --quiet --volume=DIR [--allow-unshare] --files0-from=-";
// Paths one run takes; the desktop sends more in further runs.
inline constexpr size_t kMaxElevatedPaths = size_t{1} << 20;

struct ElevatedRun {
    std::string volume;  // absolute, with a trailing slash
    bool allowUnshare = false;
    uid_t user = 0;  // pkexec's PKEXEC_UID, or the real user without it
};

// Under pkexec (PKEXEC_UID is set) always; otherwise when the first argument asks for it.
bool IsElevatedRun(int argc, char** argv);
// False with the usage error's message when the command line is not the one shape.
bool ParseElevatedRun(int argc, char** argv, ElevatedRun& run, std::string& error);

// The invoking user's identity for path lookups, taken by a root process around each lookup
// (setfsuid and setfsgid: the kernel checks search permission by them, and drops root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH while the file-system uid is not 0). Without root,
// or for root itself, lookups are made as the process is.
class UserLookups {
public:
    // False with the reason when the user has no account to take the groups from.
    bool Load(uid_t user, std::string& error);
    [[nodiscard]] bool Enter() const;
    [[nodiscard]] bool Leave() const;

private:
    bool active_ = false;
    uid_t user_ = 0;
    gid_t group_ = 0;
    std::vector<gid_t> groups_;      // the user's
    std::vector<gid_t> rootGroups_;  // the process's own, given back
};

// One listed path, reached as the user would reach it: its folder's descriptor (O_PATH, opened
// with the user's permission) and its name in it, or the answer for the list.
struct ReachedFile {
    int folderFd = -1;  // the caller closes it
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::string error;  // empty when reached
};

class ElevatedLookup {
public:
    ElevatedLookup() = default;
    ~ElevatedLookup();
    ElevatedLookup(const ElevatedLookup&) = delete;
    ElevatedLookup& operator=(const ElevatedLookup&) = delete;

    // Opens the volume's root as the user. False with the reason only when the user's identity
    // cannot be taken; a volume the user cannot reach makes every path one that does not exist.
    bool Open(const std::string& volume, const UserLookups& user, std::string& error);
    // Nothing is opened for reading or writing: the type is read on an O_PATH descriptor.
    [[nodiscard]] ReachedFile Reach(const std::string& path) const;

private:
    std::string volume_;
    const UserLookups* user_ = nullptr;
    int volumeFd_ = -1;
};

}  // namespace tessaly::cli
