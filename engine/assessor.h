// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The assessment of records as a front end shows them, after the walk (never during it, whose
// speed is its own): each volume's model and free space are found once; an entry is opened for
// its first bytes and attributes only where its nature could change the verdict.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/defrag.h"
#include "engine/device_costs.h"
#include "engine/free_space.h"
#include "engine/verdict.h"

namespace tessaly {

struct FileRecord;
class FolderNode;

class Assessor {
public:
    struct Options {
        // Where measured figures are kept; none: the kinds' typical figures, nothing probed.
        std::unique_ptr<DeviceCostCache> cache;
        bool probe = false;     // measure a device that the cache does not know
        bool freeSpace = true;  // read each volume's free-space map for the room a rewrite needs
        // Every device's figures, in place of the cache's and the kinds' (tests).
        std::optional<DeviceCost> device;
    };
    // The usual: the cache at its default place, probed as root, free space read.
    Assessor();
    // For a window that waits on the answer: the cache's figures or the kinds', nothing probed,
    // no free-space map (root's only, and slow on a large disk).
    [[nodiscard]] static Options Interactive();
    explicit Assessor(Options options);
    ~Assessor();
    Assessor(const Assessor&) = delete;
    Assessor& operator=(const Assessor&) = delete;

    // A file whose pieces are not worth mending, or one smaller than kNatureReadBytes, is
    // ordinary unless its name says otherwise.
    [[nodiscard]] Assessment Of(const FileRecord& record);
    static constexpr uint64_t kNatureReadBytes = uint64_t{1} << 20;
    // What the record's pieces cost to read, as Of reckons it, without opening the entry.
    [[nodiscard]] ReadCost CostOf(const FileRecord& record);

    struct Volume {
        CostModel model;
        MendRoom room;
        FreeSpace free;
    };
    // Of the volume fd lives on, found once per device.
    const Volume& VolumeOf(int fd);

private:
    const Volume& VolumeFor(const FileRecord& record);

    Options options_;
    std::map<dev_t, Volume> volumes_;
    std::map<const FolderNode*, const Volume*> byRoot_;  // by the root of a record's folder
};

// The targets whose entries are worth mending, in their order; left counts the others. A target
// without a record of the last analysis (a file named alone) is mapped now.
[[nodiscard]] std::vector<DefragTarget> KeepWorthIt(std::vector<DefragTarget> targets, Assessor& assessor,
                                                    size_t& left);

// The nature and advice of a record from what its first bytes and its volume say.
void AddNature(Assessment& assessment, const FileRecord& record, const unsigned char* head, size_t length,
               bool noCopyOnWrite, const CostModel& model);

}  // namespace tessaly
