// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The machine's local disk file systems: their roots and their volume descriptors.

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/records.h"
#include "platform/mounts.h"

namespace tessaly {

struct VolumeInfo {
    // Descriptor of the mount point while work on the volume runs (see VolumeHold); -1 otherwise,
    // and when it could not be opened. An idle program keeps no disk busy.
    int volumeHandle = -1;
    bool analyseFolders = false;        // folders have extent maps on this file system
    bool linksCountSubfolders = false;  // a folder's link count is 2 + its subfolders
    bool mapsCostLittle = false;        // a file's open, map and close cost little more than two stats
    uint64_t device = 0;                // the file system's device number at enumeration
    std::string label{};                // the file system's label, as its root was made; empty: none
    int users = 0;                      // VolumeHolds alive
};

// The system calls that the registry makes; tests put a fake machine here.
class VolumeServices {
public:
    virtual ~VolumeServices() = default;
    virtual std::vector<platform::Drive> LogicalDrives() = 0;
    virtual std::string VolumeLabel(const std::string& root) = 0;
    virtual int OpenVolume(const std::string& root) = 0;
    virtual bool AnalysesFolders(int volumeHandle) = 0;
    virtual void CloseVolume(int volumeHandle) = 0;
    virtual bool LinksCountSubfolders(int /*volumeHandle*/) { return false; }
    virtual bool MapsCostLittle(int /*volumeHandle*/) { return false; }
    // The device number of the file system the descriptor is on.
    virtual uint64_t DeviceOf(int /*volumeHandle*/) { return 0; }
    // Every mount, bind mounts included, and the mount that holds a path.
    virtual std::vector<platform::Mount> Mounts() { return {}; }
    virtual bool MountIdOf(const std::string& /*path*/, uint64_t& /*id*/) { return false; }
};
// The machine's own: what the platform layer answers. A test that changes only some answers (which
// drives there are, their labels) derives from it.
class LinuxVolumeServices : public VolumeServices {
public:
    std::vector<platform::Drive> LogicalDrives() override;
    std::string VolumeLabel(const std::string& root) override;
    int OpenVolume(const std::string& root) override;
    bool AnalysesFolders(int volumeHandle) override;
    void CloseVolume(int volumeHandle) override;
    bool LinksCountSubfolders(int volumeHandle) override;
    bool MapsCostLittle(int volumeHandle) override;
    uint64_t DeviceOf(int volumeHandle) override;
    std::vector<platform::Mount> Mounts() override;
    bool MountIdOf(const std::string& path, uint64_t& id) override;
};
std::unique_ptr<VolumeServices> MakeLinuxVolumeServices();

class VolumeRegistry {
public:
    VolumeRegistry();
    explicit VolumeRegistry(std::unique_ptr<VolumeServices> services);
    ~VolumeRegistry();  // closes every descriptor that opened; never touches the roots' nodes
    VolumeRegistry(const VolumeRegistry&) = delete;
    VolumeRegistry& operator=(const VolumeRegistry&) = delete;

    // Enumerates the drives the first time it is asked (again while none was found). A root's
    // display name is its mount point ("/", "/mnt/data"); its label is its volume's. The front
    // ends word a drive's name from those.
    std::list<FolderNode*>& GetRoots();
    // The volume of the root the folder descends from; for a folder of no known volume, one that
    // analyses no folders and has no descriptor.
    [[nodiscard]] const VolumeInfo& FindVolume(const FolderNode* folder) const;
    int OpenVolume(const std::string& root);

    // The top of the folders that lead to a path a user names (tessaly-report's and
    // tessaly-defrag's PATH, links in it resolved): the root whose own mount holds it or, where a
    // bind mount or a second mount of a local disk holds it (a container's or a chroot's data),
    // a node at that mount's place, analysed as part of that disk's volume and never among the
    // roots. Null where no local disk file system holds the path.
    FolderNode* VolumeRootOf(const std::string& path);

    // Reads the list of drives again: a drive mounted since gets a root, in mount-point order;
    // the root of a drive unmounted since (or of another file system now mounted in its place)
    // leaves the list and is handed to the caller, who owns it as the other roots and deletes
    // it once nothing shows it. The other roots stay as they are. Not while work runs on a volume.
    struct RootChanges {
        std::vector<FolderNode*> added;
        std::vector<FolderNode*> removed;
    };
    RootChanges RefreshRoots();

    // False once the root's path no longer leads to the file system enumerated there.
    [[nodiscard]] bool IsStillMounted(const FolderNode* folder);

    // Starts again on other services (tests): closes the volumes and forgets the roots, which
    // their owner must have deleted.
    void UseServices(std::unique_ptr<VolumeServices> services);

    // The root nodes are owned by whoever shows them (the folder tree deletes them); a front end
    // without a tree releases them here.
    void DeleteRoots();

private:
    friend class VolumeHold;
    void CloseVolumes();
    FolderNode* AddRoot(const platform::Drive& drive);
    VolumeInfo Probe(const std::string& root);
    void Acquire(const std::string& root);
    void Release(const std::string& root);

    std::unique_ptr<VolumeServices> services_;
    std::map<std::string, VolumeInfo> volumes;  // key: the root's path, or a place's
    std::list<FolderNode*> roots;
    // The places of VolumeRootOf, by mount point; the registry owns them.
    std::map<std::string, std::unique_ptr<FolderNode>> places_;
    std::vector<platform::Mount> mounts_;  // the mount table as VolumeRootOf read it last
};

extern VolumeRegistry g_volumes;

// Keeps the volume of a folder open for the work this object's life spans (Analyse, Defrag):
// opened as the work starts, closed as it ends, so that umount works whenever nothing runs.
// The descriptor is FindVolume(folder).volumeHandle meanwhile; -1 when the volume could not be
// opened or another file system is mounted at its place now.
class VolumeHold {
public:
    VolumeHold(VolumeRegistry& registry, const FolderNode* folder);
    ~VolumeHold();
    VolumeHold(VolumeHold&& other) noexcept;
    VolumeHold(const VolumeHold&) = delete;
    VolumeHold& operator=(const VolumeHold&) = delete;
    VolumeHold& operator=(VolumeHold&&) = delete;

private:
    VolumeRegistry* registry_;
    std::string root_;  // empty when the folder has no known volume
};

}  // namespace tessaly
