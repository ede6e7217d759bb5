// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/history_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "cli/output.h"
#include "engine/subtree.h"
#include "engine/text.h"
#include "history/records.h"
#include "platform/fs_uuid.h"
#include "platform/mounts.h"

namespace tessaly::cli {
namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The file system the folder is on, as a saved scan names it.
history::VolumeIdentity IdentityOf(const std::string& folder) {
    history::VolumeIdentity identity;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        identity.uuid = platform::FileSystemUuid(fd);
        close(fd);
    }
    uint64_t id = 0;
    if (platform::MountIdOfPath(folder, id)) {
        for (const platform::Mount& mount : platform::Mounts()) {
            if (mount.id != id) continue;
            identity.mountPoint = mount.root;
            identity.type = mount.fsType;
            identity.device = std::to_string(major(mount.device)) + ":" + std::to_string(minor(mount.device));
            break;
        }
    }
    return identity;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string ProblemText(const history::Failure& failure) {
    using history::Problem;
    std::string text;
    switch (failure.problem) {
        case Problem::None:
            return {};
        case Problem::CannotOpen:
            text = "cannot be opened";
            break;
        case Problem::NotAStore:
            return "not a Tessaly history store";
        case Problem::Newer:
            return "written by a newer version of Tessaly (" + failure.detail + "); left as it is";
        case Problem::Corrupt:
            text = "damaged; left as it is";
            break;
        case Problem::Locked:
            text = "in use by another program";
            break;
        case Problem::ReadOnly:
            text = "cannot be written";
            break;
    }
    if (!failure.detail.empty()) text += " (" + failure.detail + ")";
    return text;
}

std::string ChangeText(const FolderChanges::Of& of) {
    using history::Change;
    switch (of.change) {
        case Change::Worse:
        case Change::Better:
            return std::string(history::ChangeName(of.change)) + ", was " + std::to_string(of.piecesBefore);
        default:
            return history::ChangeName(of.change);
    }
}

std::string ChangesSummary(const FolderChanges& changes) {
    std::string text = "since " + UtcText(FileTime(std::chrono::microseconds(changes.earlier.startedUs))) + ":";
    bool first = true;
    for (history::Change change : history::kAllChanges) {
        if (change == history::Change::Same || changes.Count(change) == 0) continue;
        text += first ? " " : ", ";
        first = false;
        std::string count;
        text += FormatThousands(changes.Count(change), count) + " " + history::ChangeName(change);
    }
    if (first) text += " nothing changed";
    return text;
}

bool ReportHistory::Open(const std::string& savePath, const std::string& sincePath, std::string& message) {
    history::Failure failure;
    if (!savePath.empty()) {
        save_ = history::Store::Open(savePath, history::Store::Mode::Write, failure);
        if (!save_) {
            message = "--save: '" + EscapeForDisplay(savePath) + "': " + ProblemText(failure);
            return false;
        }
        savePath_ = savePath;
    }
    if (!sincePath.empty()) {
        if (save_ && SameFile(savePath, sincePath)) {
            sinceStore_ = save_.get();
        } else {
            since_ = history::Store::Open(sincePath, history::Store::Mode::Read, failure);
            if (!since_) {
                message = "--since: '" + EscapeForDisplay(sincePath) + "': " + ProblemText(failure);
                return false;
            }
            sinceStore_ = since_.get();
        }
    }
    return true;
}

FolderChanges* ReportHistory::BeginFolder(const FolderNode& top, uint32_t blockSize, const std::string& options,
                                          std::string& note) {
    scan_ = {};
    scan_.host = HostName();
    scan_.startedUs = NowUs();
    scan_.volume = IdentityOf(top.GetPath());
    scan_.folder = top.GetPath();
    scan_.options = options;
    scan_.clusterSize = blockSize;
    scan_.runsKept = keepRuns_;
    comparing_ = false;
    changes_ = {};
    comparer_.reset();
    before_.clear();
    if (!sinceStore_) return nullptr;
    history::Failure failure;
    auto earlier = sinceStore_->Previous(scan_.volume, scan_.folder, options, 0, failure);
    if (!earlier) {
        note = failure ? "--since: " + ProblemText(failure)
                       : "no earlier scan of '" + EscapeForDisplay(top.GetPath()) + "' to compare with";
        return nullptr;
    }
    before_ = sinceStore_->Entries(earlier->id, false, failure);
    if (failure) {
        note = "--since: " + ProblemText(failure);
        return nullptr;
    }
    changes_.earlier = std::move(*earlier);
    comparer_ = std::make_unique<history::Comparer>(before_);
    comparing_ = true;
    return &changes_;
}

void ReportHistory::Record(const FileRecord& record) {
    if (!comparing_) return;
    FolderChanges::Of of;
    of.change = comparer_->Of(record.FullPath(), record.fragments, &of.piecesBefore);
    changes_.byRecord.emplace(&record, of);
}

void ReportHistory::Finish(const AnalysisResult& result) {
    if (!comparing_) return;
    changes_.left = comparer_->Left([](std::string_view path) {
        struct stat info {};
        return fstatat(AT_FDCWD, std::string(path).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    });
    for (history::Change change : history::kAllChanges)
        changes_.counts[static_cast<int>(change)] = comparer_->Count(change);
    changes_.fragmentedChange =
        static_cast<int64_t>(result.fragmented) - static_cast<int64_t>(changes_.earlier.fragmented);
}

bool ReportHistory::Save(const FolderNode& top, const AnalysisResult& result, uint64_t unreadable,
                         std::string& message) {
    if (!save_) return true;
    scan_.durationUs = NowUs() - scan_.startedUs;
    scan_.folders = result.folders.size();
    scan_.files = result.files;
    scan_.fragmented = result.fragmented;
    scan_.unreadable = unreadable;
    scan_.cancelled = result.cancelled;
    std::vector<const FileRecord*> records;
    AppendSubtreeRecords(top, records);
    std::vector<history::SavedEntry> entries;
    entries.reserve(records.size());
    scan_.fragmentedBytes = 0;
    for (const FileRecord* record : records) {
        entries.push_back(history::SavedOf(*record, keepRuns_));
        if (!record->isFolder) scan_.fragmentedBytes += record->size;
    }
    std::vector<history::SavedUnreadable> failed;
    history::AppendUnreadable(result.unreadable, failed);
    history::Failure failure;
    if (save_->Save(scan_, entries, failed, keep_, failure) != 0) return true;
    message = "--save: '" + EscapeForDisplay(savePath_) + "': " + ProblemText(failure);
    return false;
}

}  // namespace tessaly::cli
