// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/assessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "engine/extents.h"
#include "engine/records.h"
#include "platform/file_head.h"

namespace tessaly {

Assessor::Assessor() {
    options_.cache = std::make_unique<DeviceCostCache>(DeviceCostCache::DefaultPath());
    options_.probe = geteuid() == 0;
}

Assessor::Options Assessor::Interactive() {
    Options options;
    options.cache = std::make_unique<DeviceCostCache>(DeviceCostCache::DefaultPath());
    options.freeSpace = false;
    return options;
}

Assessor::Assessor(Options options) : options_(std::move(options)) {}

Assessor::~Assessor() = default;

const Assessor::Volume& Assessor::VolumeOf(int fd) {
    struct stat status {};
    const dev_t device = fstat(fd, &status) == 0 ? status.st_dev : 0;
    auto found = volumes_.find(device);
    if (found != volumes_.end()) return found->second;
    Volume volume;
    volume.model = CostModelOf(fd, options_.device ? nullptr : options_.cache.get(), options_.probe && options_.cache);
    struct statvfs info {};
    if (fstatvfs(fd, &info) == 0) {
        volume.room.known = true;
        volume.room.freeBytes = static_cast<uint64_t>(info.f_bavail) * (info.f_frsize ? info.f_frsize : info.f_bsize);
    }
    if (options_.freeSpace) {
        volume.free = FreeSpaceOf(fd);
        // On btrfs a new block group from unallocated space may hold what no free piece does.
        if (volume.free.error == 0 && volume.free.unallocatedBytes == 0) {
            volume.room.largestKnown = true;
            volume.room.largestFree = volume.free.largest;
        }
    } else {
        volume.free.error = ENOTSUP;
    }
    return volumes_.emplace(device, std::move(volume)).first->second;
}

void AddNature(Assessment& assessment, const FileRecord& record, const unsigned char* head, size_t length,
               bool noCopyOnWrite, const CostModel& model) {
    if (record.isFolder) return;
    assessment.nature = NatureOf({head, length}, record.name, record.size);
    const bool sparse = record.allocatedClusters * model.blockSize < record.size;
    assessment.advice = AdviceFor(assessment.nature, model.fsType, sparse, noCopyOnWrite);
}

const Assessor::Volume& Assessor::VolumeFor(const FileRecord& record) {
    // Found once per tree: a walk never leaves its volume, so every folder below one root is on it.
    const FolderNode* root = record.folder ? &record.folder->GetRoot() : nullptr;
    if (auto found = byRoot_.find(root); found != byRoot_.end()) return *found->second;
    // An entry of no volume here (gone, or a record made in memory): the typical figures.
    static const Volume kNone = [] {
        Volume none;
        none.model.device = TypicalCost(platform::DeviceKind::Unknown);
        return none;
    }();
    const Volume* volume = &kNone;
    // A saved scan's paths are another machine's, or this one's as it was: none is opened here.
    const std::string folder = record.folder && !record.folder->IsSaved() ? record.folder->GetPath() : std::string();
    const int fd = folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        volume = &VolumeOf(fd);
        close(fd);
    }
    byRoot_.emplace(root, volume);
    return *volume;
}

ReadCost Assessor::CostOf(const FileRecord& record) {
    CostModel model = VolumeFor(record).model;
    if (options_.device) model.device = *options_.device;
    return CostOfFile(record, model);
}

Assessment Assessor::Of(const FileRecord& record) {
    const Volume& volume = VolumeFor(record);
    CostModel model = volume.model;
    if (options_.device) model.device = *options_.device;
    const ReadCost cost = CostOfFile(record, model);
    Assessment assessment = Assess(cost, model.device, volume.room, FileNature::Ordinary, Advice::None);
    if (record.isFolder) return assessment;
    // Its first bytes are read only where they may change the verdict of a file of some size, or
    // where its name already tells its nature: reading them costs a disk access that a cold walk
    // never makes, and a tree of small files has many of them marginal on a disk.
    const FileNature byName = NatureOf({}, record.name, record.size);
    const bool mayMatter = assessment.verdict != Verdict::NotWorthIt && record.size >= kNatureReadBytes;
    if (!mayMatter && byName == FileNature::Ordinary) return assessment;
    // A saved scan's entry is told by its name alone.
    const bool saved = record.folder && record.folder->IsSaved();
    const platform::FileHead head = saved ? platform::FileHead{} : platform::ReadFileHead(record.FullPath(), false);
    Assessment nature;
    AddNature(nature, record, head.bytes, head.length, head.noCopyOnWrite, model);
    if (nature.nature == FileNature::Ordinary) return assessment;
    return Assess(cost, model.device, volume.room, nature.nature, nature.advice);
}

std::vector<DefragTarget> KeepWorthIt(std::vector<DefragTarget> targets, Assessor& assessor, size_t& left) {
    std::vector<DefragTarget> kept;
    left = 0;
    // The records of each folder by name, made once for the folder's first target.
    const FolderNode* indexed = nullptr;
    std::unordered_map<std::string_view, const FileRecord*> byName;
    for (DefragTarget& target : targets) {
        if (target.folder != indexed) {
            indexed = target.folder;
            byName.clear();
            for (const auto& record : target.folder->GetFiles()) byName.emplace(record->name, record.get());
        }
        auto found = byName.find(target.name);
        FileRecord alone;
        const FileRecord* record = found != byName.end() ? found->second : nullptr;
        if (!record) {
            alone.name = target.name;
            alone.folder = target.folder;
            alone.isFolder = target.isFolder;
            struct stat status {};
            const std::string path = target.folder->GetPath() + target.name;
            if (lstat(path.c_str(), &status) == 0) alone.size = static_cast<uint64_t>(status.st_size);
            QueryFileExtents(path, alone.fragments, alone.totalClusters, alone.allocatedClusters, alone.extents);
            record = &alone;
        }
        if (assessor.Of(*record).verdict == Verdict::WorthIt) {
            kept.push_back(std::move(target));
        } else {
            ++left;
        }
    }
    return kept;
}

}  // namespace tessaly
