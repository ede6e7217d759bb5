// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An analysis as the history keeps it, the same for every front end: the scan's header made
// before the walk, its records saved after it, and the earlier scan it is compared with.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/analysis.h"
#include "history/compare.h"
#include "history/store.h"

namespace tessaly::history {

// The file system the folder is on: its UUID, mount point, type and device.
[[nodiscard]] VolumeIdentity IdentityOfFolder(const std::string& folder);
[[nodiscard]] std::string LocalHostName();
[[nodiscard]] int64_t NowUs();

// The header of a scan of top starting now; options: "all" where names beginning with "." are
// analysed, else empty (scans of other options are no baseline for each other).
[[nodiscard]] ScanHeader BeginScan(const FolderNode& top, uint32_t clusterSize, bool hiddenEntries, bool keepRuns);

// Keeps the walk's records below top and its read failures under scan, then at most keep scans
// of that folder (0: all). The id, or 0 with failure set.
int64_t SaveScan(Store& store, ScanHeader& scan, const FolderNode& top, const AnalysisResult& result, unsigned keep,
                 Failure& failure);
// The same with the records below top gathered by the caller (AppendSubtreeRecords). Either way
// the files in one piece that the walk kept (AnalysisOptions::keepWhole) are saved and let go.
int64_t SaveScan(Store& store, ScanHeader& scan, std::span<const FileRecord* const> records,
                 const AnalysisResult& result, unsigned keep, Failure& failure);

// How long after a write the kernel may still place its data (delayed allocation on ext4, xfs
// and btrfs): dirty data older than vm.dirty_expire_centisecs is written back by the flusher,
// which wakes every vm.dirty_writeback_centisecs; at least a minute, in case the flusher is
// late. Nullopt where periodic writeback is off (dirty_writeback_centisecs 0): then no time
// bounds it. sysctlDir: where the two files are (tests give their own).
[[nodiscard]] std::optional<int64_t> WritebackMarginNs(const std::string& sysctlDir = "/proc/sys/vm");

// What the baseline scan found in one piece, for a walk that maps again only what may have
// changed: files changed less than the writeback margin before it began are mapped again.
// Nullopt where it kept none (an older store, a scan without them) or no margin is known.
// margin: the writeback margin, where not WritebackMarginNs() (tests).
[[nodiscard]] std::optional<WholeBaseline> LoadWholeBaseline(const Store& store, const ScanHeader& baseline,
                                                             Failure& failure,
                                                             std::optional<int64_t> margin = WritebackMarginNs());

// The newest earlier complete scan of the same folder, volume and options, with its entries;
// nullopt where there is none (failure set when the store could not be read).
struct Baseline {
    ScanHeader scan;
    std::vector<SavedEntry> entries;
};
[[nodiscard]] std::optional<Baseline> LoadBaseline(const Store& store, const ScanHeader& scan, Failure& failure);

// What changed in a folder's tree since its baseline, record by record as a walk's records come,
// and the baseline's entries not fragmented now once it is done.
struct RecordChanges {
    ScanHeader earlier;
    struct Of {
        Change change = Change::New;
        uint64_t piecesBefore = 0;
    };
    std::unordered_map<const FileRecord*, Of> byRecord;
    std::vector<EntryChange> left;  // mended or gone
    uint64_t counts[std::size(kAllChanges)] = {};
    int64_t fragmentedChange = 0;

    [[nodiscard]] const Of* Find(const FileRecord& record) const {
        auto found = byRecord.find(&record);
        return found == byRecord.end() ? nullptr : &found->second;
    }
    [[nodiscard]] uint64_t Count(Change change) const { return counts[static_cast<int>(change)]; }
};

class ChangeTracker {
public:
    explicit ChangeTracker(Baseline baseline);
    // Each fragmented record of the walk, once.
    void Record(const FileRecord& record);
    // The walk is done: fragmentedNow records were made.
    void Finish(uint64_t fragmentedNow);
    [[nodiscard]] const RecordChanges& Changes() const { return changes_; }

private:
    Baseline baseline_;
    Comparer comparer_;
    RecordChanges changes_;
};

// Whether a saved path still names something here, without following a link: what tells mended
// from gone.
[[nodiscard]] bool StillThere(std::string_view path);

}  // namespace tessaly::history
