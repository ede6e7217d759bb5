// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The history of analyses: a SQLite file that keeps each scan (its volume, folder, time and
// totals) with its fragmented and unreadable entries, so that a later scan can say what changed
// and a scan made on one machine can be looked at on another.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/extents.h"
#include "engine/records.h"

struct sqlite3;

namespace tessaly::history {

// Which file system a scan read: its UUID where the kernel tells it (FS_IOC_GETFSUUID), else
// "fsid:" and statfs's id; the mount point and type as they were then.
struct VolumeIdentity {
    std::string uuid;
    std::string mountPoint;
    std::string type;
    std::string device;  // "8:1", as /proc/self/mountinfo gives it
};

struct ScanHeader {
    int64_t id = 0;  // given by Save
    std::string host;
    int64_t startedUs = 0;  // microseconds since the epoch, UTC
    int64_t durationUs = 0;
    VolumeIdentity volume;
    std::string folder;   // absolute, raw bytes, ending in "/"
    std::string options;  // the options that change what a scan finds ("all", "folders")
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t fragmented = 0;
    uint64_t fragmentedBytes = 0;
    uint64_t unreadable = 0;
    uint32_t clusterSize = 0;
    bool cancelled = false;  // a scan cut short: kept, never a baseline
    bool runsKept = false;   // the entries' runs were saved
};

namespace entry_flags {
constexpr uint32_t kFolder = 1;
constexpr uint32_t kShared = 2;
constexpr uint32_t kEstimated = 4;  // the counts are estimates
}  // namespace entry_flags

struct SavedEntry {
    std::string path;  // absolute, raw bytes
    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t fragments = 0;
    uint64_t clusters = 0;
    uint64_t allocated = 0;
    int64_t modifiedUs = 0;
    int64_t changedUs = 0;  // ctime; 0 where not known
    uint32_t flags = 0;     // entry_flags
    ExtentList runs;        // empty unless the scan keeps runs
};

// The files of one folder that a scan found in one piece (by inode), for a later walk's baseline.
struct SavedWholeFiles {
    std::string_view folder;  // absolute, raw bytes, ending in "/"
    std::span<const WholeFile> files;
};

struct SavedUnreadable {
    std::string path;
    int reason = 0;  // UnreadableReason
    int error = 0;   // errno, where the reason has one
};

// Why a store could not be used; the front ends word it.
enum class Problem {
    None,
    CannotOpen,  // no such folder, no right to it (detail: strerror)
    NotAStore,   // a file that is not a SQLite file, or one of another program
    Newer,       // written by a newer Tessaly: read nothing, write nothing
    Corrupt,     // damaged or cut short
    Locked,      // another program held it longer than the wait
    ReadOnly,    // a save to a store on a read-only medium or without the right to write
};

struct Failure {
    Problem problem = Problem::None;
    std::string detail;  // SQLite's or the system's own words
    explicit operator bool() const { return problem != Problem::None; }
};

class Store {
public:
    // The newest layout this program writes; a file of a higher one is refused.
    static constexpr int kSchemaVersion = 2;
    // "Tsly": PRAGMA application_id, so that another program's SQLite file is told apart.
    static constexpr int32_t kApplicationId = 0x54736c79;

    enum class Mode { Read, Write };
    // Opens (Write: creating where missing) a store. Null with failure set when it cannot be used.
    // A store of an older layout is brought up to date by Write only; Read opens it as it is.
    // busyWaitMs: how long a write waits for another program's transaction before "locked".
    static std::unique_ptr<Store> Open(const std::string& path, Mode mode, Failure& failure, int busyWaitMs = 5000);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keeps a scan and its entries in one transaction, so that a program killed meanwhile leaves
    // the store as it was; then keeps at most `keep` scans of that folder on that volume (0: all).
    // The scan's id, or 0 with failure set.
    // whole: the files in one piece of each folder, where the walk kept them.
    int64_t Save(ScanHeader& scan, std::span<const SavedEntry> entries, std::span<const SavedUnreadable> unreadable,
                 unsigned keep, Failure& failure, std::span<const SavedWholeFiles> whole = {});

    // Every scan, oldest first.
    [[nodiscard]] std::vector<ScanHeader> Scans(Failure& failure) const;
    // The newest complete scan of that folder on that volume, made with the same options (hidden
    // entries or not change what a scan finds), before `before` (an id; 0: any).
    [[nodiscard]] std::optional<ScanHeader> Previous(const VolumeIdentity& volume, const std::string& folder,
                                                     const std::string& options, int64_t before,
                                                     Failure& failure) const;
    [[nodiscard]] std::vector<SavedEntry> Entries(int64_t scan, bool withRuns, Failure& failure) const;
    [[nodiscard]] std::vector<SavedUnreadable> Unreadable(int64_t scan, Failure& failure) const;
    // The files a scan found in one piece, by folder (settledBeforeNs left 0); none from a store
    // of the first layout, which kept only fragmented entries.
    [[nodiscard]] WholeBaseline WholeFiles(int64_t scan, Failure& failure) const;

    // The layout version of the open file.
    [[nodiscard]] int SchemaVersion() const;

    // Tests only: a new store brought up to `version` and no further, as an older program left it.
    static bool CreateAtVersion(const std::string& path, int version);

private:
    explicit Store(sqlite3* db);
    sqlite3* db_;
};

// The runs of an entry as the store keeps them, and back; nullopt for bytes that are no runs.
std::string PackRuns(const ExtentList& runs);
std::optional<ExtentList> UnpackRuns(std::string_view bytes);
// A folder's files in one piece as the store keeps them (sorted by inode), and back.
std::string PackWholeFiles(std::span<const WholeFile> files);
std::optional<std::vector<WholeFile>> UnpackWholeFiles(std::string_view bytes);

// How a folder's scans are named: the default store of the desktop and of a user's command line,
// $XDG_STATE_HOME/tessaly/history.sqlite ($HOME/.local/state when XDG_STATE_HOME is unset or not
// absolute); empty when neither tells.
std::string DefaultStorePath();

}  // namespace tessaly::history
