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
    int volumeHandle = -1;        // descriptor of the mount point; -1 when it could not be opened
    bool analyseFolders = false;  // folders have extent maps on this file system
    bool linksCountSubfolders = false;  // a folder's link count is 2 + its subfolders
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
};
std::unique_ptr<VolumeServices> MakeLinuxVolumeServices();

class VolumeRegistry {
public:
    VolumeRegistry();
    explicit VolumeRegistry(std::unique_ptr<VolumeServices> services);
    ~VolumeRegistry();  // closes every descriptor that opened; never touches the roots' nodes
    VolumeRegistry(const VolumeRegistry&) = delete;
    VolumeRegistry& operator=(const VolumeRegistry&) = delete;

    // Enumerates the drives the first time it is asked (again while none was found).
    std::list<FolderNode*>& GetRoots();
    // The volume of the root the folder descends from; for a folder of no known volume, one that
    // analyses no folders and has no descriptor.
    [[nodiscard]] const VolumeInfo& FindVolume(const FolderNode* folder) const;
    int OpenVolume(const std::string& root);

    // Starts again on other services (tests): closes the volumes and forgets the roots, which
    // their owner must have deleted.
    void UseServices(std::unique_ptr<VolumeServices> services);

    // The root nodes are owned by whoever shows them (the folder tree deletes them); a front end
    // without a tree releases them here.
    void DeleteRoots();

private:
    void CloseVolumes();

    std::unique_ptr<VolumeServices> services_;
    std::map<std::string, VolumeInfo> volumes;  // key: the root's path
    std::list<FolderNode*> roots;
};

extern VolumeRegistry g_volumes;

// "Local Disk (/)", "Data (/mnt/data)"
std::string VolumeDisplayName(const std::string& label, const std::string& root);

}  // namespace tessaly
